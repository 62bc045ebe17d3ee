// Throughput of faceservice instances behind Debian's nginx (the site of deploy/), each instance
// pinned to cores of its own: 1, 2 and 4 instances with the same number of cores each, and 4
// instances of one core share against one instance holding all those cores. Every call is a Baidu
// match through the wrapper of a photo pair no call has sent before (copies of the samples made
// distinct before the timed span), so no cache of the engine answers it.
//   bench_faceservice_nginx [--benchmark_filter=...]
// Counters: per_s (calls answered per second), scale_ratio (against 1 instance on one instance's
// cores: ideally the number of instances), split_ratio (4 instances against 1 instance on the same
// cores: about 1 when instances cost nothing beside their workers). A missing nginx, a failed start
// or a failed call fails the program (exit code 1), never a silent skip.

#include "deploykit.h"
#include "vqbaidu.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <sched.h>
#include <thread>
#include <vector>

using namespace DeployKit;

namespace
{
const int kCallsPerBatch = 32;
const int kCallers = 8;
const int kIterations = 3;
bool g_failed = false;
int g_repetitions = 1; // --benchmark_repetitions: every repetition gets photos of its own
// Batches of one repetition: BM_Instances 1 (one setup), 2 and 4 (two setups each), BM_SameCores (two).
const int kBatchesPerRepetition = kIterations * (1 + 2 + 2 + 2);

// The deployments: "big" is one instance on the cores of the four small ones.
enum Setup { One, Two, Four, Big, SetupCount };

struct Fixture
{
    QTemporaryDir tmp;
    std::vector<std::unique_ptr<Child>> services; // 0..3: one core set each; 4: all four sets
    std::vector<int> ports;
    std::unique_ptr<Child> nginx[SetupCount];
    int nginxPort[SetupCount] = {0, 0, 0, 0};
    std::vector<QByteArray> photos; // file:// addresses, two per call
    std::atomic<int> next{0};
    int coresEach = 1;
    QString why;

    Fixture()
    {
        const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT));
        if (qEnvironmentVariableIsEmpty("DVZ_BINARY_DIR"))
            qputenv("DVZ_BINARY_DIR", QByteArray(DVZ_BINARY_DIR_DEFAULT));
        if (NginxExecutable().isEmpty()) {
            why = QStringLiteral("nginx missing (Debian package nginx; scripts/install-deps.sh installs it)");
            return;
        }
        const QByteArray site = ReadFile(src + QStringLiteral("/deploy/nginx-faceservice.conf"));
        if (site.isEmpty()) {
            why = QStringLiteral("deploy/nginx-faceservice.conf missing");
            return;
        }

        // The cores this process may use: four sets of coresEach for the instances, the rest (at
        // least one) for nginx and the callers.
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    cpus.push_back(c);
        if (cpus.size() < 5) {
            why = QStringLiteral("fewer than 5 cores allowed (%1): 4 pinned instances and the balancer need them").arg(cpus.size());
            return;
        }
        coresEach = qMax(1, int(cpus.size() - 1) / 4);
        auto coreList = [&](int first, int count) {
            QStringList l;
            for (int i = first; i < first + count; ++i)
                l << QString::number(cpus[size_t(i)]);
            return l.join(QLatin1Char(','));
        };
        const QString rest = coreList(4 * coresEach, int(cpus.size()) - 4 * coresEach);

