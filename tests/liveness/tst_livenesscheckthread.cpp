// The liveness check thread driven as a host drives it, on the doubles: stages, codes, details, log
// lines and the photos each checker is handed; then the screening, the quality map, the time limit,
// re-runs, check types, negative pauses and destruction during a check.

#include "livenesskit.h"

#include "qlivenesscheckthread.h"

#include <limits>
#include <memory>

using namespace LiveKit;

namespace
{
const QString kStandUrl = QStringLiteral("https://store.example/std/cand-1.jpg");

// One whole check: the rule, the service answers and everything the host can observe afterwards.
struct Case
{
    bool bSetRule = true;
    ST_LiveCheckRule rule = FastRule();
    QList<BaiduDouble::LiveAnswer> live; // answered in order, then liveDefault
    BaiduDouble::LiveAnswer liveDefault = BaiduLive(0);
    QList<TencentDouble::Answer> comp;
    TencentDouble::Answer compDefault = Tencent(0);

    int iCode = 1;
    int iCheckCode = 1;
    QList<int> stages{0, 1, 2, 3};
    int iLiveCalls = 1;
    int iCompCalls = 1;
    int iQuality = 0;
    QStringList lines;
    QJsonObject rslt{{QStringLiteral("detectTime"), AnyTime()}, {QStringLiteral("detectResult"), QStringLiteral("-1")}};
    QJsonObject liveDetail;
    QJsonObject compDetail;
};

QJsonObject LiveDetail(const QString& strResult, const QString& strScore = QString(), const QString& strService = QStringLiteral("0"))
{
    QJsonObject o{{QStringLiteral("detectTime"), AnyTime()},
                  {QStringLiteral("detectService"), strService},
                  {QStringLiteral("detectResult"), strResult}};
    if (!strScore.isNull())
        o.insert(QStringLiteral("detectScore"), strScore);
    return o;
}

QJsonObject CompDetail(const QString& strResult, const QString& strScore = QString(), const QString& strService = QStringLiteral("1"))
{
    QJsonObject o{{QStringLiteral("detectTime"), AnyTime()},
                  {QStringLiteral("detectService"), strService},
                  {QStringLiteral("detectFileList"), QString()},
                  {QStringLiteral("detectResult"), strResult}};
    if (!strScore.isNull())
        o.insert(QStringLiteral("detectScore"), strScore);
    return o;
}

const QStringList kPaths{QStringLiteral("/photos/live-0.jpg"), QStringLiteral("/photos/live-1.jpg"),
                         QStringLiteral("/photos/live-2.jpg")};

std::unique_ptr<QLivenessCheckThread> MakeThread(const ST_LiveCheckRule& rule, bool bSetRule = true,
                                                 const QStringList& paths = kPaths)
{
    std::unique_ptr<QLivenessCheckThread> t(new QLivenessCheckThread);
    t->SetLiveCheckImgList(paths);
    if (bSetRule)
        t->SetLiveCheckRule(rule, kStandUrl);
    return t;
}
} // namespace

Q_DECLARE_METATYPE(Case)

namespace
{
// A series by address, and what the screening's series check makes of it.
struct SeriesCase
{
    QStringList live;
    QString stand = kStandUrl;
    QVariant setting; // [dodivadezuz] liveSeriesCheck; invalid: not set
    QString reason;   // empty: the series goes on to the liveness step
    QString where;    // the log line's tail after the reason
};
} // namespace

Q_DECLARE_METATYPE(SeriesCase)

class TestLivenessCheckThread : public QObject
{
    Q_OBJECT

    Photos m_photos;

private slots:
    void initTestCase() { WriteSettings(5); }
    void init()
    {
        ResetDoubles();
        WriteSeriesCheck(QVariant());
    }

