// The face comparison thread on the doubles, driven as a host drives it: objects made on the test's
// thread, the thread started and the event loop run until it has finished, then the result record,
// the check code, the detail objects and the thread's own log lines read back.

#include "loglines.h"
#include "qfacecompthread.h"
#include "runtoend.h"
#include "vqbaidu_double.h"
#include "vqdownload_double.h"
#include "vqimgprocess_double.h"
#include "vqlog_double.h"
#include "vqtencent_double.h"
#include "zrinternet_double.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using DvzTestKit::LogLinesOf;
using DvzTestKit::RunToEnd;

namespace
{
const QString kPrefix = QStringLiteral("examserver/examMonitorData/img/faceComp/");
// This address is given to the thread as the registered photo's strOssUrl, and the checker cases
// look for it again in the request. It has to be the first image, or urlA, so a swap of the two
// photos would fail there.
const QString kStandUrl = QStringLiteral("mem://lumenvault/registered/stand.jpg");

// Test-only view of the time-out flag, to hold it while an upload report is delivered.
class ProbeCompThread : public QFaceCompThread
{
public:
    using QFaceCompThread::QFaceCompThread;
    // Opens the inherited mutex to a case, which can then hold it across several steps while the
    // thread runs.
    QMutex& flagMutex() { return m_mutexTimeOut; }
    // Takes no lock itself, so setting the flag and waiting for the upload report can share one
    // hold of the mutex in limitBetweenUploadAndComparison.
    void setFlagLocked(bool b) { m_bTimeOut = b; } // caller holds flagMutex()
};

// One log line as "<level> <message>".
QString I(const QString& msg) { return QStringLiteral("6 ") + msg; }
// I() and E() build level 6 and level 3 lines in the form LogLinesOf(file) returns: number, one
// space, message. The cases compare whole lists, so a missing, extra or reordered line of the
// thread fails them.
QString E(const QString& msg) { return QStringLiteral("3 ") + msg; }

// These texts must match the thread's messages character for character, down to the full-width or
// plain exclamation mark. A message changed in the thread has to be changed here too.
const QString kStart = I(QStringLiteral("RMW_执行人脸比对总流程!"));
const QString kUploadFail = I(QStringLiteral("RMW_上传照片失败!"));
// A successful upload writes both lines in this order, so they are kept as one block and joined
// into the expected lists.
const QStringList kUploadOk = {I(QStringLiteral("RMWLC_上传照片完成!")), I(QStringLiteral("RMW_上传比对图片成功!"))};
const QString kNoFace = I(QStringLiteral("RMW_未检测到人脸!"));
const QString kMultiFace = I(QStringLiteral("RMW_检测到多个人脸!"));
// One such pair is expected for each comparison attempt, and a busy answer adds the kBusy pair
// after it. Two busy answers and a pass therefore give kCall, kBusy, kCall, kBusy, kCall, kPass.
const QStringList kCall = {I(QStringLiteral("RMW_StartFaceCompModality")), I(QStringLiteral("RMW_StartFaceCompModalityFinish"))};
const QStringList kBusy = {I(QStringLiteral("人脸比对失败，压力过大!")), I(QStringLiteral("循环比对!"))};
const QString kCompFailed = I(QStringLiteral("人脸比对失败!"));
// Expected when the time-out flag ended the check after a good upload. A final answer from the
// service ends in kPass or kCompFailed instead.
const QString kCompOver = I(QStringLiteral("人脸比对完成！"));
const QString kPass = I(QStringLiteral("RMWLC_人脸比对成功!"));
const QString kNoChecker = E(QStringLiteral("RMW_FaceCompExcute:RMW_FC_CRASH_ERR"));

// An empty object passes, which the cases rely on when they check a record whose details have not
// been filled yet.
bool AllStrings(const QJsonObject& o)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!it.value().isString())
            return false;
    return true;
}

// A detail object without its time, with "$key" standing for the given object key.
QVariantMap Details(const QJsonObject& o, const QString& strKey)
{
    // Two values differ from run to run and cannot stand in a table: the time is dropped here and
    // checked apart by the cases that need it, and the random object key is replaced below.
    QVariantMap m = o.toVariantMap();
    m.remove(QStringLiteral("detectTime"));
    // The swap happens only on an exact match with the key the upload double recorded. A wrong or
    // stale key stays in the map as it is and makes the comparison with "$key" fail. An empty
    // strKey means no key is expected, so nothing is replaced.
    if (!strKey.isEmpty() && m.value(QStringLiteral("detectFileList")) == strKey)
        m[QStringLiteral("detectFileList")] = QStringLiteral("$key");
    return m;
}

// Values are given as text because the detail objects hold strings: a score of 91.5 is expected as
// "91.5", and 42.0 as "42".
QVariantMap M(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    QVariantMap m;
    for (const auto& p : kv)
        m.insert(QString::fromLatin1(p.first), QString::fromUtf8(p.second));
    return m;
}

