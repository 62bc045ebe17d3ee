// The real load notice against a local exam server: the request it sends, the answers it delivers
// (reply body, HTTP error, time-out, refused connection), no server configured, and receivers that
// are destroyed before or while their answer arrives.

#include "zrinternet.h"

#include "httpfixture.h"

#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

namespace
{
const QString kCode = QStringLiteral("/api/exam/cheat/camera/facelive/baidu/code");

void WriteExamSettings(const QString& strBaseUrl, int iTimeoutMs = 5000)
{
    QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    s.remove(QStringLiteral("exam"));
    if (!strBaseUrl.isNull())
        s.setValue(QStringLiteral("exam/baseUrl"), strBaseUrl);
    s.setValue(QStringLiteral("exam/timeoutMs"), iTimeoutMs);
    s.sync();
}

// Sends from a thread without an event loop, as a check thread does.
bool QueryFromPlainThread(QObject* pReceiver, const QString& strCode)
{
    bool bSent = false;
    std::unique_ptr<QThread> t(QThread::create(
        [&] { bSent = QQueryConcurrentAbililty::Instance()->QueryAbility(pReceiver, strCode); }));
    t->start();
    t->wait();
    return bSent;
}

// Closing after each reply lets the fixture stop at once instead of waiting out a kept-alive connection.
HttpFixture::Reply Answer(int iStatus, const QByteArray& body, int iDelayMs = 0)
{
    HttpFixture::Reply rep = HttpFixture::Reply::json(iStatus, body);
    rep.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    rep.delayMs = iDelayMs;
    return rep;
}

std::atomic<int> g_answersSeen{0};
} // namespace

class Receiver : public QObject
{
    Q_OBJECT
public:
    QList<QVariant> answers;
    QList<QThread*> threads;
    int DestroyedWatchers() const { return receivers(SIGNAL(destroyed(QObject*))); }

private slots:
    void SlotQureyModalityFinished(QVariant varValue)
    {
        answers.append(varValue);
        threads.append(QThread::currentThread());
        ++g_answersSeen;
    }
};