    // First of all, so that it sees the first series check of the process: the doubles' image library
    // has no VQ_AnalyseLiveSeries, which is said once; the library's own bytes check still refuses.
    void withoutTheEngineCallTheBytesDecide()
    {
        const QString a = FileUrl(m_photos.Make(QStringLiteral("once-a.jpg"), "same"));
        const QString b = FileUrl(m_photos.Make(QStringLiteral("once-b.jpg"), "same"));
        for (int i = 0; i < 2; ++i) {
            auto t = MakeThread(FastRule(), true, {a, b});
            QCOMPARE(StagesToEnd(t.get()), QList<int>{0});
            QCOMPARE(t->GetLiveCheckRslt().jsonLiveRslt.value(QStringLiteral("seriesCheck")).toString(), QStringLiteral("sameBytes"));
        }
        QCOMPARE(DvzTestKit::LogLinesOf(QStringLiteral("seriescheck.cpp")),
                 QStringList{QString::fromUtf8("6 RMW_VQImgProcess无VQ_AnalyseLiveSeries:活检照片序列只比较字节")});
    }

    void wholeCheck_data()
    {
        QTest::addColumn<Case>("c");

        {
            Case c;
            c.lines = HeadLines() + LiveCall() + LivePassed() + CompCall() + QStringList{L("RMWLC_人脸比对成功!")};
            c.liveDetail = LiveDetail(QStringLiteral("1"), QStringLiteral("0.9"));
            c.compDetail = CompDetail(QStringLiteral("1"), QStringLiteral("90"));
            QTest::newRow("live and same person") << c;
        }
        {
            Case c;
            c.live = {BaiduLive(3, -1), BaiduLive(3, -1)};
            c.iLiveCalls = 3;
            c.lines = HeadLines() + Repeat(LiveBusy(), 2) + LiveCall() + LivePassed() + CompCall()
                      + QStringList{L("RMWLC_人脸比对成功!")};
            c.liveDetail = LiveDetail(QStringLiteral("1"), QStringLiteral("0.9"));
            c.compDetail = CompDetail(QStringLiteral("1"), QStringLiteral("90"));
            QTest::newRow("liveness busy twice, then live") << c;
        }
        {
            Case c;
            c.bSetRule = false;
            c.iCode = 5;
            c.iCheckCode = -1;
            c.stages = {0, 1};
            c.iLiveCalls = c.iCompCalls = 0;
            c.lines = HeadLines() + QStringList{L("RMW_LivenessCheckExcute:RMW_FC_CRASH_ERR", 3), L("RMWLC_LivenessCheckExcute")};
            c.liveDetail = LiveDetail(QStringLiteral("-1"));
            QTest::newRow("never given a rule: no checkers") << c;
        }
        {
            Case c;
            c.rule.iLiveService = 5;
            c.iCode = 5;
            c.iCheckCode = -1;
            c.stages = {0, 1};
            c.iLiveCalls = c.iCompCalls = 0;
            c.lines = HeadLines() + QStringList{L("RMW_LivenessCheckExcute:RMW_FC_CRASH_ERR", 3), L("RMWLC_LivenessCheckExcute")};
            c.liveDetail = LiveDetail(QStringLiteral("-1"), QString(), QStringLiteral("5"));
            QTest::newRow("unknown liveness service") << c;
        }
        {
            Case c;
            c.liveDefault = BaiduLive(0, 0.3);
            c.iCode = 2;
            c.iCheckCode = -1;
            c.stages = {0, 1};
            c.iCompCalls = 0;
            c.lines = HeadLines() + LiveCall() + QStringList{L("活体检测失败!"), L("RMWLC_LivenessCheckExcute")};
            c.liveDetail = LiveDetail(QStringLiteral("2"), QStringLiteral("0.3"));
            QTest::newRow("not live") << c;
        }
        {
            Case c;
            c.liveDefault = BaiduLive(7, 0);
            c.iCode = 11;
            c.iCheckCode = -1;
            c.stages = {0, 1};
            c.iCompCalls = 0;
            c.lines = HeadLines() + LiveCall() + QStringList{L("活体检测失败!"), L("RMWLC_LivenessCheckExcute")};
            c.liveDetail = LiveDetail(QStringLiteral("11"), QStringLiteral("0"));
            QTest::newRow("liveness request rejected") << c;
        }
        {
            Case c;
            c.liveDefault = BaiduLive(3, 0.5);
            c.iCode = 9;
            c.iCheckCode = -1;
            c.stages = {0, 1};
            c.iLiveCalls = 10;
            c.iCompCalls = 0;
            c.lines = HeadLines() + Repeat(LiveBusy(), 10) + QStringList{L("活体检测完成！"), L("RMWLC_LivenessCheckExcute")};
            c.liveDetail = LiveDetail(QStringLiteral("9"), QStringLiteral("0.5"));
            QTest::newRow("liveness busy until the attempt limit") << c;
        }
        {
            Case c;
            c.rule.bLiveCheck = false;
            c.iLiveCalls = 0;
            c.lines = HeadLines() + CompCall() + QStringList{L("RMWLC_人脸比对成功!")};
            c.liveDetail = QJsonObject{{QStringLiteral("detectTime"), AnyTime()}};
            c.compDetail = CompDetail(QStringLiteral("1"), QStringLiteral("90"));
            QTest::newRow("liveness step off") << c;
        }
        {
            Case c;
            c.compDefault = Tencent(0, 55.5);
            c.iCode = 3;
            c.iCheckCode = -1;
            c.stages = {0, 1, 2};
            c.lines = HeadLines() + LiveCall() + LivePassed() + CompCall() + QStringList{L("人脸比对失败!")};
            c.liveDetail = LiveDetail(QStringLiteral("1"), QStringLiteral("0.9"));
            c.compDetail = CompDetail(QStringLiteral("3"), QStringLiteral("55.5"));
            QTest::newRow("live, but another person") << c;
        }
        {
            Case c;
            c.compDefault = Tencent(-3, 0.123456789);
            c.iCode = 10;
            c.iCheckCode = -1;
            c.stages = {0, 1, 2};
            c.iCompCalls = 10;
            c.lines = HeadLines() + LiveCall() + LivePassed() + Repeat(CompBusy(), 10);
            c.liveDetail = LiveDetail(QStringLiteral("1"), QStringLiteral("0.9"));
            c.compDetail = CompDetail(QStringLiteral("10"), QStringLiteral("0.123457"));
            QTest::newRow("comparison busy until the attempt limit") << c;
        }
        {
            Case c;
            c.rule.iCompService = 9;
            c.rule.stCompRule.iCompService = 1;
            c.iCode = 5;
            c.iCheckCode = -1;
            c.stages = {0, 1, 2};
            c.iCompCalls = 0;
            c.lines = HeadLines() + LiveCall() + LivePassed() + QStringList{L("RMW_FaceCompExcute:RMW_FC_CRASH_ERR", 3)};
            c.liveDetail = LiveDetail(QStringLiteral("1"), QStringLiteral("0.9"));
            c.compDetail = CompDetail(QStringLiteral("-1"), QString(), QStringLiteral("9"));
            QTest::newRow("unknown comparison service, whatever the comparison rule says") << c;
        }
        {
            Case c;
            c.rule.iCompService = 2; // the local engine needs a local standard photo, which these threads lack
            c.iCode = 7;
            c.iCheckCode = -1;
            c.stages = {0, 1, 2};
            c.iCompCalls = 0;
            c.lines = HeadLines() + LiveCall() + LivePassed() + CompCall() + QStringList{L("人脸比对失败!")};
            c.liveDetail = LiveDetail(QStringLiteral("1"), QStringLiteral("0.9"));
            c.compDetail = CompDetail(QStringLiteral("7"), QStringLiteral("-1"), QStringLiteral("2"));
            QTest::newRow("local comparison engine without a local standard photo") << c;
        }
    }

