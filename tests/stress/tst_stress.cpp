// Many check threads of every kind at once in one process, on the real service libraries: the
// local engine, the folder store and the offline face service for both cloud wrappers. Each check
// first runs alone; run together, every check must give the answer it gave alone, and none may
// crash, hang or corrupt another (the sanitizer build runs this too).

#include "../faceservice/serviceprocess.h"

#include "qfacecompthread.h"
#include "qfacedetectthread.h"
#include "qlivenesscheckthread.h"
#include "qlivenesscheckurlthread.h"
#include "qproclivenesschkthread.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace
{
enum class Kind { Detect, CompareLocal, CompareTencent, CompareBaidu, LivenessUrl, LivenessUpload, LivenessInExam };

struct Job
{
    QString name;
    Kind kind;
    QString a; // photo to measure, live photo or current photo
    QString b; // registered photo (a file in the folder store, given by its address)
};

// What a check answered, in the terms that must not depend on what else runs.
QString Outcome(QThread* t)
{
    if (auto* d = qobject_cast<QFaceDetectThread*>(t)) {
        const ST_ImgQUlityData r = d->GetDetectRslt();
        return QStringLiteral("faces %1 counted %2").arg(r.iDetectFaceNum).arg(r.iFaceNum);
    }
    auto* base = qobject_cast<QFaceCheckThreadBase*>(t);
    ST_FaceCheckRsult r;
    if (auto* c = qobject_cast<QFaceCompThread*>(t))
        r = c->GetCompDetectRslt();
    else if (auto* l = qobject_cast<QLivenessCheckThread*>(t))
        r = l->GetLiveCheckRslt();
    return QStringLiteral("code %1 check %2 comp %3 live %4")
        .arg(int(r.enRsltCode))
        .arg(base ? base->GetCheckCode() : -2)
        .arg(r.jsonCompRslt.value(QStringLiteral("detectResult")).toString(),
             r.jsonLiveRslt.value(QStringLiteral("detectResult")).toString());
}
} // namespace

