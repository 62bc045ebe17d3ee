// The engine on its harder evaluation set (eval/README.md), on one thread: the cascade's time over the
// engine's for the 100 photos, the share of photos miscounted, and the comparisons' false rejections and
// false accepts at the pass mark 80. The set is built once; each repetition counts and compares it anew.
//   bench_evalset [--benchmark_filter=...]     (DVZ_SOURCE_DIR: the source tree, default: the build's)

#include "evalset.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <cstdio>

namespace
{

std::vector<EvalPhoto> g_set;

void BM_Counts(benchmark::State& state)
{
    EvalCounts c;
    QString error;
    for (auto _ : state) {
        if (!RunEvalCounts(g_set, c, error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
    }
    if (c.cascadeWrong < 0) {
        state.SkipWithError("Haar cascade not found (Debian package opencv-data)");
        return;
    }
    state.counters["cascade_over_engine_ratio"] = c.CascadeOverEngine();
    state.counters["group_photos_cascade_over_engine_ratio"] = c.CascadeOverEngineGroup();
    state.counters["other_photos_cascade_over_engine_ratio"] = c.CascadeOverEngineOther();
    state.counters["miscount_percent"] = c.photos ? 100.0 * c.Miscounts() / c.photos : 0;
    state.counters["too_many"] = c.tooMany;
    state.counters["cascade_miscount_percent"] = c.photos ? 100.0 * c.cascadeWrong / c.photos : 0;
    state.counters["engine_ms"] = c.msEngine;
}

void BM_Pairs(benchmark::State& state)
{
    EvalPairs p;
    for (auto _ : state)
        p = RunEvalPairs(g_set);
    state.counters["false_reject_percent"] = p.FalseRejectPercent();
    state.counters["false_accepts"] = p.falseAccepts;
    state.counters["highest_impostor"] = p.highestImpostor;
    state.counters["genuine_pairs"] = p.genuine;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    const QString src = EvalSourceDir();
    QString error;
    if (!BuildEvalSet(src, g_set, error)) {
        std::fprintf(stderr, "bench_evalset: %s\n", qPrintable(error));
        return 2;
    }
    // The models loaded and the cascade read before anything is timed.
    EvalCounts warm;
    if (!RunEvalCounts(std::vector<EvalPhoto>(g_set.begin(), g_set.begin() + 1), warm, error)) {
        std::fprintf(stderr, "bench_evalset: %s\n", qPrintable(error));
        return 2;
    }
    benchmark::RegisterBenchmark("HarderSet/Counts", BM_Counts)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("HarderSet/Pairs", BM_Pairs)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
