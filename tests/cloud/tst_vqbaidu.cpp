// VQBaidu's face calls against a scripted stand-in of the Baidu face service on 127.0.0.1 (the access
// tokens are in tst_vqbaidu_token.cpp).

#include "baidustandin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

class TestVQBaidu : public QObject
{
    Q_OBJECT

    QString m_strLog;
    StandIn* m_pStandIn = nullptr;

private slots:
    void initTestCase() { m_strLog = CloudTest::UseLogFile("tst_vqbaidu.log"); }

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

    void comparisonSendsAddressesAndReadsScore()
    {
        m_pStandIn->face = [](const HttpFixture::Request&) { return Reply::json(200, Ok({{"score", 87.5}, {"face_list", QJsonArray()}})); };
        ST_BaiduFaceCompRst rst;
        QCOMPARE(Compare(rst), int(VQBD_OK));
        QCOMPARE(rst.dScore, 87.5);
        QCOMPARE(rst.iErrCode, 0);
        QVERIFY(!rst.pReply);

        const auto reqs = m_pStandIn->FaceRequests();
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("POST"));
        QCOMPARE(reqs[0].path, QByteArray("/rest/2.0/face/v3/match"));
        QCOMPARE(reqs[0].query.value("access_token"), QByteArray(kTokenPrefix) + "1");
        QVERIFY(reqs[0].headers.value("content-type").startsWith("application/json"));
        const QJsonArray body = Body(reqs[0]);
        QCOMPARE(body.size(), 2);
        QCOMPARE(body[0].toObject().value("image").toString(), QString("http://oss.example/a.jpg"));
        QCOMPARE(body[0].toObject().value("image_type").toString(), QString("URL"));
        QCOMPARE(body[1].toObject().value("image").toString(), QString("http://oss.example/b.jpg"));

