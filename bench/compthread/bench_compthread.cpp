// The comparison thread's own cost per check, on doubles that answer at once, against a bare thread
// that makes the same calls (one upload through the owner's event loop, one checker call); and how
// far a check that is busy until its limit runs past that limit.

#include "qfacecheckfactory.h"
#include "qfacecompcheckbase.h"
#include "qfacecompthread.h"
#include "vqdownload.h"
#include "vqdownload_double.h"
#include "vqlog_double.h"
#include "vqtencent_double.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTimer>

namespace
{
QTemporaryDir* g_dir = nullptr;

QString LivePath() { return g_dir->filePath(QStringLiteral("live.jpg")); }

ST_ImgFaceCheckPath StandImg()
{
    ST_ImgFaceCheckPath img;
    img.strLocalPath = g_dir->filePath(QStringLiteral("stand.jpg"));
    img.strOssUrl = QStringLiteral("mem://lumenvault/stand.jpg");
    return img;
}

ST_ImgFaceCheckPath LiveImg()
{
    ST_ImgFaceCheckPath img;
    img.strLocalPath = LivePath();
    return img;
}

// The recorded calls and lines of the doubles grow with every check; drop them now and then.
void TrimDoubles(benchmark::State& state, int64_t iDone)
{
    if ((iDone & 255) != 0)
        return;
    state.PauseTiming();
    LogDouble::Clear();
    OssDouble::Reset();
    TencentDouble::Reset();
    state.ResumeTiming();
}

// Runs the owner's event loop until the thread has finished.
void RunToEnd(QThread& t)
{
    QEventLoop loop;
    QObject::connect(&t, &QThread::finished, &loop, &QEventLoop::quit);
    t.start();
    loop.exec();
    t.wait();
}
} // namespace

// The same calls as a passing comparison check, with none of the thread's bookkeeping.
class BareCompThread : public QThread
{
    Q_OBJECT
public:
    BareCompThread()
    {
        m_pWorker = QOssThreadMgr::Instance()->GetOssThread(false, this);
        connect(m_pWorker, SIGNAL(SNLUpLoadResultAndUrl(const int, const QString&)), this,
                SLOT(SltReport(const int, const QString&)));
        m_pChecker = QFaceCheckFactory::CreateFaceCompCheck(1, QVariant::fromValue(m_stRule), this);
    }

    int m_iCode = -1;

private slots:
    void SltReport(const int, const QString& strUrl)
    {
        m_strUrl = strUrl;
        m_semReport.release();
    }

private:
    void run() override
    {
        m_pWorker->ExecuteOssThread(LivePath(), QStringLiteral("lumenvault"), QStringLiteral("bench/live.jpg"), 1, QString());
        m_semReport.acquire();
        ST_ImgFaceCheckPath live = LiveImg();
        live.strOssUrl = m_strUrl;
        m_pChecker->SetCompImg(StandImg(), live);
        m_pChecker->SetImgType(1);
        m_pChecker->m_stFaceCompRule = m_stRule;
        double dScore = -1.0;
        m_iCode = m_pChecker->StartFaceCompModality(&dScore);
    }

    QOssThread* m_pWorker = nullptr;
    QFaceCompCheckBase* m_pChecker = nullptr;
    ST_FaceComp_Rule m_stRule;
    QSemaphore m_semReport;
    QString m_strUrl;
};

