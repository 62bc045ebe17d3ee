// Batch scaling with the real engine and the folder store: a batch of small photos checked with one
// check in flight and with N in flight, a new check thread per photo started from the owner's event
// loop (as a batch host does), against the engine called alone from one and from N threads.
//   bench_batch [--benchmark_filter=...]      (the face models must be installed)
// Counters:
//   speedup_ratio         batch time with one check in flight / with N in flight (through the threads)
//   engine_speedup_ratio  the same for the engine called alone, no check threads: the ceiling the
//                         threads can reach on this machine
//   ms_per_check_1, ms_per_check_N   wall time of one check with one / N in flight
//   library_ms            time per check with one in flight through the threads, less the engine alone
//   fresh_thread_ms       what the engine alone costs more per call when each call runs on a new thread
//                         (as each check does) than when one thread makes all the calls
//   rss_mb_per_job        resident memory added per extra check in flight (Linux)
//   cpu_ms_per_check_1    CPU time of the whole process per check with one in flight (Linux): above
//                         ms_per_check_1 when OpenCV's own workers help the one check
// Second argument cvthreads: 0 leaves OpenCV's thread count as the engine sets it; 1 sets one thread
// (cv::setNumThreads) for the row, to show how far the batch scales when each check uses one core.
// Both sides alternate within one iteration, so that drift of a shared machine hits both alike.

#include "qfacecompthread.h"
#include "qfacedetectthread.h"
#include "vqimgprocess.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
const int kPhotos = 40;

struct Fixture
{
    QTemporaryDir tmp;
    QStringList photos;                       // kPhotos small photos, 300 to 640 pixels wide
    QList<QPair<QString, QString>> pairs;     // kPhotos genuine and impostor pairs of one face each
    QString why;

    Fixture()
    {
        const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT));
        const QStringList names = {"face_astronaut", "face_hopper", "face_cameraman", "face_astronaut_derived",
                                   "animal_cat", "animal_raccoon", "noface_coffee", "exam_640x480_two_faces"};
        for (int i = 0; i < kPhotos; ++i) {
            const QString to = tmp.filePath(QStringLiteral("p%1.jpg").arg(i));
            QFile::copy(src + QStringLiteral("/samples/") + names.at(i % names.size()) + QStringLiteral(".jpg"), to);
            photos << to;
        }
        // photos 0 to 3: astronaut, hopper, cameraman, the astronaut's derived copy; one genuine pair in four.
        const int kPairs[4][2] = {{0, 3}, {0, 1}, {1, 2}, {2, 3}};
        for (int i = 0; i < kPhotos; ++i)
            pairs << qMakePair(photos.at(kPairs[i % 4][0]), photos.at(kPairs[i % 4][1]));

        const QString ini = tmp.filePath(QStringLiteral("bench.ini"));
        qputenv("DODIVADEZUZ_CONFIG", ini.toLocal8Bit());
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("bench.log")));
        s.setValue(QStringLiteral("storage/backend"), QStringLiteral("folder"));
        s.setValue(QStringLiteral("storage/root"), tmp.filePath(QStringLiteral("objects")));
        // The batch repeats its photos: every check computes them, as the first check of a photo does,
        // rather than taking them from the comparison cache.
        s.setValue(QStringLiteral("imgprocess/featureCacheEntries"), 0);
        s.sync();

        ST_ImgQUlityData d;
        d.strLocalPath = photos.first();
        if (!VQ_DetectFaceQuality(d) || d.iDetectFaceNum != 1)
            why = QStringLiteral("the engine did not find the face of the first sample (face models installed?)");
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
}

qint64 RssBytes()
{
#ifdef __linux__
    QFile f(QStringLiteral("/proc/self/statm"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> v = f.readAll().split(' ');
        if (v.size() > 1)
            return v.at(1).toLongLong() * 4096;
    }
#endif
    return 0;
}

double CpuSeconds()
{
#ifdef __linux__
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) == 0)
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
    return 0;
}

enum Kind { Detect, Compare };

// The whole batch with `jobs` checks in flight, each a new check thread; the checks that gave the
// expected kind of answer (a face count, a comparison that ran).
int ThreadBatch(Fixture& fx, Kind kind, int jobs)
{
    QEventLoop loop;
    int next = 0, running = 0, ok = 0;
    std::function<void()> launch = [&] {
        while (running < jobs && next < kPhotos) {
            const int i = next++;
            ++running;
            QFaceCheckThreadBase* t = nullptr;
            if (kind == Detect) {
                auto* d = new QFaceDetectThread;
                ST_ImgFaceCheckPath img;
                img.strLocalPath = fx.photos.at(i);
                d->SetDetectImg(img);
                QObject::connect(d, &QThread::finished, d, [&, d] {
                    ok += d->GetDetectRslt().iDetectFaceNum >= 0 ? 1 : 0;
                    d->deleteLater();
                    --running;
                    launch();
                });
                t = d;
            } else {
                auto* c = new QFaceCompThread;
                ST_ImgFaceCheckPath a, b;
                a.strLocalPath = fx.pairs.at(i).first;
                b.strLocalPath = fx.pairs.at(i).second;
                c->SetFaceCompData(a, b);
                ST_FaceComp_Rule rule;
                rule.iCompService = 2; // the local engine
                c->SetCheckRule(rule);
                QObject::connect(c, &QThread::finished, c, [&, c] {
                    // A comparison that ran: passed, or refused on its score.
                    const int code = c->GetCompDetectRslt().jsonCompRslt.value(QStringLiteral("detectResult")).toString().toInt();
                    ok += code == FC_RSLT_PASS || code == FC_RSLT_SCORE_LOW ? 1 : 0;
                    c->deleteLater();
                    --running;
                    launch();
                });
                c->StartLimitTimer();
                t = c;
            }
            t->start();
        }
        if (running == 0 && next >= kPhotos)
            loop.quit();
    };
    QMetaObject::invokeMethod(&loop, [&] { launch(); }, Qt::QueuedConnection);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ok;
}