class TestStress : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_root;
    ServiceProcess m_service;
    std::vector<Job> m_jobs;
    QHash<QString, QString> m_alone;
    QStringList m_cold;

    QString StoredUrl(const QString& name) const
    {
        return QUrl::fromLocalFile(m_root + QStringLiteral("/lumenvault/examserver/") + name).toString(QUrl::FullyEncoded);
    }

    // A thread set up as a host sets it up, owned by the caller.
    QThread* Make(const Job& j) const
    {
        ST_LiveCheckRule live;
        live.iLimitSecs = 60;
        live.iRetryInterval = 50;
        live.stCompRule.iRetryInterval = 50;
        live.iLiveService = 0;
        live.iCompService = live.stCompRule.iCompService = 1;
        switch (j.kind) {
        case Kind::Detect: {
            auto* t = new QFaceDetectThread;
            ST_ImgFaceCheckPath img;
            img.strLocalPath = j.a;
            t->SetDetectImg(img);
            return t;
        }
        case Kind::CompareLocal:
        case Kind::CompareTencent:
        case Kind::CompareBaidu: {
            auto* t = new QFaceCompThread;
            ST_ImgFaceCheckPath stand;
            stand.strLocalPath = j.b;
            if (j.kind != Kind::CompareLocal)
                stand.strOssUrl = StoredUrl(QFileInfo(j.b).fileName());
            ST_ImgFaceCheckPath cur;
            cur.strLocalPath = j.a;
            cur.iFaceNum = 1;
            t->SetFaceCompData(stand, cur);
            ST_FaceComp_Rule rule;
            rule.iCompService = j.kind == Kind::CompareLocal ? 2 : j.kind == Kind::CompareTencent ? 1 : 0;
            rule.iRetryInterval = 50;
            t->SetCheckRule(rule);
            t->SetLimitSecs(60);
            return t;
        }
        case Kind::LivenessUrl: {
            auto* t = new QLivenessCheckThread;
            t->SetLiveCheckImgList({StoredUrl(QFileInfo(j.a).fileName())});
            t->SetLiveCheckRule(live, StoredUrl(QFileInfo(j.b).fileName()));
            return t;
        }
        case Kind::LivenessUpload: {
            auto* t = new QLivenessCheckURLThread;
            live.iLiveService = 1;
            live.iCompService = live.stCompRule.iCompService = 0;
            t->SetLiveCheckImgList({j.a});
            t->SetLiveCheckRule(live, StoredUrl(QFileInfo(j.b).fileName()));
            return t;
        }
        case Kind::LivenessInExam: {
            auto* t = new QProcLivenessChkThread;
            t->SetCheckRule(live);
            ST_ImgFaceCheckPath stand;
            stand.strOssUrl = StoredUrl(QFileInfo(j.b).fileName());
            ST_ImgFaceCheckPath cur;
            cur.strLocalPath = j.a;
            cur.iFaceNum = 1;
            t->SetFaceCompData(stand, cur);
            return t;
        }
        }
        return nullptr;
    }

    // Starts every job at once, runs the event loop until all have finished (or the bound passes),
    // and gives each job's outcome.
    QStringList RunTogether(const std::vector<Job>& jobs, int iBoundMs)
    {
        std::vector<std::unique_ptr<QThread>> threads;
        std::vector<char> finished(jobs.size(), 0);
        QEventLoop loop;
        int running = 0;
        for (const Job& j : jobs) {
            threads.emplace_back(Make(j));
            const size_t i = threads.size() - 1;
            ++running;
            connect(threads.back().get(), &QThread::finished, &loop, [&finished, i, &running, &loop]() {
                finished[i] = 1;
                if (--running == 0)
                    loop.quit();
            });
        }
        for (auto& t : threads) {
            if (auto* b = qobject_cast<QFaceCheckThreadBase*>(t.get()))
                b->StartLimitTimer();
        }
        for (auto& t : threads)
            t->start();
        QTimer::singleShot(iBoundMs, &loop, &QEventLoop::quit);
        if (running > 0)
            loop.exec();
        QStringList out;
        for (size_t i = 0; i < threads.size(); ++i) {
            QThread* t = threads[i].get();
            if (!finished[i]) {
                out << QStringLiteral("still running");
                if (auto* b = qobject_cast<QFaceCheckThreadBase*>(t))
                    b->SetTimeOut(true);
            } else {
                out << Outcome(t);
            }
            t->wait(); // finished() comes just before the thread's end
        }
        return out;
    }

    // The cloud wrappers' log lines: what a service answered when a verdict differs.
    void ShowWrapperLog() const
    {
        QFile f(m_tmp.filePath(QStringLiteral("test.log")));
        if (!f.open(QIODevice::ReadOnly))
            return;
        QStringList lines;
        for (const QByteArray& l : f.readAll().split('\n'))
            if (l.contains("VQTencent:") || l.contains("VQBaidu:"))
                lines << QString::fromUtf8(l);
        qInfo("%s", qPrintable(lines.mid(qMax(0, lines.size() - 20)).join(QLatin1Char('\n'))));
    }

    // Answers of the jobs run together, m_jobs repeated in order, against their lone answers.
    void Compare(const QStringList& got, size_t n)
    {
        QCOMPARE(got.size(), int(n));
        for (size_t i = 0; i < n; ++i) {
            const Job& j = m_jobs[i % m_jobs.size()];
            if (got.at(int(i)) != m_alone.value(j.name))
                ShowWrapperLog();
            QVERIFY2(got.at(int(i)) == m_alone.value(j.name),
                     qPrintable(QStringLiteral("%1: alone \"%2\", together \"%3\"").arg(j.name, m_alone.value(j.name), got.at(int(i)))));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        const QDir samples(qEnvironmentVariable("DVZ_SOURCE_DIR") + QStringLiteral("/samples"));
        m_root = m_tmp.filePath(QStringLiteral("objects"));
        const QString stored = m_root + QStringLiteral("/lumenvault/examserver/");
        QVERIFY(QDir().mkpath(stored));
        const QStringList photos = samples.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
        QVERIFY(photos.size() >= 5);
        for (const QString& p : photos)
            QVERIFY(QFile::copy(samples.filePath(p), stored + p));

        QVERIFY2(m_service.StartForWrappers(qEnvironmentVariable("DODIVADEZUZ_CONFIG"), m_root,
                                            m_tmp.filePath(QStringLiteral("test.log")),
                                            m_tmp.filePath(QStringLiteral("service.log"))),
                 qPrintable(m_service.Why()));

        auto local = [&samples](const char* n) { return samples.filePath(QLatin1String(n)); };
        for (const QString& p : photos)
            m_jobs.push_back({QStringLiteral("detect ") + p, Kind::Detect, samples.filePath(p), QString()});
        const char* same[2] = {"face_astronaut.jpg", "face_astronaut_derived.jpg"};
        const char* other[2] = {"face_hopper.jpg", "face_astronaut.jpg"};
        for (const char* const* pair : {same, other}) {
            const QString tag = QStringLiteral(" %1/%2").arg(QLatin1String(pair[0]), QLatin1String(pair[1]));
            m_jobs.push_back({QStringLiteral("compare local") + tag, Kind::CompareLocal, local(pair[1]), local(pair[0])});
            m_jobs.push_back({QStringLiteral("compare tencent") + tag, Kind::CompareTencent, local(pair[1]), local(pair[0])});
            m_jobs.push_back({QStringLiteral("compare baidu") + tag, Kind::CompareBaidu, local(pair[1]), local(pair[0])});
            m_jobs.push_back({QStringLiteral("liveness by address") + tag, Kind::LivenessUrl, local(pair[1]), local(pair[0])});
            m_jobs.push_back({QStringLiteral("liveness with upload") + tag, Kind::LivenessUpload, local(pair[1]), local(pair[0])});
            m_jobs.push_back({QStringLiteral("liveness in the exam") + tag, Kind::LivenessInExam, local(pair[1]), local(pair[0])});
        }

        // The very first checks of the process start together, so that first calls into the libraries
        // (and the caches they fill) coincide; their answers are compared once the lone answers are known.
        std::vector<Job> twice = m_jobs;
        twice.insert(twice.end(), m_jobs.begin(), m_jobs.end());
        m_cold = RunTogether(twice, 180000);

        // Each check alone: its answer is the one it must keep in company.
        for (const Job& j : m_jobs) {
            const QStringList one = RunTogether({j}, 120000);
            QVERIFY2(one.value(0) != QLatin1String("still running"), qPrintable(j.name));
            m_alone.insert(j.name, one.value(0));
        }
        // A check that only fails would prove little: the samples give real verdicts of each kind.
        QCOMPARE(m_alone.value(QStringLiteral("detect exam_640x480_two_faces.jpg")).left(7), QStringLiteral("faces 2"));
        QVERIFY2(m_alone.value(QStringLiteral("compare local face_astronaut.jpg/face_astronaut_derived.jpg")).startsWith(QLatin1String("code 1 ")),
                 qPrintable(m_alone.value(QStringLiteral("compare local face_astronaut.jpg/face_astronaut_derived.jpg"))));
        QVERIFY2(m_alone.value(QStringLiteral("liveness with upload face_astronaut.jpg/face_astronaut_derived.jpg")).startsWith(QLatin1String("code 1 ")),
                 qPrintable(m_alone.value(QStringLiteral("liveness with upload face_astronaut.jpg/face_astronaut_derived.jpg"))));
    }

    void cleanupTestCase()
    {
        const int iExit = m_service.Stop();
        if (iExit != 0)
            qWarning().noquote() << "face service log:\n" << QString::fromLocal8Bit(m_service.Log().right(8000));
        QCOMPARE(iExit, 0);
    }

    void coldStartTogether()
    {
        Compare(m_cold, m_jobs.size() * 2);
    }

    void everyKindAtOnce_data()
    {
        QTest::addColumn<int>("copies");
        QTest::newRow("every check once") << 1;
        QTest::newRow("every check three times") << 3;
    }
    void everyKindAtOnce()
    {
        QFETCH(int, copies);
        std::vector<Job> all;
        for (int c = 0; c < copies; ++c)
            all.insert(all.end(), m_jobs.begin(), m_jobs.end());
        Compare(RunTogether(all, 180000), all.size());
    }
};

QTEST_GUILESS_MAIN(TestStress)
#include "tst_stress.moc"
