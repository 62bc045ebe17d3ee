// The two liveness checkers on the doubles: Baidu (all photos in one call) and Tencent (the first photo).

#include "checkertestutil.h"

#include "qlivenessbaiducheck.h"
#include "qlivenesstencentcheck.h"

#include <QtTest>

using namespace ChkTest;

namespace
{
QList<ST_ImgFaceCheckPath> ThreePhotos()
{
    return {Img(QStringLiteral("/p/0.jpg"), QStringLiteral("http://oss/0.jpg"), QStringLiteral("k0.jpg"),
                QStringLiteral("2024-05-01 10:00:00"), 1),
            Img(QStringLiteral("/p/1.jpg"), QStringLiteral("http://oss/1.jpg"), QStringLiteral("k1.jpg"),
                QStringLiteral("2024-05-01 10:00:01"), 2),
            Img(QStringLiteral("/p/2.jpg"), QStringLiteral("http://oss/2.jpg"), QStringLiteral("k2.jpg"),
                QStringLiteral("2024-05-01 10:00:02"), 0)};
}

QVariant ListVar(const QList<ST_ImgFaceCheckPath>& list)
{
    return QVariant::fromValue(list);
}

ST_BDLiveChek_Rule Rule(double d1, double d2, bool bQuery = false)
{
    ST_BDLiveChek_Rule r;
    r.dLiveThreshold = d1;
    r.dLiveThreshold2 = d2;
    r.bQueryModality = bQuery;
    return r;
}
} // namespace

class TestLiveCheckers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void baiduMapping_data();
    void baiduMapping();
    void baiduRequest_data();
    void baiduRequest();
    void baiduReplyResetEachCall();
    void baiduImageListVariants();
    void baiduResultImage_data();
    void baiduResultImage();
    void baiduLoadQuery_data();
    void baiduLoadQuery();

    void tencentMapping_data();
    void tencentMapping();
    void tencentFirstPhotoOnly_data();
    void tencentFirstPhotoOnly();
};

void TestLiveCheckers::initTestCase()
{
    WriteSettings(TencentSettings());
}

void TestLiveCheckers::init()
{
    ResetDoubles();
}

// ---- Baidu --------------------------------------------------------------------------------------

void TestLiveCheckers::baiduMapping_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<double>("dScore");
    QTest::addColumn<double>("dScore2");
    QTest::addColumn<int>("errCode");
    QTest::addColumn<ST_BDLiveChek_Rule>("rule");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("scoreText");

    const ST_BDLiveChek_Rule def;
    QTest::newRow("both above") << 0 << 0.9 << 0.5 << 0 << def << 1 << QStringLiteral("0.9");
    QTest::newRow("second value fails") << 0 << 0.5 << 0.05 << 0 << def << 2 << QStringLiteral("0.5");
    QTest::newRow("score exactly 0.4") << 0 << 0.4 << 0.9 << 0 << def << 2 << QStringLiteral("0.4");
    QTest::newRow("second value exactly 0.1") << 0 << 0.9 << 0.1 << 0 << def << 2 << QStringLiteral("0.9");
    QTest::newRow("just above both") << 0 << 0.4000001 << 0.1000001 << 0 << def << 1 << QStringLiteral("0.4");
    QTest::newRow("own pass marks met exactly") << 0 << 0.7 << 0.3 << 0 << Rule(0.7, 0.3) << 2
                                                << QStringLiteral("0.7");
    QTest::newRow("own pass marks passed") << 0 << 0.75 << 0.35 << 0 << Rule(0.7, 0.3) << 1
                                           << QStringLiteral("0.75");
    QTest::newRow("six significant digits") << 0 << 0.123456789 << 0.9 << 0 << def << 2
                                            << QStringLiteral("0.123457");
    QTest::newRow("busy") << 3 << -1.0 << 2.0 << 18 << def << 9 << QStringLiteral("-1");
    QTest::newRow("rejected") << 7 << -1.0 << 2.0 << 222202 << def << 11 << QStringLiteral("-1");
    QTest::newRow("further kind") << 8 << -1.0 << 2.0 << 222304 << def << 16 << QStringLiteral("-1");
    QTest::newRow("failure 1") << 1 << -1.0 << 2.0 << 1 << def << 6 << QStringLiteral("-1");
    QTest::newRow("failure with high scores") << 2 << 0.99 << 0.99 << 4 << def << 6 << QStringLiteral("0.99");
    QTest::newRow("negative result") << -1 << -1.0 << 2.0 << -1 << def << 6 << QStringLiteral("-1");
}

