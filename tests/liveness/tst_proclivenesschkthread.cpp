// The in-exam liveness thread on the doubles: the host's face count decides the screening, 30
// attempts in both loops, the current photo's time stamped into the result, the standard photo's
// address alone used, re-runs, negative pauses and destruction during a check.

#include "livenesskit.h"

#include "qproclivenesschkthread.h"

#include <memory>

using namespace LiveKit;

namespace
{
const QString kStandUrl = QStringLiteral("https://store.example/std/cand-3.jpg");
const QString kPrefix = QStringLiteral("examserver/examMonitorData/img/faceComp/");

ST_LiveCheckRule ProcRule()
{
    ST_LiveCheckRule r = FastRule();
    r.iLiveService = 1; // Tencent liveness: it is handed the current photo's address
    return r;
}

ST_ImgFaceCheckPath StandPhoto()
{
    ST_ImgFaceCheckPath s;
    s.strOssUrl = kStandUrl;
    return s;
}

struct CheckCase
{
    QList<TencentDouble::Answer> live;
    TencentDouble::Answer liveDefault = Tencent(0, 80);
    TencentDouble::Answer compDefault = Tencent(0, 90);
    bool bUploadFails = false;

    int iCode = 1;
    int iCheckCode = 1;
    QList<int> stages;
    int iLiveCalls = 1;
    int iCompCalls = 1;
    QStringList tail; // own log lines after the upload phase's

    CheckCase() : stages(QList<int>() << 0 << 1 << 2 << 3) {}
};
} // namespace

Q_DECLARE_METATYPE(CheckCase)

class TestProcLivenessChkThread : public QObject
{
    Q_OBJECT

    Photos m_photos;

    std::unique_ptr<QProcLivenessChkThread> MakeThread(const ST_ImgFaceCheckPath& cur, const ST_LiveCheckRule& rule = ProcRule())
    {
        std::unique_ptr<QProcLivenessChkThread> t(new QProcLivenessChkThread);
        t->SetCheckRule(rule);
        t->SetFaceCompData(StandPhoto(), cur);
        return t;
    }

    ST_ImgFaceCheckPath Current(int iFaceNum = 1, const QString& strTime = QString())
    {
        ST_ImgFaceCheckPath c;
        c.strLocalPath = m_photos.Make(QStringLiteral("current.jpg"));
        c.iFaceNum = iFaceNum;
        c.strDetectTime = strTime;
        return c;
    }

    static QString UploadedKey()
    {
        const QList<OssDouble::Call> calls = OssDouble::Calls();
        return calls.isEmpty() ? QString() : calls.last().key;
    }

private slots:
    void init()
    {
        ResetDoubles();
        WriteSettings(5);
    }

    void faceCount_data()
    {
        QTest::addColumn<int>("faces");
        QTest::addColumn<QString>("time");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        const QString none = QString::fromUtf8("RMW_未检测到人脸!");
        const QString many = QString::fromUtf8("RMW_检测到多个人脸!");
        QTest::newRow("count below 0") << -1 << QString() << 5 << none;
        QTest::newRow("no face") << 0 << QString() << 17 << none;
        QTest::newRow("two faces") << 2 << QString() << 18 << many;
        QTest::newRow("seven faces, time given") << 7 << QStringLiteral("2026-03-04 05:06:07") << 18 << many;
    }

