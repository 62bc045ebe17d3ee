// VQTencent against a scripted stand-in of the Tencent Cloud face API on 127.0.0.1. The stand-in
// checks every request's TC3-HMAC-SHA256 signature itself, with OpenSSL, and refuses a wrong one
// the way the service does.

#include "cloudtestutil.h"
#include "httpfixture.h"
#include "tlsstandin.h"
#include "vqtencent.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
const QString kAppId = QStringLiteral("1250000001");
const QString kSecretId = QStringLiteral("AKIDteststandin0000000000000000000001");
const QString kSecretKey = QStringLiteral("teststandinsecretkey000000000001");
const QString kSecretId2 = QStringLiteral("AKIDteststandin0000000000000000000002");
const QString kSecretKey2 = QStringLiteral("teststandinsecretkey000000000002");

using Reply = HttpFixture::Reply;

QByteArray Sha256Hex(const QByteArray& ba)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(ba.constData()), size_t(ba.size()), md);
    return QByteArray(reinterpret_cast<const char*>(md), SHA256_DIGEST_LENGTH).toHex();
}

QByteArray Hmac(const QByteArray& key, const QByteArray& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(data.constData()),
         size_t(data.size()), md, &len);
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

// Empty when the request is signed right for one of the known key pairs, else why not.
QString CheckSignature(const HttpFixture::Request& r, const QMap<QString, QString>& keys)
{
    static const QRegularExpression re(QStringLiteral(
        "^TC3-HMAC-SHA256 Credential=([^/]+)/(\\d{4}-\\d{2}-\\d{2})/([a-z]+)/tc3_request, "
        "SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$"));
    const auto m = re.match(QString::fromLatin1(r.headers.value("authorization")));
    if (!m.hasMatch())
        return "malformed Authorization";
    if (!keys.contains(m.captured(1)))
        return "unknown SecretId";
    if (m.captured(3) != "iai")
        return "wrong service";
    const qint64 ts = r.headers.value("x-tc-timestamp").toLongLong();
    if (QDateTime::fromSecsSinceEpoch(ts, Qt::UTC).toString("yyyy-MM-dd") != m.captured(2))
        return "date is not the timestamp's UTC date";
    const QByteArray signedHeaders = m.captured(4).toLatin1();
    if (!signedHeaders.split(';').contains("host") || !signedHeaders.split(';').contains("content-type"))
        return "host or content-type not signed";
    QByteArray canonicalHeaders;
    for (const QByteArray& name : signedHeaders.split(';'))
        canonicalHeaders += name + ':' + r.headers.value(name).trimmed().toLower() + '\n';
    const QByteArray canonical = "POST\n" + r.path + "\n\n" + canonicalHeaders + '\n' + signedHeaders + '\n' + Sha256Hex(r.body);
    const QByteArray date = m.captured(2).toLatin1();
    const QByteArray sts = "TC3-HMAC-SHA256\n" + QByteArray::number(ts) + '\n' + date + "/iai/tc3_request\n" + Sha256Hex(canonical);
    const QByteArray key = Hmac(Hmac(Hmac("TC3" + keys.value(m.captured(1)).toUtf8(), date), "iai"), "tc3_request");
    if (Hmac(key, sts).toHex() != m.captured(5).toLatin1())
        return "signature mismatch";
    return QString();
}

QByteArray ErrorReply(const QString& code)
{
    return QJsonDocument(QJsonObject{{"Response", QJsonObject{{"Error", QJsonObject{{"Code", code}, {"Message", "m"}}},
                                                              {"RequestId", "req-1"}}}})
        .toJson(QJsonDocument::Compact);
}

QByteArray ScoreReply(double d)
{
    return QJsonDocument(QJsonObject{{"Response", QJsonObject{{"Score", d}, {"FaceModelVersion", "3.0"}, {"RequestId", "req-1"}}}})
        .toJson(QJsonDocument::Compact);
}

// The comparison request as the checkers build it: Qt's indented form.
QString CompRequest(const QString& a = "http://oss.example/a.jpg", const QString& b = "http://oss.example/b.jpg")
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"appid", kAppId}, {"urlA", a}, {"urlB", b}}).toJson(QJsonDocument::Indented));
}

