// The S3 backend against a third-party S3 implementation, the npm package s3rver, started here on
// 127.0.0.1: the object lands, and the reported presigned URL returns the same bytes.

#include "storagetestutil.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace StorageTest;

namespace
{
// s3rver's built-in account.
const QString kKeyId = QStringLiteral("S3RVER");
const QString kSecret = QStringLiteral("S3RVER");

QString FindS3rver()
{
    const QString src = QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"));
    for (const QString& rel : {QStringLiteral(".cache/node-s3rver/node_modules/s3rver/bin/s3rver.js"),
                               QStringLiteral("tests/storage/node_modules/s3rver/bin/s3rver.js")}) {
        const QString p = QDir(src).filePath(rel);
        if (QFile::exists(p))
            return p;
    }
    return QString();
}
} // namespace

class TestS3rver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pathStyleRoundTrip_data();
    void pathStyleRoundTrip();
    void refused_data();
    void refused();

private:
    QProcess m_server;
    QTemporaryDir m_data;
    QTemporaryDir m_tmp;
    QString m_endpoint;
};

void TestS3rver::initTestCase()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString script = FindS3rver();
    if (node.isEmpty() || script.isEmpty())
        QSKIP("node or s3rver missing: run scripts/deps.d/storage.sh (CI installs both)");
    QVERIFY(m_data.isValid() && m_tmp.isValid());
    UseOwnLogFile();

    // Port 0: s3rver picks a free port and says which.
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.start(node, {script, QStringLiteral("-d"), m_data.path(), QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("-s"),
                          QStringLiteral("--configure-bucket"), QStringLiteral("lumenvault")});
    QVERIFY2(m_server.waitForStarted(10000), qPrintable(m_server.errorString()));
    const QRegularExpression listening(QStringLiteral("listening on ([0-9.]+):(\\d+)"));
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && m_server.state() == QProcess::Running) {
        m_server.waitForReadyRead(200);
        out += m_server.readAll();
        const QRegularExpressionMatch m = listening.match(QString::fromUtf8(out));
        if (m.hasMatch()) {
            m_endpoint = QStringLiteral("http://%1:%2").arg(m.captured(1), m.captured(2));
            break;
        }
    }
    QVERIFY2(!m_endpoint.isEmpty(), out.constData());
    WriteSettings({{QStringLiteral("backend"), QStringLiteral("s3")},
                   {QStringLiteral("endpoint"), m_endpoint},
                   {QStringLiteral("region"), QStringLiteral("us-east-1")},
                   {QStringLiteral("addressing"), QStringLiteral("path")},
                   {QStringLiteral("accessKeyId"), kKeyId},
                   {QStringLiteral("secretAccessKey"), kSecret},
                   {QStringLiteral("maxRetries"), 1},
                   {QStringLiteral("totalTimeoutMs"), 10000}});
}

void TestS3rver::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
}

void TestS3rver::pathStyleRoundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("size");
    QTest::newRow("photo of the upload step")
        << "examserver/examMonitorData/img/liveCheck/0123456789abcdef0123456789abcdef.jpg" << 100 * 1024;
    QTest::newRow("space in the key, upper-case suffix") << "dir/live photo.JPG" << 3000;
    QTest::newRow("empty object, no suffix") << "empty." << 0;
}

void TestS3rver::pathStyleRoundTrip()
{
    QFETCH(QString, key);
    QFETCH(int, size);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31) ^ (i >> 8));
    const QString path = m_tmp.filePath(QStringLiteral("photo.bin"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();

    Requester r;
    const Report rep = r.Upload(path, QStringLiteral("lumenvault"), key);
    QCOMPARE(rep.state, int(VQOSS_UPLOAD_OK));
    const QUrl url(rep.url);
    QVERIFY(url.toString().startsWith(m_endpoint + QStringLiteral("/lumenvault/")));
    QVERIFY(url.query().contains(QStringLiteral("X-Amz-Signature=")));

    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(url));
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(done.wait(10000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(reply->readAll(), bytes);
    delete reply;
}

void TestS3rver::refused_data()
{
    // s3rver checks the access key id but not SigV4 signatures (tst_s3store's endpoint does).
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("keyId");
    QTest::newRow("missing bucket") << "no-such-bucket" << kKeyId;
    QTest::newRow("unknown access key id") << "lumenvault" << "NOT-S3RVER";
}

void TestS3rver::refused()
{
    QFETCH(QString, bucket);
    QFETCH(QString, keyId);
    QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    s.setValue(QStringLiteral("storage/accessKeyId"), keyId);
    s.sync();
    const QString path = m_tmp.filePath(QStringLiteral("m.jpg"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("m");
    f.close();
    Requester r;
    const int state = r.Upload(path, bucket, QStringLiteral("m.jpg")).state;
    s.setValue(QStringLiteral("storage/accessKeyId"), kKeyId);
    s.sync();
    QCOMPARE(state, int(VQOSS_REFUSED));
}

QTEST_GUILESS_MAIN(TestS3rver)
#include "tst_s3rver.moc"