void TestLiveCheckers::baiduMapping()
{
    QFETCH(int, result);
    QFETCH(double, dScore);
    QFETCH(double, dScore2);
    QFETCH(int, errCode);
    QFETCH(ST_BDLiveChek_Rule, rule);
    QFETCH(int, code);
    QFETCH(QString, scoreText);

    BaiduDouble::LiveAnswer answer;
    answer.result = result;
    answer.dScore = dScore;
    answer.dScore2 = dScore2;
    answer.iErrCode = errCode;
    BaiduDouble::SetDefaultLive(answer);

    QLivenessBaiduCheck checker;
    checker.SetRule(QVariant::fromValue(rule));
    checker.SetLiveImgList(ListVar(ThreePhotos()));
    LogDouble::Clear();

    double score = -1.0;
    QCOMPARE(checker.StartLiveCheckModality(&score), code);
    QCOMPARE(score, dScore);
    QCOMPARE(LogLines(), QStringList({QStringLiteral("6|RMW_VerifyFaceLiveness"),
                                      QStringLiteral("6|RMW_VerifyFaceLivenessFinish"),
                                      QStringLiteral("7|RMW_活检：分数%1，CODE:%2").arg(scoreText).arg(errCode),
                                      QStringLiteral("7|RMW_delete [] pSTBaiduFaceDataArray Finish")}));
}

void TestLiveCheckers::baiduRequest_data()
{
    QTest::addColumn<int>("checkType"); // -100: SetImgType never called
    QTest::addColumn<int>("isUrl");
    QTest::addColumn<QStringList>("urls");

    const QStringList three({QStringLiteral("http://oss/0.jpg"), QString(), QStringLiteral("http://oss/活体2.jpg")});
    QTest::newRow("type never set") << -100 << 1 << three;
    QTest::newRow("local images (0)") << 0 << 0 << three;
    QTest::newRow("addresses (1)") << 1 << 1 << three;
    QTest::newRow("another value (5)") << 5 << 1 << three;
    QTest::newRow("one photo") << 1 << 1 << QStringList({QStringLiteral("http://oss/one.jpg")});
    QTest::newRow("no photos") << 1 << 1 << QStringList();
}

void TestLiveCheckers::baiduRequest()
{
    QFETCH(int, checkType);
    QFETCH(int, isUrl);
    QFETCH(QStringList, urls);

    QList<ST_ImgFaceCheckPath> list;
    for (const QString& u : urls)
        list << Img(QStringLiteral("/p/x.jpg"), u);
    QLivenessBaiduCheck checker;
    if (checkType != -100)
        checker.SetImgType(checkType);
    checker.SetLiveImgList(ListVar(list));
    double score = -1.0;
    checker.StartLiveCheckModality(&score);

    const QList<BaiduDouble::Call> calls = BaiduDouble::LiveCalls();
    QCOMPARE(calls.size(), 1);
    const BaiduDouble::Call& call = calls.at(0);
    QCOMPARE(call.iCount, urls.size());
    QCOMPARE(call.images.size(), urls.size());
    for (int i = 0; i < urls.size(); ++i) {
        QCOMPARE(call.images.at(i).image, urls.at(i).toUtf8()); // an empty address goes out as an empty text
        QVERIFY(!call.images.at(i).image.isNull());
        QCOMPARE(call.images.at(i).iImageIsUrl, isUrl);
        QCOMPARE(call.images.at(i).faceField, QByteArray("quality"));
    }
    QCOMPARE(call.iErrCodeIn, 1);
    QCOMPARE(call.bKeepReplyIn, false);
    QCOMPARE(call.dScoreIn, -1.0);
}

void TestLiveCheckers::baiduReplyResetEachCall()
{
    // The reply of a call is reset before the next one, and the quality code is read from the last reply.
    QLivenessBaiduCheck checker;
    QCOMPARE(checker.GetQualityCode(), 0);
    QVERIFY(IsDefaultImg(checker.GetLiveRsltImg()));

    BaiduDouble::LiveAnswer first;
    first.iImgIndex = 2;
    first.iQualityErr = 4;
    first.iErrCode = 77;
    first.dScore = 0.95;
    BaiduDouble::QueueLive(first);
    BaiduDouble::LiveAnswer second;
    second.result = 3;
    second.iImgIndex = -1;
    second.iQualityErr = 0;
    BaiduDouble::QueueLive(second);

    checker.SetLiveImgList(ListVar(ThreePhotos()));
    double score = -1.0;
    QCOMPARE(checker.StartLiveCheckModality(&score), 1);
    QCOMPARE(checker.GetQualityCode(), 4);
    QVERIFY(SameImg(checker.GetLiveRsltImg(), ThreePhotos().at(2)));

    QCOMPARE(checker.StartLiveCheckModality(&score), 9);
    QCOMPARE(checker.GetQualityCode(), 0);
    QVERIFY(IsDefaultImg(checker.GetLiveRsltImg()));

    const QList<BaiduDouble::Call> calls = BaiduDouble::LiveCalls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(1).iErrCodeIn, 1);
    QCOMPARE(calls.at(1).dScoreIn, -1.0);
    QCOMPARE(calls.at(1).bKeepReplyIn, false);
}