struct StandIn
{
    HttpFixture srv;
    QMap<QString, QString> keys{{kSecretId, kSecretKey}, {kSecretId2, kSecretKey2}};
    std::function<Reply(const HttpFixture::Request&)> answer; // after a good signature

    StandIn()
    {
        srv.setHandler([this](const HttpFixture::Request& r) {
            const QString why = CheckSignature(r, keys);
            if (!why.isEmpty())
                return Reply::json(200, ErrorReply("AuthFailure.SignatureFailure"));
            if (r.headers.value("host") != QStringLiteral("127.0.0.1:%1").arg(srv.port()).toLatin1())
                return Reply::json(200, ErrorReply("AuthFailure.SignatureFailure"));
            return answer ? answer(r) : Reply::json(200, ScoreReply(50.0));
        });
    }
};
} // namespace

class TestVQTencent : public QObject
{
    Q_OBJECT

    QString m_strLog;
    StandIn* m_pStandIn = nullptr;

    void Configure(const QString& strEndpoint, const QMap<QString, QVariant>& extra = {})
    {
        QMap<QString, QVariant> v{{"endpoint", strEndpoint}, {"connectTimeoutMs", 2000}, {"totalTimeoutMs", 5000}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            v[it.key()] = it.value();
        CloudTest::WriteGroup("tencent", v);
    }

private slots:
    void initTestCase() { m_strLog = CloudTest::UseLogFile("tst_vqtencent.log"); }

    void init()
    {
        VQ_InitTencentFaceApp(kAppId, kSecretId, kSecretKey, false);
        m_pStandIn = new StandIn;
        QVERIFY(m_pStandIn->srv.start());
        Configure(m_pStandIn->srv.baseUrl());
    }

    void cleanup()
    {
        delete m_pStandIn;
        m_pStandIn = nullptr;
    }

    void comparisonIsSignedAndScored()
    {
        m_pStandIn->answer = [](const HttpFixture::Request&) { return Reply::json(200, ScoreReply(92.5)); };
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore), VQTC_OK);
        QCOMPARE(dScore, 92.5);
        QCOMPARE(strReply.toUtf8(), ScoreReply(92.5));

