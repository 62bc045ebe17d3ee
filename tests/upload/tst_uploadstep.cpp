// The upload step of the check-thread base, driven as a host drives it: a check thread whose run()
// uploads, the host's event loop running, the VQDownload double scripted per test.

#include "qfacecheckthreadbase.h"
#include "runtoend.h"
#include "vqdownload_double.h"
#include "vqlog_double.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using DvzTestKit::RunToEnd;

namespace
{
const QString kPrefix = QStringLiteral("examserver/examMonitorData/img/liveCheck/");

// A check thread that uploads its images one after another, and stops itself when destroyed,
// as the exported threads do.
class UploadThread : public QFaceCheckThreadBase
{
public:
    QList<ST_ImgFaceCheckPath> imgs;
    QStringList results;

    ~UploadThread() override { StopThread(); }
    void Stop() { StopThread(); }
    int GatePermits() { return m_semUpload.available(); }

protected:
    void run() override
    {
        results.clear();
        for (ST_ImgFaceCheckPath& img : imgs)
            results.append(UpLoadImgToOss(img));
    }
};

ST_ImgFaceCheckPath Image(const QString& path)
{
    ST_ImgFaceCheckPath img;
    img.strLocalPath = path;
    img.strDetectTime = QStringLiteral("2026-01-01 08:00:00");
    img.iFaceNum = 1;
    return img;
}

void WriteSettings(const QVariantMap& values)
{
    QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    s.clear();
    for (auto it = values.begin(); it != values.end(); ++it)
        s.setValue(QStringLiteral("dodivadezuz/") + it.key(), it.value());
    s.sync();
}

// The messages of the upload step, in the order they were written.
QStringList UploadLines()
{
    QStringList out;
    for (const QString& m : LogDouble::Messages()) {
        if (m.startsWith(QLatin1String("localFile:")) || m.startsWith(QLatin1String("OSSPath:"))
            || m.startsWith(QLatin1String("ExecuteOssThread")) || m.startsWith(QLatin1String("UpLoadImgToOss")))
            out.append(m);
    }
    return out;
}

// Waits, with the event loop running, until the double has seen n uploads.
bool WaitForCalls(int n)
{
    return QTest::qWaitFor([n] { return OssDouble::Calls().size() >= n; }, 5000);
}
} // namespace

class TestUploadStep : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void keyForms_data();
    void keyForms();
    void twoUploadsTwoKeysAndTheBucketSetting();
    void nothingToUpload_data();
    void nothingToUpload();
    void failedReport_data();
    void failedReport();
    void failureAfterSuccessKeepsTheRecord();

    void neverAnswered_data();
    void neverAnswered();
    void stopAndDestroyWhileWaiting();
    void lateReportAfterAbandonedUpload_data();
    void lateReportAfterAbandonedUpload();
    void strayReportWithNothingWaiting();

private:
    QTemporaryDir m_dir;
    QString File(const QString& name);
};

QString TestUploadStep::File(const QString& name)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.exists() && f.open(QIODevice::WriteOnly))
        f.write("jpeg bytes");
    return path;
}

void TestUploadStep::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestUploadStep::init()
{
    OssDouble::Reset();
    LogDouble::Clear();
    WriteSettings({{QStringLiteral("uploadWaitSecs"), 5}});
}

void TestUploadStep::keyForms_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("jpg") << "live.jpg" << "jpg";
    QTest::newRow("upper-case suffix kept") << "LIVE.JPG" << "JPG";
    QTest::newRow("no dot: key ends in a dot") << "live" << "";
    QTest::newRow("last suffix only") << "live.tar.png" << "png";
}