void TestLiveCheckers::baiduImageListVariants()
{
    QLivenessBaiduCheck checker;
    checker.SetLiveImgList(ListVar(ThreePhotos()));

    // A built-in type sends no photo; the verdict then names no photo of the older list either.
    BaiduDouble::LiveAnswer answer;
    answer.iImgIndex = 0;
    BaiduDouble::SetDefaultLive(answer);
    double score = -1.0;
    for (const QVariant& v : {QVariant(), QVariant(3), QVariant(QStringLiteral("http://oss/0.jpg"))}) {
        checker.SetLiveImgList(v);
        checker.StartLiveCheckModality(&score);
        QCOMPARE(BaiduDouble::LiveCalls().last().iCount, 0);
        QVERIFY(IsDefaultImg(checker.GetLiveRsltImg()));
    }

    // The list set again is sent again.
    checker.SetLiveImgList(ListVar(ThreePhotos()));
    checker.StartLiveCheckModality(&score);
    QCOMPARE(BaiduDouble::LiveCalls().last().iCount, 3);
    QVERIFY(SameImg(checker.GetLiveRsltImg(), ThreePhotos().at(0)));

    // Another user type empties the list.
    checker.SetLiveImgList(QVariant::fromValue(ST_FaceComp_Rule()));
    checker.StartLiveCheckModality(&score);
    QCOMPARE(BaiduDouble::LiveCalls().last().iCount, 0);
    QVERIFY(IsDefaultImg(checker.GetLiveRsltImg()));

    checker.SetLiveImgList(QVariant::fromValue(ThreePhotos().at(1)));
    checker.StartLiveCheckModality(&score);
    QCOMPARE(BaiduDouble::LiveCalls().last().iCount, 0);
}

void TestLiveCheckers::baiduResultImage_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("expected"); // -1: the default record
    QTest::newRow("first") << 0 << 0;
    QTest::newRow("last") << 2 << 2;
    QTest::newRow("one past the end") << 3 << -1;
    QTest::newRow("far out of range") << 5 << -1;
    QTest::newRow("left at -1") << -1 << -1;
    QTest::newRow("below -1") << -7 << -1;
}

void TestLiveCheckers::baiduResultImage()
{
    QFETCH(int, index);
    QFETCH(int, expected);

    BaiduDouble::LiveAnswer answer;
    answer.iImgIndex = index;
    BaiduDouble::SetDefaultLive(answer);
    QLivenessBaiduCheck checker;
    checker.SetLiveImgList(ListVar(ThreePhotos()));
    double score = -1.0;
    QCOMPARE(checker.StartLiveCheckModality(&score), 1);
    const ST_ImgFaceCheckPath img = checker.GetLiveRsltImg();
    if (expected < 0)
        QVERIFY(IsDefaultImg(img));
    else
        QVERIFY(SameImg(img, ThreePhotos().at(expected)));
}

void TestLiveCheckers::baiduLoadQuery_data()
{
    QTest::addColumn<bool>("query");
    QTest::addColumn<bool>("sent");
    QTest::newRow("query off") << false << true;
    QTest::newRow("query on") << true << true;
    QTest::newRow("query on, not sent") << true << false;
}

void TestLiveCheckers::baiduLoadQuery()
{
    QFETCH(bool, query);
    QFETCH(bool, sent);

    QueryDouble::SetResult(sent);
    QLivenessBaiduCheck checker;
    checker.SetRule(QVariant::fromValue(Rule(0.4, 0.1, query)));
    checker.SetLiveImgList(ListVar(ThreePhotos()));
    for (int i = 0; i < 2; ++i) {
        double score = -1.0;
        QCOMPARE(checker.StartLiveCheckModality(&score), 1);
        QCOMPARE(QueryDouble::Calls().size(), query ? i + 1 : 0);
        QCOMPARE(BaiduDouble::LiveCalls().size(), i + 1);
    }
    QCOMPARE(QueryDouble::InstanceCalls(), query ? 2 : 0);
    for (const QueryDouble::Call& c : QueryDouble::Calls()) {
        QCOMPARE(c.receiver, static_cast<QObject*>(&checker));
        QCOMPARE(c.code, QStringLiteral("/api/exam/cheat/camera/facelive/baidu/code"));
    }
}

// ---- Tencent ------------------------------------------------------------------------------------