        // The token is cached: a second call asks for none.
        QCOMPARE(Compare(rst), int(VQBD_OK));
        QCOMPARE(m_pStandIn->iTokens.load(), 1);
    }

    void localFileGoesAsBase64()
    {
        QTemporaryDir dir;
        const QByteArray baPhoto("\xff\xd8\xff\xe0 not really a jpeg \x00\x01\x02", 25);
        const QString strPath = dir.filePath("photo.jpg");
        QFile f(strPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(baPhoto);
        f.close();
        m_pStandIn->face = [](const HttpFixture::Request&) { return Reply::json(200, Ok({{"score", 12.0}})); };

        Images img({strPath.toUtf8(), strPath.toUtf8()}, 0);
        ST_BaiduFaceCompRst rst;
        QCOMPARE(VQ_BDVerifyFaceCompare(img.ptr(), 2, rst), int(VQBD_OK));
        const QJsonObject sent = Body(m_pStandIn->FaceRequests().value(0)).at(0).toObject();
        QCOMPARE(sent.value("image_type").toString(), QString("BASE64"));
        QCOMPARE(QByteArray::fromBase64(sent.value("image").toString().toLatin1()), baPhoto);

        // Unreadable or too large: a failure, and nothing is sent.
        Images missing({dir.filePath("none.jpg").toUtf8(), strPath.toUtf8()}, 0);
        QCOMPARE(VQ_BDVerifyFaceCompare(missing.ptr(), 2, rst), int(VQBD_FAILED));
        Configure(m_pStandIn->srv.baseUrl(), {{"maxImageBytes", baPhoto.size() - 1}});
        QCOMPARE(VQ_BDVerifyFaceCompare(img.ptr(), 2, rst), int(VQBD_FAILED));
        QCOMPARE(m_pStandIn->FaceRequests().size(), 1);
    }

    void malformedRequestsAreRejectedLocally()
    {
        ST_BaiduFaceCompRst comp;
        ST_BaiduFaceLiveRst live;
        Images one({"http://oss.example/a.jpg"});
        QCOMPARE(VQ_BDVerifyFaceCompare(one.ptr(), 1, comp), int(VQBD_REJECTED));
        QCOMPARE(VQ_BDVerifyFaceCompare(nullptr, 2, comp), int(VQBD_REJECTED));
        Images withEmpty({"http://oss.example/a.jpg", ""});
        QCOMPARE(VQ_BDVerifyFaceCompare(withEmpty.ptr(), 2, comp), int(VQBD_REJECTED));
        QCOMPARE(VQ_BDVerifyFaceLiveness(one.ptr(), 0, live), int(VQBD_REJECTED));
        QCOMPARE(VQ_BDVerifyFaceLiveness(withEmpty.ptr(), 2, live), int(VQBD_REJECTED));
        QCOMPARE(m_pStandIn->srv.requestCount(), 0);
        QCOMPARE(live.iQualityErr, 0);
        QCOMPARE(live.dScore, -1.0);
    }

    void serviceErrorCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("compResult");
        QTest::addColumn<int>("liveResult");
        QTest::addColumn<int>("quality");
        QTest::newRow("QPS limit") << 18 << 3 << 3 << 0;
        QTest::newRow("request limit") << 4 << 3 << 3 << 0;
        QTest::newRow("temporarily unavailable") << 2 << 3 << 3 << 0;
        QTest::newRow("daily limit") << 17 << 1 << 1 << 0;
        QTest::newRow("unknown error") << 1 << 1 << 1 << 0;
        QTest::newRow("no permission") << 6 << 7 << 7 << 0;
        QTest::newRow("invalid parameter") << 100 << 7 << 7 << 0;
        QTest::newRow("image format") << 222013 << 7 << 7 << 0;
        QTest::newRow("wrong number of images") << 222208 << 7 << 7 << 0;
        QTest::newRow("no face") << 222202 << 7 << 8 << 0;
        QTest::newRow("image not downloaded: the store was out of reach") << 222204 << 3 << 3 << 0;
        QTest::newRow("face is fuzzy") << 223114 << 7 << 8 << 2;
        QTest::newRow("bad light") << 223115 << 7 << 8 << 1;
        QTest::newRow("left eye covered") << 223121 << 7 << 8 << 3;
        QTest::newRow("mouth covered") << 223127 << 7 << 8 << 5;
        QTest::newRow("incomplete face") << 223116 << 7 << 8 << 10;
        QTest::newRow("internal server failure") << 222201 << 1 << 1 << 0;
    }
    void serviceErrorCodes()
    {
        QFETCH(int, code);
        QFETCH(int, compResult);
        QFETCH(int, liveResult);
        QFETCH(int, quality);
        m_pStandIn->face = [code](const HttpFixture::Request&) { return Reply::json(200, Error(code)); };
        ST_BaiduFaceCompRst comp;
        QCOMPARE(Compare(comp), compResult);
        QCOMPARE(comp.iErrCode, code);
        QCOMPARE(comp.dScore, 0.0);
        ST_BaiduFaceLiveRst live;
        QCOMPARE(Live(live), liveResult);
        QCOMPARE(live.iErrCode, code);
        QCOMPARE(live.iQualityErr, quality);
        QCOMPARE(live.dScore, -1.0);
        QCOMPARE(live.iImgIndex, -1);
        QCOMPARE(m_pStandIn->FaceRequests().size(), 2); // busy answers are not retried here
    }

    void livenessNamesTheBestPhoto()
    {
        m_pStandIn->face = [](const HttpFixture::Request&) {
            return Reply::json(200, Ok({{"face_liveness", 0.93},
                                        {"thresholds", QJsonObject{{"frr_1e-4", 0.05}, {"frr_1e-3", 0.3}, {"frr_1e-2", 0.9}}},
                                        {"face_list", QJsonArray{GoodFace(0.2), GoodFace(0.93, 0.97), GoodFace(0.5)}}}));
        };
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(Live(rst), int(VQBD_OK));
        QCOMPARE(rst.iErrCode, 0);
        QCOMPARE(rst.dScore, 0.93);
        QCOMPARE(rst.iImgIndex, 1);
        QCOMPARE(rst.dScore2, 0.97);
        QCOMPARE(rst.iQualityErr, 0);

        const auto req = m_pStandIn->FaceRequests().value(0);
        QCOMPARE(req.path, QByteArray("/rest/2.0/face/v3/faceverify"));
        const QJsonArray body = Body(req);
        QCOMPARE(body.size(), 3);
        for (const QJsonValue& v : body) {
            QCOMPARE(v.toObject().value("face_field").toString(), QString("quality"));
            QCOMPARE(v.toObject().value("image_type").toString(), QString("URL"));
        }
    }

    void livenessOfAFaceBeyondTheRequest()
    {
        // The service lists more faces than photos were sent: the verdict names no photo.
        m_pStandIn->face = [](const HttpFixture::Request&) {
            return Reply::json(200, Ok({{"face_liveness", 0.8}, {"face_list", QJsonArray{GoodFace(0.1), GoodFace(0.8)}}}));
        };
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(Live(rst, 1), int(VQBD_OK));
        QCOMPARE(rst.iImgIndex, -1);
    }

    void qualityFindings_data()
    {
        QTest::addColumn<QString>("path");  // object/key within the best face
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("maxAngle");  // the photo record's pose limit
        QTest::addColumn<int>("quality");
        QTest::newRow("all good") << "" << 0.0 << 20 << 0;
        QTest::newRow("too dark") << "quality/illumination" << 40.0 << 20 << 1;
        QTest::newRow("blurred") << "quality/blur" << 0.7 << 20 << 2;
        QTest::newRow("left eye covered") << "occlusion/left_eye" << 0.8 << 20 << 3;
        QTest::newRow("right eye covered") << "occlusion/right_eye" << 0.5 << 20 << 3;
        QTest::newRow("nose covered") << "occlusion/nose" << 0.6 << 20 << 4;
        QTest::newRow("mouth covered (mask)") << "occlusion/mouth" << 0.9 << 20 << 5;
        QTest::newRow("cheek covered") << "occlusion/right_cheek" << 0.5 << 20 << 6;
        QTest::newRow("chin covered") << "occlusion/chin_contour" << 0.5 << 20 << 7;
        QTest::newRow("face too small") << "location/width" << 30.0 << 20 << 8;
        QTest::newRow("head turned") << "angle/yaw" << -35.0 << 20 << 9;
        QTest::newRow("head tilted") << "angle/roll" << 25.0 << 20 << 9;
        QTest::newRow("turn within the record's own limit") << "angle/yaw" << 35.0 << 45 << 0;
        QTest::newRow("face cut off") << "quality/completeness" << 0.0 << 20 << 10;
        QTest::newRow("exactly at the blur limit") << "quality/blur" << 0.3 << 20 << 0;
    }
    void qualityFindings()
    {
        QFETCH(QString, path);
        QFETCH(double, value);
        QFETCH(int, maxAngle);
        QFETCH(int, quality);
        QJsonObject face = GoodFace(0.9);
        const QStringList parts = path.split('/');
        if (parts.size() == 2) {
            const QString group = parts[0];
            if (group == "occlusion") {
                QJsonObject q = face["quality"].toObject();
                QJsonObject o = q["occlusion"].toObject();
                o[parts[1]] = value;
                q["occlusion"] = o;
                face["quality"] = q;
            } else {
                QJsonObject o = face[group].toObject();
                o[parts[1]] = value;
                face[group] = o;
            }
        }
        m_pStandIn->face = [face](const HttpFixture::Request&) {
            return Reply::json(200, Ok({{"face_liveness", 0.9}, {"face_list", QJsonArray{GoodFace(0.1), face}}}));
        };
        Images img({"http://oss.example/1.jpg", "http://oss.example/2.jpg"}, 1, "quality");
        img.data[1].iMaxAngle = maxAngle;
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(VQ_BDVerifyFaceLiveness(img.ptr(), img.count(), rst), int(VQBD_OK));
        QCOMPARE(rst.iImgIndex, 1);
        QCOMPARE(rst.iQualityErr, quality);
    }

    // The status decides before the body: a success body under any other status than 2xx is no pass.
    void httpStatusBeforeBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("result");
        QTest::newRow("200 reads the body") << 200 << 0;
        QTest::newRow("500") << 500 << 1;
        QTest::newRow("502 from a balancer is busy") << 502 << 3;
        QTest::newRow("504 from a balancer is busy") << 504 << 3;
        QTest::newRow("404") << 404 << 1;
        QTest::newRow("302") << 302 << 1;
        QTest::newRow("429 is busy") << 429 << 3;
        QTest::newRow("503 is busy") << 503 << 3;
    }
    void httpStatusBeforeBody()
    {
        QFETCH(int, status);
        QFETCH(int, result);
        m_pStandIn->face = [status](const HttpFixture::Request& r) {
            return Reply::json(status, r.path.endsWith("faceverify")
                                           ? Ok({{"face_liveness", 0.99}, {"face_list", QJsonArray{GoodFace(0.99)}}})
                                           : Ok({{"score", 99.0}}));
        };
        ST_BaiduFaceCompRst comp;
        QCOMPARE(Compare(comp), result);
        QCOMPARE(comp.dScore, result == 0 ? 99.0 : 0.0);
        ST_BaiduFaceLiveRst live;
        QCOMPARE(Live(live), result);
        QCOMPARE(live.dScore, result == 0 ? 0.99 : -1.0);
    }

    // What a balancer answers while an instance dies or is overrun, and a photo store briefly out of
    // reach, are busy answers: a caller that retries busy, as the check threads do within their time
    // limit, ends with the service's verdict, never with a failure.
    void transientAnswersEndInTheVerdict_data()
    {
        QTest::addColumn<QList<int>>("answers"); // an HTTP status, or (above 999) an error_code under HTTP 200
        QTest::newRow("instance gone: 502") << QList<int>{502, 502};
        QTest::newRow("no instance free: 503") << QList<int>{503};
        QTest::newRow("instance too slow: 504") << QList<int>{504, 504, 504};
        QTest::newRow("photo store out of reach: 222204") << QList<int>{222204, 222204};
        QTest::newRow("one after the other") << QList<int>{502, 222204, 504, 503};
    }
    void transientAnswersEndInTheVerdict()
    {
        QFETCH(QList<int>, answers);
        std::atomic<int> iSeen{0};
        m_pStandIn->face = [&](const HttpFixture::Request& r) {
            const bool bLive = r.path.endsWith("faceverify");
            const int i = iSeen++ % (answers.size() + 1); // each call: the answers, then the verdict
            if (i == answers.size())
                return Reply::json(200, bLive ? Ok({{"face_liveness", 0.97}, {"face_list", QJsonArray{GoodFace(0.97)}}})
                                              : Ok({{"score", 91.0}}));
            const int a = answers.at(i);
            return a > 999 ? Reply::json(200, Error(a, "image url download fail"))
                           : Reply::json(a, "<html><body>" + QByteArray::number(a) + " Bad Gateway</body></html>");
        };
        auto retried = [&answers](const std::function<int()>& call) {
            int r = VQBD_BUSY;
            for (int i = 0; i <= answers.size() + 2 && r == VQBD_BUSY; ++i)
                r = call();
            return r;
        };
        ST_BaiduFaceCompRst comp;
        QCOMPARE(retried([&] { comp = ST_BaiduFaceCompRst(); return Compare(comp); }), int(VQBD_OK));
        QCOMPARE(comp.dScore, 91.0);
        QCOMPARE(iSeen.load(), answers.size() + 1);
        ST_BaiduFaceLiveRst live;
        QCOMPARE(retried([&] { live = ST_BaiduFaceLiveRst(); return Live(live); }), int(VQBD_OK));
        QCOMPARE(live.dScore, 0.97);
        QCOMPARE(iSeen.load(), 2 * (answers.size() + 1));
    }

    void badReplies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("huge") << "huge";
        QTest::newRow("never answered") << "never";
        QTest::newRow("connection refused") << "refused";
        QTest::newRow("server error page") << "500";
        QTest::newRow("JSON array") << "array";
        QTest::newRow("score out of range") << "range";
        QTest::newRow("score as text") << "text";
        QTest::newRow("no error_code") << "nocode";
    }
    void badReplies()
    {
        QFETCH(QString, kind);
        Configure(kind == "refused" ? CloudTest::RefusingEndpoint() : m_pStandIn->srv.baseUrl(),
                  {{"totalTimeoutMs", 400}, {"maxReplyBytes", 65536}});
        m_pStandIn->face = [kind](const HttpFixture::Request& r) {
            const bool bLive = r.path.endsWith("faceverify");
            const QByteArray baGood = bLive ? Ok({{"face_liveness", 0.9}, {"face_list", QJsonArray{GoodFace(0.9)}}})
                                            : Ok({{"score", 80.0}});
            if (kind == "garbage")
                return Reply::json(200, "<html><body>gateway says hello</body></html>\x01\x02");
            if (kind == "truncated")
                return Reply::json(200, baGood.left(baGood.size() / 2));
            if (kind == "huge") {
                QByteArray ba = baGood;
                ba.insert(1, "\"pad\":\"" + QByteArray(200000, 'x') + "\",");
                return Reply::json(200, ba);
            }
            if (kind == "never")
                return Reply::never();
            if (kind == "500")
                return Reply{500, {}, "Internal Server Error", "text/html"};
            if (kind == "array")
                return Reply::json(200, "[0]");
            if (kind == "range")
                return Reply::json(200, bLive ? Ok({{"face_liveness", 7.0}, {"face_list", QJsonArray{GoodFace(0.9)}}})
                                              : Ok({{"score", 150.0}}));
            if (kind == "text")
                return Reply::json(200, bLive ? Ok({{"face_liveness", "0.9"}, {"face_list", QJsonArray{GoodFace(0.9)}}})
                                              : Ok({{"score", "80"}}));
            return Reply::json(200, R"({"result":{"score":80,"face_liveness":0.9}})");
        };
        ST_BaiduFaceCompRst comp;
        QCOMPARE(Compare(comp), int(VQBD_FAILED));
        QCOMPARE(comp.dScore, 0.0);
        ST_BaiduFaceLiveRst live;
        QCOMPARE(Live(live), int(VQBD_FAILED));
        QCOMPARE(live.dScore, -1.0);
        QCOMPARE(live.iImgIndex, -1);
        QCOMPARE(live.iQualityErr, 0);
    }

    void rawReplyOnRequest()
    {
        const QByteArray baBody = Ok({{"score", 66.0}});
        m_pStandIn->face = [baBody](const HttpFixture::Request&) { return Reply::json(200, baBody); };
        ST_BaiduFaceCompRst rst;
        rst.bKeepReply = true;
        QCOMPARE(Compare(rst), int(VQBD_OK));
        QVERIFY(rst.pReply);
        QCOMPARE(QByteArray(rst.pReply), baBody);
        VQ_BDFreeReply(rst.pReply);
    }

    // One reply serves the token request and the comparison alike.
    void tlsIsVerified_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("caBundle");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("requests");
        const QString ca = TlsStandIn::TlsFile("ca.pem");
        QTest::newRow("trusted through the CA bundle") << "server" << ca << 0 << 2;
        QTest::newRow("CA not known to the system") << "server" << "" << 1 << 0;
        QTest::newRow("certificate for another host") << "wronghost" << ca << 1 << 0;
        QTest::newRow("CA bundle missing") << "server" << TlsStandIn::TlsFile("none.pem") << 1 << 0;
    }
    void tlsIsVerified()
    {
        QFETCH(QString, cert);
        QFETCH(QString, caBundle);
        QFETCH(int, result);
        QFETCH(int, requests);
        TlsStandIn tls(cert.toLatin1().constData(),
                       Json({{"access_token", QString(kTokenPrefix) + "tls"}, {"expires_in", 100}, {"error_code", 0},
                             {"result", QJsonObject{{"score", 75.0}}}}).toStdString());
        QVERIFY(tls.start());
        Configure(tls.baseUrl(), {{"caBundle", caBundle}});
        ST_BaiduFaceCompRst rst;
        QCOMPARE(Compare(rst), result);
        QCOMPARE(tls.requests(), requests);
    }

    // Runs last: nothing secret reached the log in any of the calls above.
    void secretsStayOutOfTheLog()
    {
        const QByteArray baLog = CloudTest::ReadAll(m_strLog);
        QVERIFY(baLog.contains("VQBaidu: match: POST http://127.0.0.1:"));
        QVERIFY(!baLog.contains(kApiKey));
        QVERIFY(!baLog.contains(kSecretKey));
        QVERIFY(!baLog.contains(kTokenPrefix));
        QVERIFY(!baLog.contains("access_token="));
    }
};

QTEST_GUILESS_MAIN(TestVQBaidu)
#include "tst_vqbaidu.moc"
