// The three comparison checkers on the doubles: the local engine, the Baidu and the Tencent service.

#include "checkertestutil.h"

#include "qfacecomparcsoftcheck.h"
#include "qfacecompbaiducheck.h"
#include "qfacecomptencentcheck.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

using namespace ChkTest;

class TestCompCheckers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void arcSoftMissingFile_data();
    void arcSoftMissingFile();
    void arcSoftVerdict_data();
    void arcSoftVerdict();

    void baiduMapping_data();
    void baiduMapping();
    void baiduEmptyAddress_data();
    void baiduEmptyAddress();
    void baiduRequest_data();
    void baiduRequest();

    void tencentMapping_data();
    void tencentMapping();
    void tencentRequestText_data();
    void tencentRequestText();
    void tencentLoadQuery_data();
    void tencentLoadQuery();

private:
    QTemporaryDir m_dir;
    QString m_strFileA;
    QString m_strFileB;
};

void TestCompCheckers::initTestCase()
{
    WriteSettings(TencentSettings());
    QVERIFY(m_dir.isValid());
    m_strFileA = m_dir.filePath(QStringLiteral("standard.jpg"));
    m_strFileB = m_dir.filePath(QStringLiteral("live.jpg"));
    for (const QString& p : {m_strFileA, m_strFileB}) {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not read by the double");
    }
}

void TestCompCheckers::init()
{
    ResetDoubles();
}

// ---- local engine -------------------------------------------------------------------------------

void TestCompCheckers::arcSoftMissingFile_data()
{
    QTest::addColumn<QString>("pathA");
    QTest::addColumn<QString>("pathB");
    const QString gone = QDir::temp().filePath(QStringLiteral("dvz-no-such-image-7f3a.jpg"));
    QTest::newRow("standard empty") << QString() << QStringLiteral("B");
    QTest::newRow("live empty") << QStringLiteral("A") << QString();
    QTest::newRow("standard missing") << gone << QStringLiteral("B");
    QTest::newRow("live missing") << QStringLiteral("A") << gone;
    QTest::newRow("both missing") << gone << gone;
}

void TestCompCheckers::arcSoftMissingFile()
{
    QFETCH(QString, pathA);
    QFETCH(QString, pathB);
    if (pathA == QLatin1String("A"))
        pathA = m_strFileA;
    if (pathB == QLatin1String("B"))
        pathB = m_strFileB;

    QFaceCompArcSoftCheck checker;
    checker.SetCompImg(Img(pathA, QStringLiteral("http://oss/a.jpg")), Img(pathB, QStringLiteral("http://oss/b.jpg")));
    double dScore = -1.0;
    QCOMPARE(checker.StartFaceCompModality(&dScore), 7);
    QCOMPARE(dScore, -1.0);
    QVERIFY(ImgDouble::CompareCalls().isEmpty());
    QVERIFY(LogLines().isEmpty());
}

void TestCompCheckers::arcSoftVerdict_data()
{
    QTest::addColumn<bool>("engineOk");
    QTest::addColumn<float>("engineScore");
    QTest::addColumn<double>("threshold"); // negative: the rule is never overwritten
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("score");     // -1: left as the caller set it
    QTest::addColumn<QString>("logged");   // empty: nothing logged

    const float nan = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("engine fails") << false << 95.0f << 0.8 << 6 << -1.0 << QString();
    QTest::newRow("exactly the pass mark") << true << 80.0f << 0.8 << 3 << 80.0 << QStringLiteral("80");
    QTest::newRow("just above the pass mark") << true << 80.0001f << 0.8 << 1 << double(80.0001f)
                                              << QStringLiteral("80.0001");
    QTest::newRow("default rule, at 80") << true << 80.0f << -1.0 << 3 << 80.0 << QStringLiteral("80");
    QTest::newRow("default rule, above") << true << 93.25f << -1.0 << 1 << 93.25 << QStringLiteral("93.25");
    QTest::newRow("pass mark 0, score 0") << true << 0.0f << 0.0 << 3 << 0.0 << QStringLiteral("0");
    QTest::newRow("pass mark 0, small score") << true << 0.5f << 0.0 << 1 << 0.5 << QStringLiteral("0.5");
    QTest::newRow("six significant digits") << true << 61.234567f << 0.5 << 1 << double(61.234567f)
                                            << QStringLiteral("61.2346");
    QTest::newRow("NaN score") << true << nan << 0.8 << 3 << std::numeric_limits<double>::quiet_NaN()
                               << QStringLiteral("nan");
}

