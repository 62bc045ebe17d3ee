// The liveness evaluation (eval/liveness/README.md) as rows of bench/RESULTS.md: per part (HeldOut,
// Tuning) and attack type the share of attack series the pre-exam check accepts, and the share of real
// frame series it refuses, with their counts. The evaluation runs once, at the first benchmark; a missing
// or unreadable data set fails every benchmark and the program.
//   bench_liveness [--benchmark_filter=...]
//   (DVZ_LIVENESS_DATA: the data set, default ~/.cache/dodivadezuz/liveness-data; DVZ_SOURCE_DIR: the source tree)

#include "attacks.h"
#include "liveeval.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <cstdio>
#include <string>

namespace
{

bool g_failed = false;

const LiveEvalResult* Evaluation(std::string& error)
{
    static QString s_error;
    static LiveEvalResult s_result;
    static const bool s_ok = [] {
        const QString src = LiveSourceDir();
        LiveDataSet set;
        if (!LoadLiveData(LiveDataDir(), set, s_error) || !AddSampleFaces(src, set, s_error))
            return false;
        return RunLiveEval(set, AttackBackground(src), LiveEvalOptions(), s_result, s_error);
    }();
    error = s_error.toStdString();
    return s_ok ? &s_result : nullptr;
}

void Fail(benchmark::State& state, const char* why)
{
    g_failed = true;
    state.SkipWithError(why);
}

// The evaluation for one benchmark, or nullptr with the benchmark failed.
const LiveEvalResult* Measured(benchmark::State& state)
{
    std::string error;
    const LiveEvalResult* r = Evaluation(error);
    for (auto _ : state) {
    }
    if (!r)
        Fail(state, error.c_str());
    return r;
}

void BM_Attack(benchmark::State& state, const std::string& split, const std::string& type)
{
    const LiveEvalResult* r = Measured(state);
    if (!r)
        return;
    const auto it = r->Part(split).attacks.find(type);
    if (it == r->Part(split).attacks.end() || it->second.series == 0) {
        Fail(state, "no attack series of this type in this part (no source photo with a face)");
        return;
    }
    const AttackTally& t = it->second;
    state.counters["accepted_percent"] = Percent(t.accepted, t.series);
    state.counters["accepted"] = t.accepted;
    state.counters["attacks"] = t.series;
    state.counters["photo_accepted_percent"] = Percent(t.photosAccepted, t.photos);
}

void BM_RealSeries(benchmark::State& state, const std::string& split)
{
    const LiveEvalResult* r = Measured(state);
    if (!r)
        return;
    const RealTally& re = r->Part(split).real;
    if (re.series == 0) {
        Fail(state, "no real frame series in this part");
        return;
    }
    state.counters["real_refused_percent"] = Percent(re.refused, re.series);
    state.counters["real_refused"] = re.refused;
    state.counters["real_series"] = re.series;
    state.counters["still_real_refused"] = re.stillRefused;
    state.counters["still_real_series"] = re.still;
    state.counters["real_photo_refused_percent"] = Percent(re.photosRefused, re.photos);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    for (const auto& part : {std::make_pair("HeldOut", kHeldOut), std::make_pair("Tuning", kTuning)}) {
        const std::string split = part.second;
        for (const LiveAttack::Type& t : LiveAttack::Types()) {
            const std::string type = t.name;
            benchmark::RegisterBenchmark((std::string("Liveness/") + part.first + "/" + type).c_str(),
                                         [split, type](benchmark::State& s) { BM_Attack(s, split, type); })
                ->Iterations(1);
        }
        benchmark::RegisterBenchmark((std::string("Liveness/") + part.first + "/RealSeries").c_str(),
                                     [split](benchmark::State& s) { BM_RealSeries(s, split); })
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_failed)
        std::fprintf(stderr, "bench_liveness: the liveness evaluation could not be measured (see the errors above)\n");
    return g_failed ? 1 : 0;
}