// Sets the service and the retry pause, in milliseconds (60000 is the minute-long pause of the
// destructor cases). The other fields, the pass mark among them, keep the defaults of
// ST_FaceComp_Rule. The default pause of 2 keeps the retry cases quick.
ST_FaceComp_Rule Rule(int iService, int iInterval = 2)
{
    ST_FaceComp_Rule r;
    r.iCompService = iService;
    r.iRetryInterval = iInterval;
    return r;
}

// One scripted answer of the Tencent double. With writeScore false the double reports the result
// but leaves the caller's score alone, so a case can see which score the thread started from.
TencentDouble::Answer Tc(int result, double score = 90.0, bool writeScore = true)
{
    TencentDouble::Answer a;
    a.result = result;
    a.dScore = score;
    a.writeScore = writeScore;
    return a;
}

// One scripted upload answer. State 16 is what the cases use for an accepted upload; delayMs holds
// the report back, and never means that no report comes at all. An empty url leaves the choice of
// address to the double.
OssDouble::Answer Up(int state, int delayMs = 0, bool never = false, const QString& url = QString())
{
    OssDouble::Answer a;
    a.state = state;
    a.delayMs = delayMs;
    a.never = never;
    a.url = url;
    return a;
}
} // namespace

// Each case scripts the doubles, sets up a thread object, lets it run and then reads back its
// record and what the doubles recorded. The doubles are shared by the whole process, so init() has
// to reset them before each case and each data row. The photo files in m_dir are made once and
// stay until the test object is destroyed.
class TestCompThread : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString file(const QString& name) const { return m_dir.filePath(name); }

    // The registered photo already has its address and key, so the cases expect no upload for it:
    // each recorded upload in failureTable must carry the path of live.jpg.
    ST_ImgFaceCheckPath standImg() const
    {
        ST_ImgFaceCheckPath img;
        img.strLocalPath = file(QStringLiteral("stand.jpg"));
        img.strOssUrl = kStandUrl;
        img.strOssKey = QStringLiteral("registered/stand.jpg");
        return img;
    }

    // The live photo has a local path but no address or key, which makes the thread upload it
    // first. iFaces is the face count found beforehand; it decides whether the check gets as far
    // as the upload and the comparison.
    ST_ImgFaceCheckPath liveImg(int iFaces = 1, const QString& name = QStringLiteral("live.jpg")) const
    {
        ST_ImgFaceCheckPath img;
        img.strLocalPath = file(name);
        img.iFaceNum = iFaces;
        return img;
    }

    // A failing QVERIFY or QCOMPARE returns from this helper only. The case is marked as failed,
    // but the caller goes on with its next line.
    static void verifyDetailForm(const ST_FaceCheckRsult& r)
    {
        QVERIFY(AllStrings(r.jsonRslt));
        QVERIFY(AllStrings(r.jsonCompRslt));
        QVERIFY(r.jsonLiveRslt.isEmpty());
        QCOMPARE(r.iQualityCode, 0);
    }

