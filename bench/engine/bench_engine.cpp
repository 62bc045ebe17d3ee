// Face engine against OpenCV's stock Haar cascade on the sample photos, on one thread:
// time per photo and face counts against the known counts, comparison time per pair, and the
// peak memory of 1,000 detections. Prints a summary with the speed ratios after the runs.
//   bench_engine [--benchmark_filter=...]     (DVZ_SOURCE_DIR: the source tree, default: the build's)

#include "vqimgprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#ifndef DVZ_SOURCE_DIR_DEFAULT
#define DVZ_SOURCE_DIR_DEFAULT "."
#endif
#ifndef DVZ_HAAR_CASCADE
#define DVZ_HAAR_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
#endif

namespace
{

struct Photo
{
    const char* file;
    int faces; // known count of human faces
};

const Photo kPhotos[] = {
    {"face_astronaut.jpg", 1},        {"face_hopper.jpg", 1},         {"face_cameraman.jpg", 1},
    {"face_astronaut_derived.jpg", 1}, {"animal_cat.jpg", 0},          {"animal_raccoon.jpg", 0},
    {"noface_coffee.jpg", 0},         {"exam_640x480_two_faces.jpg", 2}, {"group_12_faces_and_cat.jpg", 12},
};

struct Result
{
    double msPerPhoto = 0;
    int faces = -1;
};
std::map<std::string, Result> g_ours, g_haar;

std::string samplePath(const char* file)
{
    const QByteArray env = qgetenv("DVZ_SOURCE_DIR");
    const std::string root = env.isEmpty() ? std::string(DVZ_SOURCE_DIR_DEFAULT) : env.toStdString();
    return root + "/samples/" + file;
}

double elapsedMs(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_EngineDetection(benchmark::State& state, const Photo* photo)
{
    ST_ImgQUlityData d;
    d.strLocalPath = QString::fromStdString(samplePath(photo->file));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        d.iDetectFaceNum = -1;
        VQ_DetectFaceQuality(d);
    }
    g_ours[photo->file] = {elapsedMs(t0) / double(state.iterations()), d.iDetectFaceNum};
    state.counters["faces"] = d.iDetectFaceNum;
    state.counters["known"] = photo->faces;
    state.counters["wrong"] = d.iDetectFaceNum == photo->faces ? 0 : 1;
}

void BM_HaarCascade(benchmark::State& state, const Photo* photo)
{
    static cv::CascadeClassifier cascade(DVZ_HAAR_CASCADE);
    if (cascade.empty()) {
        state.SkipWithError("Haar cascade not found (Debian package opencv-data)");
        return;
    }
    // Decoding is part of both measurements.
    QFile f(QString::fromStdString(samplePath(photo->file)));
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    std::vector<cv::Rect> faces;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const cv::Mat bgr = cv::imdecode(cv::Mat(1, bytes.size(), CV_8U, const_cast<char*>(bytes.constData())), cv::IMREAD_COLOR);
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(grey, grey);
        cascade.detectMultiScale(grey, faces);
    }
    g_haar[photo->file] = {elapsedMs(t0) / double(state.iterations()), int(faces.size())};
    state.counters["faces"] = double(faces.size());
    state.counters["known"] = photo->faces;
    state.counters["wrong"] = int(faces.size()) == photo->faces ? 0 : 1;
}

void BM_Comparison(benchmark::State& state, const char* a, const char* b)
{
    const QString pa = QString::fromStdString(samplePath(a)), pb = QString::fromStdString(samplePath(b));
    float score = -1;
    for (auto _ : state)
        VQ_PerformFaceComparison(pa, pb, score);
    state.counters["score"] = score;
}

long peakRssKb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Peak memory before and after 1,000 detections: it must not grow with the number of calls.
void BM_Memory1000Detections(benchmark::State& state)
{
    ST_ImgQUlityData d;
    d.strLocalPath = QString::fromStdString(samplePath("face_astronaut_derived.jpg"));
    for (int i = 0; i < 20; ++i)
        VQ_DetectFaceQuality(d); // pools and caches warm
    const long before = peakRssKb();
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i)
            VQ_DetectFaceQuality(d);
    const long after = peakRssKb();
    state.counters["peakRssMB"] = after / 1024.0;
    state.counters["growthMB"] = (after - before) / 1024.0;
}

// Registered last: reports the speed ratio over the whole sample set as counters, for scripts/bench.sh.
void BM_SummaryRatio(benchmark::State& state)
{
    double sumOurs = 0, sumHaar = 0;
    int wrongOurs = 0, wrongHaar = 0;
    for (const Photo& p : kPhotos) {
        if (!g_ours.count(p.file) || !g_haar.count(p.file))
            continue;
        sumOurs += g_ours[p.file].msPerPhoto;
        sumHaar += g_haar[p.file].msPerPhoto;
        wrongOurs += g_ours[p.file].faces != p.faces;
        wrongHaar += g_haar[p.file].faces != p.faces;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(sumOurs);
    state.counters["cascade_over_engine_ratio"] = sumOurs > 0 ? sumHaar / sumOurs : 0;
    state.counters["wrong_engine"] = wrongOurs;
    state.counters["wrong_cascade"] = wrongHaar;
}

void summary()
{
    if (g_ours.empty() || g_haar.empty())
        return;
    std::printf("\n%-30s %10s %10s %7s %6s %6s %6s\n", "photo (one thread)", "engine ms", "cascade ms", "ratio", "known", "engine", "cascade");
    double sumOurs = 0, sumHaar = 0;
    int wrongOurs = 0, wrongHaar = 0;
    for (const Photo& p : kPhotos) {
        if (!g_ours.count(p.file) || !g_haar.count(p.file))
            continue;
        const Result& o = g_ours[p.file];
        const Result& h = g_haar[p.file];
        sumOurs += o.msPerPhoto;
        sumHaar += h.msPerPhoto;
        wrongOurs += o.faces != p.faces;
        wrongHaar += h.faces != p.faces;
        std::printf("%-30s %10.1f %10.1f %6.1fx %6d %6d %6d\n", p.file, o.msPerPhoto, h.msPerPhoto, h.msPerPhoto / o.msPerPhoto,
                    p.faces, o.faces, h.faces);
    }
    std::printf("%-30s %10.1f %10.1f %6.1fx   wrong counts: engine %d, cascade %d\n", "total", sumOurs, sumHaar,
                sumHaar / sumOurs, wrongOurs, wrongHaar);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1); // both detectors on one thread
    for (const Photo& p : kPhotos) {
        benchmark::RegisterBenchmark((std::string("EngineDetection/") + p.file).c_str(), BM_EngineDetection, &p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("HaarCascade/") + p.file).c_str(), BM_HaarCascade, &p)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Comparison/astronaut-derived", BM_Comparison, "face_astronaut.jpg", "face_astronaut_derived.jpg")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Comparison/hopper-exam", BM_Comparison, "face_hopper.jpg", "exam_640x480_two_faces.jpg")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Memory/1000Detections", BM_Memory1000Detections)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Summary/CascadeOverEngine", BM_SummaryRatio)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
