// The HTTP side of the S3 upload against a raw server that answers with scripted bytes: chunked
// and close-delimited answers, interim answers, split writes, garbage, and kept-alive connections
// that the server drops.

#include "storagetestutil.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace StorageTest;

namespace
{
// Reads each request whole (head and Content-Length body), then plays the next scripted answer.
class RawServer : public QObject
{
public:
    struct Answer
    {
        QByteArray bytes;       // written as they stand
        int splitAt = -1;       // write the rest 30 ms later
        bool close = false;     // close the connection after the answer
        bool dropUnanswered = false; // close on the request without a word
    };

    QList<Answer> script;
    Answer fallback;
    int requests = 0;
    int connections = 0;

    bool Listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { OnData(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    QString Endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void OnData(QTcpSocket* s)
    {
        QByteArray& buf = m_buffers[s];
        buf += s->readAll();
        for (;;) {
            const int end = buf.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buf.left(end).toLower();
            const int at = head.indexOf("content-length:");
            const int len = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
            if (buf.size() < end + 4 + len)
                return;
            buf.remove(0, end + 4 + len);
            ++requests;
            const Answer a = script.isEmpty() ? fallback : script.takeFirst();
            if (a.dropUnanswered) {
                m_buffers.remove(s);
                s->disconnectFromHost();
                return;
            }
            if (a.splitAt < 0) {
                s->write(a.bytes);
            } else {
                s->write(a.bytes.left(a.splitAt));
                s->flush();
                const QByteArray rest = a.bytes.mid(a.splitAt);
                QTimer::singleShot(30, s, [s, rest] { s->write(rest); });
            }
            if (a.close) {
                m_buffers.remove(s);
                QTimer::singleShot(a.splitAt < 0 ? 0 : 60, s, [s] { s->disconnectFromHost(); });
                return;
            }
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

RawServer::Answer Bytes(const QByteArray& b, int splitAt = -1, bool close = false)
{
    RawServer::Answer a;
    a.bytes = b;
    a.splitAt = splitAt;
    a.close = close;
    return a;
}

const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
} // namespace

class TestS3Wire : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void droppedKeptAliveConnectionIsRedialled();
    void keptAliveConnectionIsReused();

private:
    void UseServer(const RawServer& srv, int maxRetries);
    QTemporaryDir m_tmp;
    QString m_photo;
};

void TestS3Wire::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    UseOwnLogFile();
    m_photo = m_tmp.filePath(QStringLiteral("w.jpg"));
    QFile f(m_photo);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(70000, 'w'));
}

void TestS3Wire::UseServer(const RawServer& srv, int maxRetries)
{
    WriteSettings({{QStringLiteral("backend"), QStringLiteral("s3")},
                   {QStringLiteral("endpoint"), srv.Endpoint()},
                   {QStringLiteral("addressing"), QStringLiteral("path")},
                   {QStringLiteral("accessKeyId"), QStringLiteral("id")},
                   {QStringLiteral("secretAccessKey"), QStringLiteral("secret")},
                   {QStringLiteral("maxRetries"), maxRetries},
                   {QStringLiteral("retryBaseMs"), 10},
                   {QStringLiteral("totalTimeoutMs"), 2000}});
}

void TestS3Wire::answers_data()
{
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("split");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("requests");

    const QByteArray chunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n";
    const QByteArray chunked403 = "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "10\r\n<Error><Code>Acc\r\n1d\r\nessDenied</Code></Error>     \r\n0\r\n\r\n";
    const QByteArray chunked503 = "HTTP/1.1 503 Slow Down\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "21\r\n<Error><Code>SlowDown</Code></Err\r\n5\r\nor>  \r\n0\r\n\r\n";
    const QByteArray timeout400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 46\r\n\r\n"
                                  "<Error><Code>RequestTimeout</Code></Error>    ";
    QTest::newRow("chunked 200") << QList<QByteArray>{chunkedOk} << -1 << int(VQOSS_UPLOAD_OK) << 1;
    QTest::newRow("chunked 403: refused") << QList<QByteArray>{chunked403} << -1 << int(VQOSS_REFUSED) << 1;
    QTest::newRow("chunked SlowDown, then 200") << QList<QByteArray>{chunked503, kOk} << -1 << int(VQOSS_UPLOAD_OK) << 2;
    QTest::newRow("400 RequestTimeout is retried") << QList<QByteArray>{timeout400, kOk} << -1 << int(VQOSS_UPLOAD_OK) << 2;
    QTest::newRow("interim 100 Continue, then 200")
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n" + kOk} << -1 << int(VQOSS_UPLOAD_OK) << 1;
    QTest::newRow("head split from its end") << QList<QByteArray>{kOk} << 10 << int(VQOSS_UPLOAD_OK) << 1;
    QTest::newRow("chunked body split mid-chunk") << QList<QByteArray>{chunkedOk} << 50 << int(VQOSS_UPLOAD_OK) << 1;
    QTest::newRow("redirect is not followed") << QList<QByteArray>{"HTTP/1.1 301 Moved\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n"}
                                              << -1 << int(VQOSS_REFUSED) << 1;
    // A chunk size near the 64-bit limit once overflowed the parser's length arithmetic.
    const QByteArray hugeChunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabcd";
    QTest::newRow("chunk past the response limit: failed after the retries")
        << QList<QByteArray>{hugeChunk, hugeChunk} << -1 << int(VQOSS_TRANSFER_FAILED) << 2;
    QTest::newRow("not HTTP: failed after the retries") << QList<QByteArray>{"SSH-2.0-x\r\n\r\n", "??\r\n\r\n"} << -1
                                                        << int(VQOSS_TRANSFER_FAILED) << 2;
}

void TestS3Wire::answers()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, split);
    QFETCH(int, state);
    QFETCH(int, requests);
    RawServer srv;
    for (const QByteArray& a : answers)
        srv.script.append(Bytes(a, split));
    srv.fallback = Bytes(kOk);
    QVERIFY(srv.Listen());
    UseServer(srv, 1);
    Requester r;
    const Report rep = r.Upload(m_photo, QStringLiteral("lumenvault"), QStringLiteral("w.jpg"));
    QCOMPARE(rep.state, state);
    QCOMPARE(srv.requests, requests);
}