        // Photos: copies of two samples, each a little brighter or darker and shifted, so that no two
        // carry the same bytes; kept in the folder store.
        const QString root = tmp.filePath(QStringLiteral("objects"));
        const QString dir = root + QStringLiteral("/lumenvault/bench");
        QDir().mkpath(dir);
        const cv::Mat a = cv::imread((src + QStringLiteral("/samples/face_astronaut.jpg")).toStdString(), cv::IMREAD_COLOR);
        const cv::Mat b = cv::imread((src + QStringLiteral("/samples/face_astronaut_derived.jpg")).toStdString(), cv::IMREAD_COLOR);
        if (a.empty() || b.empty()) {
            why = QStringLiteral("the sample photos are missing");
            return;
        }
        const int calls = (SetupCount + g_repetitions * kBatchesPerRepetition) * kCallsPerBatch;
        for (int i = 0; i < calls; ++i) {
            for (int side = 0; side < 2; ++side) {
                cv::Mat img;
                (side == 0 ? a : b).convertTo(img, -1, 1.0, double(i % 21) - 10.0);
                const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, double(i % 5), 0, 1, double((i / 5) % 5));
                cv::warpAffine(img, img, shift, img.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                const QString path = dir + QStringLiteral("/%1_%2.jpg").arg(i).arg(side);
                if (!cv::imwrite(path.toStdString(), img, {cv::IMWRITE_JPEG_QUALITY, 90})) {
                    why = QStringLiteral("cannot write the photos");
                    return;
                }
                photos.push_back(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toUtf8());
            }
        }

        // Five instances on one settings file (shared token secret), each pinned with taskset.
        const QString ini = tmp.filePath(QStringLiteral("service.ini"));
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), root);
            s.setValue(QStringLiteral("faceservice/tokenSecret"), QStringLiteral("bench-shared-token-secret-0123456789abcdef"));
            s.setValue(QStringLiteral("faceservice/maxPendingJobs"), 64);
            s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("service.lib.log")));
            s.setValue(QStringLiteral("log/level"), 3);
        }
        const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
        if (taskset.isEmpty()) {
            why = QStringLiteral("taskset missing");
            return;
        }
        for (int i = 0; i < 5; ++i) {
            const QString cores = i < 4 ? coreList(i * coresEach, coresEach) : coreList(0, 4 * coresEach);
            const int workers = i < 4 ? coresEach : 4 * coresEach;
            const QString own = tmp.filePath(QStringLiteral("service%1.ini").arg(i));
            QFile::remove(own);
            QFile::copy(ini, own);
            {
                QSettings s(own, QSettings::IniFormat);
                s.setValue(QStringLiteral("faceservice/judgeWorkers"), workers);
            }
            services.emplace_back(new Child);
            const int port = StartService(*services.back(), own, tmp.filePath(QStringLiteral("service%1.log").arg(i)), why,
                                          QStringList(), {taskset, QStringLiteral("-c"), cores});
            if (port == 0)
                return;
            ports.push_back(port);
        }
        auto up = [&](std::initializer_list<int> which) {
            QStringList l;
            for (int i : which)
                l << QStringLiteral("127.0.0.1:%1").arg(ports[size_t(i)]);
            return l;
        };
        const QStringList upstreams[SetupCount] = {up({0}), up({0, 1}), up({0, 1, 2, 3}), up({4})};
        for (int s = 0; s < SetupCount; ++s) {
            nginx[s].reset(new Child);
            // nginx on the cores left for it and the callers, with worker processes as deployed.
            const QString d = tmp.filePath(QStringLiteral("nginx%1").arg(s));
            nginxPort[s] = StartNginx(*nginx[s], d, site, upstreams[s], why, 2);
            if (nginxPort[s] == 0)
                return;
            QProcess pin;
            pin.start(taskset, {QStringLiteral("-a"), QStringLiteral("-c"), QStringLiteral("-p"), rest, QString::number(nginx[s]->processId())});
            pin.waitForFinished(5000);
        }
        // This process (the callers) on the rest too; the children started above keep their own.
        cpu_set_t mine;
        CPU_ZERO(&mine);
        for (int i = 4 * coresEach; i < int(cpus.size()); ++i)
            CPU_SET(cpus[size_t(i)], &mine);
        sched_setaffinity(0, sizeof mine, &mine);

        qputenv("DODIVADEZUZ_CONFIG", tmp.filePath(QStringLiteral("bench.ini")).toLocal8Bit());
        QSettings s(tmp.filePath(QStringLiteral("bench.ini")), QSettings::IniFormat);
        s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("bench.log")));
        s.setValue(QStringLiteral("log/level"), 3);
        s.setValue(QStringLiteral("baidu/totalTimeoutMs"), 60000);
        s.sync();
    }

    void Use(Setup s)
    {
        QSettings st(qEnvironmentVariable("DODIVADEZUZ_CONFIG"), QSettings::IniFormat);
        st.setValue(QStringLiteral("baidu/endpoint"), QStringLiteral("http://127.0.0.1:%1").arg(nginxPort[s]));
        st.sync();
    }

    bool Call()
    {
        const int i = next++;
        if (2 * size_t(i) + 1 >= photos.size())
            return false;
        ST_BaiduFaceData img[2];
        img[0].pImage = photos[2 * size_t(i)].constData();
        img[1].pImage = photos[2 * size_t(i) + 1].constData();
        ST_BaiduFaceCompRst rst;
        return VQ_BDVerifyFaceCompare(img, 2, rst) == VQBD_OK && rst.iErrCode == 0;
    }

    // kCallsPerBatch calls over kCallers threads through setup s; the seconds, or -1 when a call failed.
    double Batch(Setup s)
    {
        Use(s);
        std::atomic<int> ok{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < kCallers; ++c)
            threads.emplace_back([&, c] {
                for (int i = c; i < kCallsPerBatch; i += kCallers)
                    ok += Call() ? 1 : 0;
            });
        for (auto& t : threads)
            t.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return ok == kCallsPerBatch ? secs : -1;
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
}

