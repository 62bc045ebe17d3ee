// Scores against pass marks: the verdicts of 64-bit double arithmetic, also where this file is built
// with x87 math (the 32-bit Windows build compiles it so), for pass marks whose product with 100 is
// not exact and lands on either side of the round number.

#include "passmark_p.h"

#include <QtTest>

#include <cmath>

class TestPassMark : public QObject
{
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
};

void TestPassMark::verdicts_data()
{
    QTest::addColumn<double>("threshold");
    QTest::addColumn<double>("score");
    QTest::addColumn<bool>("above");
    QTest::addColumn<bool>("atLeast");
    // threshold * 100 rounds to the round number; the exact product lies above it (0.4, 0.8) or below (0.3, 0.6, 0.7).
    for (const double t : {0.3, 0.4, 0.6, 0.7, 0.8}) {
        const double mark = std::round(t * 100.0);
        const QByteArray name = QByteArray::number(t);
        QTest::newRow(name + ", exactly the pass mark") << t << mark << false << true;
        QTest::newRow(name + ", next double above") << t << std::nextafter(mark, 200.0) << true << true;
        QTest::newRow(name + ", next double below") << t << std::nextafter(mark, 0.0) << false << false;
    }
    QTest::newRow("pass mark 0, score 0") << 0.0 << 0.0 << false << true;
    QTest::newRow("pass mark 1, score 100") << 1.0 << 100.0 << false << true;
}

void TestPassMark::verdicts()
{
    QFETCH(double, threshold);
    QFETCH(double, score);
    QFETCH(bool, above);
    QFETCH(bool, atLeast);
    QCOMPARE(DvzPassMark::Above(score, threshold), above);
    QCOMPARE(DvzPassMark::AtLeast(score, threshold), atLeast);
}

QTEST_APPLESS_MAIN(TestPassMark)
#include "tst_passmark.moc"