void TestCompCheckers::arcSoftVerdict()
{
    QFETCH(bool, engineOk);
    QFETCH(float, engineScore);
    QFETCH(double, threshold);
    QFETCH(int, code);
    QFETCH(double, score);
    QFETCH(QString, logged);

    ImgDouble::Compare answer;
    answer.ok = engineOk;
    answer.fScore = engineScore;
    ImgDouble::SetDefaultCompare(answer);

    QFaceCompArcSoftCheck checker;
    if (threshold >= 0.0)
        checker.m_stFaceCompRule.dThreshold = threshold;
    checker.SetImgType(0);
    checker.SetCompImg(Img(m_strFileA, QString()), Img(m_strFileB, QString()));

    double dScore = -1.0;
    QCOMPARE(checker.StartFaceCompModality(&dScore), code);
    if (qIsNaN(score))
        QVERIFY(qIsNaN(dScore));
    else
        QCOMPARE(dScore, score);

    const QList<ImgDouble::CompareCall> calls = ImgDouble::CompareCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).pathA, m_strFileA);
    QCOMPARE(calls.at(0).pathB, m_strFileB);

    const QList<LogDouble::Record> records = LogDouble::Records();
    if (logged.isEmpty()) {
        QVERIFY(records.isEmpty());
    } else {
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.at(0).message(), QStringLiteral("虹软人脸比对成功，分数：") + logged);
        QCOMPARE(records.at(0).level, 6);
        QVERIFY2(records.at(0).file().endsWith(QLatin1String("qfacecomparcsoftcheck.cpp")),
                 qPrintable(records.at(0).text));
        QVERIFY(records.at(0).line() > 0);
    }
}

// ---- Baidu --------------------------------------------------------------------------------------

void TestCompCheckers::baiduMapping_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<double>("serviceScore");
    QTest::addColumn<int>("errCode");
    QTest::addColumn<double>("threshold");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("scoreLine");

    QTest::newRow("compared, above") << 0 << 90.5 << 0 << 0.8 << 1 << QStringLiteral("RMW_百度人脸比对：分数90.5，CODE:0");
    QTest::newRow("compared, exactly the pass mark") << 0 << 80.0 << 0 << 0.8 << 3
                                                     << QStringLiteral("RMW_百度人脸比对：分数80，CODE:0");
    QTest::newRow("compared, just above") << 0 << 80.0001 << 0 << 0.8 << 1
                                          << QStringLiteral("RMW_百度人脸比对：分数80.0001，CODE:0");
    QTest::newRow("compared, pass mark 0.6 met exactly") << 0 << 60.0 << 0 << 0.6 << 3
                                                         << QStringLiteral("RMW_百度人脸比对：分数60，CODE:0");
    QTest::newRow("busy") << 3 << 0.0 << 18 << 0.8 << 10 << QStringLiteral("RMW_百度人脸比对：分数0，CODE:18");
    QTest::newRow("rejected") << 7 << 0.0 << 222202 << 0.8 << 11
                              << QStringLiteral("RMW_百度人脸比对：分数0，CODE:222202");
    QTest::newRow("failure 1") << 1 << 0.0 << -1 << 0.8 << 6 << QStringLiteral("RMW_百度人脸比对：分数0，CODE:-1");
    QTest::newRow("liveness kind 8 is a failure here") << 8 << 0.0 << 5 << 0.8 << 6
                                                       << QStringLiteral("RMW_百度人脸比对：分数0，CODE:5");
    QTest::newRow("failure with a high score") << -1 << 99.0 << 2 << 0.8 << 6
                                               << QStringLiteral("RMW_百度人脸比对：分数99，CODE:2");
}

