// The S3 backend of VQDownload against a verifying S3 endpoint of our own: signed PUT Object,
// presigned and plain URLs, refusals, retries with back-off, time-outs; and a cross-check of the
// endpoint's own verification with requests signed by libcurl.

#include "storagetestutil.h"
#include "verifyings3.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <curl/curl.h>

using namespace StorageTest;

namespace
{
const QByteArray kKeyId = "AKIDVZTEST";
const QByteArray kSecret = "dvz-test-secret/0123456789";

QByteArray Fetch(const QUrl& url, int* pStatus)
{
    QNetworkAccessManager nam;
    QNetworkReply* r = nam.get(QNetworkRequest(url));
    QSignalSpy done(r, &QNetworkReply::finished);
    done.wait(10000);
    *pStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = r->readAll();
    delete r;
    return body;
}

size_t Discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}
} // namespace

class TestS3Store : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void storedWithPresignedUrl();
    void plainUrl();
    void answers_data();
    void answers();
    void nothingListeningIsRetried();
    void settingsMissing_data();
    void settingsMissing();
    void secretFromTheEnvironment();
    void fixtureAgreesWithLibcurl_data();
    void fixtureAgreesWithLibcurl();
    void secretNeverInTheLog();

private:
    QVariantMap S3Settings(const QString& endpoint) const;
    QString Photo(const QString& name, const QByteArray& bytes);
    QTemporaryDir m_tmp;
    QString m_log;
    std::unique_ptr<VerifyingS3> m_s3; // one endpoint for the whole case
};

QVariantMap TestS3Store::S3Settings(const QString& endpoint) const
{
    return {{QStringLiteral("backend"), QStringLiteral("s3")},
            {QStringLiteral("endpoint"), endpoint},
            {QStringLiteral("region"), QStringLiteral("eu-test-1")},
            {QStringLiteral("addressing"), QStringLiteral("path")},
            {QStringLiteral("accessKeyId"), QString::fromLatin1(kKeyId)},
            {QStringLiteral("secretAccessKey"), QString::fromLatin1(kSecret)},
            {QStringLiteral("maxRetries"), 3},
            {QStringLiteral("retryBaseMs"), 20},
            {QStringLiteral("retryMaxMs"), 100},
            {QStringLiteral("connectTimeoutMs"), 2000},
            {QStringLiteral("attemptTimeoutMs"), 400},
            {QStringLiteral("totalTimeoutMs"), 5000}};
}

QString TestS3Store::Photo(const QString& name, const QByteArray& bytes)
{
    const QString path = m_tmp.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

void TestS3Store::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_log = UseOwnLogFile();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_s3.reset(new VerifyingS3(kKeyId, kSecret));
    QVERIFY(m_s3->start());
}

void TestS3Store::init()
{
    m_s3->reset();
    WriteSettings(S3Settings(m_s3->endpoint()));
}