void TestUploadStep::keyForms()
{
    QFETCH(QString, fileName);
    QFETCH(QString, suffix);
    UploadThread t;
    t.imgs = {Image(File(fileName))};
    QVERIFY(RunToEnd(&t));

    const QList<OssDouble::Call> calls = OssDouble::Calls();
    QCOMPARE(calls.size(), 1);
    const OssDouble::Call c = calls.first();
    const QRegularExpression keyForm(QRegularExpression::escape(kPrefix) + QStringLiteral("[0-9a-f]{32}\\.")
                                     + QRegularExpression::escape(suffix) + QLatin1Char('$'));
    QVERIFY2(keyForm.match(c.key).hasMatch(), qPrintable(c.key));
    QCOMPARE(c.path, t.imgs.first().strLocalPath);
    QCOMPARE(c.bucket, QStringLiteral("lumenvault"));
    QCOMPARE(c.mode, 1);
    QCOMPARE(c.extra, QString());
    QVERIFY(c.thread != QThread::currentThreadId()); // called on the check's own thread

    const QString url = QStringLiteral("mem://lumenvault/") + c.key;
    QCOMPARE(t.results, QStringList{url});
    QCOMPARE(t.imgs.first().strOssKey, c.key);
    QCOMPARE(t.imgs.first().strOssUrl, url);
    QCOMPARE(t.imgs.first().strDetectTime, QStringLiteral("2026-01-01 08:00:00"));
    QCOMPARE(t.imgs.first().iFaceNum, 1);

    QCOMPARE(UploadLines(), QStringList({QStringLiteral("localFile:") + c.path, QStringLiteral("OSSPath:") + c.key,
                                         QStringLiteral("ExecuteOssThread USer Photo Finish"),
                                         QStringLiteral("ExecuteOssThread USer Photo Success!"),
                                         QStringLiteral("UpLoadImgToOss Finish")}));
    QCOMPARE(t.GatePermits(), 1);
}

void TestUploadStep::twoUploadsTwoKeysAndTheBucketSetting()
{
    WriteSettings({{QStringLiteral("bucket"), QStringLiteral("exam-photos")}, {QStringLiteral("uploadWaitSecs"), 5}});
    const QString path = File("same.jpg");
    UploadThread t;
    t.imgs = {Image(path), Image(path)};
    QVERIFY(RunToEnd(&t));

    const QList<OssDouble::Call> calls = OssDouble::Calls();
    QCOMPARE(calls.size(), 2);
    QVERIFY(calls.at(0).key != calls.at(1).key);
    QCOMPARE(calls.at(0).bucket, QStringLiteral("exam-photos"));
    QCOMPARE(calls.at(1).bucket, QStringLiteral("exam-photos"));
    QCOMPARE(t.imgs.at(0).strOssKey, calls.at(0).key);
    QCOMPARE(t.imgs.at(1).strOssKey, calls.at(1).key);
    QCOMPARE(t.results.at(1), QStringLiteral("mem://exam-photos/") + calls.at(1).key);
}

void TestUploadStep::nothingToUpload_data()
{
    QTest::addColumn<bool>("noWorker");
    QTest::addColumn<QString>("path");
    QTest::newRow("missing file") << false << "/nonexistent/dvz/photo.jpg";
    QTest::newRow("empty path") << false << "";
    QTest::newRow("no upload worker") << true << "exists";
}

void TestUploadStep::nothingToUpload()
{
    QFETCH(bool, noWorker);
    QFETCH(QString, path);
    if (path == QLatin1String("exists"))
        path = File("exists.jpg");
    OssDouble::SetNoWorker(noWorker);
    UploadThread t;
    OssDouble::SetNoWorker(false);
    ST_ImgFaceCheckPath img = Image(path);
    img.strOssKey = QStringLiteral("old-key");
    img.strOssUrl = QStringLiteral("old-url");
    t.imgs = {img};
    QVERIFY(RunToEnd(&t));

    QVERIFY(OssDouble::Calls().isEmpty());
    QCOMPARE(t.results, QStringList{QString()});
    QCOMPARE(t.imgs.first().strOssKey, QStringLiteral("old-key"));
    QCOMPARE(t.imgs.first().strOssUrl, QStringLiteral("old-url"));
    QCOMPARE(UploadLines(), QStringList{QStringLiteral("UpLoadImgToOss Finish")});
}