class TestZRInternet : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_logPath;

    QString ReadLog() const
    {
        QFile f(m_logPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_logPath = m_dir.filePath(QStringLiteral("zrinternet.log"));
        QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
        s.clear();
        s.setValue(QStringLiteral("log/file"), m_logPath);
        s.sync();
    }

    void deliversReplyBodyOnReceiverThread_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QByteArray>("expectedPath");
        QTest::newRow("bare host") << QString() << kCode.toUtf8();
        QTest::newRow("trailing slash") << QStringLiteral("/") << kCode.toUtf8();
        QTest::newRow("path prefix") << QStringLiteral("/exam/") << ("/exam" + kCode.toUtf8());
    }
    void deliversReplyBodyOnReceiverThread()
    {
        QFETCH(QString, basePath);
        QFETCH(QByteArray, expectedPath);
        HttpFixture srv;
        srv.setHandler([](const HttpFixture::Request&) { return Answer(200, "{\"code\":0,\"busy\":false}"); });
        QVERIFY(srv.start());
        WriteExamSettings(srv.baseUrl() + basePath);

        Receiver r;
        QVERIFY(QueryFromPlainThread(&r, kCode));
        QTRY_COMPARE_WITH_TIMEOUT(r.answers.size(), 1, 10000);
        QCOMPARE(r.answers[0].userType(), int(QMetaType::QByteArray));
        QCOMPARE(r.answers[0].toByteArray(), QByteArray("{\"code\":0,\"busy\":false}"));
        QCOMPARE(r.threads[0], QThread::currentThread());
        QCOMPARE(r.DestroyedWatchers(), 0); // the query's watch on the receiver went with the answer

        QCOMPARE(srv.requestCount(), 1);
        const HttpFixture::Request req = srv.requests().first();
        QCOMPARE(req.method, QByteArray("GET"));
        QCOMPARE(req.path, expectedPath);
        QTest::qWait(100);
        QCOMPARE(r.answers.size(), 1); // exactly one answer per query
    }

    void deliversFailuresAsInt_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<int>("expected");
        QTest::newRow("server error") << 500 << false << false << 500;
        QTest::newRow("service unavailable") << 503 << false << false << 503;
        QTest::newRow("not found") << 404 << false << false << 404;
        QTest::newRow("time-out") << 200 << true << false << int(QQueryConcurrentAbililty::QueryTimedOut);
        QTest::newRow("connection refused") << 200 << false << true << int(QQueryConcurrentAbililty::QueryTransportError);
    }
    void deliversFailuresAsInt()
    {
        QFETCH(int, status);
        QFETCH(bool, hang);
        QFETCH(bool, refused);
        QFETCH(int, expected);
        std::unique_ptr<HttpFixture> srv(new HttpFixture);
        srv->setHandler([=](const HttpFixture::Request&) {
            return hang ? HttpFixture::Reply::never() : Answer(status, "{\"error\":\"x\"}");
        });
        QVERIFY(srv->start());
        WriteExamSettings(srv->baseUrl(), 300);
        if (refused)
            srv.reset(); // the port is free again: nothing listens

        Receiver r;
        QVERIFY(QueryFromPlainThread(&r, kCode));
        QTRY_COMPARE_WITH_TIMEOUT(r.answers.size(), 1, 10000);
        QCOMPARE(r.answers[0].userType(), int(QMetaType::Int));
        QCOMPARE(r.answers[0].toInt(), expected);
    }

    void notSentWithoutUsableServer_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::newRow("no setting") << QString();
        QTest::newRow("empty") << QStringLiteral("");
        QTest::newRow("blank") << QStringLiteral("   ");
        QTest::newRow("not http") << QStringLiteral("ftp://127.0.0.1:21");
        QTest::newRow("no host") << QStringLiteral("http://");
    }
    void notSentWithoutUsableServer()
    {
        QFETCH(QString, baseUrl);
        WriteExamSettings(baseUrl);
        Receiver r;
        QVERIFY(!QueryFromPlainThread(&r, kCode));
        QTest::qWait(200);
        QVERIFY(r.answers.isEmpty());
    }

    void receiverDeletedBeforeAnswerIsNotTouched()
    {
        HttpFixture srv;
        srv.setHandler([](const HttpFixture::Request&) {
return Answer(200, "{}", 300); });
        QVERIFY(srv.start());
        WriteExamSettings(srv.baseUrl());

        QPointer<Receiver> gone = new Receiver;
        Receiver witness;
        QVERIFY(QueryFromPlainThread(gone, kCode));
        QVERIFY(QueryFromPlainThread(&witness, kCode));
        delete gone;
        QTRY_COMPARE_WITH_TIMEOUT(witness.answers.size(), 1, 10000); // the other answer did come
        QTRY_COMPARE_WITH_TIMEOUT(srv.requestCount(), 2, 10000);
        QTest::qWait(200);
        QVERIFY(ReadLog().contains(QStringLiteral("its receiver is gone")));
    }

    // Receivers die on their own thread at random moments around their answer; under the sanitizers
    // any touch of a dead receiver shows.
    void receiversDyingWhileAnswersArrive()
    {
        HttpFixture srv;
        srv.setHandler([](const HttpFixture::Request&) { return Answer(200, "ok"); });
        QVERIFY(srv.start());
        WriteExamSettings(srv.baseUrl(), 60000); // queued requests count against the time-out too

        struct OwnerThread : QThread
        {
            ~OwnerThread() override
            {
                quit();
                wait();
            }
        } owner;
        owner.start();
        const int kReceivers = 80;
        std::vector<Receiver*> receivers;
        for (int i = 0; i < kReceivers; ++i) {
            Receiver* r = new Receiver;
            r->moveToThread(&owner);
            receivers.push_back(r);
        }
        g_answersSeen = 0;
        std::atomic<int> deleted{0};
        std::unique_ptr<QThread> sender(QThread::create([&] {
            for (int i = 0; i < kReceivers; ++i) {
                Receiver* r = receivers[size_t(i)];
                QQueryConcurrentAbililty::Instance()->QueryAbility(r, kCode);
                const int iDelay = int(QRandomGenerator::global()->bounded(40));
                QMetaObject::invokeMethod(r, [r, iDelay, &deleted] {
                    QTimer::singleShot(iDelay, r, [r, &deleted] {
                        delete r;
                        ++deleted;
                    });
                }, Qt::QueuedConnection);
            }
        }));
        sender->start();
        QVERIFY(sender->wait(20000));
        QTRY_VERIFY2_WITH_TIMEOUT(deleted.load() == kReceivers,
                                  qPrintable(QStringLiteral("%1 receivers deleted").arg(deleted.load())), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(srv.requestCount() == kReceivers,
                                  qPrintable(QStringLiteral("%1 requests seen").arg(srv.requestCount())), 60000);
        QTest::qWait(200);
        QVERIFY(g_answersSeen.load() <= kReceivers);
    }

    void userInfoOfServerAddressIsNotLogged_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("logged");
        QTest::newRow("answered HTTP 500") << false << "answered HTTP 500";
        QTest::newRow("connection refused: the transfer's own error text") << true << "failed:";
    }
    void userInfoOfServerAddressIsNotLogged()
    {
        QFETCH(bool, refused);
        QFETCH(QString, logged);
        std::unique_ptr<HttpFixture> srv(new HttpFixture);
        srv->setHandler([](const HttpFixture::Request&) { return Answer(500, "{}"); });
        QVERIFY(srv->start());
        WriteExamSettings(QStringLiteral("http://examuser:s3cretPassw0rd@127.0.0.1:%1").arg(srv->port()));
        if (refused)
            srv.reset(); // the port is free again: nothing listens
        const int iBefore = ReadLog().size();
        Receiver r;
        QVERIFY(QueryFromPlainThread(&r, kCode));
        QTRY_COMPARE_WITH_TIMEOUT(r.answers.size(), 1, 10000);
        const QString log = ReadLog().mid(iBefore);
        QVERIFY2(log.contains(logged), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("s3cretPassw0rd")) && !log.contains(QStringLiteral("examuser")), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestZRInternet)
#include "tst_zrinternet.moc"