void TestLiveCheckers::tencentMapping_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("writeScore");
    QTest::addColumn<double>("serviceScore");
    QTest::addColumn<double>("threshold");
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("score");

    QTest::newRow("exactly 40 passes") << 0 << true << 40.0 << 0.4 << 1 << 40.0;
    QTest::newRow("39.99 fails") << 0 << true << 39.99 << 0.4 << 3 << 39.99;
    QTest::newRow("exactly 75 of 0.75") << 0 << true << 75.0 << 0.75 << 1 << 75.0;
    QTest::newRow("just below 75") << 0 << true << 74.9999 << 0.75 << 3 << 74.9999;
    QTest::newRow("score not written") << 0 << false << 99.0 << 0.4 << 3 << -1.0;
    QTest::newRow("-1 rejected") << -1 << false << 0.0 << 0.4 << 11 << -1.0;
    QTest::newRow("-2 failure") << -2 << false << 0.0 << 0.4 << 6 << -1.0;
    QTest::newRow("-3 busy") << -3 << false << 0.0 << 0.4 << 9 << -1.0;
    QTest::newRow("-4 quality") << -4 << false << 0.0 << 0.4 << 15 << -1.0;
    QTest::newRow("-5 further kind") << -5 << false << 0.0 << 0.4 << 16 << -1.0;
    QTest::newRow("-6 busy") << -6 << false << 0.0 << 0.4 << 9 << -1.0;
    QTest::newRow("2, not in the table") << 2 << true << 90.0 << 0.4 << 6 << 90.0;
    QTest::newRow("-9, not in the table") << -9 << false << 0.0 << 0.4 << 6 << -1.0;
}

void TestLiveCheckers::tencentMapping()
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
    TencentDouble::SetDefaultLive(answer);

    QLivenessTencentChk checker;
    checker.SetRule(QVariant::fromValue(Rule(threshold, 0.99))); // the second pass mark is not read
    checker.SetLiveImgList(ListVar(ThreePhotos()));
    LogDouble::Clear();

    double dScore = -1.0;
    QCOMPARE(checker.StartLiveCheckModality(&dScore), code);
    QCOMPARE(dScore, score);
    QCOMPARE(LogLines(), QStringList({QStringLiteral("6|RMW_VerifyFaceLiveness")}));
    const QList<TencentDouble::Call> calls = TencentDouble::LiveCalls();
    QCOMPARE(calls.size(), 1);
    QVERIFY(calls.at(0).replyIn.isEmpty());
    QCOMPARE(calls.at(0).dScoreIn, -1.0);
    QCOMPARE(checker.GetQualityCode(), 0);
}

void TestLiveCheckers::tencentFirstPhotoOnly_data()
{
    QTest::addColumn<QVariant>("list");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<bool>("defaultImg");

    QTest::newRow("three photos") << ListVar(ThreePhotos()) << QStringLiteral("http://oss/0.jpg") << false;
    QTest::newRow("first without address")
        << ListVar({Img(QStringLiteral("/p/a.jpg"), QString()), Img(QStringLiteral("/p/b.jpg"), QStringLiteral("http://oss/b.jpg"))})
        << QString() << false;
    QTest::newRow("empty list") << ListVar({}) << QString() << true;
    QTest::newRow("no QVariant value") << QVariant() << QString() << true;
    QTest::newRow("built-in type") << QVariant(QStringLiteral("http://oss/0.jpg")) << QString() << true;
    QTest::newRow("another user type") << QVariant::fromValue(ST_BDLiveChek_Rule()) << QString() << true;
}

void TestLiveCheckers::tencentFirstPhotoOnly()
{
    QFETCH(QVariant, list);
    QFETCH(QString, sent);
    QFETCH(bool, defaultImg);

    QLivenessTencentChk checker;
    // A photo from an earlier list never survives a new SetLiveImgList.
    checker.SetLiveImgList(ListVar({Img(QStringLiteral("/old.jpg"), QStringLiteral("http://oss/old.jpg"))}));
    checker.SetLiveImgList(list);
    double score = -1.0;
    checker.StartLiveCheckModality(&score);

    const QList<TencentDouble::Call> calls = TencentDouble::LiveCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).request, sent);
    const ST_ImgFaceCheckPath img = checker.GetLiveRsltImg();
    if (defaultImg)
        QVERIFY(IsDefaultImg(img));
    else
        QVERIFY(SameImg(img, list.value<QList<ST_ImgFaceCheckPath>>().first()));

    // Whatever the outcome, the result image stays the photo that was sent.
    TencentDouble::SetDefaultLive({-2, 0.0, false});
    checker.StartLiveCheckModality(&score);
    QCOMPARE(checker.GetLiveRsltImg().strOssUrl, sent);
}

QTEST_GUILESS_MAIN(TestLiveCheckers)
#include "tst_livecheckers.moc"
