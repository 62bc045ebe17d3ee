// Face engine against OpenCV's stock Haar cascade on the sample photos, on one thread:
// time per photo and face counts against the known counts, comparison time per pair, and the
// peak memory of 1,000 detections. Then the engine's own ratios: cost against the photo's size
// (larger copies of the exam photo, an empty canvas), hostile photos against the exam photo,
// a comparison against a detection, `facecheck detect` as a new process against a warm photo, and throughput per core
// with OpenCV's worker threads against one thread per call. Prints a summary after the runs.
//   bench_engine [--benchmark_filter=...]     (DVZ_SOURCE_DIR: the source tree, default: the build's)
// The cold process is the facecheck built next to this program.

#include "vqimgprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef DVZ_SOURCE_DIR_DEFAULT
#define DVZ_SOURCE_DIR_DEFAULT "."
#endif
#ifndef DVZ_HAAR_CASCADE
#define DVZ_HAAR_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
#endif

extern char** environ;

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

// One detection of the photo by the engine, as a host calls it; returns the face count.
int engineDetect(const QString& path)
{
    ST_ImgQUlityData d;
    d.strLocalPath = path;
    d.iDetectFaceNum = -1;
    VQ_DetectFaceQuality(d);
    return d.iDetectFaceNum;
}

// The stock cascade with default parameters on the equalised grey photo, decoding included, as the
// engine's time includes it; returns the face count, or -1 without the cascade file.
int haarDetect(const QByteArray& bytes)
{
    static cv::CascadeClassifier cascade(DVZ_HAAR_CASCADE);
    if (cascade.empty())
        return -1;
    const cv::Mat bgr = cv::imdecode(cv::Mat(1, bytes.size(), CV_8U, const_cast<char*>(bytes.constData())), cv::IMREAD_COLOR);
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(grey, grey);
    std::vector<cv::Rect> faces;
    cascade.detectMultiScale(grey, faces);
    return int(faces.size());
}

QByteArray fileBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void BM_EngineDetection(benchmark::State& state, const Photo* photo)
{
    const QString path = QString::fromStdString(samplePath(photo->file));
    int faces = -1;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        faces = engineDetect(path);
    g_ours[photo->file] = {elapsedMs(t0) / double(state.iterations()), faces};
    state.counters["faces"] = faces;
    state.counters["known"] = photo->faces;
    state.counters["wrong"] = faces == photo->faces ? 0 : 1;
}

void BM_HaarCascade(benchmark::State& state, const Photo* photo)
{
    const QByteArray bytes = fileBytes(samplePath(photo->file));
    if (haarDetect(bytes) < 0) {
        state.SkipWithError("Haar cascade not found (Debian package opencv-data)");
        return;
    }
    int faces = -1;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        faces = haarDetect(bytes);
    g_haar[photo->file] = {elapsedMs(t0) / double(state.iterations()), faces};
    state.counters["faces"] = faces;
    state.counters["known"] = photo->faces;
    state.counters["wrong"] = faces == photo->faces ? 0 : 1;
}

QTemporaryDir* g_tmp = nullptr;
std::map<std::string, std::string> g_made; // name -> file

std::string made(const std::string& name) { return g_made.count(name) ? g_made[name] : std::string(); }

void writeBytes(const std::string& name, const std::vector<uchar>& bytes)
{
    const std::string path = g_tmp->filePath(QString::fromStdString(name)).toStdString();
    QFile f(QString::fromStdString(path));
    if (f.open(QIODevice::WriteOnly) && f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size()))
        g_made[name] = path;
}

// A copy of a JPEG no engine has seen: a comment of its own after the start marker, so other bytes
// and the same picture. Returns its file.
QString unseenCopy(const QByteArray& jpeg, const char* stem)
{
    static int s_serial = 0;
    const QByteArray text = "copy " + QByteArray::number(++s_serial);
    const int length = text.size() + 2;
    const QByteArray copy = jpeg.left(2) + char(0xFF) + char(0xFE) + char(length >> 8) + char(length & 0xFF) + text + jpeg.mid(2);
    const std::string name = std::string(stem) + "_" + std::to_string(s_serial) + ".jpg";
    writeBytes(name, std::vector<uchar>(copy.constBegin(), copy.constEnd()));
    return QString::fromStdString(made(name));
}