void TestCompCheckers::baiduMapping()
{
    QFETCH(int, result);
    QFETCH(double, serviceScore);
    QFETCH(int, errCode);
    QFETCH(double, threshold);
    QFETCH(int, code);
    QFETCH(QString, scoreLine);

    BaiduDouble::CompAnswer answer;
    answer.result = result;
    answer.dScore = serviceScore;
    answer.iErrCode = errCode;
    BaiduDouble::SetDefaultComp(answer);

    QFaceCompBaiduCheck checker;
    checker.m_stFaceCompRule.dThreshold = threshold;
    checker.SetCompImg(Img(m_strFileA, QStringLiteral("http://oss/a.jpg")), Img(m_strFileB, QStringLiteral("http://oss/b.jpg")));

    double dScore = -1.0;
    QCOMPARE(checker.StartFaceCompModality(&dScore), code);
    QCOMPARE(dScore, serviceScore); // written on every path that calls the service
    QCOMPARE(BaiduDouble::CompCalls().size(), 1);
    QCOMPARE(LogLines(), QStringList({QStringLiteral("6|RMW_VerifyFaceLiveness"),
                                      QStringLiteral("6|RMW_VerifyFaceLivenessFinish"),
                                      QStringLiteral("7|") + scoreLine,
                                      QStringLiteral("6|RMW_delete [] pSTBaiduFaceDataArray Finish")}));
}

void TestCompCheckers::baiduEmptyAddress_data()
{
    QTest::addColumn<QString>("urlA");
    QTest::addColumn<QString>("urlB");
    QTest::newRow("standard without address") << QString() << QStringLiteral("http://oss/b.jpg");
    QTest::newRow("live without address") << QStringLiteral("http://oss/a.jpg") << QString();
    QTest::newRow("neither has one") << QString() << QString();
}

void TestCompCheckers::baiduEmptyAddress()
{
    QFETCH(QString, urlA);
    QFETCH(QString, urlB);

    QFaceCompBaiduCheck checker;
    checker.SetCompImg(Img(m_strFileA, urlA), Img(m_strFileB, urlB));
    double dScore = -1.0;
    QCOMPARE(checker.StartFaceCompModality(&dScore), 8);
    QCOMPARE(dScore, -1.0);
    QVERIFY(BaiduDouble::CompCalls().isEmpty());
    QVERIFY(LogLines().isEmpty());

    // The next run with both addresses goes out normally: nothing of the stopped run is left over.
    checker.SetCompImg(Img(QString(), QStringLiteral("http://oss/a2.jpg")), Img(QString(), QStringLiteral("http://oss/b2.jpg")));
    QCOMPARE(checker.StartFaceCompModality(&dScore), 1);
    const QList<BaiduDouble::Call> calls = BaiduDouble::CompCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).images.at(0).image, QByteArray("http://oss/a2.jpg"));
    QCOMPARE(calls.at(0).images.at(1).image, QByteArray("http://oss/b2.jpg"));
}

void TestCompCheckers::baiduRequest_data()
{
    QTest::addColumn<int>("checkType"); // -100: SetImgType never called
    QTest::addColumn<int>("isUrl");
    QTest::newRow("type never set") << -100 << 1;
    QTest::newRow("local images (0)") << 0 << 0;
    QTest::newRow("addresses (1)") << 1 << 1;
    QTest::newRow("another value (2)") << 2 << 1;
    QTest::newRow("negative value") << -1 << 1;
}