void TestUploadStep::failedReport_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("emptyUrl");
    QTest::newRow("refused") << int(VQOSS_REFUSED) << "" << true;
    QTest::newRow("transfer failed") << int(VQOSS_TRANSFER_FAILED) << "" << true;
    QTest::newRow("failure with a path") << int(VQOSS_FILE_UNREADABLE) << "mem://x/y" << false;
    QTest::newRow("16 with an empty path") << int(VQOSS_UPLOAD_OK) << "" << true;
}

void TestUploadStep::failedReport()
{
    QFETCH(int, state);
    QFETCH(QString, url);
    QFETCH(bool, emptyUrl);
    OssDouble::Answer a;
    a.state = state;
    a.url = url;
    a.emptyUrl = emptyUrl;
    OssDouble::SetDefault(a);
    UploadThread t;
    t.imgs = {Image(File("fail.jpg"))};
    QVERIFY(RunToEnd(&t));

    QCOMPARE(OssDouble::Calls().size(), 1);
    QCOMPARE(t.results, QStringList{QString()});
    QVERIFY(t.imgs.first().strOssKey.isEmpty());
    QVERIFY(t.imgs.first().strOssUrl.isEmpty());
    QVERIFY(!UploadLines().contains(QStringLiteral("ExecuteOssThread USer Photo Success!")));
    QCOMPARE(UploadLines().last(), QStringLiteral("UpLoadImgToOss Finish"));
    QCOMPARE(t.GatePermits(), 1);
}

void TestUploadStep::failureAfterSuccessKeepsTheRecord()
{
    OssDouble::Answer fail;
    fail.state = VQOSS_TRANSFER_FAILED;
    OssDouble::Queue(OssDouble::Answer());
    OssDouble::Queue(fail);
    UploadThread t;
    t.imgs = {Image(File("twice.jpg"))};
    QVERIFY(RunToEnd(&t));
    const ST_ImgFaceCheckPath first = t.imgs.first();
    QVERIFY(!first.strOssUrl.isEmpty());

    QVERIFY(RunToEnd(&t)); // the same record again: this time the store fails
    QCOMPARE(OssDouble::Calls().size(), 2);
    QCOMPARE(t.results, QStringList{QString()});
    QCOMPARE(t.imgs.first().strOssKey, first.strOssKey);
    QCOMPARE(t.imgs.first().strOssUrl, first.strOssUrl);
}

void TestUploadStep::neverAnswered_data()
{
    QTest::addColumn<double>("capSecs");
    QTest::addColumn<bool>("setFlag");
    QTest::newRow("the time-out flag ends the wait") << 30.0 << true;
    QTest::newRow("the hard cap ends the wait") << 0.4 << false;
}

void TestUploadStep::neverAnswered()
{
    QFETCH(double, capSecs);
    QFETCH(bool, setFlag);
    WriteSettings({{QStringLiteral("uploadWaitSecs"), capSecs}});
    OssDouble::Answer never;
    never.never = true;
    OssDouble::SetDefault(never);

    UploadThread t;
    t.imgs = {Image(File("never.jpg"))};
    QElapsedTimer clock;
    clock.start();
    t.start();
    QVERIFY(WaitForCalls(1));
    if (setFlag) {
        QTest::qWait(100);
        QVERIFY(t.isRunning()); // still waiting for the report
        t.SetTimeOut(true);
    }
    // The thread's state, not a signal spy on finished(): the spy would record on the thread as it ends.
    QTRY_VERIFY_WITH_TIMEOUT(t.isFinished(), 10000);
    const qint64 took = clock.elapsed();
    if (!setFlag)
        QVERIFY2(took >= 350, qPrintable(QString::number(took)));
    QVERIFY2(took < 8000, qPrintable(QString::number(took)));

    QCOMPARE(t.results, QStringList{QString()});
    QVERIFY(t.imgs.first().strOssKey.isEmpty());
    QCOMPARE(UploadLines().last(), QStringLiteral("UpLoadImgToOss Finish"));
    QCOMPARE(t.GatePermits(), 1);
}