// Both photos new to the engine at every iteration (copies with bytes of their own), so that the
// comparison cache, which keeps the features of photos compared before, does not answer.
void BM_Comparison(benchmark::State& state, const char* a, const char* b)
{
    const QByteArray ba = fileBytes(samplePath(a)), bb = fileBytes(samplePath(b));
    float score = -1;
    for (auto _ : state) {
        state.PauseTiming();
        const QString pa = unseenCopy(ba, "pair_a"), pb = unseenCopy(bb, "pair_b");
        state.ResumeTiming();
        VQ_PerformFaceComparison(pa, pb, score);
        state.PauseTiming();
        QFile::remove(pa);
        QFile::remove(pb);
        state.ResumeTiming();
    }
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

// ---------------------------------------------------------------------------------------------
// The engine's own ratios, on photos made here from the exam photo.

void makePhotos()
{
    g_tmp = new QTemporaryDir();
    const cv::Mat exam = cv::imread(samplePath("exam_640x480_two_faces.jpg"), cv::IMREAD_COLOR);
    if (exam.empty())
        return;
    std::vector<uchar> b;
    for (const cv::Size& s : {cv::Size(1280, 960), cv::Size(2560, 1920), cv::Size(4000, 3000)}) {
        cv::Mat big;
        cv::resize(exam, big, s, 0, 0, cv::INTER_CUBIC);
        cv::imencode(".jpg", big, b, {cv::IMWRITE_JPEG_QUALITY, 92});
        writeBytes("exam_" + std::to_string(s.width) + "x" + std::to_string(s.height) + ".jpg", b);
    }
    // The group photo of 12 faces at the pixel counts of the exam photo's sizes (0.3, 1.2, 4.9 and
    // 12 MP), its shape kept: the cost of a large photo with many faces.
    const cv::Mat group = cv::imread(samplePath("group_12_faces_and_cat.jpg"), cv::IMREAD_COLOR);
    if (!group.empty())
        for (const cv::Size& s : {cv::Size(640, 480), cv::Size(1280, 960), cv::Size(2560, 1920), cv::Size(4000, 3000)}) {
            const double scale = std::sqrt(double(s.area()) / double(group.cols * group.rows));
            const cv::Size to(int(std::lround(group.cols * scale)), int(std::lround(group.rows * scale)));
            cv::Mat big;
            cv::resize(group, big, to, 0, 0, to.width > group.cols ? cv::INTER_CUBIC : cv::INTER_AREA);
            cv::imencode(".jpg", big, b, {cv::IMWRITE_JPEG_QUALITY, 92});
            writeBytes("group12_" + std::to_string(to.width) + "x" + std::to_string(to.height) + ".jpg", b);
        }
    cv::imencode(".jpg", cv::Mat(960, 1280, CV_8UC3, cv::Scalar(128, 128, 128)), b);
    writeBytes("empty_1280x960.jpg", b);
    // Hostile photos: valid files whose shape or container once cost the engine seconds to minutes.
    const cv::Scalar skin(90, 120, 200);
    cv::imencode(".jpg", cv::Mat(4000, 1, CV_8UC3, skin), b);
    writeBytes("hostile_1x4000.jpg", b);
    cv::imencode(".png", cv::Mat(8000, 1, CV_8UC3, skin), b);
    writeBytes("hostile_1x8000.png", b);
    cv::imencode(".jpg", cv::Mat(40000, 120, CV_8UC3, skin), b);
    writeBytes("hostile_120x40000.jpg", b);
    cv::imencode(".jpg", exam, b);
    std::vector<uchar> app1(b.begin(), b.begin() + 2);
    for (int i = 0; i < 100000; ++i)
        app1.insert(app1.end(), {0xFF, 0xE1, 0x00, 0x02});
    app1.insert(app1.end(), b.begin() + 2, b.end());
    writeBytes("hostile_100000_app1.jpg", app1);
    cv::Mat strip(4000, 400, CV_8UC3, cv::Scalar(127, 127, 127));
    exam(cv::Rect(100, 100, 380, 380)).copyTo(strip(cv::Rect(10, 1800, 380, 380)));
    cv::imencode(".jpg", strip, b);
    writeBytes("strip_400x4000.jpg", b); // the longest shape accepted
}

// The median time of n runs.
double medianMs(const std::function<void()>& run, int n)
{
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        t.push_back(elapsedMs(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double detectMs(const std::string& path, int reps, int* faces = nullptr)
{
    const QString p = QString::fromStdString(path);
    const int found = engineDetect(p); // warm
    if (faces)
        *faces = found;
    return medianMs([&] { engineDetect(p); }, reps);
}

std::map<std::string, double> g_ratios; // for the summary

// Time of a photo against the 640x480 exam photo of two faces (median of repetitions, both in the same
// run): larger copies of the exam photo (2 faces) and of the group photo (12 faces), an empty canvas,
// hostile photos.
void BM_SizeRatio(benchmark::State& state, const char* name)
{
    const std::string path = made(name);
    if (path.empty()) {
        state.SkipWithError("photo not made");
        return;
    }
    double ms = 0, base = 0;
    int faces = -1;
    for (auto _ : state) {
        base = detectMs(samplePath("exam_640x480_two_faces.jpg"), 9);
        ms = detectMs(path, 9, &faces);
    }
    state.counters["ms"] = ms;
    state.counters["faces"] = faces;
    state.counters["over_exam_ratio"] = ms / base;
    g_ratios[std::string(name) + " / exam photo"] = ms / base;
}

double median(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A comparison with the exam photo against a detection of the same exam photo, the median of 9 each,
// every live photo new to the engine (a copy of the exam photo with bytes of its own). registeredSeen:
// the registered photo is the same at every comparison, as at every check of an exam; else it is new
// too, the whole cost of a comparison.
void BM_ComparisonOverDetection(benchmark::State& state, bool registeredSeen)
{
    const QByteArray exam = fileBytes(samplePath("exam_640x480_two_faces.jpg"));
    const QByteArray hopper = fileBytes(samplePath("face_hopper.jpg"));
    const QString registered = QString::fromStdString(samplePath("face_hopper.jpg"));
    const int n = 9;
    double cmp = 0, det = 0;
    float score = -1;
    for (auto _ : state) {
        std::vector<QString> live, reg;
        for (int i = 0; i <= n; ++i) {
            live.push_back(unseenCopy(exam, "live"));
            reg.push_back(registeredSeen ? registered : unseenCopy(hopper, "registered"));
        }
        // Warm, and the registered photo compared once before.
        engineDetect(live[n]);
        VQ_PerformFaceComparison(reg[n], live[n], score);
        std::vector<double> tc, td;
        for (int i = 0; i < n; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            engineDetect(live[i]);
            td.push_back(elapsedMs(t0));
            t0 = std::chrono::steady_clock::now();
            VQ_PerformFaceComparison(reg[i], live[i], score);
            tc.push_back(elapsedMs(t0));
        }
        det = median(td);
        cmp = median(tc);
        for (int i = 0; i <= n; ++i) {
            QFile::remove(live[i]);
            if (!registeredSeen)
                QFile::remove(reg[i]);
        }
    }
    state.counters["comparison_ms"] = cmp;
    state.counters["detection_ms"] = det;
    state.counters["score"] = score;
    state.counters["comparison_over_detection_ratio"] = cmp / det;
    g_ratios[registeredSeen ? "comparison / detection, registered photo seen" : "comparison / detection, both photos new"] = cmp / det;
}

// The command users run, `facecheck detect PHOTO --json`, as a new process: its whole time from the
// spawn to its exit (posix_spawn and waitpid, as a shell's time measures a command, so no process
// machinery of this large parent is counted). Its settings file keeps the evidence copies and the log
// in dir. false when it fails, runs over 30 s, or its record does not hold the photo's face count.
bool runFacecheck(const QString& exe, const QString& photo, const QString& dir, int faces, double& wholeMs)
{
    const QString ini = QDir(dir).filePath(QStringLiteral("bench.ini"));
    if (!QFile::exists(ini)) {
        QFile f(ini);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("[storage]\nroot=%1\n[log]\nfile=%2\n")
                    .arg(QDir(dir).filePath(QStringLiteral("objects")), QDir(dir).filePath(QStringLiteral("dodivadezuz.log")))
                    .toUtf8());
    }
    int out[2];
    if (pipe(out) != 0)
        return false;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const QByteArray file = QFile::encodeName(exe), arg = QFile::encodeName(photo), cfg = QFile::encodeName(ini);
    const char* argv[] = {file.constData(), "detect", arg.constData(), "--json", "--config", cfg.constData(), nullptr};
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, file.constData(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    QByteArray text;
    char buf[4096];
    auto drain = [&] {
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, int(n));
    };
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        drain();
        if (elapsedMs(t0) > 30000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(out[0]);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    wholeMs = elapsedMs(t0);
    drain();
    close(out[0]);
    // 0 passed, 1 not passed: both are a measured photo; its record says how many faces.
    const QJsonObject rec = QJsonDocument::fromJson(text).object();
    const int measured = rec.value(QStringLiteral("result")).toObject().value(QStringLiteral("iDetectFaceNum")).toInt(-1);
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 && measured == faces;
}

// `facecheck detect PHOTO` as a new process over a warm detection of the same photo in this process,
// measured just before it (the median of the five runs' ratios, so that a shared machine's changing
// speed moves both sides of each ratio alike). facecheck is the one built next to this program
// (DVZ_FACECHECK: another); without it the row fails.
void BM_ColdStart(benchmark::State& state)
{
    const QString exam = QString::fromStdString(samplePath("exam_640x480_two_faces.jpg"));
    const QByteArray env = qgetenv("DVZ_FACECHECK");
    const QString exe = !env.isEmpty() ? QString::fromLocal8Bit(env)
                                       : QStandardPaths::findExecutable(QStringLiteral("facecheck"), {QCoreApplication::applicationDirPath()});
    if (exe.isEmpty() || !QFileInfo(exe).isExecutable()) {
        state.SkipWithError("facecheck not found next to bench_engine (build it, or name it in DVZ_FACECHECK)");
        return;
    }
    QTemporaryDir dir;
    std::vector<double> whole, warmMs, ratio;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            const double warm = detectMs(exam.toStdString(), 5);
            double w = 0;
            if (!runFacecheck(exe, exam, dir.path(), 2, w)) {
                state.SkipWithError("facecheck detect did not measure the photo's two faces");
                return;
            }
            whole.push_back(w);
            warmMs.push_back(warm);
            ratio.push_back(w / warm);
        }
    }
    state.counters["process_ms"] = median(whole);
    state.counters["warm_ms"] = median(warmMs);
    state.counters["process_over_warm_ratio"] = median(ratio);
    g_ratios["facecheck detect process / warm"] = median(ratio);
}

double cpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Photos per second of wall time and per CPU second, for callers in parallel and OpenCV's worker
// threads (threads: 0 = OpenCV's default, one per core). Restores one thread afterwards.
void BM_Throughput(benchmark::State& state)
{
    const int callers = int(state.range(0)), threads = int(state.range(1));
    const std::vector<std::string> photos = {samplePath("exam_640x480_two_faces.jpg"), samplePath("face_astronaut.jpg"),
                                             samplePath("face_hopper.jpg"), samplePath("noface_coffee.jpg")};
    const int perCaller = 24;
    cv::setNumThreads(threads == 0 ? -1 : threads);
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int c = 0; c < callers; ++c)
            pool.emplace_back([&, c] {
                ST_ImgQUlityData d;
                for (int i = 0; i < perCaller; ++i) {
                    d.strLocalPath = QString::fromStdString(photos[(i + c) % photos.size()]);
                    VQ_DetectFaceQuality(d);
                }
            });
        for (std::thread& t : pool)
            t.join();
        wall = elapsedMs(t0) / 1000;
        cpu = cpuSeconds() - cpu0;
    }
    cv::setNumThreads(1);
    const double n = double(callers) * perCaller;
    state.counters["photos_per_s"] = n / wall;
    state.counters["photos_per_cpu_s"] = n / cpu;
    state.counters["cpu_over_wall_ratio"] = cpu / wall;
    const std::string key = std::to_string(callers) + (callers == 1 ? " caller, " : " callers, ") +
                            (threads == 0 ? "OpenCV threads" : "1 thread per call");
    g_ratios["photos per CPU second, " + key] = n / cpu;
    g_ratios["photos per second, " + key] = n / wall;
}

// The speed ratio over the whole sample set, measured here in one go (each photo once to warm up, then
// the median of 5 engine and 3 cascade runs), so that a repetition does not depend on which other
// benchmarks have run before it (repetitions are interleaved at random).
void BM_SummaryRatio(benchmark::State& state)
{
    double sumOurs = 0, sumHaar = 0;
    int wrongOurs = 0, wrongHaar = 0;
    for (auto _ : state) {
        sumOurs = sumHaar = 0;
        wrongOurs = wrongHaar = 0;
        for (const Photo& p : kPhotos) {
            const QString path = QString::fromStdString(samplePath(p.file));
            const QByteArray bytes = fileBytes(samplePath(p.file));
            const int ours = engineDetect(path), haar = haarDetect(bytes);
            if (haar < 0) {
                state.SkipWithError("Haar cascade not found (Debian package opencv-data)");
                return;
            }
            wrongOurs += ours != p.faces;
            wrongHaar += haar != p.faces;
            sumOurs += medianMs([&] { engineDetect(path); }, 5);
            sumHaar += medianMs([&] { haarDetect(bytes); }, 3);
        }
    }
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

void engineSummary()
{
    if (g_ratios.empty())
        return;
    std::printf("\n%-60s %8s\n", "engine (one thread unless said)", "value");
    for (const auto& r : g_ratios)
        std::printf("%-60s %8.3f\n", r.first.c_str(), r.second);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1); // both detectors on one thread
    makePhotos();
    for (const Photo& p : kPhotos) {
        benchmark::RegisterBenchmark((std::string("EngineDetection/") + p.file).c_str(), BM_EngineDetection, &p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("HaarCascade/") + p.file).c_str(), BM_HaarCascade, &p)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Comparison/astronaut-derived", BM_Comparison, "face_astronaut.jpg", "face_astronaut_derived.jpg")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Comparison/hopper-exam", BM_Comparison, "face_hopper.jpg", "exam_640x480_two_faces.jpg")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Memory/1000Detections", BM_Memory1000Detections)->Iterations(1)->Unit(benchmark::kMillisecond);
    for (const char* name : {"exam_1280x960.jpg", "exam_2560x1920.jpg", "exam_4000x3000.jpg", "group12_701x438.jpg",
                             "group12_1402x876.jpg", "group12_2804x1753.jpg", "group12_4382x2739.jpg", "empty_1280x960.jpg",
                             "strip_400x4000.jpg", "hostile_1x4000.jpg", "hostile_1x8000.png", "hostile_120x40000.jpg",
                             "hostile_100000_app1.jpg"})
        benchmark::RegisterBenchmark((std::string("SizeRatio/") + name).c_str(), BM_SizeRatio, name)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ComparisonOverDetection/registered_seen", BM_ComparisonOverDetection, true)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ComparisonOverDetection/both_new", BM_ComparisonOverDetection, false)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ColdStart", BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Throughput", BM_Throughput)->ArgNames({"callers", "threads"})
        ->Args({1, 0})->Args({1, 1})->Args({4, 0})->Args({4, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Summary/CascadeOverEngine", BM_SummaryRatio)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    engineSummary();
    delete g_tmp;
    return 0;
}