// One call of the engine alone for photo (or pair) i; true when it judged it.
bool EngineCall(const Fixture& fx, Kind kind, int i)
{
    if (kind == Detect) {
        ST_ImgQUlityData d;
        d.strLocalPath = fx.photos.at(i);
        VQ_DetectFaceQuality(d);
        return d.iDetectFaceNum >= 0;
    }
    float score = 0;
    return VQ_PerformFaceComparison(fx.pairs.at(i).first, fx.pairs.at(i).second, score);
}

// The same work with the engine called alone from `threads` threads.
int EngineBatch(Fixture& fx, Kind kind, int threads)
{
    std::atomic<int> next{0}, ok{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = next++; i < kPhotos; i = next++)
                ok += EngineCall(fx, kind, i) ? 1 : 0;
        });
    for (auto& t : pool)
        t.join();
    return ok;
}

// The engine alone, one call at a time, each on a thread of its own that ends after the call, as a
// check thread does; against the same calls on one thread (EngineBatch with one thread).
int EngineFreshThreads(Fixture& fx, Kind kind)
{
    int ok = 0;
    for (int i = 0; i < kPhotos; ++i) {
        std::thread t([&] { ok += EngineCall(fx, kind, i) ? 1 : 0; });
        t.join();
    }
    return ok;
}

int g_iMostInFlight = 1;

void BM_Batch(benchmark::State& state, Kind kind)
{
    Fixture& fx = Shared();
    if (!fx.why.isEmpty()) {
        state.SkipWithError(qPrintable(fx.why));
        return;
    }
    const int jobs = int(state.range(0));
    const int cvDefault = cv::getNumThreads();
    if (state.range(1) > 0)
        cv::setNumThreads(int(state.range(1)));
    // Warm-up: engines for one caller, the upload lanes, the log file.
    if (ThreadBatch(fx, kind, 1) != kPhotos || EngineBatch(fx, kind, 1) != kPhotos) {
        state.SkipWithError("a check of the warm-up failed");
        return;
    }
    const qint64 rss0 = RssBytes();
    const int engines0 = g_iMostInFlight;
    double one = 0, oneCpu = 0, many = 0, engOne = 0, engMany = 0, engFresh = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        const double cpu0 = CpuSeconds();
        clock.start();
        const int a = ThreadBatch(fx, kind, 1);
        one += clock.nsecsElapsed() / 1e9;
        oneCpu += CpuSeconds() - cpu0;
        clock.start();
        const int b = ThreadBatch(fx, kind, jobs);
        many += clock.nsecsElapsed() / 1e9;
        clock.start();
        const int c = EngineBatch(fx, kind, 1);
        engOne += clock.nsecsElapsed() / 1e9;
        clock.start();
        const int d = EngineBatch(fx, kind, jobs);
        engMany += clock.nsecsElapsed() / 1e9;
        clock.start();
        const int e = EngineFreshThreads(fx, kind);
        engFresh += clock.nsecsElapsed() / 1e9;
        if (a != kPhotos || b != kPhotos || c != kPhotos || d != kPhotos || e != kPhotos) {
            state.SkipWithError("a check failed");
            break;
        }
    }
    cv::setNumThreads(cvDefault);
    const double n = double(state.iterations());
    state.counters["speedup_ratio"] = one / many;
    state.counters["engine_speedup_ratio"] = engOne / engMany;
    state.counters["ms_per_check_1"] = one * 1000.0 / (n * kPhotos);
    state.counters["ms_per_check_N"] = many * 1000.0 * jobs / (n * kPhotos);
    state.counters["cpu_ms_per_check_1"] = oneCpu * 1000.0 / (n * kPhotos);
    state.counters["fresh_thread_ms"] = (engFresh - engOne) * 1000.0 / (n * kPhotos);
    state.counters["library_ms"] = (one - engOne) * 1000.0 / (n * kPhotos);
    if (jobs > engines0 && rss0 > 0) {
        state.counters["rss_mb_per_job"] = double(RssBytes() - rss0) / (1024.0 * 1024.0) / double(jobs - engines0);
        g_iMostInFlight = jobs;
    }
}

BENCHMARK_CAPTURE(BM_Batch, Detect, Detect)->ArgNames({"jobs", "cvthreads"})->Args({8, 0})->Args({8, 1})
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Batch, Compare, Compare)->ArgNames({"jobs", "cvthreads"})->Args({4, 0})->Args({8, 0})->Args({8, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