void TestS3Wire::droppedKeptAliveConnectionIsRedialled()
{
    // The first answer keeps the connection; the server then drops it on the next request without
    // a word. The upload goes on over a new connection, without spending a retry.
    RawServer srv;
    srv.script.append(Bytes(kOk));
    RawServer::Answer drop;
    drop.dropUnanswered = true;
    srv.script.append(drop);
    srv.fallback = Bytes(kOk);
    QVERIFY(srv.Listen());
    UseServer(srv, 0);
    Requester r;
    QCOMPARE(r.Upload(m_photo, QStringLiteral("lumenvault"), QStringLiteral("a.jpg")).state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(r.Upload(m_photo, QStringLiteral("lumenvault"), QStringLiteral("b.jpg")).state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(srv.requests, 3);
    QCOMPARE(srv.connections, 2);
}

void TestS3Wire::keptAliveConnectionIsReused()
{
    RawServer srv;
    srv.script = {Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), Bytes(kOk),
                  Bytes("HTTP/1.0 200 OK\r\n\r\nclose-delimited", -1, true), Bytes(kOk)};
    QVERIFY(srv.Listen());
    UseServer(srv, 0);
    Requester r;
    for (int i = 0; i < 4; ++i)
        QCOMPARE(r.Upload(m_photo, QStringLiteral("lumenvault"), QStringLiteral("k%1.jpg").arg(i)).state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(srv.requests, 4);
    // One connection for the first three (the third ends it: HTTP/1.0, body up to the close), one more.
    QCOMPARE(srv.connections, 2);
}

QTEST_GUILESS_MAIN(TestS3Wire)
#include "tst_s3wire.moc"
