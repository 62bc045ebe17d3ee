// Several liveness threads of different classes at once, each with its own photos, keys and
// service answers: no thread sees another's photos, keys, verdicts or upload reports.

#include "livenesskit.h"

#include "qlivenesscheckthread.h"
#include "qlivenesscheckurlthread.h"
#include "qproclivenesschkthread.h"

#include <memory>

using namespace LiveKit;

class TestLivenessConcurrent : public QObject
{
    Q_OBJECT

    Photos m_photos;

private slots:
    void init()
    {
        ResetDoubles();
        WriteSettings(5);
    }

    void fourChecksAtOnce()
    {
        const int kPauseMs = 20; // long enough for the checks to overlap
        const QString prefixLive = QStringLiteral("examserver/examMonitorData/img/liveCheck/");
        const QString prefixExam = QStringLiteral("examserver/examMonitorData/img/faceComp/");

        // A: plain thread, Baidu liveness on local photos, Tencent comparison refuses.
        ST_LiveCheckRule ruleA = FastRule();
        ruleA.iRetryInterval = kPauseMs;
        const QStringList pathsA{m_photos.Make(QStringLiteral("a0.jpg")), m_photos.Make(QStringLiteral("a1.jpg"))};
        BaiduDouble::QueueLiveFor(QByteArray(), BaiduLive(0, 0.9, 1));
        TencentDouble::QueueCompFor(QString(), Tencent(0, 40));
        QLivenessCheckThread a;
        a.SetLiveCheckImgList(pathsA);
        a.SetLiveCheckRule(ruleA, QStringLiteral("std://A"));

        // B: uploading thread, Tencent liveness busy twice, Baidu comparison passes.
        ST_LiveCheckRule ruleB = FastRule();
        ruleB.iRetryInterval = kPauseMs;
        ruleB.iLiveService = 1;
        ruleB.iCompService = 0;
        QStringList pathsB;
        for (int i = 0; i < 3; ++i) {
            pathsB << m_photos.Make(QStringLiteral("b%1.jpg").arg(i));
            OssDouble::QueueForPath(pathsB.last(), Upload(VQOSS_UPLOAD_OK, QStringLiteral("mem://B/%1").arg(i)));
        }
        TencentDouble::QueueLiveFor(QStringLiteral("mem://B/0"), Tencent(-3));
        TencentDouble::QueueLiveFor(QStringLiteral("mem://B/0"), Tencent(-3));
        BaiduDouble::QueueCompFor("std://B", BaiduDouble::CompAnswer());
        QLivenessCheckURLThread b;
        b.SetLiveCheckImgList(pathsB);
        b.SetLiveCheckRule(ruleB, QStringLiteral("std://B"));

        // C: in-exam thread, Baidu liveness busy three times, Tencent comparison busy once.
        ST_LiveCheckRule ruleC = FastRule();
        ruleC.iRetryInterval = kPauseMs;
        ST_ImgFaceCheckPath standC, curC;
        standC.strOssUrl = QStringLiteral("std://C");
        curC.strLocalPath = m_photos.Make(QStringLiteral("c0.jpg"));
        OssDouble::QueueForPath(curC.strLocalPath, Upload(VQOSS_UPLOAD_OK, QStringLiteral("mem://C/0")));
        for (int i = 0; i < 3; ++i)
            BaiduDouble::QueueLiveFor("mem://C/0", BaiduLive(3));
        BaiduDouble::QueueLiveFor("mem://C/0", BaiduLive(0, 0.9, 0));
        TencentDouble::QueueCompFor(QStringLiteral("mem://C/0"), Tencent(-3));
        QProcLivenessChkThread c;
        c.SetCheckRule(ruleC);
        c.SetFaceCompData(standC, curC);

        // D: in-exam thread whose current photo shows two faces.
        ST_ImgFaceCheckPath standD, curD;
        standD.strOssUrl = QStringLiteral("std://D");
        curD.strLocalPath = m_photos.Make(QStringLiteral("d0.jpg"));
        curD.iFaceNum = 2;
        OssDouble::QueueForPath(curD.strLocalPath, Upload(VQOSS_UPLOAD_OK, QStringLiteral("mem://D/0")));
        QProcLivenessChkThread d;
        d.SetCheckRule(FastRule());
        d.SetFaceCompData(standD, curD);

        // Any answer not scripted above is a refusal, so a mixed-up photo shows in the codes.
        BaiduDouble::SetDefaultLive(BaiduLive(6));
        BaiduDouble::SetDefaultComp(BaiduDouble::CompAnswer{7, 0, 0});
        TencentDouble::SetDefaultLive(Tencent(0, 90));
        TencentDouble::SetDefaultComp(Tencent(0, 95));

        QList<QLivenessCheckThread*> threads{&a, &b, &c, &d};
        QList<std::shared_ptr<QSignalSpy>> spies;
        int iFinished = 0;
        QEventLoop loop;
        for (QLivenessCheckThread* t : threads) {
            spies << std::make_shared<QSignalSpy>(t, SIGNAL(SignalChkProcess(int)));
            connect(t, &QThread::finished, &loop, [&] {
                if (++iFinished == threads.size())
                    loop.quit();
            });
        }
        QTimer::singleShot(40000, &loop, &QEventLoop::quit);
        for (QLivenessCheckThread* t : threads)
            t->start();
        loop.exec();
        QCOMPARE(iFinished, threads.size());
        for (QLivenessCheckThread* t : threads)
            QVERIFY(t->wait(5000));

        auto stagesOf = [&](int i) {
            QList<int> out;
            for (const QList<QVariant>& args : qAsConst(*spies.at(i)))
                out << args.at(0).toInt();
            return out;
        };
        auto keysOf = [](QObject* pRequester) {
            QStringList out;
            for (const OssDouble::Call& call : OssDouble::Calls())
                if (call.requester == pRequester)
                    out << call.key;
            return out;
        };

        // A
        QCOMPARE(stagesOf(0), (QList<int>{0, 1, 2}));
        QCOMPARE(int(a.GetLiveCheckRslt().enRsltCode), 3);
        QCOMPARE(a.GetCheckCode(), -1);
        QVERIFY(keysOf(&a).isEmpty());

        // B
        const QStringList keysB = keysOf(&b);
        QCOMPARE(keysB.size(), 3);
        for (const QString& k : keysB)
            QVERIFY2(IsKey(k, prefixLive), qPrintable(k));
        QCOMPARE(stagesOf(1), (QList<int>{0, 1, 2, 3}));
        const ST_FaceCheckRsult rb = b.GetLiveCheckRslt();
        QCOMPARE(int(rb.enRsltCode), 1);
        QCOMPARE(b.GetCheckCode(), 1);
        QCOMPARE(rb.jsonLiveRslt.value(QStringLiteral("detectFileList")).toString(), keysB.join(QLatin1Char(',')));
        QCOMPARE(rb.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), keysB.at(0));