void TestCompCheckers::baiduRequest()
{
    QFETCH(int, checkType);
    QFETCH(int, isUrl);

    QFaceCompBaiduCheck checker;
    if (checkType != -100)
        checker.SetImgType(checkType);
    const QString urlA = QStringLiteral("http://oss/examserver/标准照.jpg");
    const QString urlB = QStringLiteral("http://oss/b.jpg");
    checker.SetCompImg(Img(m_strFileA, urlA), Img(m_strFileB, urlB));
    double dScore = -1.0;
    checker.StartFaceCompModality(&dScore);

    const QList<BaiduDouble::Call> calls = BaiduDouble::CompCalls();
    QCOMPARE(calls.size(), 1);
    const BaiduDouble::Call& call = calls.at(0);
    QCOMPARE(call.iCount, 2);
    QCOMPARE(call.images.size(), 2);
    QCOMPARE(call.images.at(0).image, urlA.toUtf8()); // the standard photo first
    QCOMPARE(call.images.at(1).image, urlB.toUtf8());
    for (const BaiduDouble::Image& img : call.images) {
        QCOMPARE(img.iImageIsUrl, isUrl);
        QVERIFY(img.faceField.isNull()); // no face field in comparison requests
    }
    QCOMPARE(call.iErrCodeIn, 1);
    QCOMPARE(call.bKeepReplyIn, false);
    QCOMPARE(call.dScoreIn, 0.0);
}

// ---- Tencent ------------------------------------------------------------------------------------

void TestCompCheckers::tencentMapping_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("writeScore");
    QTest::addColumn<double>("serviceScore");
    QTest::addColumn<double>("threshold");
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("score");

    QTest::newRow("0, above") << 0 << true << 85.0 << 0.8 << 1 << 85.0;
    QTest::newRow("0, exactly the pass mark") << 0 << true << 80.0 << 0.8 << 3 << 80.0;
    QTest::newRow("0, just above") << 0 << true << 80.0001 << 0.8 << 1 << 80.0001;
    QTest::newRow("0, pass mark 0.5 met exactly") << 0 << true << 50.0 << 0.5 << 3 << 50.0;
    QTest::newRow("0, score not written") << 0 << false << 99.0 << 0.8 << 3 << -1.0;
    QTest::newRow("-1 rejected") << -1 << false << 0.0 << 0.8 << 11 << -1.0;
    QTest::newRow("-2 failure") << -2 << false << 0.0 << 0.8 << 6 << -1.0;
    QTest::newRow("-3 busy") << -3 << false << 0.0 << 0.8 << 10 << -1.0;
    QTest::newRow("-4 quality") << -4 << false << 0.0 << 0.8 << 15 << -1.0;
    QTest::newRow("-5 further kind") << -5 << false << 0.0 << 0.8 << 16 << -1.0;
    QTest::newRow("-6 busy") << -6 << false << 0.0 << 0.8 << 10 << -1.0;
    QTest::newRow("1, not in the table") << 1 << true << 95.0 << 0.8 << 6 << 95.0;
    QTest::newRow("-7, not in the table") << -7 << false << 0.0 << 0.8 << 6 << -1.0;
}

void TestCompCheckers::tencentMapping()
{
    QFETCH(int, result);
    QFETCH(bool, writeScore);
    QFETCH(double, serviceScore);
    QFETCH(double, threshold);
    QFETCH(int, code);
    QFETCH(double, score);

    TencentDouble::Answer answer;
    answer.result = result;
    answer.writeScore = writeScore;
    answer.dScore = serviceScore;
    TencentDouble::SetDefaultComp(answer);

    QFaceCompTencentCheck checker;
    checker.m_stFaceCompRule.dThreshold = threshold;
    checker.SetCompImg(Img(m_strFileA, QStringLiteral("http://oss/a.jpg")), Img(m_strFileB, QStringLiteral("http://oss/b.jpg")));
    double dScore = -1.0;
    QCOMPARE(checker.StartFaceCompModality(&dScore), code);
    QCOMPARE(dScore, score);

    const QList<TencentDouble::Call> calls = TencentDouble::CompCalls();
    QCOMPARE(calls.size(), 1);
    QVERIFY(calls.at(0).replyIn.isEmpty());
    QCOMPARE(calls.at(0).dScoreIn, -1.0); // the caller's own variable is handed over
    QVERIFY(LogLines().isEmpty()); // the run writes no log line
}

