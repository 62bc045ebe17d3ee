// The uploading liveness thread on the doubles: its upload phase (20 attempts per photo, the time
// limit, silent or failing stores, missing files), the joined key list, the photos each checker is
// handed, its default check type, negative pauses, re-runs and destruction during an upload.

#include "livenesskit.h"

#include "qlivenesscheckurlthread.h"

#include <memory>

using namespace LiveKit;

namespace
{
const QString kStandUrl = QStringLiteral("https://store.example/std/cand-2.jpg");
const QString kPrefix = QStringLiteral("examserver/examMonitorData/img/liveCheck/");

struct UploadCase
{
    int iPhotos = 3;
    int iMissing = -1;                         // index of a photo whose file does not exist
    QMap<int, QList<OssDouble::Answer>> answers; // per photo, then the default (success)
    bool bNoWorker = false;
    bool bLiveCheck = true;
    // The bounded wait for the store's report. Rows where the store answers wait long enough that a
    // loaded machine (or Wine) never cuts a report short; only the silent store's row waits briefly.
    double dUploadWaitSecs = 5;

    QList<int> calls;      // upload calls per photo
    QList<bool> uploaded;  // which photos end with a stored key
    int iCode = 1;
    QList<int> stages;

    UploadCase() : calls(QList<int>() << 1 << 1 << 1), uploaded(QList<bool>() << true << true << true),
                   stages(QList<int>() << 0 << 1 << 2 << 3) {}
};

OssDouble::Answer Silent()
{
    OssDouble::Answer a;
    a.never = true;
    return a;
}

OssDouble::Answer EmptyAddress()
{
    OssDouble::Answer a;
    a.emptyUrl = true;
    return a;
}

QList<OssDouble::Answer> Times(const OssDouble::Answer& a, int n)
{
    QList<OssDouble::Answer> out;
    for (int i = 0; i < n; ++i)
        out << a;
    return out;
}

QList<OssDouble::Call> CallsFor(const QString& strPath)
{
    QList<OssDouble::Call> out;
    for (const OssDouble::Call& c : OssDouble::Calls())
        if (c.path == strPath)
            out << c;
    return out;
}
} // namespace

Q_DECLARE_METATYPE(UploadCase)

class TestLivenessCheckURLThread : public QObject
{
    Q_OBJECT

    Photos m_photos;

    QStringList MakePhotos(int n, int iMissing = -1)
    {
        QStringList out;
        for (int i = 0; i < n; ++i) {
            const QString strName = QStringLiteral("url-%1.jpg").arg(i);
            out << (i == iMissing ? m_photos.Missing(strName) : m_photos.Make(strName));
        }
        return out;
    }

    std::unique_ptr<QLivenessCheckURLThread> MakeThread(const QStringList& paths, const ST_LiveCheckRule& rule = FastRule())
    {
        std::unique_ptr<QLivenessCheckURLThread> t(new QLivenessCheckURLThread);
        t->SetLiveCheckImgList(paths);
        t->SetLiveCheckRule(rule, kStandUrl);
        return t;
    }

private slots:
    void init()
    {
        ResetDoubles();
        WriteSettings(5);
    }

    void uploadPhase_data()
    {
        QTest::addColumn<UploadCase>("c");

        QTest::newRow("three photos at the first attempt") << UploadCase();
        {
            UploadCase c;
            c.answers[1] = Times(Upload(VQOSS_TRANSFER_FAILED), 20);
            c.calls = {1, 20, 0};
            c.uploaded = {true, false, false};
            c.iCode = 11;
            c.stages = {};
            QTest::newRow("second photo fails 20 times") << c;
        }
        {
            UploadCase c;
            c.answers[1] = Times(Upload(VQOSS_REFUSED), 19);
            c.calls = {1, 20, 1};
            QTest::newRow("second photo fails 19 times, then uploads") << c;
        }
        {
            UploadCase c;
            c.answers[0] = Times(EmptyAddress(), 20);
            c.calls = {20, 0, 0};
            c.uploaded = {false, false, false};
            c.iCode = 11;
            c.stages = {};
            QTest::newRow("stored, but no address reported") << c;
        }
        {
            UploadCase c;
            c.answers[0] = Times(Silent(), 20);
            c.dUploadWaitSecs = 0.05; // a silent store costs 50 ms per attempt
            c.calls = {1, 0, 0};
            c.uploaded = {false, false, false};
            c.iCode = 11;
            c.stages = {};
            QTest::newRow("store never answers: the first bounded wait ends the photo's attempts") << c;
        }
        {
            UploadCase c;
            c.iMissing = 1;
            c.calls = {1, 0, 0};
            c.uploaded = {true, false, false};
            c.iCode = 11;
            c.stages = {};
            QTest::newRow("second file missing") << c;
        }
        {
            UploadCase c;
            c.bNoWorker = true;
            c.calls = {0, 0, 0};
            c.uploaded = {false, false, false};
            c.iCode = 11;
            c.stages = {};
            QTest::newRow("no upload worker") << c;
        }
        {
            UploadCase c;
            c.bLiveCheck = false;
            QTest::newRow("liveness off") << c;
        }
        {
            UploadCase c;
            c.bLiveCheck = false;
            c.answers[2] = Times(Upload(VQOSS_TRANSFER_FAILED), 20);
            c.calls = {1, 1, 20};
            c.uploaded = {true, true, false};
            c.iCode = 11;
            c.stages = {};
            QTest::newRow("liveness off, third photo fails") << c;
        }
        {
            UploadCase c;
            c.iPhotos = 0;
            c.calls = {};
            c.uploaded = {};
            QTest::newRow("no photos") << c;
        }
    }