private slots:
    // Runs once, before the first case. The files only need to exist under the names that
    // standImg() and liveImg() hand out; their content is plain text, as the image engine is a
    // double.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        for (const char* name : {"stand.jpg", "live.jpg", "a.jpg", "b.jpg"}) {
            QFile f(file(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not really a photo");
        }
        // The upload wait's own cap stays far above what any case here may take, so a wait that
        // ends does so by the flag.
        QSettings ini(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("dodivadezuz/uploadWaitSecs"), 25);
        // Writes the setting to disk now, so it is in the file before the first check thread is
        // made.
        ini.sync();
    }

    // Runs before each case and each data row. The log sink is switched back on here as well,
    // since noLogSink would leave it off if it failed half-way.
    void init()
    {
        LogDouble::Clear();
        LogDouble::SetNullInstance(false);
        OssDouble::Reset();
        TencentDouble::Reset();
        BaiduDouble::Reset();
        ImgDouble::Reset();
        QueryDouble::Reset();
    }

    void failureTable_data()
    {
        QTest::addColumn<int>("service");
        QTest::addColumn<int>("faces");
        QTest::addColumn<int>("interval");
        // Only the failures are listed. Once the queue is used up the double's default answer
        // applies, so {4, 3} means two refusals and an accepted third upload.
        QTest::addColumn<QList<int>>("uploads");  // states of the first upload answers; then success
        QTest::addColumn<QList<int>>("answers");  // service results in order
        QTest::addColumn<double>("score");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("checkCode");
        QTest::addColumn<QVariantMap>("rslt");
        QTest::addColumn<QVariantMap>("comp");
        QTest::addColumn<QStringList>("lines");

        const QList<int> none;
        const QStringList upOk = QStringList{kStart} + kUploadOk;
        const QStringList twoFails = QStringList{kStart, kUploadFail, kUploadFail} + kUploadOk;

        // With -1 the check ends before the upload, so the comparison details hold neither a key
        // nor a service number. A count of 0 in the next row still uploads the photo and gets
        // both, with code 17 instead of 5.
        QTest::newRow("face count -1: nothing uploaded")
            << 1 << -1 << 2 << none << none << 0.0 << 5 << 5 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "17"}}) << QStringList{kStart, kNoFace};
        QTest::newRow("face count 0")
            << 1 << 0 << 2 << none << none << 0.0 << 17 << 17 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "17"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + QStringList{kNoFace};
        QTest::newRow("face count 2")
            << 1 << 2 << 2 << none << none << 0.0 << 18 << 18 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "18"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + QStringList{kMultiFace};
        QTest::newRow("face count 5")
            << 1 << 5 << 2 << none << none << 0.0 << 18 << 18 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "18"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + QStringList{kMultiFace};
        QTest::newRow("one face, first upload, pass")
            << 1 << 1 << 2 << none << QList<int>{0} << 91.5 << 1 << 1 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "1"}, {"detectScore", "91.5"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + kCall + QStringList{kPass};
        // The later success does not wipe out the failed uploads: detectResult in the first object
        // stays at 8 while the record's code becomes 1. With no failed upload the same field reads
        // -1.
        QTest::newRow("two failed uploads, then pass")
            << 1 << 1 << 2 << QList<int>{4, 3} << QList<int>{0} << 88.25 << 1 << 1 << M({{"detectResult", "8"}})
            << M({{"detectResult", "1"}, {"detectScore", "88.25"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << twoFails + kCall + QStringList{kPass};
        // Code and check code part ways here. The score of 42 is no pass, so the check code is -1,
        // but the record keeps the 8 that the failed uploads left. Without those failures the same
        // score gives -1 in both, as rerunOfTheSameObject shows.
        QTest::newRow("two failed uploads, then score below the pass mark")
            << 1 << 1 << 2 << QList<int>{4, 4} << QList<int>{0} << 42.0 << 8 << -1 << M({{"detectResult", "8"}})
            << M({{"detectResult", "3"}, {"detectScore", "42"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << twoFails + kCall + QStringList{kCompFailed};
        QTest::newRow("request rejected")
            << 1 << 1 << 2 << none << QList<int>{-1} << 10.0 << -1 << -1 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "11"}, {"detectScore", "10"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + kCall + QStringList{kCompFailed};
        // The score is written with six significant digits, so 0.123456789 must come out as
        // 0.123457. It is reported even though the service failed.
        QTest::newRow("service failure")
            << 1 << 1 << 2 << none << QList<int>{-2} << 0.123456789 << -1 << -1 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "6"}, {"detectScore", "0.123457"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + kCall + QStringList{kCompFailed};
        // Both -3 and -6 count as busy and lead to another attempt. The three answers give three
        // call pairs in the log with a busy pair after each of the first two.
        QTest::newRow("busy twice, then pass")
            << 1 << 1 << 2 << none << QList<int>{-3, -6, 0} << 99.0 << 1 << 1 << M({{"detectResult", "-1"}})
            << M({{"detectResult", "1"}, {"detectScore", "99"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << upOk + kCall + kBusy + kCall + kBusy + kCall + QStringList{kPass};
        // A negative pause must not turn into a very long one: two upload retries and two
        // comparison retries have to fit into the five-second limit that failureTable sets.
        QTest::newRow("negative retry interval: failed uploads and busy answers, then pass")
            << 1 << 1 << -1000 << QList<int>{4, 4} << QList<int>{-3, -3, 0} << 95.0 << 1 << 1
            << M({{"detectResult", "8"}})
            << M({{"detectResult", "1"}, {"detectScore", "95"}, {"detectFileList", "$key"}, {"detectService", "1"}})
            << twoFails + kCall + kBusy + kCall + kBusy + kCall + QStringList{kPass};
        // The service number is not checked before the upload, so the photo is uploaded and its
        // key recorded. Only then is no checker found, which gives code 5, check code -1 and an
        // error line. The number 9 is still written to the details.
        QTest::newRow("unknown service")
            << 9 << 1 << 2 << none << none << 0.0 << 5 << -1 << M({{"detectResult", "5"}})
            << M({{"detectResult", "-1"}, {"detectFileList", "$key"}, {"detectService", "9"}})
            << upOk + QStringList{kNoChecker};
    }

    void failureTable()
    {
        QFETCH(int, service);
        QFETCH(int, faces);
        QFETCH(int, interval);
        QFETCH(QList<int>, uploads);
        QFETCH(QList<int>, answers);
        QFETCH(double, score);
        QFETCH(int, code);
        QFETCH(int, checkCode);
        QFETCH(QVariantMap, rslt);
        QFETCH(QVariantMap, comp);
        QFETCH(QStringList, lines);

        for (int state : uploads)
            OssDouble::Queue(Up(state));
        // All answers of a row share one score, so the score in the details cannot tell which
        // attempt wrote it; the number of calls is checked at the end instead.
        for (int result : answers)
            TencentDouble::QueueComp(Tc(result, score));

        QFaceCompThread t;
        t.SetFaceCompData(standImg(), liveImg(faces));
        t.SetCheckRule(Rule(service, interval));
        t.SetCompState(QStringLiteral("EXAM"));
        // The limit is set before its timer is started. Five seconds is only a backstop here, as
        // each row is expected to end by its own answers.
        t.SetLimitSecs(5);
        t.StartLimitTimer();
        // detectTime has whole seconds only. A check stamped at 10:00:00.900 reads back as
        // 10:00:00, which is earlier than the moment before the start, so one second of slack is
        // taken off.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        QVERIFY(RunToEnd(&t));

        const ST_FaceCheckRsult r = t.GetCompDetectRslt();
        QCOMPARE(int(r.enRsltCode), code);
        QCOMPARE(t.GetCheckCode(), checkCode);
        QCOMPARE(r.strState, QStringLiteral("EXAM"));
        verifyDetailForm(r);

        const QList<OssDouble::Call> calls = OssDouble::Calls();
        // One upload per listed failure and one that succeeds: {4, 3} makes three calls, an empty
        // list one. A negative face count makes none.
        QCOMPARE(calls.size(), faces < 0 ? 0 : uploads.size() + 1);
        static const QRegularExpression keyForm(QStringLiteral("^examserver/examMonitorData/img/faceComp/[0-9a-f]{32}\\.jpg$"));
        for (const OssDouble::Call& c : calls) {
            QCOMPARE(c.path, file(QStringLiteral("live.jpg")));
            QCOMPARE(c.bucket, QStringLiteral("lumenvault"));
            QVERIFY2(keyForm.match(c.key).hasMatch(), qPrintable(c.key));
            QCOMPARE(c.mode, 1);
            QVERIFY(c.extra.isEmpty());
        }
        // The last upload is the accepted one, so its key is the one the details must name.
        const QString key = calls.isEmpty() ? QString() : calls.last().key;

        QCOMPARE(Details(r.jsonRslt, key), rslt);
        QCOMPARE(Details(r.jsonCompRslt, key), comp);
        const QString time = r.jsonRslt.value(QStringLiteral("detectTime")).toString();
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectTime")).toString(), time);
        const QDateTime stamped = QDateTime::fromString(time, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        QVERIFY2(stamped.isValid() && stamped >= before && stamped <= QDateTime::currentDateTime(), qPrintable(time));

        QCOMPARE(LogLinesOf(QStringLiteral("qfacecompthread.cpp")), lines);
        // Each queued answer must have been used and no further call made. For the unknown service
        // the Tencent double must not have been called at all.
        QCOMPARE(TencentDouble::CompCalls().size(), service == 1 ? answers.size() : 0);
    }

    // The checker of each service gets the registered photo first, the uploaded live photo second,
    // the address check type and the thread's rule.
    void checkerGetsImagesTypeAndRule_data()
    {
        // The Tencent and local engine rows come in pairs that differ only in the pass mark. Going
        // from 0.8 to 0.95 must turn code 1 into -1, which shows that the rule reaches the
        // checker.
        QTest::addColumn<int>("service");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<int>("code");
        QTest::newRow("Baidu, pass") << 0 << 0.8 << 1;
        QTest::newRow("Tencent, pass") << 1 << 0.8 << 1;
        QTest::newRow("local engine, pass") << 2 << 0.8 << 1;
        QTest::newRow("Tencent, pass mark of the rule above the score") << 1 << 0.95 << -1;
        QTest::newRow("local engine, pass mark of the rule above the score") << 2 << 0.95 << -1;
    }

    void checkerGetsImagesTypeAndRule()
    {
        QFETCH(int, service);
        QFETCH(double, threshold);
        QFETCH(int, code);

        const QString liveUrl = QStringLiteral("mem://lumenvault/live-photo");
        // A fixed address is returned for the live photo, so the request can be compared with a
        // known value.
        OssDouble::SetDefault(Up(16, 0, false, liveUrl));
        QFaceCompThread t;
        t.SetFaceCompData(standImg(), liveImg());
        ST_FaceComp_Rule rule = Rule(service);
        rule.dThreshold = threshold;
        t.SetCheckRule(rule);
        QVERIFY(RunToEnd(&t));

        QCOMPARE(int(t.GetCompDetectRslt().enRsltCode), code);
        QCOMPARE(t.GetCheckCode(), code);
        // Each double records its input in its own form: a list of images for service 0, JSON text
        // for service 1 and a pair of paths for the local engine.
        switch (service) {
        case 0: {
            const QList<BaiduDouble::Call> calls = BaiduDouble::CompCalls();
            QCOMPARE(calls.size(), 1);
            QCOMPARE(calls.first().images.size(), 2);
            QCOMPARE(calls.first().images.at(0).image, kStandUrl.toUtf8());
            QCOMPARE(calls.first().images.at(1).image, liveUrl.toUtf8());
            // The value 1 marks the image field as an address, which matches the addresses
            // compared just above.
            QCOMPARE(calls.first().images.at(0).iImageIsUrl, 1);
            QCOMPARE(calls.first().images.at(1).iImageIsUrl, 1);
            break;
        }
        case 1: {
            const QList<TencentDouble::Call> calls = TencentDouble::CompCalls();
            QCOMPARE(calls.size(), 1);
            const QJsonObject req = QJsonDocument::fromJson(calls.first().request.toUtf8()).object();
            QCOMPARE(req.value(QStringLiteral("urlA")).toString(), kStandUrl);
            QCOMPARE(req.value(QStringLiteral("urlB")).toString(), liveUrl);
            break;
        }
        default: {
            const QList<ImgDouble::CompareCall> calls = ImgDouble::CompareCalls();
            QCOMPARE(calls.size(), 1);
            // The local engine gets the files on disk, not the addresses, although the live photo
            // has been uploaded by then.
            QCOMPARE(calls.first().pathA, file(QStringLiteral("stand.jpg")));
            QCOMPARE(calls.first().pathB, file(QStringLiteral("live.jpg")));
        }
        }
        QVERIFY(QueryDouble::Calls().isEmpty()); // the rule asks for no load notice
    }

    // Uploads that never succeed: only the limit ends the retries, and the reset has removed the
    // service number the rule had written.
    void uploadsFailUntilTheLimit_data()
    {
        QTest::addColumn<bool>("never");
        QTest::newRow("refused every time") << false;
        QTest::newRow("never answered") << true;
    }

    void uploadsFailUntilTheLimit()
    {
        QFETCH(bool, never);
        OssDouble::SetDefault(Up(VQOSS_REFUSED, 0, never));
        QFaceCompThread t;
        t.SetFaceCompData(standImg(), liveImg());
        t.SetCheckRule(Rule(1, 20));
        // Makes sure the service number is there before the run. Without this, the empty details
        // expected afterwards would prove nothing about the reset.
        QVERIFY(t.GetCompDetectRslt().jsonCompRslt.contains(QStringLiteral("detectService")));
        t.SetLimitSecs(1);
        t.StartLimitTimer();
        QVERIFY(RunToEnd(&t));

        const ST_FaceCheckRsult r = t.GetCompDetectRslt();
        QCOMPARE(int(r.enRsltCode), 8);
        QCOMPARE(t.GetCheckCode(), -1);
        verifyDetailForm(r);
        QCOMPARE(Details(r.jsonRslt, QString()), M({{"detectResult", "8"}}));
        // Details() has taken out the time, so an empty map means that neither a service number
        // nor a key is left. The next line checks that the time itself was written.
        QCOMPARE(Details(r.jsonCompRslt, QString()), QVariantMap());
        QVERIFY(r.jsonCompRslt.contains(QStringLiteral("detectTime")));

        // How many uploads fit into one second depends on the machine, so the expected log is
        // built from the recorded calls: three calls need the start line and three failure lines.
        const int attempts = OssDouble::Calls().size();
        QVERIFY(attempts >= 1);
        QStringList expected{kStart};
        for (int i = 0; i < attempts; ++i)
            expected << kUploadFail;
        QCOMPARE(LogLinesOf(QStringLiteral("qfacecompthread.cpp")), expected);
        QVERIFY(TencentDouble::CompCalls().isEmpty());
    }

    void busyUntilTheLimit()
    {
        // The busy answer writes no score, so the -1 expected in the details is the thread's own
        // starting value and not the 0 passed here.
        TencentDouble::SetDefaultComp(Tc(VQTC_BUSY, 0, false));
        QFaceCompThread t;
        t.SetFaceCompData(standImg(), liveImg());
        t.SetCheckRule(Rule(1, 5));
        t.SetLimitSecs(1);
        t.StartLimitTimer();
        QVERIFY(RunToEnd(&t));

        const ST_FaceCheckRsult r = t.GetCompDetectRslt();
        QCOMPARE(int(r.enRsltCode), -1);
        QCOMPARE(t.GetCheckCode(), -1);
        verifyDetailForm(r);
        const QString key = OssDouble::Calls().value(0).key;
        QCOMPARE(Details(r.jsonRslt, key), M({{"detectResult", "-1"}}));
        QCOMPARE(Details(r.jsonCompRslt, key),
                 M({{"detectResult", "10"}, {"detectScore", "-1"}, {"detectFileList", "$key"}, {"detectService", "1"}}));

        const int attempts = TencentDouble::CompCalls().size();
        // At least two calls show that a busy answer led to a retry. The exact number depends on
        // timing, so the expected log repeats its block once per recorded call and ends with a
        // single kCompOver.
        QVERIFY(attempts >= 2);
        QStringList expected = QStringList{kStart} + kUploadOk;
        for (int i = 0; i < attempts; ++i)
            expected << kCall << kBusy;
        expected << kCompOver;
        QCOMPARE(LogLinesOf(QStringLiteral("qfacecompthread.cpp")), expected);
    }

    // The limit falls after the upload report has been delivered and before the comparison: the
    // flag is held while the report arrives, so the upload counts and the comparison is skipped.
    void limitBetweenUploadAndComparison()
    {
        // The delay of 50 ms leaves room between the upload call being seen and its report
        // arriving, so the mutex can be taken in between.
        OssDouble::SetDefault(Up(16, 50));
        ProbeCompThread t;
        t.SetFaceCompData(standImg(), liveImg());
        t.SetCheckRule(Rule(1));
        // RunToEnd() would block until the end, and this case has to step in half-way. The QTRY
        // macros below run the event loop in its place, so queued reports are still delivered.
        t.start();
        QTRY_COMPARE(OssDouble::Calls().size(), 1);
        {
            QMutexLocker hold(&t.flagMutex());
            t.setFlagLocked(true);
            QTRY_VERIFY(LogDouble::Messages().contains(QStringLiteral("ExecuteOssThread USer Photo Success!")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(t.isFinished(), 30000);
        QVERIFY(t.wait(5000));

        const ST_FaceCheckRsult r = t.GetCompDetectRslt();
        QCOMPARE(int(r.enRsltCode), -1);
        QCOMPARE(t.GetCheckCode(), -1);
        verifyDetailForm(r);
        const QString key = OssDouble::Calls().first().key;
        // The key and the service number show that the upload counted; the absence of detectScore
        // shows that no comparison answered.
        QCOMPARE(Details(r.jsonCompRslt, key),
                 M({{"detectResult", "-1"}, {"detectFileList", "$key"}, {"detectService", "1"}}));
        QCOMPARE(LogLinesOf(QStringLiteral("qfacecompthread.cpp")), QStringList{kStart} + kUploadOk + QStringList{kCompOver});
        QVERIFY(TencentDouble::CompCalls().isEmpty());
    }

    // A second run of the same object: no verdict of the first survives, the check time stays, the
    // upload is new.
    void rerunOfTheSameObject()
    {
        // The answers are used in order: 92 passes in the first run, 42 fails in the second. A
        // verdict left over from the first run would therefore show up as a wrong pass.
        TencentDouble::QueueComp(Tc(VQTC_OK, 92.0));
        TencentDouble::QueueComp(Tc(VQTC_OK, 42.0));
        QFaceCompThread t;
        t.SetFaceCompData(standImg(), liveImg());
        t.SetCheckRule(Rule(1));
        QVERIFY(RunToEnd(&t));
        QCOMPARE(t.GetCheckCode(), 1);
        // A copy is kept, since the second run fills the same object's record anew and the keys of
        // both runs are compared at the end.
        const ST_FaceCheckRsult first = t.GetCompDetectRslt();
        QCOMPARE(int(first.enRsltCode), 1);
        const QString time = first.jsonRslt.value(QStringLiteral("detectTime")).toString();
        QVERIFY(!time.isEmpty());

        // Let the clock move on, so a second stamp would differ.
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) != time, 3000);
        QVERIFY(RunToEnd(&t));
        const ST_FaceCheckRsult second = t.GetCompDetectRslt();
        QCOMPARE(int(second.enRsltCode), -1);
        QCOMPARE(t.GetCheckCode(), -1);
        QCOMPARE(second.jsonCompRslt.value(QStringLiteral("detectResult")).toString(), QStringLiteral("3"));
        QCOMPARE(second.jsonRslt.value(QStringLiteral("detectTime")).toString(), time);
        QCOMPARE(second.jsonCompRslt.value(QStringLiteral("detectTime")).toString(), time);

        const QList<OssDouble::Call> calls = OssDouble::Calls();
        QCOMPARE(calls.size(), 2);
        QVERIFY(calls.at(0).key != calls.at(1).key);
        QCOMPARE(first.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), calls.at(0).key);
        QCOMPARE(second.jsonCompRslt.value(QStringLiteral("detectFileList")).toString(), calls.at(1).key);
    }

    void givenCheckTimeIsKept()
    {
        // No face means the check ends without a comparison, yet the time is written all the same.
        // A date far in the past cannot be mistaken for a stamp from the clock.
        ST_ImgFaceCheckPath live = liveImg(0);
        live.strDetectTime = QStringLiteral("2020-01-02 03:04:05");
        QFaceCompThread t;
        t.SetFaceCompData(standImg(), live);
        t.SetCheckRule(Rule(1));
        QVERIFY(RunToEnd(&t));
        const ST_FaceCheckRsult r = t.GetCompDetectRslt();
        QCOMPARE(r.jsonRslt.value(QStringLiteral("detectTime")).toString(), live.strDetectTime);
        QCOMPARE(r.jsonCompRslt.value(QStringLiteral("detectTime")).toString(), live.strDetectTime);
    }

    void detailsBeforeTheFirstStart_data()
    {
        QTest::addColumn<QList<int>>("rules"); // services of the rules set, in order
        QTest::addColumn<QVariantMap>("comp");
        QTest::newRow("no rule") << QList<int>() << QVariantMap();
        QTest::newRow("Baidu") << QList<int>{0} << M({{"detectService", "0"}});
        QTest::newRow("unknown service") << QList<int>{42} << M({{"detectService", "42"}});
        // The later rule replaces the earlier one, so only service 2 is left in the details.
        QTest::newRow("rule set again") << QList<int>{1, 2} << M({{"detectService", "2"}});
    }

    void detailsBeforeTheFirstStart()
    {
        QFETCH(QList<int>, rules);
        QFETCH(QVariantMap, comp);
        QFaceCompThread t;
        for (int service : rules)
            t.SetCheckRule(Rule(service));
        const ST_FaceCheckRsult r = t.GetCompDetectRslt();
        QCOMPARE(int(r.enRsltCode), -1);
        QCOMPARE(t.GetCheckCode(), -1);
        QCOMPARE(r.strState, QStringLiteral("PROC"));
        QVERIFY(r.jsonRslt.isEmpty());
        verifyDetailForm(r);
        // Compared without Details(), because before a start there is no time to remove and no key
        // to replace.
        QCOMPARE(r.jsonCompRslt.toVariantMap(), comp);
    }

    // The destructor stops a running check and returns once it has ended, whatever the check is
    // waiting for; no limit is started, so only the stop can end these checks.
    void destructorStopsARunningCheck_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("uploadNeverAnswers");
        QTest::addColumn<bool>("uploadsRefused");
        // Tells how far the check must have come before it is destroyed. Three calls prove that
        // the loop is going round, and one call followed by a minute's pause leaves the thread in
        // that pause. Zero makes the wait for calls pass at once, for the rows that never reach
        // the service.
        QTest::addColumn<int>("waitForServiceCalls");
        QTest::newRow("endless busy loop, short pause") << 1 << false << false << 3;
        QTest::newRow("endless busy loop, minute-long pause") << 60000 << false << false << 1;
        QTest::newRow("upload never answers") << 1 << true << false << 0;
        QTest::newRow("uploads refused, minute-long pause") << 60000 << false << true << 0;
    }

    void destructorStopsARunningCheck()
    {
        QFETCH(int, interval);
        QFETCH(bool, uploadNeverAnswers);
        QFETCH(bool, uploadsRefused);
        QFETCH(int, waitForServiceCalls);

        TencentDouble::SetDefaultComp(Tc(VQTC_BUSY));
        OssDouble::SetDefault(Up(uploadsRefused ? VQOSS_REFUSED : 16, 0, uploadNeverAnswers));
        // Held by pointer so that the case picks the moment of destruction and can time it.
        auto t = std::make_unique<QFaceCompThread>();
        t->SetFaceCompData(standImg(), liveImg());
        t->SetCheckRule(Rule(1, interval));
        t->start();
        QTRY_VERIFY(OssDouble::Calls().size() >= 1);
        QTRY_VERIFY(TencentDouble::CompCalls().size() >= waitForServiceCalls);
        // The upload call is recorded before its refusal is handled. Waiting for the failure line
        // brings the thread up to its pause, which is the state this row is about.
        if (uploadsRefused)
            QTRY_VERIFY(LogDouble::Messages().contains(QStringLiteral("RMW_上传照片失败!")));

        // Not a speed check: without the stop reaching the pause and the upload wait, the
        // destructor would take a minute or the upload cap (25 s).
        QElapsedTimer clock;
        clock.start();
        t.reset();
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // The double keeps the log after the thread object is gone. A stopped check must not have
        // reported a pass.
        QVERIFY(!LogLinesOf(QStringLiteral("qfacecompthread.cpp")).contains(kPass));
    }

    // Destroyed while the run is only starting: the stop must not be undone by the run's clearing
    // of an earlier time-out, or the busy loop below would never end and the destructor would wait
    // for ever. A watchdog fails the run once the 25 destructions take longer than the bound.
    void destroyedRightAfterTheStart()
    {
        // The service stays busy and no limit is started, so nothing but the destructor's stop can
        // end these checks.
        TencentDouble::SetDefaultComp(Tc(VQTC_BUSY));
        const int kBoundMs = 20000;
        std::mutex m;
        std::condition_variable cv;
        bool bDone = false;
        // A destructor that hangs cannot be broken off by a failing check on this thread, so a
        // second thread ends the whole process with qFatal. The predicate covers both a wake-up
        // without cause and a bDone set before the wait began.
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return bDone; }))
                qFatal("destroyedRightAfterTheStart: the destructions did not return within %d ms", kBoundMs);
        });
        // Whether the stop falls into the short stretch at the start of a run is a matter of
        // timing, so it is tried many times. Nothing may be waited for between start() and
        // reset().
        for (int i = 0; i < 25; ++i) {
            auto t = std::make_unique<QFaceCompThread>();
            t->SetFaceCompData(standImg(), liveImg());
            t->SetCheckRule(Rule(1, 1));
            t->start();
            t.reset();
        }
        {
            // The flag is set under the mutex, so the change cannot slip in between the watchdog's
            // look at it and its going to sleep, where the notify would be lost.
            std::lock_guard<std::mutex> lock(m);
            bDone = true;
        }
        cv.notify_one();
        // The watchdog uses m, cv and bDone by reference and must have ended before they go.
        // Destroying a std::thread that is still joinable would also terminate the process.
        watchdog.join();
    }

    // Two checks at once on one host thread, their uploads answered in the opposite order of their
    // starts: each keeps its own key, address and verdict.
    void twoChecksAtOnce()
    {
        const QString urlA = QStringLiteral("mem://lumenvault/from-a");
        const QString urlB = QStringLiteral("mem://lumenvault/from-b");
        // Answers are tied to the file and, below, to the address, not to the order of calls. With
        // a held back for 300 ms and b answered at once, the reports cross, and any mix-up of the
        // two checks gives the wrong score.
        OssDouble::QueueForPath(file(QStringLiteral("a.jpg")), Up(16, 300, false, urlA));
        OssDouble::QueueForPath(file(QStringLiteral("b.jpg")), Up(16, 0, false, urlB));
        TencentDouble::QueueCompFor(urlA, Tc(VQTC_OK, 91.5));
        TencentDouble::QueueCompFor(urlB, Tc(VQTC_OK, 42.0));

        QFaceCompThread a, b;
        a.SetFaceCompData(standImg(), liveImg(1, QStringLiteral("a.jpg")));
        b.SetFaceCompData(standImg(), liveImg(1, QStringLiteral("b.jpg")));
        a.SetCheckRule(Rule(1));
        b.SetCheckRule(Rule(1));
        a.start();
        // Waits until a's upload is recorded, so a is surely the first to ask although it is the
        // last to be answered.
        QTRY_COMPARE(OssDouble::Calls().size(), 1);
        b.start();
        QTRY_VERIFY_WITH_TIMEOUT(a.isFinished() && b.isFinished(), 30000);
        QVERIFY(a.wait(5000) && b.wait(5000));

        QString keyA, keyB;
        // Sorts the recorded keys by photo: the conditional picks the variable that is assigned
        // to.
        for (const OssDouble::Call& c : OssDouble::Calls())
            (c.path.endsWith(QLatin1String("a.jpg")) ? keyA : keyB) = c.key;
        QVERIFY(!keyA.isEmpty() && !keyB.isEmpty() && keyA != keyB);

        const QList<TencentDouble::Call> calls = TencentDouble::CompCalls();
        QCOMPARE(calls.size(), 2);
        auto urlOf = [](const TencentDouble::Call& c) {
            return QJsonDocument::fromJson(c.request.toUtf8()).object().value(QStringLiteral("urlB")).toString();
        };
        QCOMPARE(urlOf(calls.at(0)), urlB); // b's upload was answered first
        QCOMPARE(urlOf(calls.at(1)), urlA);

        const ST_FaceCheckRsult ra = a.GetCompDetectRslt();
        const ST_FaceCheckRsult rb = b.GetCompDetectRslt();
        QCOMPARE(int(ra.enRsltCode), 1);
        QCOMPARE(a.GetCheckCode(), 1);
        QCOMPARE(Details(ra.jsonCompRslt, keyA),
                 M({{"detectResult", "1"}, {"detectScore", "91.5"}, {"detectFileList", "$key"}, {"detectService", "1"}}));
        QCOMPARE(int(rb.enRsltCode), -1);
        QCOMPARE(b.GetCheckCode(), -1);
        QCOMPARE(Details(rb.jsonCompRslt, keyB),
                 M({{"detectResult", "3"}, {"detectScore", "42"}, {"detectFileList", "$key"}, {"detectService", "1"}}));
    }

    // Without a log sink the check runs the same, silently.
    void noLogSink()
    {
        LogDouble::SetNullInstance(true);
        QFaceCompThread t;
        t.SetFaceCompData(standImg(), liveImg());
        t.SetCheckRule(Rule(1));
        QVERIFY(RunToEnd(&t));
        // The sink is restored before the checks, which may leave the function early. The record
        // list was emptied by init(), so it must still be empty after the run.
        LogDouble::SetNullInstance(false);
        QCOMPARE(t.GetCheckCode(), 1);
        QVERIFY(LogDouble::Records().isEmpty());
    }
};

// Gives the test a QCoreApplication without a GUI, so it needs no display. The application object
// is needed for the event loop that delivers the threads' queued signals.
QTEST_GUILESS_MAIN(TestCompThread)
#include "tst_compthread.moc"