void TestCompCheckers::tencentRequestText_data()
{
    QTest::addColumn<QString>("urlA");
    QTest::addColumn<QString>("urlB");
    QTest::addColumn<QString>("request");

    QTest::newRow("two addresses")
        << QStringLiteral("http://oss.example/examserver/a.jpg") << QStringLiteral("http://oss.example/b.png")
        << QStringLiteral("{\n"
                          "    \"appid\": \"1234567890\",\n"
                          "    \"urlA\": \"http://oss.example/examserver/a.jpg\",\n"
                          "    \"urlB\": \"http://oss.example/b.png\"\n"
                          "}\n");
    QTest::newRow("empty addresses are sent empty")
        << QString() << QString()
        << QStringLiteral("{\n"
                          "    \"appid\": \"1234567890\",\n"
                          "    \"urlA\": \"\",\n"
                          "    \"urlB\": \"\"\n"
                          "}\n");
    QTest::newRow("non-ASCII and a quote")
        << QStringLiteral("http://oss/考生.jpg") << QStringLiteral("http://oss/b\"c.jpg")
        << QStringLiteral("{\n"
                          "    \"appid\": \"1234567890\",\n"
                          "    \"urlA\": \"http://oss/考生.jpg\",\n"
                          "    \"urlB\": \"http://oss/b\\\"c.jpg\"\n"
                          "}\n");
}

void TestCompCheckers::tencentRequestText()
{
    QFETCH(QString, urlA);
    QFETCH(QString, urlB);
    QFETCH(QString, request);

    QFaceCompTencentCheck checker;
    checker.SetImgType(0); // the check type does not change the request
    checker.SetCompImg(Img(m_strFileA, urlA), Img(m_strFileB, urlB));
    double dScore = -1.0;
    checker.StartFaceCompModality(&dScore);
    checker.StartFaceCompModality(&dScore);

    const QList<TencentDouble::Call> calls = TencentDouble::CompCalls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).request, request);
    QCOMPARE(calls.at(1).request, request);
}

void TestCompCheckers::tencentLoadQuery_data()
{
    QTest::addColumn<bool>("query");
    QTest::addColumn<bool>("sent"); // what QueryAbility answers
    QTest::addColumn<int>("runs");
    QTest::newRow("query off") << false << true << 3;
    QTest::newRow("query on") << true << true << 3;
    QTest::newRow("query on, not sent") << true << false << 2;
}

void TestCompCheckers::tencentLoadQuery()
{
    QFETCH(bool, query);
    QFETCH(bool, sent);
    QFETCH(int, runs);

    QueryDouble::SetResult(sent);
    TencentDouble::SetDefaultComp({0, 91.0, true});
    QFaceCompTencentCheck checker;
    checker.m_stFaceCompRule.bQueryModality = query;
    checker.SetCompImg(Img(QString(), QStringLiteral("http://oss/a.jpg")), Img(QString(), QStringLiteral("http://oss/b.jpg")));

    for (int i = 0; i < runs; ++i) {
        double dScore = -1.0;
        QCOMPARE(checker.StartFaceCompModality(&dScore), 1); // the query never changes the outcome
        QCOMPARE(dScore, 91.0);
        // Queries so far: one before each service call.
        QCOMPARE(QueryDouble::Calls().size(), query ? i + 1 : 0);
        QCOMPARE(TencentDouble::CompCalls().size(), i + 1);
    }
    QCOMPARE(QueryDouble::InstanceCalls(), query ? runs : 0);
    for (const QueryDouble::Call& c : QueryDouble::Calls()) {
        QCOMPARE(c.receiver, static_cast<QObject*>(&checker));
        QCOMPARE(c.code, QStringLiteral("/api/exam/cheat/camera/facecompare/tencent/code"));
        QCOMPARE(c.thread, QThread::currentThreadId());
    }
}

QTEST_GUILESS_MAIN(TestCompCheckers)
#include "tst_compcheckers.moc"