    void faceCount()
    {
        QFETCH(int, faces);
        QFETCH(QString, time);
        QFETCH(int, code);
        QFETCH(QString, message);

        ST_LiveCheckRule rule = ProcRule();
        rule.iCompService = 1;            // chooses the comparison checker
        rule.stCompRule.iCompService = 0; // what the rejection reports
        auto t = MakeThread(Current(faces, time), rule);
        QCOMPARE(StagesToEnd(t.get()), QList<int>{0});

        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), code);
        QCOMPARE(t->GetCheckCode(), code);
        const QString key = UploadedKey();
        QVERIFY2(IsKey(key, kPrefix), qPrintable(key));
        const QString stamp = time.isEmpty() ? AnyTime() : time;
        CompareDetail("jsonCompRslt", r.jsonCompRslt,
                      QJsonObject{{QStringLiteral("detectResult"), QString::number(code)},
                                  {QStringLiteral("detectTime"), stamp},
                                  {QStringLiteral("detectFileList"), key},
                                  {QStringLiteral("detectService"), QStringLiteral("0")}});
        CompareDetail("jsonLiveRslt", r.jsonLiveRslt,
                      QJsonObject{{QStringLiteral("detectTime"), stamp}, {QStringLiteral("detectFileList"), key}});
        CompareDetail("jsonRslt", r.jsonRslt,
                      QJsonObject{{QStringLiteral("detectTime"), AnyTime()}, {QStringLiteral("detectResult"), QStringLiteral("-1")}});
        QCOMPARE(r.jsonLiveRslt.value(QStringLiteral("detectTime")), r.jsonCompRslt.value(QStringLiteral("detectTime")));
        QCOMPARE(OwnLines(), (QStringList{L("RMW_执行活检总流程!"), L("RMWLC_上传照片完成!"), L("RMW_上传图片成功!"), L(message)}));
        QCOMPARE(TencentDouble::LiveCalls().size(), 0);
        QCOMPARE(ImgDouble::QualityCalls().size(), 0); // the host's count is used, nothing is measured
    }

    void wholeCheck_data()
    {
        QTest::addColumn<CheckCase>("c");

        {
            CheckCase c;
            c.tail = LiveCall() + LivePassed() + CompCall() + QStringList{L("RMWLC_人脸比对成功!")};
            QTest::newRow("one face, live, same person") << c;
        }
        {
            CheckCase c;
            c.live = QList<TencentDouble::Answer>() << Tencent(-3) << Tencent(-6);
            c.iLiveCalls = 3;
            c.tail = Repeat(LiveBusy(), 2) + LiveCall() + LivePassed() + CompCall() + QStringList{L("RMWLC_人脸比对成功!")};
            QTest::newRow("liveness busy twice") << c;
        }
        {
            CheckCase c;
            c.liveDefault = Tencent(-3);
            c.iCode = 9;
            c.iCheckCode = -1;
            c.stages = QList<int>() << 0 << 1;
            c.iLiveCalls = 30;
            c.iCompCalls = 0;
            c.tail = Repeat(LiveBusy(), 30) + QStringList{L("活体检测完成！"), L("RMWLC_LivenessCheckExcute")};
            QTest::newRow("liveness busy for all 30 attempts") << c;
        }
        {
            CheckCase c;
            c.liveDefault = Tencent(0, 20);
            c.iCode = 3;
            c.iCheckCode = -1;
            c.stages = QList<int>() << 0 << 1;
            c.iCompCalls = 0;
            c.tail = LiveCall() + QStringList{L("活体检测失败!"), L("RMWLC_LivenessCheckExcute")};
            QTest::newRow("not live") << c;
        }
        {
            CheckCase c;
            c.compDefault = Tencent(-3);
            c.iCode = 10;
            c.iCheckCode = -1;
            c.stages = QList<int>() << 0 << 1 << 2;
            c.iCompCalls = 30;
            c.tail = LiveCall() + LivePassed() + Repeat(CompBusy(), 30);
            QTest::newRow("comparison busy for all 30 attempts") << c;
        }
        {
            CheckCase c;
            c.bUploadFails = true;
            c.iCode = 11;
            c.iCheckCode = -1;
            c.stages = QList<int>();
            c.iLiveCalls = c.iCompCalls = 0;
            QTest::newRow("current photo never uploads") << c;
        }
    }

    void wholeCheck()
    {
        QFETCH(CheckCase, c);
        for (const TencentDouble::Answer& a : c.live)
            TencentDouble::QueueLive(a);
        TencentDouble::SetDefaultLive(c.liveDefault);
        TencentDouble::SetDefaultComp(c.compDefault);
        if (c.bUploadFails)
            OssDouble::SetDefault(Upload(VQOSS_TRANSFER_FAILED));

        const QString time = QStringLiteral("2026-05-06 07:08:09");
        auto t = MakeThread(Current(1, time));
        QCOMPARE(StagesToEnd(t.get()), c.stages);
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), c.iCode);
        QCOMPARE(t->GetCheckCode(), c.iCheckCode);
        QCOMPARE(r.jsonLiveRslt.value(QStringLiteral("detectTime")).toString(), time);
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectTime")).toString(), time);
        for (const QJsonObject& o : {r.jsonRslt, r.jsonLiveRslt, r.jsonCompRslt})
            for (const QJsonValue& v : o)
                QVERIFY(v.isString());

        const QList<OssDouble::Call> uploads = OssDouble::Calls();
        QCOMPARE(uploads.size(), c.bUploadFails ? 20 : 1);
        for (const OssDouble::Call& u : uploads)
            QVERIFY2(IsKey(u.key, kPrefix), qPrintable(u.key));
        const QString key = c.bUploadFails ? QString() : uploads.last().key;
        const QString url = c.bUploadFails ? QString() : QStringLiteral("mem://lumenvault/") + key;
        QCOMPARE(r.jsonLiveRslt.value(QStringLiteral("detectFileList")).toString(), key);

        QStringList lines{L("RMW_执行活检总流程!"), L("RMWLC_上传照片完成!")};
        if (!c.bUploadFails)
            lines << L("RMW_上传图片成功!");
        QCOMPARE(OwnLines(), lines + c.tail);

        // The liveness service and the comparison both get the uploaded current photo.
        const QList<TencentDouble::Call> live = TencentDouble::LiveCalls();
        QCOMPARE(live.size(), c.iLiveCalls);
        for (const TencentDouble::Call& call : live)
            QCOMPARE(call.request, url);
        const QList<TencentDouble::Call> comp = TencentDouble::CompCalls();
        QCOMPARE(comp.size(), c.iCompCalls);
        for (const TencentDouble::Call& call : comp) {
            QCOMPARE(TencentUrl(call, "urlA"), kStandUrl);
            QCOMPARE(TencentUrl(call, "urlB"), url);
        }
        if (c.iCompCalls)
            QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), key);
    }

    // The current photo against the registered photo, after the face count: by the registered photo's
    // local file where the record carries one, else by its file:// address; an http(s) one is not fetched.
    void registeredCopy_data()
    {
        QTest::addColumn<int>("faces");
        QTest::addColumn<bool>("copy");       // the registered photo holds the current photo's bytes
        QTest::addColumn<QString>("by");      // "address", "file" or "https"
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("code");

        QTest::newRow("registered photo's file:// address") << 1 << true << "address" << QVariant() << 2;
        QTest::newRow("registered photo's local file") << 1 << true << "file" << QVariant() << 2;
        QTest::newRow("another registered photo") << 1 << false << "address" << QVariant() << 1;
        QTest::newRow("https registered photo, not fetched") << 1 << true << "https" << QVariant() << 1;
        QTest::newRow("turned off") << 1 << true << "address" << QVariant(false) << 1;
        QTest::newRow("the face count refuses first") << 2 << true << "address" << QVariant() << 18;
    }

    void registeredCopy()
    {
        QFETCH(int, faces);
        QFETCH(bool, copy);
        QFETCH(QString, by);
        QFETCH(QVariant, setting);
        QFETCH(int, code);
        WriteSeriesCheck(setting);
        ST_ImgFaceCheckPath cur = Current(faces);
        QFile f(cur.strLocalPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString reg = m_photos.Make(QStringLiteral("registered.jpg"), copy ? f.readAll() : QByteArray("another photo"));
        ST_ImgFaceCheckPath stand = StandPhoto();
        if (by == QLatin1String("address"))
            stand.strOssUrl = FileUrl(reg);
        else if (by == QLatin1String("file"))
            stand.strLocalPath = reg;

        auto t = MakeThread(cur);
        t->SetFaceCompData(stand, cur);
        const QList<int> stages = StagesToEnd(t.get());
        WriteSeriesCheck(QVariant());
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        QCOMPARE(int(r.enRsltCode), code);
        QCOMPARE(t->GetCheckCode(), code);
        if (code == 1) {
            QCOMPARE(stages, (QList<int>{0, 1, 2, 3}));
            return;
        }
        QCOMPARE(stages, QList<int>{0});
        QCOMPARE(TencentDouble::LiveCalls().size(), 0);
        if (code == 18) {
            QVERIFY(!r.jsonLiveRslt.contains(QStringLiteral("seriesCheck")));
            return;
        }
        // The liveness details of a refused series; the comparison details get only the photo's time.
        const QString key = UploadedKey();
        CompareDetail("jsonLiveRslt", r.jsonLiveRslt,
                      QJsonObject{{QStringLiteral("detectTime"), AnyTime()},
                                  {QStringLiteral("detectResult"), QStringLiteral("2")},
                                  {QStringLiteral("detectFileList"), key},
                                  {QStringLiteral("seriesCheck"), QStringLiteral("registeredCopy")}});
        CompareDetail("jsonCompRslt", r.jsonCompRslt, QJsonObject{{QStringLiteral("detectTime"), AnyTime()}});
        QCOMPARE(OwnLines(), (QStringList{L("RMW_执行活检总流程!"), L("RMWLC_上传照片完成!"), L("RMW_上传图片成功!"),
                                          SeriesLine(QStringLiteral("registeredCopy, photo 0 and the registered photo"))}));
    }

    // Only the standard photo's address is taken: the local engine, which needs its local file, finds
    // none. SetCheckRule after SetFaceCompData leaves the standard photo alone.
    void standardPhotoIsItsAddressOnly()
    {
        ST_ImgFaceCheckPath stand = StandPhoto();
        stand.strLocalPath = m_photos.Make(QStringLiteral("stand.jpg"));
        stand.strOssKey = QStringLiteral("std-key");
        ST_LiveCheckRule rule = ProcRule();
        rule.iCompService = 2;

        QProcLivenessChkThread t;
        t.SetFaceCompData(stand, Current());
        t.SetCheckRule(rule);
        QCOMPARE(StagesToEnd(&t), (QList<int>{0, 1, 2}));
        QCOMPARE(int(t.GetLiveCheckRslt().enRsltCode), 7);
        QCOMPARE(ImgDouble::CompareCalls().size(), 0);

        ResetDoubles();
        rule.iCompService = 1;
        t.SetCheckRule(rule);
        QCOMPARE(StagesToEnd(&t), (QList<int>{0, 1, 2, 3}));
        const QList<TencentDouble::Call> comp = TencentDouble::CompCalls();
        QCOMPARE(comp.size(), 1);
        QCOMPARE(TencentUrl(comp.at(0), "urlA"), kStandUrl);
    }

    void resultOfANeverStartedThread()
    {
        QProcLivenessChkThread t;
        t.SetCheckRule(ProcRule());
        t.SetFaceCompData(StandPhoto(), Current());
        const ST_FaceCheckRsult first = t.GetLiveCheckRslt();
        const QString stamp = first.jsonCompRslt.value(QStringLiteral("detectTime")).toString();
        QVERIFY2(IsTimeText(stamp), qPrintable(stamp));
        QCOMPARE(first.jsonLiveRslt.value(QStringLiteral("detectTime")).toString(), stamp);
        QCOMPARE(first.jsonLiveRslt.value(QStringLiteral("detectService")).toString(), QStringLiteral("1"));
        QCOMPARE(int(first.enRsltCode), -1);

        QTest::qWait(1100); // a later call must not take a later time
        const ST_FaceCheckRsult second = t.GetLiveCheckRslt();
        QCOMPARE(second.jsonCompRslt.value(QStringLiteral("detectTime")).toString(), stamp);
        QCOMPARE(second.jsonLiveRslt.value(QStringLiteral("detectTime")).toString(), stamp);
    }

    void failedRerunAfterSuccess()
    {
        auto t = MakeThread(Current());
        StagesToEnd(t.get());
        QCOMPARE(t->GetCheckCode(), 1);

        TencentDouble::SetDefaultLive(Tencent(-1));
        QCOMPARE(StagesToEnd(t.get()), (QList<int>{0, 1}));
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 11);
        QCOMPARE(t->GetCheckCode(), -1);
    }

    void negativeRetryInterval()
    {
        TencentDouble::SetDefaultLive(Tencent(-3));
        ST_LiveCheckRule rule = ProcRule();
        rule.iRetryInterval = -1;
        auto t = MakeThread(Current(), rule);
        StagesToEnd(t.get(), false, 20000);
        QVERIFY(t->isFinished());
        QCOMPARE(int(t->GetLiveCheckRslt().enRsltCode), 9);
        QCOMPARE(TencentDouble::LiveCalls().size(), 30);
    }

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
            TencentDouble::SetDefaultLive(Tencent(-3));
        else
            TencentDouble::SetDefaultComp(Tencent(-3));
        ST_LiveCheckRule rule = ProcRule();
        rule.iRetryInterval = 600000; // the whole loop would take 5 hours

        auto t = MakeThread(Current(), rule);
        t->start();
        if (inLiveness)
            QTRY_VERIFY_WITH_TIMEOUT(TencentDouble::LiveCalls().size() >= 1, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(TencentDouble::CompCalls().size() >= 1, 10000);
        t.reset();
        if (inLiveness)
            QCOMPARE(TencentDouble::LiveCalls().size(), 1);
        else
            QCOMPARE(TencentDouble::CompCalls().size(), 1);
    }
};

QTEST_MAIN(TestProcLivenessChkThread)
#include "tst_proclivenesschkthread.moc"