        // C
        const QStringList keysC = keysOf(&c);
        QCOMPARE(keysC.size(), 1);
        QVERIFY2(IsKey(keysC.at(0), prefixExam), qPrintable(keysC.at(0)));
        QCOMPARE(stagesOf(2), (QList<int>{0, 1, 2, 3}));
        const ST_FaceCheckRsult rc = c.GetLiveCheckRslt();
        QCOMPARE(int(rc.enRsltCode), 1);
        QCOMPARE(c.GetCheckCode(), 1);
        QCOMPARE(rc.jsonLiveRslt.value(QStringLiteral("detectFileList")).toString(), keysC.at(0));

        // D
        const QStringList keysD = keysOf(&d);
        QCOMPARE(keysD.size(), 1);
        QCOMPARE(stagesOf(3), QList<int>{0});
        const ST_FaceCheckRsult rd = d.GetLiveCheckRslt();
        QCOMPARE(int(rd.enRsltCode), 18);
        QCOMPARE(d.GetCheckCode(), 18);
        QCOMPARE(rd.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), keysD.at(0));

        // The photos each checker was handed, by the thread they belong to.
        QMap<QString, int> baiduLive;
        for (const BaiduDouble::Call& call : BaiduDouble::LiveCalls()) {
            const QStringList images = BaiduImages(call);
            baiduLive[images.value(0)]++;
            if (images.value(0).isEmpty())
                QCOMPARE(images, (QStringList{QString(), QString()})); // A's two photos, not yet stored
            else
                QCOMPARE(images, QStringList{QStringLiteral("mem://C/0")});
        }
        QCOMPARE(baiduLive, (QMap<QString, int>{{QString(), 1}, {QStringLiteral("mem://C/0"), 4}}));

        QMap<QString, int> tencentLive;
        for (const TencentDouble::Call& call : TencentDouble::LiveCalls())
            tencentLive[call.request]++;
        QCOMPARE(tencentLive, (QMap<QString, int>{{QStringLiteral("mem://B/0"), 3}}));

        const QList<BaiduDouble::Call> baiduComp = BaiduDouble::CompCalls();
        QCOMPARE(baiduComp.size(), 1);
        QCOMPARE(BaiduImages(baiduComp.at(0)), (QStringList{QStringLiteral("std://B"), QStringLiteral("mem://B/0")}));

        QMap<QString, QStringList> tencentComp; // urlB -> urlA of each call
        for (const TencentDouble::Call& call : TencentDouble::CompCalls())
            tencentComp[TencentUrl(call, "urlB")] << TencentUrl(call, "urlA");
        QCOMPARE(tencentComp, (QMap<QString, QStringList>{{QString(), {QStringLiteral("std://A")}},
                                                          {QStringLiteral("mem://C/0"), {QStringLiteral("std://C"), QStringLiteral("std://C")}}}));
    }
};

QTEST_MAIN(TestLivenessConcurrent)
#include "tst_livenessconcurrent.moc"