        const auto r = m_pStandIn->srv.requests().value(0);
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QByteArray("/"));
        QCOMPARE(r.headers.value("x-tc-action"), QByteArray("CompareFace"));
        QCOMPARE(r.headers.value("x-tc-version"), QByteArray("2020-03-03"));
        QCOMPARE(r.headers.value("x-tc-region"), QByteArray("ap-guangzhou"));
        QCOMPARE(r.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
        QVERIFY(qAbs(r.headers.value("x-tc-timestamp").toLongLong() - QDateTime::currentSecsSinceEpoch()) < 600);
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(body.value("UrlA").toString(), QString("http://oss.example/a.jpg"));
        QCOMPARE(body.value("UrlB").toString(), QString("http://oss.example/b.jpg"));

        // Region and version come from the settings, read at the next call.
        Configure(m_pStandIn->srv.baseUrl(), {{"region", "ap-shanghai"}, {"version", "2018-03-01"}});
        QCOMPARE(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore), VQTC_OK);
        QCOMPARE(m_pStandIn->srv.requests().value(1).headers.value("x-tc-region"), QByteArray("ap-shanghai"));
        QCOMPARE(m_pStandIn->srv.requests().value(1).headers.value("x-tc-version"), QByteArray("2018-03-01"));
    }

    void livenessIsSignedAndScored()
    {
        m_pStandIn->answer = [](const HttpFixture::Request& r) {
            if (r.headers.value("x-tc-action") != "DetectLiveFace")
                return Reply::json(200, ErrorReply("InvalidAction"));
            QJsonObject resp = QJsonDocument::fromJson(ScoreReply(88.0)).object();
            QJsonObject inner = resp["Response"].toObject();
            inner["IsLiveness"] = true;
            resp["Response"] = inner;
            return Reply::json(200, QJsonDocument(resp).toJson());
        };
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(VQ_TencentLiveCHK("http://oss.example/live.jpg", strReply, dScore), VQTC_OK);
        QCOMPARE(dScore, 88.0);
        const QJsonObject body = QJsonDocument::fromJson(m_pStandIn->srv.requests().value(0).body).object();
        QCOMPARE(body.value("Url").toString(), QString("http://oss.example/live.jpg"));
    }

    void wrongSignatureIsRefused()
    {
        VQ_InitTencentFaceApp(kAppId, kSecretId, kSecretKey2, false); // the key of another id
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore), VQTC_REJECTED);
        QCOMPARE(VQ_TencentLiveCHK("http://oss.example/live.jpg", strReply, dScore), VQTC_REJECTED);
        QCOMPARE(dScore, -1.0);
        QCOMPARE(m_pStandIn->srv.requestCount(), 2);
    }

    void missingCredentialsAreRejected()
    {
        VQ_InitTencentFaceApp(QString(), QString(), QString(), false);
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore), VQTC_REJECTED);
        QCOMPARE(m_pStandIn->srv.requestCount(), 0);
    }

    void requestTextIsChecked_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("not JSON") << "appid=1&urlA=x";
        QTest::newRow("empty text") << "";
        QTest::newRow("array") << R"(["http://a", "http://b"])";
        QTest::newRow("no urlB") << R"({"appid": "1250000001", "urlA": "http://a"})";
        QTest::newRow("urlA a number") << R"({"appid": "1250000001", "urlA": 5, "urlB": "http://b"})";
        QTest::newRow("empty urlB") << R"({"appid": "1250000001", "urlA": "http://a", "urlB": ""})";
        QTest::newRow("appid a number") << R"({"appid": 1250000001, "urlA": "http://a", "urlB": "http://b"})";
        QTest::newRow("truncated") << R"({"appid": "1250000001", "urlA": "http://a", "urlB": "http://b")";
    }
    void requestTextIsChecked()
    {
        QFETCH(QString, request);
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(VQ_TencentNewFaceComp(request, strReply, dScore), VQTC_REJECTED);
        QCOMPARE(dScore, -1.0);
        QCOMPARE(m_pStandIn->srv.requestCount(), 0);
    }

    void emptyLivenessAddressIsRejected()
    {
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(VQ_TencentLiveCHK(QString(), strReply, dScore), VQTC_REJECTED);
        QCOMPARE(m_pStandIn->srv.requestCount(), 0);
    }

    void serviceErrorCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("result");
        QTest::newRow("unknown secret id") << "AuthFailure.SecretIdNotFound" << -1;
        QTest::newRow("signature expired") << "AuthFailure.SignatureExpire" << -1;
        QTest::newRow("bad parameter") << "InvalidParameterValue.UrlIllegal" << -1;
        QTest::newRow("missing parameter") << "MissingParameter" << -1;
        QTest::newRow("image too large") << "FailedOperation.ImageSizeExceed" << -1;
        QTest::newRow("request limit") << "RequestLimitExceeded" << -3;
        QTest::newRow("account limit") << "RequestLimitExceeded.UinLimitExceeded" << -3;
        QTest::newRow("algorithm server error") << "FailedOperation.ServerError" << -6;
        QTest::newRow("backend time-out") << "FailedOperation.RequestTimeout" << -6;
        QTest::newRow("resource unavailable") << "ResourceUnavailable.NotReady" << -6;
        QTest::newRow("poor face quality") << "FailedOperation.FaceQualityNotQualified" << -4;
        QTest::newRow("poor live photo") << "FailedOperation.LifePhotoPoorQuality" << -4;
        QTest::newRow("no face") << "InvalidParameterValue.NoFaceInPhoto" << -5;
        QTest::newRow("image not fetched: the store was out of reach") << "FailedOperation.ImageDownloadError" << -6;
        QTest::newRow("image not decoded") << "FailedOperation.ImageDecodeFailed" << -5;
        QTest::newRow("internal error") << "InternalError" << -2;
        QTest::newRow("a code we do not know") << "FailedOperation.SomethingNew" << -2;
        QTest::newRow("not a sub-code of a listed one") << "AuthFailureLike" << -2;
        QTest::newRow("no code at all") << "" << -2;
    }
    void serviceErrorCodes()
    {
        QFETCH(QString, code);
        QFETCH(int, result);
        m_pStandIn->answer = [code](const HttpFixture::Request&) { return Reply::json(200, ErrorReply(code)); };
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(int(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore)), result);
        QCOMPARE(int(VQ_TencentLiveCHK("http://oss.example/live.jpg", strReply, dScore)), result);
        QCOMPARE(dScore, -1.0);
        QCOMPARE(strReply.toUtf8(), ErrorReply(code));
        QCOMPARE(m_pStandIn->srv.requestCount(), 2);
    }

    void badReplies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("result");
        QTest::newRow("garbage") << "garbage" << -2;
        QTest::newRow("truncated") << "truncated" << -2;
        QTest::newRow("huge") << "huge" << -2;
        QTest::newRow("never answered") << "never" << -2;
        QTest::newRow("connection refused") << "refused" << -2;
        QTest::newRow("no Response object") << "noresponse" << -2;
        QTest::newRow("no Score") << "noscore" << -2;
        QTest::newRow("Score as text") << "text" << -2;
        QTest::newRow("Score above 100") << "range" << -2;
        QTest::newRow("gateway page 503") << "503" << -6;
        QTest::newRow("proxy says 429") << "429" << -3;
    }
    void badReplies()
    {
        QFETCH(QString, kind);
        QFETCH(int, result);
        Configure(kind == "refused" ? CloudTest::RefusingEndpoint() : m_pStandIn->srv.baseUrl(),
                  {{"totalTimeoutMs", 400}, {"maxReplyBytes", 65536}});
        m_pStandIn->answer = [kind](const HttpFixture::Request&) {
            const QByteArray baGood = ScoreReply(80.0);
            if (kind == "garbage")
                return Reply::json(200, "\x89PNG\r\n\x1a\n binary junk");
            if (kind == "truncated")
                return Reply::json(200, baGood.left(baGood.size() - 3));
            if (kind == "huge")
                return Reply::json(200, "{\"Response\":{\"Score\":80,\"Pad\":\"" + QByteArray(300000, 'y') + "\"}}");
            if (kind == "never")
                return Reply::never();
            if (kind == "noresponse")
                return Reply::json(200, R"({"Score": 80})");
            if (kind == "noscore")
                return Reply::json(200, R"({"Response": {"RequestId": "r"}})");
            if (kind == "text")
                return Reply::json(200, R"({"Response": {"Score": "80"}})");
            if (kind == "range")
                return Reply::json(200, R"({"Response": {"Score": 100.5}})");
            if (kind == "503")
                return Reply{503, {}, "<html>Service Unavailable</html>", "text/html"};
            return Reply{429, {}, "Too Many Requests", "text/plain"};
        };
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(int(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore)), result);
        QCOMPARE(int(VQ_TencentLiveCHK("http://oss.example/live.jpg", strReply, dScore)), result);
        QCOMPARE(dScore, -1.0);
    }

    // The status decides before the body: a score under any other status than 2xx is no pass.
    void httpStatusBeforeBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("result");
        QTest::newRow("200 reads the body") << 200 << 0;
        QTest::newRow("500") << 500 << -2;
        QTest::newRow("404") << 404 << -2;
        QTest::newRow("302") << 302 << -2;
        QTest::newRow("429 is busy") << 429 << -3;
        QTest::newRow("502 is unavailable") << 502 << -6;
        QTest::newRow("503 is unavailable") << 503 << -6;
        QTest::newRow("504 is unavailable") << 504 << -6;
    }
    void httpStatusBeforeBody()
    {
        QFETCH(int, status);
        QFETCH(int, result);
        m_pStandIn->answer = [status](const HttpFixture::Request&) { return Reply::json(status, ScoreReply(99.0)); };
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(int(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore)), result);
        QCOMPARE(dScore, result == 0 ? 99.0 : -1.0);
        dScore = -1.0;
        QCOMPARE(int(VQ_TencentLiveCHK("http://oss.example/live.jpg", strReply, dScore)), result);
        QCOMPARE(dScore, result == 0 ? 99.0 : -1.0);
    }

    // What a balancer answers while an instance dies or is overrun, and a photo store briefly out of
    // reach, are the answers the check threads retry (busy or unavailable): a caller that retries
    // them ends with the service's score, never with a failure.
    void transientAnswersEndInTheVerdict_data()
    {
        QTest::addColumn<QStringList>("answers"); // an HTTP status, or an error code under HTTP 200
        QTest::newRow("instance gone: 502") << QStringList{"502", "502"};
        QTest::newRow("no instance free: 503") << QStringList{"503"};
        QTest::newRow("instance too slow: 504") << QStringList{"504", "504", "504"};
        QTest::newRow("photo store out of reach") << QStringList{"FailedOperation.ImageDownloadError"};
        QTest::newRow("one after the other") << QStringList{"502", "FailedOperation.ImageDownloadError", "504", "503"};
    }
    void transientAnswersEndInTheVerdict()
    {
        QFETCH(QStringList, answers);
        std::atomic<int> iSeen{0};
        m_pStandIn->answer = [&](const HttpFixture::Request&) {
            const int i = iSeen++ % (answers.size() + 1); // each call: the answers, then the score
            if (i == answers.size())
                return Reply::json(200, ScoreReply(83.0));
            bool bStatus = false;
            const int iStatus = answers.at(i).toInt(&bStatus);
            return bStatus ? Reply::json(iStatus, "<html><body>" + answers.at(i).toUtf8() + "</body></html>")
                           : Reply::json(200, ErrorReply(answers.at(i)));
        };
        auto retried = [&answers](const std::function<EN_VQTenCent_RSLT()>& call) {
            EN_VQTenCent_RSLT r = VQTC_BUSY;
            for (int i = 0; i <= answers.size() + 2 && (r == VQTC_BUSY || r == VQTC_UNAVAILABLE); ++i)
                r = call();
            return r;
        };
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(retried([&] { return VQ_TencentNewFaceComp(CompRequest(), strReply, dScore); }), VQTC_OK);
        QCOMPARE(dScore, 83.0);
        QCOMPARE(iSeen.load(), answers.size() + 1);
        dScore = -1.0;
        QCOMPARE(retried([&] { return VQ_TencentLiveCHK("http://oss.example/live.jpg", strReply, dScore); }), VQTC_OK);
        QCOMPARE(dScore, 83.0);
        QCOMPARE(iSeen.load(), 2 * (answers.size() + 1));
    }

    // Calls in flight while the credentials change keep signing with one consistent pair.
    void initWhileCallsRun()
    {
        std::atomic<bool> bStop{false};
        std::atomic<int> iCalls{0};
        std::atomic<int> iFailures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                while (!bStop) {
                    QString strReply;
                    double dScore = -1.0;
                    const EN_VQTenCent_RSLT r = (t % 2) ? VQ_TencentNewFaceComp(CompRequest(), strReply, dScore)
                                                        : VQ_TencentLiveCHK("http://oss.example/l.jpg", strReply, dScore);
                    if (r != VQTC_OK || dScore != 50.0)
                        ++iFailures;
                    ++iCalls;
                }
            });
        for (int i = 0; i < 400 && iCalls < 120; ++i) {
            if (i % 2)
                VQ_InitTencentFaceApp(kAppId, kSecretId, kSecretKey, false);
            else
                VQ_InitTencentFaceApp(kAppId, kSecretId2, kSecretKey2, false);
            QThread::msleep(5);
        }
        bStop = true;
        for (auto& th : threads)
            th.join();
        QVERIFY(iCalls >= 6);
        QCOMPARE(iFailures.load(), 0);
    }

    void tlsIsVerified_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<int>("result");
        QTest::newRow("trusted through the CA bundle") << "server" << 0;
        QTest::newRow("certificate for another host") << "wronghost" << -2;
    }
    void tlsIsVerified()
    {
        QFETCH(QString, cert);
        QFETCH(int, result);
        TlsStandIn tls(cert.toLatin1().constData(), ScoreReply(77.0).toStdString());
        QVERIFY(tls.start());
        Configure(tls.baseUrl(), {{"caBundle", TlsStandIn::TlsFile("ca.pem")}});
        QString strReply;
        double dScore = -1.0;
        QCOMPARE(int(VQ_TencentNewFaceComp(CompRequest(), strReply, dScore)), result);
        QCOMPARE(dScore, result == 0 ? 77.0 : -1.0);
    }

    // Runs last: no secret key reached the log in any of the calls above.
    void secretsStayOutOfTheLog()
    {
        const QByteArray baLog = CloudTest::ReadAll(m_strLog);
        QVERIFY(baLog.contains("VQTencent: CompareFace: POST http://127.0.0.1:"));
        QVERIFY(!baLog.contains(kSecretKey.toUtf8()));
        QVERIFY(!baLog.contains(kSecretKey2.toUtf8()));
        QVERIFY(!baLog.contains("Signature="));
    }
};

QTEST_GUILESS_MAIN(TestVQTencent)
#include "tst_vqtencent.moc"
