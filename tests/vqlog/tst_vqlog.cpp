// The real log sink: whole lines under concurrent writers, the level filter, one line per call,
// and size-based rotation keeping the newest lines.

#include "vqlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <vector>

namespace
{
const int kThreads = 8;
const int kLinesPerThread = 2000;

QString ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// "yyyy-MM-dd hh:mm:ss.zzz [LEVEL] [thread] text"
const QRegularExpression kLine(QStringLiteral(
    "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[([A-Z]+)\\] \\[[0-9a-f]+\\] (.*)$"));
} // namespace

class TestVQLog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_logPath;
    QString m_stderrPath;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_logPath = m_dir.filePath(QStringLiteral("logs/check.log")); // the folder does not exist yet
#if VQLOG_TEST_ROTATION == 2
        QDir().mkpath(m_logPath); // a folder where the file should be: it cannot be opened
        m_stderrPath = m_dir.filePath(QStringLiteral("stderr.txt"));
        QVERIFY(std::freopen(qPrintable(m_stderrPath), "w", stderr));
#endif
        QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
        s.clear();
        s.setValue(QStringLiteral("log/file"), m_logPath);
        s.setValue(QStringLiteral("log/level"), 6);
        s.setValue(QStringLiteral("log/maxSizeMB"), VQLOG_TEST_ROTATION ? 0.02 : 100);
        s.setValue(QStringLiteral("log/backups"), 2);
        s.sync();
        QVERIFY(QVQLogFile::GetInstance());
    }

#if VQLOG_TEST_ROTATION == 2
    void unopenableFileFallsBackToStderr()
    {
        QCOMPARE(QVQLogFile::GetInstance()->WriteLogCString(QStringLiteral("still logging"), 6), 0);
        QCOMPARE(QVQLogFile::GetInstance()->WriteLogCString(QStringLiteral("and again"), 3), 0);
        std::fflush(stderr);
        const QString err = ReadAll(m_stderrPath);
        QVERIFY2(err.contains(QStringLiteral("cannot open")), qPrintable(err));
        QVERIFY(err.contains(QStringLiteral("[INFO] ")) && err.contains(QStringLiteral("still logging")));
        QVERIFY(err.contains(QStringLiteral("[ERROR] ")) && err.contains(QStringLiteral("and again")));
    }
#elif !VQLOG_TEST_ROTATION
    void linesStayWholeUnderConcurrentWriters()
    {
        QVQLogFile* log = QVQLogFile::GetInstance();
        std::vector<QThread*> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(QThread::create([log, t] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    log->WriteLogCString(QStringLiteral("writer %1 line %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))), 6);
            }));
            threads.back()->start();
        }
        for (QThread* th : threads) {
            QVERIFY(th->wait(60000));
            delete th;
        }

        const QStringList lines = ReadAll(m_logPath).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), kThreads * kLinesPerThread);
        QSet<QString> seen;
        for (const QString& line : lines) {
            const auto m = kLine.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            QCOMPARE(m.captured(1), QStringLiteral("INFO"));
            seen.insert(m.captured(2));
        }
        QCOMPARE(seen.size(), kThreads * kLinesPerThread);
    }

    void levelAndLineForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("levelName"); // empty: the line is not kept
        QTest::addColumn<QString>("expected");

        QTest::newRow("debug dropped at level 6") << "not kept" << 7 << QString() << QString();
        QTest::newRow("error kept") << "failed" << 3 << "ERROR" << "failed";
        QTest::newRow("newlines stay on one line") << "a\nb\r\nc" << 6 << "INFO" << "a\\nb\\nc";
        QTest::newRow("utf-8 text") << QStringLiteral("RMW_执行人脸比对总流程!") << 6 << "INFO" << QStringLiteral("RMW_执行人脸比对总流程!");
    }

    void levelAndLineForm()
    {
        QFETCH(QString, text);
        QFETCH(int, level);
        QFETCH(QString, levelName);
        QFETCH(QString, expected);
        const QString marker = QStringLiteral("marker-%1").arg(QTest::currentDataTag());
        const QDateTime writtenAfter = QDateTime::currentDateTime().addMSecs(-1);
        QVQLogFile::GetInstance()->WriteLogCString(text, level);
        QVQLogFile::GetInstance()->WriteLogCString(marker, 6);

        const QStringList lines = ReadAll(m_logPath).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 2);
        QVERIFY(lines.last().endsWith(marker));
        const QString before = lines.at(lines.size() - 2);
        if (levelName.isEmpty()) {
            QVERIFY2(!before.contains(text), qPrintable(before));
        } else {
            const auto m = kLine.match(before);
            QVERIFY2(m.hasMatch(), qPrintable(before));
            QCOMPARE(m.captured(1), levelName);
            QCOMPARE(m.captured(2), expected);
            // The stamp is the local time of the write, to the millisecond.
            const QDateTime stamp = QDateTime::fromString(m.captured(0).left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
            QVERIFY2(stamp.isValid() && stamp >= writtenAfter && stamp <= QDateTime::currentDateTime(), qPrintable(m.captured(0)));
        }
    }
#else
    void rotationKeepsTheNewestLines()
    {
        QVQLogFile* log = QVQLogFile::GetInstance();
        const int total = 3000; // about 300 KB against files of 20 KB and two backups
        for (int i = 0; i < total; ++i)
            log->WriteLogCString(QStringLiteral("line %1").arg(i, 6, 10, QLatin1Char('0')), 6);

        QVERIFY(QFile::exists(m_logPath));
        QVERIFY(QFile::exists(m_logPath + QStringLiteral(".1")));
        QVERIFY(QFile::exists(m_logPath + QStringLiteral(".2")));
        QVERIFY(!QFile::exists(m_logPath + QStringLiteral(".3")));

        // Oldest backup, newer backup, current file: consecutive numbers ending with the last line.
        QStringList lines;
        for (const QString& p : {m_logPath + QStringLiteral(".2"), m_logPath + QStringLiteral(".1"), m_logPath}) {
            QVERIFY(QFileInfo(p).size() <= qint64(0.02 * 1024 * 1024));
            lines += ReadAll(p).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        QVERIFY(!lines.isEmpty());
        int expected = -1;
        for (const QString& line : lines) {
            const auto m = kLine.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            const int n = m.captured(2).mid(5).toInt();
            if (expected >= 0)
                QCOMPARE(n, expected);
            expected = n + 1;
        }
        QCOMPARE(expected, total);
    }
#endif
};

QTEST_GUILESS_MAIN(TestVQLog)
#include "tst_vqlog.moc"