bool Ready(benchmark::State& state, Fixture& fx)
{
    if (!fx.why.isEmpty()) {
        g_failed = true;
        state.SkipWithError(qPrintable(fx.why));
        return false;
    }
    static bool warm = false;
    if (!warm) { // models loaded and connections made in every setup
        for (int s = 0; s < SetupCount; ++s)
            if (fx.Batch(Setup(s)) < 0) {
                g_failed = true;
                state.SkipWithError("a warm-up call failed (face models installed?)");
                return false;
            }
        warm = true;
    }
    return true;
}

// N instances (one core set each) against 1, taking turns within each iteration.
void BM_Instances(benchmark::State& state)
{
    Fixture& fx = Shared();
    if (!Ready(state, fx))
        return;
    const Setup setup = state.range(0) == 1 ? One : state.range(0) == 2 ? Two : Four;
    double ours = 0, base = 0;
    for (auto _ : state) {
        const double a = fx.Batch(setup), b = setup == One ? a : fx.Batch(One);
        if (a < 0 || b < 0) {
            g_failed = true;
            state.SkipWithError("a call failed");
            return;
        }
        ours += a;
        base += b;
    }
    const double n = double(state.iterations()) * kCallsPerBatch;
    state.counters["per_s"] = n / ours;
    state.counters["cores_each"] = fx.coresEach;
    if (setup != One)
        state.counters["scale_ratio"] = base / ours;
}

// 4 instances of one core set each against 1 instance on all four sets.
void BM_SameCores(benchmark::State& state)
{
    Fixture& fx = Shared();
    if (!Ready(state, fx))
        return;
    double split = 0, big = 0;
    for (auto _ : state) {
        const double a = fx.Batch(Four), b = fx.Batch(Big);
        if (a < 0 || b < 0) {
            g_failed = true;
            state.SkipWithError("a call failed");
            return;
        }
        split += a;
        big += b;
    }
    const double n = double(state.iterations()) * kCallsPerBatch;
    state.counters["per_s"] = n / split;
    state.counters["big_per_s"] = n / big;
    state.counters["split_ratio"] = big / split;
}

BENCHMARK(BM_Instances)->ArgName("instances")->Arg(1)->Arg(2)->Arg(4)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SameCores)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (qstrncmp(argv[i], "--benchmark_repetitions=", 24) == 0)
            g_repetitions = qMax(1, atoi(argv[i] + 24));
    benchmark::Initialize(&argc, argv);
    if (NginxExecutable().isEmpty()) {
        std::fprintf(stderr, "bench_faceservice_nginx: nginx missing (Debian package nginx; scripts/install-deps.sh installs it)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_failed)
        std::fprintf(stderr, "bench_faceservice_nginx: %s\n", qPrintable(Shared().why.isEmpty() ? QStringLiteral("a call failed") : Shared().why));
    return g_failed ? 1 : 0;
}