    void wholeCheck()
    {
        QFETCH(Case, c);
        for (const BaiduDouble::LiveAnswer& a : c.live)
            BaiduDouble::QueueLive(a);
        BaiduDouble::SetDefaultLive(c.liveDefault);
        for (const TencentDouble::Answer& a : c.comp)
            TencentDouble::QueueComp(a);
        TencentDouble::SetDefaultComp(c.compDefault);

        auto t = MakeThread(c.rule, c.bSetRule);
        const QList<int> stages = StagesToEnd(t.get());
        QVERIFY(t->isFinished());

        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(stages, c.stages);
        QCOMPARE(int(r.enRsltCode), c.iCode);
        QCOMPARE(t->GetCheckCode(), c.iCheckCode);
        QCOMPARE(r.strState, QStringLiteral("PROC"));
        QCOMPARE(r.iQualityCode, c.iQuality);
        CompareDetail("jsonRslt", r.jsonRslt, c.rslt);
        CompareDetail("jsonLiveRslt", r.jsonLiveRslt, c.liveDetail);
        CompareDetail("jsonCompRslt", r.jsonCompRslt, c.compDetail);
        QCOMPARE(OwnLines(), c.lines);

        // The liveness checker gets all photos in order (by their addresses, none yet), as addresses.
        const QList<BaiduDouble::Call> live = BaiduDouble::LiveCalls();
        QCOMPARE(live.size(), c.iLiveCalls);
        for (const BaiduDouble::Call& call : live) {
            QCOMPARE(call.iCount, kPaths.size());
            for (const BaiduDouble::Image& img : call.images)
                QCOMPARE(img.iImageIsUrl, 1);
        }
        const QList<TencentDouble::Call> comp = TencentDouble::CompCalls();
        QCOMPARE(comp.size(), c.iCompCalls);
        for (const TencentDouble::Call& call : comp)
            QCOMPARE(TencentUrl(call, "urlA"), kStandUrl);
    }

