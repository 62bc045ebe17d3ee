// VQBaidu's access tokens against the scripted stand-in: refreshed when refused, kept for 90 % of their
// lifetime, fetched once for concurrent calls, and the token endpoint's refusals and bad replies.

#include "baidustandin.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

class TestVQBaiduToken : public QObject
{
    Q_OBJECT

    QString m_strLog;
    StandIn* m_pStandIn = nullptr;

private slots:
    void initTestCase() { m_strLog = CloudTest::UseLogFile("tst_vqbaidu_token.log"); }

    void init()
    {
        ResetTokenCache();
        m_pStandIn = new StandIn;
        QVERIFY(m_pStandIn->srv.start());
        Configure(m_pStandIn->srv.baseUrl());
    }

    void cleanup()
    {
        delete m_pStandIn;
        m_pStandIn = nullptr;
    }

    void invalidTokenIsRefreshedOnce()
    {
        // The first token is refused, the second accepted.
        m_pStandIn->face = [](const HttpFixture::Request& r) {
            if (r.query.value("access_token") == QByteArray(kTokenPrefix) + "1")
                return Reply::json(200, Error(110, "Access token invalid or no longer valid"));
            return Reply::json(200, Ok({{"score", 91.0}}));
        };
        ST_BaiduFaceCompRst rst;
        QCOMPARE(Compare(rst), int(VQBD_OK));
        QCOMPARE(rst.dScore, 91.0);
        QCOMPARE(m_pStandIn->iTokens.load(), 2);
        QCOMPARE(m_pStandIn->FaceRequests().size(), 2);
        QCOMPARE(Compare(rst), int(VQBD_OK)); // the new token is kept
        QCOMPARE(m_pStandIn->iTokens.load(), 2);
    }

    void tokenRefusedAgainIsARejection()
    {
        m_pStandIn->face = [](const HttpFixture::Request&) { return Reply::json(200, Error(111, "Access token expired")); };
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(Live(rst), int(VQBD_REJECTED));
        QCOMPARE(rst.iErrCode, 111);
        QCOMPARE(m_pStandIn->iTokens.load(), 2);
        QCOMPARE(m_pStandIn->FaceRequests().size(), 2);
    }

    void tokenExpiresBeforeItsEnd()
    {
        m_pStandIn->iExpiresIn = 1; // kept for 0.9 s
        m_pStandIn->face = [](const HttpFixture::Request&) { return Reply::json(200, Ok({{"score", 50.0}})); };
        ST_BaiduFaceCompRst rst;
        QCOMPARE(Compare(rst), int(VQBD_OK));
        QTest::qWait(1000);
        QCOMPARE(Compare(rst), int(VQBD_OK));
        QCOMPARE(m_pStandIn->iTokens.load(), 2);
        QCOMPARE(m_pStandIn->FaceRequests().value(1).query.value("access_token"), QByteArray(kTokenPrefix) + "2");
    }

    void badCredentialsAreRejected()
    {
        Configure(m_pStandIn->srv.baseUrl(), {{"secretKey", "wrong-secret"}});
        m_pStandIn->face = [](const HttpFixture::Request&) { return Reply::json(200, Ok({{"score", 50.0}})); };
        ST_BaiduFaceCompRst rst;
        QCOMPARE(Compare(rst), int(VQBD_REJECTED));
        QCOMPARE(m_pStandIn->FaceRequests().size(), 0);
        QCOMPARE(rst.iErrCode, 1);
    }

    void tokenReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        QTest::newRow("QPS limit") << 200 << QByteArray(R"({"error_code":18,"error_msg":"Open api qps request limit reached"})") << 3;
        QTest::newRow("rate limited by a proxy") << 429 << QByteArray("slow down") << 3;
        QTest::newRow("unknown error") << 200 << QByteArray(R"({"error_code":1,"error_msg":"Unknown error"})") << 1;
        QTest::newRow("no access_token") << 200 << QByteArray(R"({"expires_in":100})") << 1;
        QTest::newRow("access_token a number") << 200 << QByteArray(R"({"access_token":5,"expires_in":100})") << 1;
        QTest::newRow("garbage") << 200 << QByteArray("<html>{{{") << 1;
        QTest::newRow("a token with HTTP 500") << 500 << QByteArray(R"({"access_token":"24.x","expires_in":100})") << 1;
        QTest::newRow("a token with HTTP 503") << 503 << QByteArray(R"({"access_token":"24.x","expires_in":100})") << 3;
        QTest::newRow("balancer: instance gone, 502") << 502 << QByteArray("<html>502 Bad Gateway</html>") << 3;
        QTest::newRow("balancer: instance too slow, 504") << 504 << QByteArray("<html>504 Gateway Time-out</html>") << 3;
        QTest::newRow("HTTP 401 without a refusal") << 401 << QByteArray(R"({"access_token":"24.x","expires_in":100})") << 1;
    }
    void tokenReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        m_pStandIn->token = [status, body](const HttpFixture::Request&) { return Reply::json(status, body); };
        ST_BaiduFaceCompRst comp;
        QCOMPARE(Compare(comp), result);
        ST_BaiduFaceLiveRst live;
        QCOMPARE(Live(live), result);
        QCOMPARE(m_pStandIn->FaceRequests().size(), 0);
    }

    void credentialsFromTheEnvironment()
    {
        Configure(m_pStandIn->srv.baseUrl(), {{"apiKey", ""}, {"secretKey", ""}});
        qputenv("DVZ_BAIDU_API_KEY", kApiKey);
        qputenv("DVZ_BAIDU_SECRET_KEY", kSecretKey);
        m_pStandIn->face = [](const HttpFixture::Request&) { return Reply::json(200, Ok({{"score", 50.0}})); };
        ST_BaiduFaceCompRst rst;
        const int r = Compare(rst);
        qunsetenv("DVZ_BAIDU_API_KEY");
        qunsetenv("DVZ_BAIDU_SECRET_KEY");
        QCOMPARE(r, int(VQBD_OK));
    }

    void concurrentCallsShareOneToken()
    {
        m_pStandIn->iTokenDelayMs = 150;
        m_pStandIn->face = [](const HttpFixture::Request& r) {
            return Reply::json(200, r.path.endsWith("match") ? Ok({{"score", 70.0}})
                                                            : Ok({{"face_liveness", 0.9}, {"face_list", QJsonArray{GoodFace(0.9)}}}));
        };
        std::atomic<int> iFailures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t, &iFailures] {
                for (int i = 0; i < 4; ++i) {
                    ST_BaiduFaceCompRst comp;
                    ST_BaiduFaceLiveRst live;
                    const bool bOk = (t % 2) ? Compare(comp) == VQBD_OK && comp.dScore == 70.0
                                             : Live(live) == VQBD_OK && live.dScore == 0.9;
                    if (!bOk)
                        ++iFailures;
                }
            });
        for (auto& th : threads)
            th.join();
        QCOMPARE(iFailures.load(), 0);
        QCOMPARE(m_pStandIn->iTokens.load(), 1);
        QCOMPARE(m_pStandIn->FaceRequests().size(), 32);
    }
};

QTEST_GUILESS_MAIN(TestVQBaiduToken)
#include "tst_vqbaidu_token.moc"
