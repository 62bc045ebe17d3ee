// The face detection thread on the image-analysis and upload doubles, driven as a host drives it:
// the photo set, the thread started, the event loop run until it has finished, the record read.

#include "loglines.h"
#include "qfacedetectthread.h"
#include "runtoend.h"
#include "vqdownload_double.h"
#include "vqimgprocess_double.h"
#include "vqlog_double.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

// QTest::addColumn and QFETCH carry values through QVariant, so this type must be declared to the
// meta-type system, outside any namespace and ahead of its use as a column.
Q_DECLARE_METATYPE(ImgDouble::Quality)

using DvzTestKit::LogLinesOf;
using DvzTestKit::RunToEnd;

namespace
{
// What the photo arrives with. The address and key have a different form from those of an uploaded
// object, so finding them in the record afterwards shows that no upload replaced them.
const QString kGivenUrl = QStringLiteral("mem://lumenvault/given");
const QString kGivenKey = QStringLiteral("given-key");
const QString kGivenTime = QStringLiteral("2024-05-06 07:08:09");

// The extra values 11, 22 and 0.75 differ from the record's -1 defaults, so a field that was not
// copied shows up. They are filled in even when bOk is false, which lets a case prove that a
// failed measurement's values are ignored.
ImgDouble::Quality Measured(int iFaces, double dQuality = 88.5, bool bOk = true)
{
    ImgDouble::Quality q;
    q.ok = bOk;
    q.dQuality = dQuality;
    q.iDetectFaceNum = iFaces;
    q.iQualityExt1 = 11;
    q.iQualityExt2 = 22;
    q.dMultiFaceScore = 0.75;
    return q;
}

OssDouble::Answer Up(int state, int delayMs = 0, bool never = false)
{
    OssDouble::Answer a;
    a.state = state;
    a.delayMs = delayMs;
    a.never = never;
    return a;
}

// Writes the cap to the ini file named by the environment variable, which must be set beforehand.
// The sync pushes the value to disk so that a separate QSettings object on the same file can read
// it.
void SetUploadCap(double secs)
{
    QSettings ini(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    ini.setValue(QStringLiteral("dodivadezuz/uploadWaitSecs"), secs);
    ini.sync();
}

} // namespace

// Qt Test runs initTestCase once and init before each case and each data row. A case scripts the
// doubles, runs a thread on photo(), then compares the record with the calls the doubles noted.
// The doubles are shared by the whole process, so nothing scripted or recorded may survive from
// one case to the next.
class TestDetectThread : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Built anew on each call with equal contents, so it serves both as input and as the expected
    // value. The face count 7 matches no scripted measurement, so a 7 left in the result could
    // only be the input carried through.
    ST_ImgFaceCheckPath photo() const
    {
        ST_ImgFaceCheckPath img;
        img.strLocalPath = m_dir.filePath(QStringLiteral("photo.png"));
        img.strOssUrl = kGivenUrl;
        img.strOssKey = kGivenKey;
        img.strDetectTime = kGivenTime;
        img.iFaceNum = 7;
        return img;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile f(m_dir.filePath(QStringLiteral("photo.png")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not really a photo");
        SetUploadCap(25); // far above any case, so a wait that ends here ends by the flag
    }

    // A failed check returns from its case at once and skips any restoring further down, so the
    // log instance is switched back on here as well.
    void init()
    {
        LogDouble::Clear();
        LogDouble::SetNullInstance(false);
        OssDouble::Reset();
        ImgDouble::Reset();
    }

    // uploads and stored are separate columns because an upload can be tried and still leave the
    // record alone: three faces with a refused upload make one call but keep the given key. Only
    // the rows with two or more measured faces reach the upload; for the others uploadState has no
    // effect.
    void measurement_data()
    {
        QTest::addColumn<ImgDouble::Quality>("measured");
        QTest::addColumn<int>("uploadState");
        QTest::addColumn<int>("faceNum");
        QTest::addColumn<bool>("uploads");
        QTest::addColumn<bool>("stored"); // the record shows the new object
        QTest::addColumn<QString>("line");

        QTest::newRow("no face") << Measured(0) << 16 << 0 << false << false
                                 << QStringLiteral("图像质量：88.5，检测到脸个数：0");
        QTest::newRow("one face") << Measured(1, 97.25) << 16 << 1 << false << false
                                  << QStringLiteral("图像质量：97.25，检测到脸个数：1");
        QTest::newRow("two faces, uploaded") << Measured(2) << 16 << 2 << true << true
                                             << QStringLiteral("图像质量：88.5，检测到脸个数：2");
        // The long fraction pins the log's number format: 0.333333333 is printed with six
        // significant digits, as 0.333333.
        QTest::newRow("three faces, upload refused") << Measured(3, 0.333333333) << int(VQOSS_REFUSED) << 3 << true << false
                                                     << QStringLiteral("图像质量：0.333333，检测到脸个数：3");
        // The 5 faces and quality 50 come with ok false, so neither may reach the record or the
        // log; both show -1.
        QTest::newRow("nothing measured") << Measured(5, 50, false) << 16 << -1 << false << false
                                          << QStringLiteral("图像质量：-1，检测到脸个数：-1");
    }

    void measurement()
    {
        QFETCH(ImgDouble::Quality, measured);
        QFETCH(int, uploadState);
        QFETCH(int, faceNum);
        QFETCH(bool, uploads);
        QFETCH(bool, stored);
        QFETCH(QString, line);

        ImgDouble::SetDefaultQuality(measured);
        OssDouble::SetDefault(Up(uploadState));
        QFaceDetectThread t;
        // A value no run would produce by itself, checked again at the end to show that the run
        // left the counter alone.
        t.SetDetectNoFaceTimes(4);
        t.SetDetectImg(photo());
        QVERIFY(RunToEnd(&t));

        // The analysis got a fresh record carrying the photo's five fields.
        const QList<ImgDouble::QualityCall> qcalls = ImgDouble::QualityCalls();
        // The size is checked first because a failed QCOMPARE leaves the function, so first() is
        // never called on an empty list.
        QCOMPARE(qcalls.size(), 1);
        QCOMPARE(qcalls.first().path, photo().strLocalPath);
        QCOMPARE(qcalls.first().iFaceNumIn, 7);
        QCOMPARE(qcalls.first().iDetectFaceNumIn, -1);

        const ST_ImgQUlityData r = t.GetDetectRslt();
        QCOMPARE(r.iFaceNum, faceNum);
        QCOMPARE(r.iDetectFaceNum, faceNum);
        QCOMPARE(r.strLocalPath, photo().strLocalPath);
        QCOMPARE(r.strDetectTime, kGivenTime);
        if (measured.ok) {
            QCOMPARE(r.dQuality, measured.dQuality);
            QCOMPARE(r.iQualityExt1, 11);
            QCOMPARE(r.iQualityExt2, 22);
            QCOMPARE(r.dMultiFaceScore, 0.75);
        } else {
            QCOMPARE(r.dQuality, -1.0);
            QCOMPARE(r.iQualityExt1, -1);
            QCOMPARE(r.iQualityExt2, -1);
            QCOMPARE(r.dMultiFaceScore, -1.0);
        }

        const QList<OssDouble::Call> calls = OssDouble::Calls();
        QCOMPARE(calls.size(), uploads ? 1 : 0);
        if (uploads) {
            QCOMPARE(calls.first().path, photo().strLocalPath);
            QCOMPARE(calls.first().bucket, QStringLiteral("lumenvault"));
            // The 32 hex digits are not known in advance, so the key is matched by pattern here
            // and the record is then compared with the key the double actually received.
            QVERIFY(QRegularExpression(QStringLiteral("^examserver/examMonitorData/img/liveCheck/[0-9a-f]{32}\\.png$"))
                        .match(calls.first().key)
                        .hasMatch());
        }
        if (stored) {
            QCOMPARE(r.strOssKey, calls.first().key);
            QCOMPARE(r.strOssUrl, QStringLiteral("mem://lumenvault/") + calls.first().key);
        } else {
            QCOMPARE(r.strOssKey, kGivenKey);
            QCOMPARE(r.strOssUrl, kGivenUrl);
        }

        // The whole list is compared, so an additional line from that source fails the case just
        // as a missing one does.
        QCOMPARE(LogLinesOf(QStringLiteral("qfacedetectthread.cpp")), QStringList{QStringLiteral("6 ") + line});
        QCOMPARE(t.GetDetectNoFaceTimes(), 4); // runs never count
        QCOMPARE(t.GetCheckCode(), -1);
    }

    void clearThenRunAgain()
    {
        // Answers are queued, one per run: two faces lead to an upload in the first run, one face
        // to none in the second.
        ImgDouble::QueueQuality(Measured(2));
        ImgDouble::QueueQuality(Measured(1, 60));
        QFaceDetectThread t;
        t.SetDetectImg(photo());
        QVERIFY(RunToEnd(&t));
        QCOMPARE(t.GetDetectRslt().iFaceNum, 2);

        t.ClearDetectImg();
        const ST_ImgQUlityData cleared = t.GetDetectRslt();
        QVERIFY(cleared.strLocalPath.isEmpty() && cleared.strOssUrl.isEmpty() && cleared.strOssKey.isEmpty()
                && cleared.strDetectTime.isEmpty());
        // A cleared record has a face count of 1, not -1 like the detected count. The second run
        // also yields 1, so it is the quality of 60 and the second analysis call that prove it
        // really ran.
        QCOMPARE(cleared.iFaceNum, 1);
        QCOMPARE(cleared.dQuality, -1.0);
        QCOMPARE(cleared.iDetectFaceNum, -1);

        QVERIFY(RunToEnd(&t)); // the photo set earlier is measured again, from a fresh record
        const ST_ImgQUlityData second = t.GetDetectRslt();
        QCOMPARE(ImgDouble::QualityCalls().size(), 2);
        QCOMPARE(ImgDouble::QualityCalls().last().path, photo().strLocalPath);
        QCOMPARE(second.iFaceNum, 1);
        QCOMPARE(second.dQuality, 60.0);
        QCOMPARE(second.strOssKey, kGivenKey); // the first run's upload is not carried over
    }

    // The counter is the host's: written and read from several threads while a run is under way.
    void noFaceCounterFromSeveralThreads()
    {
        ImgDouble::SetDefaultQuality(Measured(2));
        // The delayed answer keeps the run busy in its upload while the counter is being hammered.
        OssDouble::SetDefault(Up(16, 300));
        QFaceDetectThread t;
        t.SetDetectImg(photo());
        t.SetDetectNoFaceTimes(3);
        QCOMPARE(t.GetDetectNoFaceTimes(), 3);
        t.start();

        const int kThreads = 4;
        const int kRounds = 5000;
        std::atomic<int> badReads{0};
        std::vector<std::unique_ptr<QThread>> users;
        for (int j = 1; j <= kThreads; ++j) {
            users.emplace_back(QThread::create([&t, &badReads, j] {
                for (int i = 0; i < kRounds; ++i) {
                    // Each write encodes its thread and round: thread 3 in round 42 stores 300042,
                    // which splits back into 3 and 42. A read may return another thread's write,
                    // so any value of this form is accepted, as is the initial 3; anything else
                    // counts as a bad read.
                    t.SetDetectNoFaceTimes(j * 100000 + i);
                    const int v = t.GetDetectNoFaceTimes();
                    const bool known = v == 3 || (v / 100000 >= 1 && v / 100000 <= kThreads && v % 100000 < kRounds);
                    if (!known)
                        ++badReads;
                }
            }));
            users.back()->start();
        }
        // The workers hold references to t and badReads, so they must all have ended before the
        // tally is read.
        for (auto& u : users)
            QVERIFY(u->wait(20000));
        QCOMPARE(badReads.load(), 0);

        t.SetDetectNoFaceTimes(9);
        QTRY_VERIFY_WITH_TIMEOUT(t.isFinished(), 30000);
        QVERIFY(t.wait(5000));
        QCOMPARE(t.GetDetectNoFaceTimes(), 9);
        QCOMPARE(t.GetDetectRslt().iFaceNum, 2);
    }

    // The destructor stops first: an upload that never answers ends its wait at the stop's flag.
    void destroyedWhileTheUploadHangs()
    {
        ImgDouble::SetDefaultQuality(Measured(2));
        OssDouble::SetDefault(Up(16, 0, true));
        auto t = std::make_unique<QFaceDetectThread>();
        t->SetDetectImg(photo());
        t->start();
        // Waits until the upload has been requested, otherwise the destructor might stop the
        // thread before it ever reached the wait under test.
        QTRY_COMPARE(OssDouble::Calls().size(), 1);

        // Not a speed check: a destructor that did not stop would wait for the 25 s cap.
        QElapsedTimer clock;
        clock.start();
        t.reset();
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(LogDouble::Messages().contains(QStringLiteral("UpLoadImgToOss Finish")));
    }

    // Left alone, a run whose upload never answers still finishes, at the upload wait's cap.
    void unansweredUploadEndsAtTheCap()
    {
        SetUploadCap(0.3);
        ImgDouble::SetDefaultQuality(Measured(2));
        OssDouble::SetDefault(Up(16, 0, true));
        QFaceDetectThread t;
        // Restored before the run starts, so the case relies on the thread having taken the 0.3
        // second cap when it was constructed. The restore also keeps the short cap away from later
        // cases, since init does not reset it.
        SetUploadCap(25);
        t.SetDetectImg(photo());
        QVERIFY(RunToEnd(&t));
        const ST_ImgQUlityData r = t.GetDetectRslt();
        QCOMPARE(OssDouble::Calls().size(), 1);
        QCOMPARE(r.iFaceNum, 2);
        QCOMPARE(r.strOssKey, kGivenKey);
        QCOMPARE(r.strOssUrl, kGivenUrl);
    }

    // The thread never consults the limit: a time-out left over from a host's limit timer does not
    // cut the next run's multi-face upload short.
    void staleTimeOutDoesNotCutTheUpload()
    {
        ImgDouble::SetDefaultQuality(Measured(2));
        // The 100 ms delay makes the run really wait for its answer, giving a consulted time-out
        // flag the chance to cut it.
        OssDouble::SetDefault(Up(16, 100));
        QFaceDetectThread t;
        t.SetTimeOut(true);
        t.SetDetectImg(photo());
        QVERIFY(RunToEnd(&t));
        const ST_ImgQUlityData r = t.GetDetectRslt();
        QCOMPARE(OssDouble::Calls().size(), 1);
        // value(0) yields a default-constructed call when the list is empty, where first() would
        // be invalid.
        QCOMPARE(r.strOssKey, OssDouble::Calls().value(0).key);
        QVERIFY(r.strOssUrl.startsWith(QStringLiteral("mem://")));
    }

    void noLogSink()
    {
        LogDouble::SetNullInstance(true);
        ImgDouble::SetDefaultQuality(Measured(2));
        QFaceDetectThread t;
        t.SetDetectImg(photo());
        QVERIFY(RunToEnd(&t));
        // Switched back before the checks, so that the records are read with the instance in place
        // and a failing check does not leave it off.
        LogDouble::SetNullInstance(false);
        QVERIFY(LogDouble::Records().isEmpty());
        QCOMPARE(t.GetDetectRslt().iFaceNum, 2);
        QCOMPARE(t.GetDetectRslt().strOssKey, OssDouble::Calls().value(0).key);
    }
};

// Supplies a main with a QCoreApplication, which gives the cases an event loop without needing a
// display. The moc include below is required because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestDetectThread)
#include "tst_detectthread.moc"