void TestS3Store::storedWithPresignedUrl()
{
    QByteArray photo(100 * 1024, '\0');
    for (int i = 0; i < photo.size(); ++i)
        photo[i] = char(i * 7 + (i >> 9));
    const QString key = QStringLiteral("examserver/examMonitorData/img/faceComp/0123456789abcdef0123456789abcdef.JPG");
    Requester r;
    const Report rep = r.Upload(Photo(QStringLiteral("p.JPG"), photo), QStringLiteral("lumenvault"), key);
    QCOMPARE(rep.state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(m_s3->object("/lumenvault/" + key.toUtf8()), photo);

    const HttpFixture::Request put = m_s3->requests().first();
    QCOMPARE(put.method, QByteArray("PUT"));
    QCOMPARE(put.headers.value("content-type"), QByteArray("image/jpeg"));
    QCOMPARE(put.headers.value("x-amz-content-sha256"), SigV4::HexSha256(photo)); // signed payload, not UNSIGNED
    QVERIFY(put.headers.value("authorization").contains("/eu-test-1/s3/aws4_request"));

    // The reported URL is a presigned GET, valid for an hour, that the store honours.
    const QUrl url(rep.url);
    const QUrlQuery q(url);
    QCOMPARE(url.path(), QStringLiteral("/lumenvault/") + key);
    QCOMPARE(q.queryItemValue(QStringLiteral("X-Amz-Expires")), QStringLiteral("3600"));
    QVERIFY(!rep.url.contains(QString::fromLatin1(kSecret)));
    int status = 0;
    QCOMPARE(Fetch(url, &status), photo);
    QCOMPARE(status, 200);

    // A presigned URL whose signature was tampered with is refused by the same check.
    QString bad = rep.url;
    bad.replace(QStringLiteral("X-Amz-Expires=3600"), QStringLiteral("X-Amz-Expires=7200"));
    Fetch(QUrl(bad), &status);
    QCOMPARE(status, 403);
}

void TestS3Store::plainUrl()
{
    QVariantMap s = S3Settings(m_s3->endpoint() + QStringLiteral("/"));
    s.insert(QStringLiteral("urlMode"), QStringLiteral("plain"));
    WriteSettings(s);
    Requester r;
    const Report rep = r.Upload(Photo(QStringLiteral("n"), "no suffix"), QStringLiteral("lumenvault"), QStringLiteral("k/n."));
    QCOMPARE(rep.state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(rep.url, m_s3->endpoint() + QStringLiteral("/lumenvault/k/n."));
    QCOMPARE(m_s3->requests().first().headers.value("content-type"), QByteArray("application/octet-stream"));
}

void TestS3Store::answers_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("n");
    QTest::addColumn<QByteArray>("secret"); // the client's; empty: the right one
    QTest::addColumn<int>("maxRetries");
    QTest::addColumn<int>("totalMs");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("requests"); // -1: more than one, fewer than the retries allow

    QTest::newRow("wrong secret: refused, no retry") << int(VerifyingS3::Store) << 0 << QByteArray("wrong") << 3 << 5000
                                                     << int(VQOSS_REFUSED) << 1;
    QTest::newRow("missing bucket: refused, no retry") << int(VerifyingS3::NoSuchBucket) << 0 << QByteArray() << 3 << 5000
                                                       << int(VQOSS_REFUSED) << 1;
    QTest::newRow("other 4xx: refused, no retry") << int(VerifyingS3::BadRequest) << 0 << QByteArray() << 3 << 5000
                                                  << int(VQOSS_REFUSED) << 1;
    QTest::newRow("SlowDown twice, then stored") << int(VerifyingS3::SlowDownFirst) << 2 << QByteArray() << 3 << 5000
                                                 << int(VQOSS_UPLOAD_OK) << 3;
    QTest::newRow("SlowDown beyond the retries") << int(VerifyingS3::SlowDownFirst) << 10 << QByteArray() << 2 << 5000
                                                 << int(VQOSS_TRANSFER_FAILED) << 3;
    QTest::newRow("5xx beyond the retries") << int(VerifyingS3::ServerErrorAlways) << 0 << QByteArray() << 1 << 5000
                                            << int(VQOSS_TRANSFER_FAILED) << 2;
    QTest::newRow("no retries at all") << int(VerifyingS3::ServerErrorAlways) << 0 << QByteArray() << 0 << 5000
                                       << int(VQOSS_TRANSFER_FAILED) << 1;
    QTest::newRow("never answers: attempt time-out, retried") << int(VerifyingS3::Never) << 0 << QByteArray() << 1 << 5000
                                                            << int(VQOSS_TRANSFER_FAILED) << 2;
    QTest::newRow("the whole-upload limit ends the retries") << int(VerifyingS3::SlowDownFirst) << 1000 << QByteArray() << 20
                                                             << 700 << int(VQOSS_TRANSFER_FAILED) << -1;
    QTest::newRow("the whole-upload limit cuts a hanging attempt") << int(VerifyingS3::Never) << 0 << QByteArray() << 5
                                                                   << 300 << int(VQOSS_TRANSFER_FAILED) << 1;
}

void TestS3Store::answers()
{
    QFETCH(int, mode);
    QFETCH(int, n);
    QFETCH(QByteArray, secret);
    QFETCH(int, maxRetries);
    QFETCH(int, totalMs);
    QFETCH(int, state);
    QFETCH(int, requests);
    m_s3->setMode(VerifyingS3::Mode(mode), n);
    QVariantMap s = S3Settings(m_s3->endpoint());
    s.insert(QStringLiteral("maxRetries"), maxRetries);
    s.insert(QStringLiteral("totalTimeoutMs"), totalMs);
    if (totalMs < 1000)
        s.insert(QStringLiteral("attemptTimeoutMs"), 5000);
    if (!secret.isEmpty())
        s.insert(QStringLiteral("secretAccessKey"), QString::fromLatin1(secret));
    WriteSettings(s);

    Requester r;
    QElapsedTimer clock;
    clock.start();
    const Report rep = r.Upload(Photo(QStringLiteral("a.jpg"), "answer me"), QStringLiteral("lumenvault"), QStringLiteral("a.jpg"));
    QCOMPARE(rep.state, state);
    QCOMPARE(rep.url.isEmpty(), state != VQOSS_UPLOAD_OK);
    if (requests >= 0) {
        QCOMPARE(m_s3->requestCount(), requests);
    } else {
        QVERIFY(m_s3->requestCount() > 1);
        QVERIFY(m_s3->requestCount() < maxRetries + 1);
    }
    QVERIFY(clock.elapsed() < (totalMs < 1000 ? 3000 : 10000));
}

void TestS3Store::nothingListeningIsRetried()
{
    // Nothing accepts on this port: every attempt fails, each is retried, the last is reported.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    QVariantMap s = S3Settings(QStringLiteral("http://127.0.0.1:%1").arg(port));
    s.insert(QStringLiteral("maxRetries"), 2);
    s.insert(QStringLiteral("connectTimeoutMs"), 300);
    WriteSettings(s);
    Requester r;
    QCOMPARE(r.Upload(Photo(QStringLiteral("c.jpg"), "c"), QStringLiteral("lumenvault"), QStringLiteral("c.jpg")).state,
             int(VQOSS_TRANSFER_FAILED));
    QTRY_VERIFY(ReadAll(m_log).contains("retry 2 in"));
}

void TestS3Store::settingsMissing_data()
{
    QTest::addColumn<QString>("drop");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<int>("state");
    QTest::newRow("no endpoint") << "endpoint" << "lumenvault" << int(VQOSS_NOT_CONFIGURED);
    QTest::newRow("no access key id") << "accessKeyId" << "lumenvault" << int(VQOSS_NOT_CONFIGURED);
    QTest::newRow("no secret") << "secretAccessKey" << "lumenvault" << int(VQOSS_NOT_CONFIGURED);
    QTest::newRow("bad bucket") << "" << "Not_A_Bucket" << int(VQOSS_BAD_TARGET);
}

void TestS3Store::settingsMissing()
{
    QFETCH(QString, drop);
    QFETCH(QString, bucket);
    QFETCH(int, state);
    QVariantMap s = S3Settings(m_s3->endpoint());
    s.remove(drop);
    WriteSettings(s);
    Requester r;
    QCOMPARE(r.Upload(Photo(QStringLiteral("s.jpg"), "s"), bucket, QStringLiteral("s.jpg")).state, state);
    QCOMPARE(m_s3->requestCount(), 0);
}

void TestS3Store::secretFromTheEnvironment()
{
    QVariantMap s = S3Settings(m_s3->endpoint());
    s.remove(QStringLiteral("secretAccessKey"));
    s.remove(QStringLiteral("accessKeyId"));
    WriteSettings(s);
    qputenv("DVZ_S3_ACCESS_KEY_ID", kKeyId);
    qputenv("DVZ_S3_SECRET_ACCESS_KEY", kSecret);
    Requester r;
    const int state = r.Upload(Photo(QStringLiteral("e.jpg"), "env"), QStringLiteral("lumenvault"), QStringLiteral("e.jpg")).state;
    qunsetenv("DVZ_S3_ACCESS_KEY_ID");
    qunsetenv("DVZ_S3_SECRET_ACCESS_KEY");
    QCOMPARE(state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(m_s3->object("/lumenvault/e.jpg"), QByteArray("env"));
}

void TestS3Store::fixtureAgreesWithLibcurl_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<long>("status");
    QTest::newRow("signed by libcurl: accepted") << kSecret << false << 200L;
    QTest::newRow("libcurl with a wrong secret: 403") << QByteArray("not-the-secret") << false << 403L;
    QTest::newRow("libcurl with a tampered body: 403") << kSecret << true << 403L;
}

void TestS3Store::fixtureAgreesWithLibcurl()
{
    QFETCH(QByteArray, secret);
    QFETCH(bool, tamper);
    QFETCH(long, status);
    const QByteArray body = "signed elsewhere";
    // libcurl signs the payload hash given in this header; a tampered body no longer matches it.
    const QByteArray hashHeader = "x-amz-content-sha256: " + SigV4::HexSha256(body);
    const QByteArray sent = tamper ? QByteArray("signed elsewhere!") : body;
    const QByteArray url = m_s3->endpoint().toUtf8() + "/lumenvault/curl/object.txt";
    const QByteArray userpwd = kKeyId + ':' + secret;

    CURL* c = curl_easy_init();
    QVERIFY(c);
    curl_slist* headers = curl_slist_append(nullptr, hashHeader.constData());
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(sent.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:eu-test-1:s3");
    curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.constData());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    const CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);

    QCOMPARE(rc, CURLE_OK);
    QVERIFY(m_s3->requests().first().headers.value("authorization").startsWith("AWS4-HMAC-SHA256 Credential="));
    QCOMPARE(code, status);
    QCOMPARE(m_s3->object("/lumenvault/curl/object.txt"), status == 200 ? body : QByteArray());
}

void TestS3Store::secretNeverInTheLog()
{
    // Every test above has written its lines by now; none names the secret.
    const QByteArray log = ReadAll(m_log);
    QVERIFY(log.contains("VQDownload: "));
    QVERIFY(!log.contains(kSecret));
    QVERIFY(!log.contains("not-the-secret"));
}

QTEST_GUILESS_MAIN(TestS3Store)
#include "tst_s3store.moc"
