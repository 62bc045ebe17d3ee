// The check-thread base: the time limit and its clamping, the stop-and-wait, the upload-worker
// hookup and the log-line pattern, driven with the owner's event loop as a host runs it.

#include "dvzlog_p.h"
#include "qfacecheckthreadbase.h"
#include "vqdownload_double.h"
#include "vqlog_double.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

// A check thread whose run waits until it is released or timed out, exposing the protected parts.
class ProbeThread : public QFaceCheckThreadBase
{
public:
    using QFaceCheckThreadBase::QFaceCheckThreadBase;
    using QFaceCheckThreadBase::IsTimeOut;
    using QFaceCheckThreadBase::LimitMsecs;
    using QFaceCheckThreadBase::StopThread;

    QTimer* limitTimer() const { return m_pLimitTimer; }
    void setLimitSecs(int s) { m_iLimitSecs = s; }
    void setCheckCode(int c) { m_iCheckCode = c; }
    QOssThread* worker() const { return m_pOssThread; }

    QAtomicInt release{0};
    bool waitForRelease = true;

protected:
    void run() override
    {
        while (waitForRelease && !release.loadAcquire() && !IsTimeOut())
            QThread::msleep(2);
    }
};

class TestThreadBase : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        LogDouble::Clear();
        LogDouble::SetNullInstance(false);
        OssDouble::Reset();
    }

    void newObjectState()
    {
        ProbeThread t;
        QCOMPARE(t.GetCheckCode(), -1);
        QVERIFY(!t.IsTimeOut());
        QVERIFY(t.limitTimer());
        QVERIFY(!t.limitTimer()->isActive());
        QVERIFY(!t.limitTimer()->isSingleShot());
        QVERIFY(t.worker());
        QCOMPARE(t.limitTimer()->parent(), &t);
    }

    void eachObjectGetsItsOwnWorker()
    {
        QTRY_COMPARE(OssDouble::WorkerCount(), 0); // workers of earlier objects are gone
        const int before = 0;
        {
            ProbeThread a, b;
            QVERIFY(a.worker() != b.worker());
            QCOMPARE(OssDouble::WorkerCount(), before + 2);
        }
        QTRY_COMPARE(OssDouble::WorkerCount(), before); // released with their requesters
    }

    void noWorkerStillWorks()
    {
        OssDouble::SetNoWorker(true);
        ProbeThread t;
        QVERIFY(!t.worker());
        t.setLimitSecs(0);
        t.StartLimitTimer();
        QTRY_VERIFY(t.IsTimeOut());
    }

    void zeroSecondLimitFiresAtNextPass()
    {
        ProbeThread t;
        t.setLimitSecs(0);
        t.StartLimitTimer();
        QVERIFY(!t.IsTimeOut());
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(t.IsTimeOut(), 1000);
        QVERIFY(!t.limitTimer()->isActive()); // stopped at its first time-out
    }

    void limitIsClamped_data()
    {
        QTest::addColumn<int>("secs");
        QTest::addColumn<int>("msecs");
        QTest::newRow("negative") << -5 << 0;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("ten") << 10 << 10000;
        QTest::newRow("a day") << 86400 << 86400000;
        QTest::newRow("would overflow") << 3000000 << 86400000;
        QTest::newRow("int max") << std::numeric_limits<int>::max() << 86400000;
    }

    void limitIsClamped()
    {
        QFETCH(int, secs);
        QFETCH(int, msecs);
        ProbeThread t;
        t.setLimitSecs(secs);
        t.StartLimitTimer();
        QVERIFY(t.limitTimer()->isActive());
        QCOMPARE(t.limitTimer()->interval(), msecs);
        QCOMPARE(ProbeThread::LimitMsecs(secs), msecs);
    }

    void setTimeOutFalseStopsTheTimer()
    {
        ProbeThread t;
        t.setLimitSecs(1);
        t.StartLimitTimer();
        t.SetTimeOut(false);
        QVERIFY(!t.limitTimer()->isActive());
        QTest::qWait(1200);
        QVERIFY(!t.IsTimeOut());
        t.SetTimeOut(true);
        QVERIFY(t.IsTimeOut());
        t.StartLimitTimer(); // a new start clears the flag
        QVERIFY(!t.IsTimeOut());
    }

    void stopThreadOnIdleObjectChangesNothing()
    {
        ProbeThread t;
        t.setLimitSecs(5);
        t.StartLimitTimer();
        QElapsedTimer clock;
        clock.start();
        t.StopThread();
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(t.limitTimer()->isActive());
        QVERIFY(!t.IsTimeOut());
    }

    void stopThreadOnRunningCheck()
    {
        ProbeThread t;
        t.setLimitSecs(60);
        t.StartLimitTimer();
        int ownerCalls = 0;
        connect(&t, &QThread::finished, this, [&ownerCalls] { ++ownerCalls; });
        t.start();
        QTRY_VERIFY(t.isRunning());

        t.StopThread(); // the run ends by the flag the stop sets
        QVERIFY(t.isFinished());
        QVERIFY(t.IsTimeOut());
        QVERIFY(!t.limitTimer()->isActive());
        QCoreApplication::processEvents();
        QCOMPARE(ownerCalls, 0); // the owner's finished() receivers are not run for this run
    }

    void stopThreadNeverMissesAQuickFinish()
    {
        // Threads that end at once: the stop must never wait for a finished() that already passed.
        for (int i = 0; i < 300; ++i) {
            ProbeThread t;
            t.waitForRelease = false;
            t.start();
            t.StopThread();
            QVERIFY(t.wait(5000));
        }
    }

    void destructorLogsAtDebugLevel()
    {
        {
            ProbeThread t;
        }
        const QList<LogDouble::Record> records = LogDouble::Records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().message(), QStringLiteral("~QFaceCheckThreadBase"));
        QCOMPARE(records.first().level, 7);
    }

    void logPattern_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("plain") << QStringLiteral("RMW_执行人脸比对总流程!");
        QTest::newRow("placeholders stay") << QStringLiteral("50%1 done %2 %3");
        QTest::newRow("empty") << QString();
    }

    void logPattern()
    {
        QFETCH(QString, message);
        const int line = __LINE__ + 1;
        DVZ_LOG(6, message);
        const QList<LogDouble::Record> records = LogDouble::Records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().text, QStringLiteral("%1, line:%2, %3").arg(QString::fromLocal8Bit(__FILE__)).arg(line).arg(message));
        QCOMPARE(records.first().file(), QString::fromLocal8Bit(__FILE__));
        QCOMPARE(records.first().line(), line);
        QCOMPARE(records.first().message(), message);
        QCOMPARE(records.first().level, 6);
    }

    void noSinkWritesNothing()
    {
        LogDouble::SetNullInstance(true);
        {
            ProbeThread t;
            DVZ_LOG(3, QStringLiteral("dropped"));
        }
        LogDouble::SetNullInstance(false);
        QVERIFY(LogDouble::Records().isEmpty());
    }

    void netTestAnswers()
    {
        ProbeThread t;
        const bool first = t.IsNetValid();
        QCOMPARE(t.IsNetValid(), first); // stable, and no crash without a network
    }
};

QTEST_GUILESS_MAIN(TestThreadBase)
#include "tst_threadbase.moc"