// Argument 1: without a log sink, to show what the thread's log lines cost.
static void BM_CompThreadCheck(benchmark::State& state)
{
    LogDouble::SetNullInstance(state.range(0) != 0);
    TencentDouble::Reset();
    OssDouble::Reset();
    QFaceCompThread t;
    t.SetFaceCompData(StandImg(), LiveImg());
    t.SetCheckRule(ST_FaceComp_Rule());
    int64_t done = 0;
    for (auto _ : state) {
        RunToEnd(t);
        if (t.GetCheckCode() != 1) {
            state.SkipWithError("the check did not pass");
            break;
        }
        TrimDoubles(state, ++done);
    }
    LogDouble::SetNullInstance(false);
}
BENCHMARK(BM_CompThreadCheck)->ArgName("nolog")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_BareThreadSameCalls(benchmark::State& state)
{
    TencentDouble::Reset();
    OssDouble::Reset();
    BareCompThread t;
    int64_t done = 0;
    for (auto _ : state) {
        RunToEnd(t);
        if (t.m_iCode != 1) {
            state.SkipWithError("the comparison did not pass");
            break;
        }
        TrimDoubles(state, ++done);
    }
}
BENCHMARK(BM_BareThreadSameCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both kinds alternately in one loop, so that drift of the machine hits both alike; the counter
// "ratio" is the comparison thread's time over the bare thread's.
static void BM_OverheadRatio(benchmark::State& state)
{
    TencentDouble::Reset();
    OssDouble::Reset();
    QFaceCompThread comp;
    comp.SetFaceCompData(StandImg(), LiveImg());
    comp.SetCheckRule(ST_FaceComp_Rule());
    BareCompThread bare;
    qint64 compNs = 0, bareNs = 0;
    int64_t done = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        RunToEnd(comp);
        compNs += clock.nsecsElapsed();
        clock.start();
        RunToEnd(bare);
        bareNs += clock.nsecsElapsed();
        TrimDoubles(state, ++done);
    }
    state.counters["comp_us"] = benchmark::Counter(double(compNs) / 1000.0, benchmark::Counter::kAvgIterations);
    state.counters["bare_us"] = benchmark::Counter(double(bareNs) / 1000.0, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bareNs > 0 ? double(compNs) / double(bareNs) : 0.0;
}
BENCHMARK(BM_OverheadRatio)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The limit timer, to see when the limit actually fell.
class LimitProbeThread : public QFaceCompThread
{
public:
    QTimer* limitTimer() const { return m_pLimitTimer; }
};

// A check whose service is busy until its 1 s limit; the argument is the retry interval in ms.
// "overshoot_ms": from the start of the limit to the end of the check, less the limit.
// "after_flag_ms": from the limit timer's time-out (the flag set) to the end of the check, which is
// what the check loops control; the rest is the timer's own accuracy.
static void BM_BusyUntilLimitOvershoot(benchmark::State& state)
{
    TencentDouble::Reset();
    OssDouble::Reset();
    TencentDouble::Answer busy;
    busy.result = VQTC_BUSY;
    TencentDouble::SetDefaultComp(busy);
    ST_FaceComp_Rule rule;
    rule.iRetryInterval = int(state.range(0));
    LimitProbeThread t;
    t.SetFaceCompData(StandImg(), LiveImg());
    t.SetCheckRule(rule);
    t.SetLimitSecs(1);
    QElapsedTimer clock;
    qint64 flagNs = 0;
    QObject::connect(t.limitTimer(), &QTimer::timeout, [&] { flagNs = clock.nsecsElapsed(); });
    double worstMs = -1e9, sumMs = 0, worstAfterMs = -1e9, sumAfterMs = 0;
    int64_t n = 0;
    for (auto _ : state) {
        clock.start();
        t.StartLimitTimer();
        RunToEnd(t);
        const qint64 endNs = clock.nsecsElapsed();
        const double over = double(endNs) / 1e6 - 1000.0;
        const double after = double(endNs - flagNs) / 1e6;
        worstMs = std::max(worstMs, over);
        sumMs += over;
        worstAfterMs = std::max(worstAfterMs, after);
        sumAfterMs += after;
        ++n;
        LogDouble::Clear();
    }
    state.counters["overshoot_ms"] = n ? sumMs / double(n) : 0.0;
    state.counters["worst_overshoot_ms"] = n ? worstMs : 0.0;
    state.counters["after_flag_ms"] = n ? sumAfterMs / double(n) : 0.0;
    state.counters["worst_after_flag_ms"] = n ? worstAfterMs : 0.0;
    state.counters["bound_ms"] = double(state.range(0)) + 20.0;
    TencentDouble::Reset();
}
BENCHMARK(BM_BusyUntilLimitOvershoot)->Arg(5)->Arg(200)->Arg(1000)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    for (const char* name : {"stand.jpg", "live.jpg"}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write("not really a photo");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_dir = nullptr;
    return 0;
}

#include "bench_compthread.moc"