    // The rule's comparison part is written into the checker before the comparison: a pass mark of
    // 0.95 turns a score of 90 into a refusal.
    void comparisonUsesTheCompRule()
    {
        TencentDouble::SetDefaultComp(Tencent(0, 90));
        ST_LiveCheckRule rule = FastRule();
        rule.stCompRule.dThreshold = 0.95;
        auto t = MakeThread(rule);
        StagesToEnd(t.get());
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 3);
        QCOMPARE(TencentDouble::CompCalls().size(), 1);
    }

    void screening_data()
    {
        QTest::addColumn<int>("faces");
        QTest::addColumn<double>("multiScore");
        QTest::addColumn<int>("laterFaces");
        QTest::addColumn<bool>("rejected");

        QTest::newRow("two faces above 0.2") << 2 << 0.21 << 1 << true;
        QTest::newRow("five faces, sure") << 5 << 0.9 << 1 << true;
        QTest::newRow("two faces at exactly 0.2") << 2 << 0.2 << 1 << false;
        QTest::newRow("one face, high multi-face score") << 1 << 0.9 << 1 << false;
        QTest::newRow("no face") << 0 << -1.0 << 1 << false;
        QTest::newRow("no measurement") << -1 << -1.0 << 1 << false;
        QTest::newRow("only the first photo counts") << 1 << -1.0 << 3 << false;
    }

    void screening()
    {
        QFETCH(int, faces);
        QFETCH(double, multiScore);
        QFETCH(int, laterFaces);
        QFETCH(bool, rejected);

        ImgDouble::Quality first;
        first.iDetectFaceNum = faces;
        first.dMultiFaceScore = multiScore;
        ImgDouble::SetQualityForPath(kPaths.at(0), first);
        ImgDouble::Quality later;
        later.iDetectFaceNum = laterFaces;
        later.dMultiFaceScore = 0.9;
        ImgDouble::SetQualityForPath(kPaths.at(1), later);
        ImgDouble::SetQualityForPath(kPaths.at(2), later);

        auto t = MakeThread(FastRule());
        const QList<int> stages = StagesToEnd(t.get());
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();

        const QList<ImgDouble::QualityCall> q = ImgDouble::QualityCalls();
        QCOMPARE(q.size(), 1);
        QCOMPARE(q.at(0).path, kPaths.at(0));
        QCOMPARE(q.at(0).iDetectFaceNumIn, -1);
        if (rejected) {
            QCOMPARE(stages, QList<int>{0});
            QCOMPARE(int(r.enRsltCode), 18);
            QCOMPARE(t->GetCheckCode(), -1);
            CompareDetail("jsonLiveRslt", r.jsonLiveRslt,
                          QJsonObject{{QStringLiteral("detectTime"), AnyTime()},
                                      {QStringLiteral("detectResult"), QStringLiteral("18")},
                                      {QStringLiteral("detectFileList"), QString()}});
            QVERIFY(r.jsonCompRslt.isEmpty());
            QCOMPARE(BaiduDouble::LiveCalls().size(), 0);
            QCOMPARE(OwnLines(), HeadLines()); // the screening itself logs nothing
        } else {
            QCOMPARE(stages, (QList<int>{0, 1, 2, 3}));
            QCOMPARE(int(r.enRsltCode), 1);
        }
    }

    void seriesCheck_data()
    {
        QTest::addColumn<SeriesCase>("c");

        const QString a = FileUrl(m_photos.Make(QStringLiteral("a.jpg"), "pixels of a"));
        const QString aCopy = FileUrl(m_photos.Make(QStringLiteral("a-copy.jpg"), "pixels of a"));
        const QString b = FileUrl(m_photos.Make(QStringLiteral("b.jpg"), "pixels of b"));
        const QString c = FileUrl(m_photos.Make(QStringLiteral("c.jpg"), "pixels of c"));
        const QString web1 = QStringLiteral("https://store.example/live/1.jpg");
        const QString web2 = QStringLiteral("https://store.example/live/2.jpg");
        {
            SeriesCase s;
            s.live = QStringList{a, b, a};
            s.reason = QStringLiteral("sameBytes");
            s.where = QStringLiteral("photos 0 and 2");
            QTest::newRow("the same address twice") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{b, a, aCopy};
            s.reason = QStringLiteral("sameBytes");
            s.where = QStringLiteral("photos 1 and 2");
            QTest::newRow("two files with equal bytes") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{web1, web2, web1};
            s.reason = QStringLiteral("sameBytes");
            s.where = QStringLiteral("photos 0 and 2");
            QTest::newRow("the same http address twice, not fetched") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{b, a};
            s.stand = aCopy;
            s.reason = QStringLiteral("registeredCopy");
            s.where = QStringLiteral("photo 1 and the registered photo");
            QTest::newRow("a live photo has the bytes of the registered file") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{web1, kStandUrl};
            s.reason = QStringLiteral("registeredCopy");
            s.where = QStringLiteral("photo 1 and the registered photo");
            QTest::newRow("a live address is the registered address") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{a, b};
            s.stand = c;
            QTest::newRow("distinct files pass on") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{web1, web2};
            QTest::newRow("distinct http addresses pass on") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{a, a, aCopy};
            s.stand = a;
            s.setting = false;
            QTest::newRow("turned off, copies pass on") << s;
        }
        {
            SeriesCase s;
            s.live = QStringList{a, aCopy};
            s.setting = true;
            s.reason = QStringLiteral("sameBytes");
            s.where = QStringLiteral("photos 0 and 1");
            QTest::newRow("turned on") << s;
        }
    }

    void seriesCheck()
    {
        QFETCH(SeriesCase, c);
        WriteSeriesCheck(c.setting);
        std::unique_ptr<QLivenessCheckThread> t(new QLivenessCheckThread);
        t->SetLiveCheckImgList(c.live);
        t->SetLiveCheckRule(FastRule(), c.stand);
        const QList<int> stages = StagesToEnd(t.get());
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();

        if (c.reason.isEmpty()) {
            QCOMPARE(stages, (QList<int>{0, 1, 2, 3}));
            QCOMPARE(int(r.enRsltCode), 1);
            QCOMPARE(BaiduDouble::LiveCalls().size(), 1);
            QVERIFY(!r.jsonLiveRslt.contains(QStringLiteral("seriesCheck")));
            return;
        }
        // Refused as a failed liveness, after stage 0 as the several-faces refusal is: no service call.
        QCOMPARE(stages, QList<int>{0});
        QCOMPARE(int(r.enRsltCode), 2);
        QCOMPARE(t->GetCheckCode(), -1);
        CompareDetail("jsonLiveRslt", r.jsonLiveRslt,
                      QJsonObject{{QStringLiteral("detectTime"), AnyTime()},
                                  {QStringLiteral("detectResult"), QStringLiteral("2")},
                                  {QStringLiteral("detectFileList"), QString()},
                                  {QStringLiteral("seriesCheck"), c.reason}});
        QVERIFY(r.jsonCompRslt.isEmpty());
        QCOMPARE(BaiduDouble::LiveCalls().size(), 0);
        QCOMPARE(TencentDouble::CompCalls().size(), 0);
        QCOMPARE(OwnLines(), HeadLines() << SeriesLine(c.reason + QStringLiteral(", ") + c.where));
    }

    // Several faces are refused first, with their own code and details, copies or not.
    void severalFacesBeforeTheSeries()
    {
        const QString a = FileUrl(m_photos.Make(QStringLiteral("faces-a.jpg"), "same"));
        ImgDouble::Quality two;
        two.iDetectFaceNum = 2;
        two.dMultiFaceScore = 0.9;
        ImgDouble::SetDefaultQuality(two);
        auto t = MakeThread(FastRule(), true, {a, a});
        QCOMPARE(StagesToEnd(t.get()), QList<int>{0});
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), 18);
        QVERIFY(!r.jsonLiveRslt.contains(QStringLiteral("seriesCheck")));
        QCOMPARE(OwnLines(), HeadLines());
    }

    void emptyPhotoList()
    {
        auto t = MakeThread(FastRule(), true, QStringList());
        QCOMPARE(StagesToEnd(t.get()), (QList<int>{0, 1, 2, 3}));
        QCOMPARE(ImgDouble::QualityCalls().size(), 0);
        const QList<BaiduDouble::Call> live = BaiduDouble::LiveCalls();
        QCOMPARE(live.size(), 1);
        QCOMPARE(live.at(0).iCount, 0);
    }

    void qualityCodes_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<bool>("livePasses");
        QTest::addColumn<int>("compResult"); // Tencent result; 0 passes with the default score
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<int>>("stages");

        const QList<int> refusedLive{0, 1};
        const int map[] = {0, 15, 15, 14, 13, 14, 13, 13, 13, 13, 13};
        for (int q = 1; q <= 10; ++q)
            QTest::addRow("quality %d on a refused liveness", q) << q << false << 0 << map[q] << refusedLive;
        QTest::newRow("quality 0 leaves the code") << 0 << false << 0 << 2 << refusedLive;
        QTest::newRow("quality 11 leaves the code") << 11 << false << 0 << 2 << refusedLive;
        QTest::newRow("negative quality leaves the code") << -3 << false << 0 << 2 << refusedLive;
        QTest::newRow("quality 4 on a passed liveness, refused comparison")
            << 4 << true << -1 << 13 << QList<int>{0, 1, 2};
        QTest::newRow("quality 4 on a passed check") << 4 << true << 0 << 1 << QList<int>{0, 1, 2, 3};
    }

    void qualityCodes()
    {
        QFETCH(int, quality);
        QFETCH(bool, livePasses);
        QFETCH(int, compResult);
        QFETCH(int, code);
        QFETCH(QList<int>, stages);

        BaiduDouble::SetDefaultLive(BaiduLive(0, livePasses ? 0.9 : 0.1, 0, quality));
        TencentDouble::SetDefaultComp(Tencent(compResult));
        auto t = MakeThread(FastRule());
        QCOMPARE(StagesToEnd(t.get()), stages);
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), code);
        QCOMPARE(r.iQualityCode, quality);
        // The step's own answer stays in the details; only the result code is mapped.
        QCOMPARE(r.jsonLiveRslt.value(QStringLiteral("detectResult")).toString(), QString::number(livePasses ? 1 : 2));
        QCOMPARE(TencentDouble::CompCalls().size(), livePasses ? 1 : 0);
    }

    // The time limit ends the comparison loop with code 10: once when it expired during the
    // liveness step (no comparison call at all), once during a long busy pause.
    void timeLimitEndsTheComparison_data()
    {
        QTest::addColumn<int>("liveBusy");
        QTest::addColumn<int>("retryMs");
        QTest::addColumn<int>("compCalls");

        QTest::newRow("expired before the comparison") << 8 << 250 << 0;
        QTest::newRow("expires during a busy pause") << 0 << 60000 << 1;
    }

    void timeLimitEndsTheComparison()
    {
        QFETCH(int, liveBusy);
        QFETCH(int, retryMs);
        QFETCH(int, compCalls);

        for (int i = 0; i < liveBusy; ++i)
            BaiduDouble::QueueLive(BaiduLive(3));
        TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = FastRule();
        rule.iLimitSecs = 1;
        rule.iRetryInterval = retryMs;
        auto t = MakeThread(rule);
        QCOMPARE(StagesToEnd(t.get(), true), (QList<int>{0, 1, 2}));
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), 10);
        QCOMPARE(BaiduDouble::LiveCalls().size(), liveBusy + 1);
        QCOMPARE(TencentDouble::CompCalls().size(), compCalls);
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectResult")).toString(),
                 compCalls ? QStringLiteral("10") : QStringLiteral("-1"));
        QVERIFY(!OwnLines().contains(L("人脸比对完成！")));
    }

    // A limit too long for the timer is clamped, not wrapped into one that fires at once: the busy
    // comparison runs out its attempts.
    void hugeTimeLimit()
    {
        TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = FastRule();
        rule.iLimitSecs = std::numeric_limits<int>::max();
        rule.iRetryInterval = 5;
        auto t = MakeThread(rule);
        QCOMPARE(StagesToEnd(t.get(), true), (QList<int>{0, 1, 2}));
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 10);
        QCOMPARE(TencentDouble::CompCalls().size(), 10);
    }

    void rerunAfterSuccessFails()
    {
        auto t = MakeThread(FastRule());
        StagesToEnd(t.get());
        QCOMPARE(t->GetCheckCode(), 1);

        BaiduDouble::SetDefaultLive(BaiduLive(0, 0.1));
        LogDouble::Clear();
        QCOMPARE(StagesToEnd(t.get()), (QList<int>{0, 1}));
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), 2);
        QCOMPARE(t->GetCheckCode(), -1);
        QVERIFY(!r.jsonCompRslt.contains(QStringLiteral("detectResult"))); // nothing left from the first run
    }

    void resultBeforeTheFirstStart()
    {
        QLivenessCheckThread t;
        const ST_FaceCheckRsult r = t.GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), -1);
        QCOMPARE(r.strState, QStringLiteral("PROC"));
        QVERIFY(r.jsonRslt.isEmpty() && r.jsonLiveRslt.isEmpty() && r.jsonCompRslt.isEmpty());
        QCOMPARE(r.iQualityCode, 0);
        QCOMPARE(t.GetCheckCode(), -1);
    }

    void secondRuleMakesNewCheckers()
    {
        ST_LiveCheckRule first = FastRule();
        first.iLiveService = 7; // no checker
        auto t = MakeThread(first);
        ST_LiveCheckRule second = FastRule();
        second.iLiveService = 1; // Tencent liveness
        t->SetLiveCheckRule(second, kStandUrl);
        QCOMPARE(StagesToEnd(t.get()), (QList<int>{0, 1, 2, 3}));
        QCOMPARE(TencentDouble::LiveCalls().size(), 1);
        QCOMPARE(BaiduDouble::LiveCalls().size(), 0);
        QCOMPARE(t->GetLiveCheckRslt().jsonLiveRslt.value(QStringLiteral("detectService")).toString(), QStringLiteral("1"));
    }

    void checkType_data()
    {
        QTest::addColumn<int>("type"); // -1: SetCheckType never called
        QTest::addColumn<int>("isUrl");
        QTest::newRow("never set") << -1 << 1;
        QTest::newRow("local") << int(FC_IMG_LOCAL) << 0;
        QTest::newRow("url") << int(FC_IMG_URL) << 1;
    }

    void checkType()
    {
        QFETCH(int, type);
        QFETCH(int, isUrl);
        auto t = MakeThread(FastRule());
        if (type >= 0)
            t->SetCheckType(static_cast<EN_FACECheckImgType>(type));
        StagesToEnd(t.get());
        const QList<BaiduDouble::Call> live = BaiduDouble::LiveCalls();
        QCOMPARE(live.size(), 1);
        QCOMPARE(live.at(0).images.size(), kPaths.size());
        for (const BaiduDouble::Image& img : live.at(0).images)
            QCOMPARE(img.iImageIsUrl, isUrl);
    }

    // A negative pause is no pause: both loops run out their attempts at once.
    void negativeRetryInterval_data()
    {
        QTest::addColumn<bool>("liveBusy");
        QTest::newRow("liveness loop") << true;
        QTest::newRow("comparison loop") << false;
    }

    void negativeRetryInterval()
    {
        QFETCH(bool, liveBusy);
        if (liveBusy)
            BaiduDouble::SetDefaultLive(BaiduLive(3));
        else
            TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = FastRule();
        rule.iRetryInterval = -5;
        auto t = MakeThread(rule);
        StagesToEnd(t.get(), false, 20000);
        QVERIFY(t->isFinished());
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), liveBusy ? 9 : 10);
        QCOMPARE(BaiduDouble::LiveCalls().size(), liveBusy ? 10 : 1);
        QCOMPARE(TencentDouble::CompCalls().size(), liveBusy ? 0 : 10);
    }

    // Destroying a running check stops it and waits for it: the busy loop ends at its next pause
    // instead of running out its attempts, and no handler of finished() runs.
    void destroyedMidCheck_data()
    {
        QTest::addColumn<bool>("inLiveness");
        QTest::newRow("during the liveness loop") << true;
        QTest::newRow("during the comparison loop") << false;
    }

    void destroyedMidCheck()
    {
        QFETCH(bool, inLiveness);
        if (inLiveness)
            BaiduDouble::SetDefaultLive(BaiduLive(3));
        else
            TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = FastRule();
        rule.iRetryInterval = 600000; // the whole loop would take 100 minutes

        auto t = MakeThread(rule);
        bool bFinishedHandlerRan = false;
        connect(t.get(), &QThread::finished, this, [&bFinishedHandlerRan] { bFinishedHandlerRan = true; });
        t->start();
        if (inLiveness)
            QTRY_VERIFY_WITH_TIMEOUT(BaiduDouble::LiveCalls().size() >= 1, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(TencentDouble::CompCalls().size() >= 1, 10000);
        t.reset();

        QVERIFY(!bFinishedHandlerRan);
        if (inLiveness) {
            QCOMPARE(BaiduDouble::LiveCalls().size(), 1);
            QCOMPARE(TencentDouble::CompCalls().size(), 0);
        } else {
            QCOMPARE(TencentDouble::CompCalls().size(), 1);
        }
    }

    void destroyedRightAfterStart()
    {
        // Destroyed right after the start, before or after the run has begun (the scheduler decides):
        // either way the stop must count, or the run would wait out a pause of 10 minutes.
        TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = FastRule();
        rule.iRetryInterval = 600000;
        for (int i = 0; i < 30; ++i) {
            auto t = MakeThread(rule);
            t->start();
            t.reset();
        }
        QVERIFY(TencentDouble::CompCalls().size() <= 30);
    }
};

QTEST_MAIN(TestLivenessCheckThread)
#include "tst_livenesscheckthread.moc"