    void uploadPhase()
    {
        QFETCH(UploadCase, c);
        WriteSettings(c.dUploadWaitSecs);
        const QStringList paths = MakePhotos(c.iPhotos, c.iMissing);
        for (auto it = c.answers.cbegin(); it != c.answers.cend(); ++it)
            for (const OssDouble::Answer& a : it.value())
                OssDouble::QueueForPath(paths.at(it.key()), a);
        OssDouble::SetNoWorker(c.bNoWorker);
        ST_LiveCheckRule rule = FastRule();
        rule.bLiveCheck = c.bLiveCheck;
        auto t = MakeThread(paths, rule);
        OssDouble::SetNoWorker(false);

        const QList<int> stages = StagesToEnd(t.get());
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(stages, c.stages);
        QCOMPARE(int(r.enRsltCode), c.iCode);
        QCOMPARE(t->GetCheckCode(), c.iCode == 1 ? 1 : -1);

        // Per photo: the attempts made, and the key its last successful upload stored.
        QStringList keys, urls;
        for (int i = 0; i < paths.size(); ++i) {
            const QList<OssDouble::Call> calls = CallsFor(paths.at(i));
            QCOMPARE(calls.size(), c.calls.at(i));
            for (const OssDouble::Call& call : calls) {
                QVERIFY2(IsKey(call.key, kPrefix), qPrintable(call.key));
                QCOMPARE(call.bucket, QStringLiteral("lumenvault"));
                QCOMPARE(call.mode, 1);
                QVERIFY(call.extra.isEmpty());
            }
            keys << (c.uploaded.at(i) ? calls.last().key : QString());
            urls << (c.uploaded.at(i) ? QStringLiteral("mem://lumenvault/") + keys.last() : QString());
        }

        if (c.bLiveCheck)
            QCOMPARE(r.jsonLiveRslt.value(QStringLiteral("detectFileList")).toString(), keys.join(QLatin1Char(',')));
        else
            QVERIFY(!r.jsonLiveRslt.contains(QStringLiteral("detectFileList")));
        for (const QJsonValue& v : r.jsonLiveRslt)
            QVERIFY(v.isString());

        QStringList expectedLines{L("RMW_执行活检总流程!"), L("RMWLC_上传照片完成!")};
        if (c.iCode == 11) {
            QCOMPARE(OwnLines(), expectedLines);
            QCOMPARE(BaiduDouble::LiveCalls().size() + TencentDouble::CompCalls().size(), 0);
            return;
        }
        QCOMPARE(OwnLines().mid(0, 3), expectedLines << L("RMW_上传图片成功!"));

        // The liveness service sees every uploaded address in order; the comparison gets the first
        // photo, which the service judged (index 0) or which stands in when liveness is off.
        const QList<BaiduDouble::Call> live = BaiduDouble::LiveCalls();
        QCOMPARE(live.size(), c.bLiveCheck ? 1 : 0);
        if (c.bLiveCheck)
            QCOMPARE(BaiduImages(live.at(0)), urls);
        const QList<TencentDouble::Call> comp = TencentDouble::CompCalls();
        QCOMPARE(comp.size(), 1);
        QCOMPARE(TencentUrl(comp.at(0), "urlA"), kStandUrl);
        QCOMPARE(TencentUrl(comp.at(0), "urlB"), urls.value(0));
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), keys.value(0));
    }

    // The time limit ends the upload phase between attempts, also when the store never answers.
    void timeLimitEndsUploads_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("store never answers") << true;
        QTest::newRow("uploads keep failing") << false;
    }

    void timeLimitEndsUploads()
    {
        QFETCH(bool, silent);
        WriteSettings(600); // only the limit can end a silent upload here
        const QStringList paths = MakePhotos(2);
        OssDouble::SetDefault(silent ? Silent() : Upload(VQOSS_TRANSFER_FAILED));
        ST_LiveCheckRule rule = FastRule();
        rule.iLimitSecs = 1;
        rule.iRetryInterval = 200;
        auto t = MakeThread(paths, rule);

        QCOMPARE(StagesToEnd(t.get(), true), QList<int>());
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 11);
        const int n = CallsFor(paths.at(0)).size();
        QVERIFY(n >= 1);
        QVERIFY2(n < 20, qPrintable(QString::number(n)));
        if (silent)
            QCOMPARE(n, 1);
        QCOMPARE(CallsFor(paths.at(1)).size(), 0);
    }

    // The judged photo is compared; both checkers get the check type, 1 unless the host chose another.
    void photosAndCheckType_data()
    {
        QTest::addColumn<int>("type"); // -1: SetCheckType never called
        QTest::addColumn<int>("isUrl");
        QTest::newRow("never set") << -1 << 1;
        QTest::newRow("local") << int(FC_IMG_LOCAL) << 0;
    }

    void photosAndCheckType()
    {
        QFETCH(int, type);
        QFETCH(int, isUrl);
        const QStringList paths = MakePhotos(3);
        BaiduDouble::SetDefaultLive(BaiduLive(0, 0.9, 2));
        ST_LiveCheckRule rule = FastRule();
        rule.iCompService = 0; // Baidu comparison
        auto t = MakeThread(paths, rule);
        if (type >= 0)
            t->SetCheckType(static_cast<EN_FACECheckImgType>(type));
        QCOMPARE(StagesToEnd(t.get()), (QList<int>{0, 1, 2, 3}));

        const QString url2 = QStringLiteral("mem://lumenvault/") + CallsFor(paths.at(2)).value(0).key;
        const QList<BaiduDouble::Call> live = BaiduDouble::LiveCalls();
        QCOMPARE(live.size(), 1);
        for (const BaiduDouble::Image& img : live.at(0).images)
            QCOMPARE(img.iImageIsUrl, isUrl);
        const QList<BaiduDouble::Call> comp = BaiduDouble::CompCalls();
        QCOMPARE(comp.size(), 1);
        QCOMPARE(BaiduImages(comp.at(0)), (QStringList{kStandUrl, url2}));
        for (const BaiduDouble::Image& img : comp.at(0).images)
            QCOMPARE(img.iImageIsUrl, isUrl);
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), CallsFor(paths.at(2)).value(0).key);
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectService")).toString(), QStringLiteral("0"));
    }

    // The series check reads the local files before the liveness step: copies of one another, or of
    // the registered photo's file behind its file:// address, are refused with code 2.
    void seriesCheck_data()
    {
        QTest::addColumn<QStringList>("live");
        QTest::addColumn<QString>("stand");
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("reason"); // empty: goes on to the liveness step
        QTest::addColumn<QString>("where");

        const QString a = m_photos.Make(QStringLiteral("series-a.jpg"), "pixels of a");
        const QString aCopy = m_photos.Make(QStringLiteral("series-a-copy.jpg"), "pixels of a");
        const QString b = m_photos.Make(QStringLiteral("series-b.jpg"), "pixels of b");
        const QString c = m_photos.Make(QStringLiteral("series-c.jpg"), "pixels of c");
        const QString same = QStringLiteral("sameBytes");
        QTest::newRow("the same file twice") << QStringList{a, b, a} << kStandUrl << QVariant() << same << "photos 0 and 2";
        QTest::newRow("two files with equal bytes") << QStringList{a, aCopy} << kStandUrl << QVariant() << same << "photos 0 and 1";
        QTest::newRow("a live photo is the registered photo in the folder store")
            << QStringList{b, c, a} << FileUrl(aCopy) << QVariant() << "registeredCopy" << "photo 2 and the registered photo";
        QTest::newRow("the registered photo as every live photo")
            << QStringList{aCopy, aCopy, aCopy} << FileUrl(a) << QVariant() << "registeredCopy" << "photo 0 and the registered photo";
        QTest::newRow("distinct photos pass on") << QStringList{a, b} << FileUrl(c) << QVariant() << QString() << QString();
        QTest::newRow("one photo passes on") << QStringList{a} << kStandUrl << QVariant() << QString() << QString();
        QTest::newRow("turned off, copies pass on") << QStringList{a, aCopy} << FileUrl(a) << QVariant(false) << QString() << QString();
    }

    void seriesCheck()
    {
        QFETCH(QStringList, live);
        QFETCH(QString, stand);
        QFETCH(QVariant, setting);
        QFETCH(QString, reason);
        QFETCH(QString, where);
        WriteSeriesCheck(setting);
        std::unique_ptr<QLivenessCheckURLThread> t(new QLivenessCheckURLThread);
        t->SetLiveCheckImgList(live);
        t->SetLiveCheckRule(FastRule(), stand);
        const QList<int> stages = StagesToEnd(t.get());
        WriteSeriesCheck(QVariant());
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(OssDouble::Calls().size(), live.size()); // every photo uploaded before the screening

        if (reason.isEmpty()) {
            QCOMPARE(stages, (QList<int>{0, 1, 2, 3}));
            QCOMPARE(BaiduDouble::LiveCalls().size(), 1);
            return;
        }
        QCOMPARE(stages, QList<int>{0});
        QCOMPARE(int(r.enRsltCode), 2);
        QCOMPARE(t->GetCheckCode(), -1);
        // As the several-faces refusal: the first photo's key alone.
        CompareDetail("jsonLiveRslt", r.jsonLiveRslt,
                      QJsonObject{{QStringLiteral("detectTime"), AnyTime()},
                                  {QStringLiteral("detectResult"), QStringLiteral("2")},
                                  {QStringLiteral("detectFileList"), OssDouble::Calls().value(0).key},
                                  {QStringLiteral("seriesCheck"), reason}});
        QVERIFY(r.jsonCompRslt.isEmpty());
        QCOMPARE(BaiduDouble::LiveCalls().size(), 0);
        QCOMPARE(OwnLines(), (QStringList{L("RMW_执行活检总流程!"), L("RMWLC_上传照片完成!"), L("RMW_上传图片成功!"),
                                          SeriesLine(reason + QStringLiteral(", ") + where)}));
    }

    // The screening measures the first photo; its rejection names that photo's key alone.
    void severalFacesOnTheFirstPhoto()
    {
        const QStringList paths = MakePhotos(2);
        ImgDouble::Quality q;
        q.iDetectFaceNum = 2;
        q.dMultiFaceScore = 0.6;
        ImgDouble::SetQualityForPath(paths.at(0), q);
        auto t = MakeThread(paths);
        QCOMPARE(StagesToEnd(t.get()), QList<int>{0});
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), 18);
        CompareDetail("jsonLiveRslt", r.jsonLiveRslt,
                      QJsonObject{{QStringLiteral("detectTime"), AnyTime()},
                                  {QStringLiteral("detectResult"), QStringLiteral("18")},
                                  {QStringLiteral("detectFileList"), CallsFor(paths.at(0)).value(0).key}});
        const QList<ImgDouble::QualityCall> calls = ImgDouble::QualityCalls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).path, paths.at(0));
    }

    void negativeRetryInterval()
    {
        const QStringList paths = MakePhotos(1);
        OssDouble::SetDefault(Upload(VQOSS_TRANSFER_FAILED));
        ST_LiveCheckRule rule = FastRule();
        rule.iRetryInterval = -1000;
        auto t = MakeThread(paths, rule);
        StagesToEnd(t.get(), false, 20000);
        QVERIFY(t->isFinished());
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 11);
        QCOMPARE(CallsFor(paths.at(0)).size(), 20);
    }

    void failedRerunAfterSuccess()
    {
        const QStringList paths = MakePhotos(1);
        auto t = MakeThread(paths);
        StagesToEnd(t.get());
        QCOMPARE(t->GetCheckCode(), 1);

        OssDouble::SetDefault(Upload(VQOSS_TRANSFER_FAILED));
        QCOMPARE(StagesToEnd(t.get()), QList<int>());
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 11);
        QCOMPARE(t->GetCheckCode(), -1);
    }

    // Destroyed while the worker waits for a store that never answers and no limit runs: the stop
    // ends the wait, and the object goes without a crash.
    void destroyedDuringAnUpload()
    {
        WriteSettings(600);
        const QStringList paths = MakePhotos(2);
        OssDouble::SetDefault(Silent());
        auto t = MakeThread(paths);
        bool bFinishedHandlerRan = false;
        connect(t.get(), &QThread::finished, this, [&bFinishedHandlerRan] { bFinishedHandlerRan = true; });
        t->start();
        QTRY_VERIFY_WITH_TIMEOUT(OssDouble::Calls().size() >= 1, 10000);
        t.reset();
        QVERIFY(!bFinishedHandlerRan);
        QCOMPARE(OssDouble::Calls().size(), 1);
        QCOMPARE(BaiduDouble::LiveCalls().size(), 0);
    }

    void destroyedDuringTheComparison()
    {
        const QStringList paths = MakePhotos(1);
        TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = FastRule();
        rule.iRetryInterval = 600000;
        auto t = MakeThread(paths, rule);
        t->start();
        QTRY_VERIFY_WITH_TIMEOUT(TencentDouble::CompCalls().size() >= 1, 10000);
        t.reset();
        QCOMPARE(TencentDouble::CompCalls().size(), 1);
    }
};

QTEST_MAIN(TestLivenessCheckURLThread)
#include "tst_livenesscheckurlthread.moc"