void TestUploadStep::stopAndDestroyWhileWaiting()
{
    WriteSettings({{QStringLiteral("uploadWaitSecs"), 60}});
    OssDouble::Answer never;
    never.never = true;
    OssDouble::SetDefault(never);

    QElapsedTimer clock;
    {
        UploadThread t;
        t.imgs = {Image(File("stop.jpg"))};
        t.start();
        QVERIFY(WaitForCalls(1));
        clock.start();
        t.Stop();
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(t.isFinished());
        QCOMPARE(t.results, QStringList{QString()});
    }

    OssDouble::Reset();
    OssDouble::SetDefault(never);
    auto* t = new UploadThread;
    t->imgs = {Image(File("destroy.jpg"))};
    t->start();
    QVERIFY(WaitForCalls(1));
    clock.restart();
    delete t; // the destructor stops the check; the upload never answers
    QVERIFY(clock.elapsed() < 5000);
}

void TestUploadStep::lateReportAfterAbandonedUpload_data()
{
    QTest::addColumn<int>("lateState");
    QTest::addColumn<bool>("lateNamesKey");
    QTest::newRow("late success naming its key") << int(VQOSS_UPLOAD_OK) << true;
    QTest::newRow("late failure naming no key") << int(VQOSS_TRANSFER_FAILED) << false;
}

void TestUploadStep::lateReportAfterAbandonedUpload()
{
    QFETCH(int, lateState);
    QFETCH(bool, lateNamesKey);
    // The first upload is given up at 1.5 s and reported at 2 s, while the second (started at
    // about 1.5 s, reported at about 2.5 s, given up at 3 s) waits.
    WriteSettings({{QStringLiteral("uploadWaitSecs"), 1.5}});
    OssDouble::Answer late;
    late.state = lateState;
    late.emptyUrl = !lateNamesKey;
    late.delayMs = 2000;
    OssDouble::Answer second;
    second.delayMs = 1000;
    const QString p1 = File("first.jpg");
    const QString p2 = File("second.jpg");
    OssDouble::QueueForPath(p1, late);
    OssDouble::QueueForPath(p2, second);

    UploadThread t;
    t.imgs = {Image(p1), Image(p2)};
    QVERIFY(RunToEnd(&t));
    QTest::qWait(200);

    const QList<OssDouble::Call> calls = OssDouble::Calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(t.results.at(0), QString());
    QVERIFY(t.imgs.at(0).strOssUrl.isEmpty());
    QVERIFY(t.imgs.at(0).strOssKey.isEmpty());
    QCOMPARE(t.results.at(1), QStringLiteral("mem://lumenvault/") + calls.at(1).key);
    QCOMPARE(t.imgs.at(1).strOssKey, calls.at(1).key);
    QCOMPARE(t.imgs.at(1).strOssUrl, t.results.at(1));
    QCOMPARE(t.GatePermits(), 1);
}

void TestUploadStep::strayReportWithNothingWaiting()
{
    WriteSettings({{QStringLiteral("uploadWaitSecs"), 0.4}});
    UploadThread t;
    OssDouble::EmitReport(&t, VQOSS_UPLOAD_OK, QStringLiteral("mem://lumenvault/stray.jpg"));
    QTRY_VERIFY(LogDouble::Messages().contains(QStringLiteral("ExecuteOssThread USer Photo Finish")));
    QCOMPARE(t.GatePermits(), 1);

    // The stray report neither answers the next upload nor lends it its path.
    OssDouble::Answer never;
    never.never = true;
    OssDouble::SetDefault(never);
    t.imgs = {Image(File("after-stray.jpg"))};
    QVERIFY(RunToEnd(&t));
    QCOMPARE(t.results, QStringList{QString()});
    QVERIFY(t.imgs.first().strOssUrl.isEmpty());
    QCOMPARE(t.GatePermits(), 1);

    OssDouble::SetDefault(OssDouble::Answer());
    QVERIFY(RunToEnd(&t));
    QCOMPARE(t.results, QStringList{QStringLiteral("mem://lumenvault/") + OssDouble::Calls().last().key});
}

QTEST_GUILESS_MAIN(TestUploadStep)
#include "tst_uploadstep.moc"
