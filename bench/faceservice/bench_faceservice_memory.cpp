// Peak memory of the offline face service with 16 match requests of heavy but valid photos in flight at
// once: each request carries the same photo twice, inline (base64). A fresh service per row, 16 judge
// workers so that all 16 are judged together, warmed up by one match of two sample photos.
//   photo:0  the two sample photos (the baseline)
//   photo:1  a 40 MP progressive JPEG of 64 scans (4:2:0): a sample face enlarged, so both are matched
//   photo:2  a 40 MP PNG of zeros (RGBA, 16 bits; a few hundred KB)
//   photo:3  a 5.5 MP PNG of the sample face enlarged, the largest decoded whole for the engine
//   limits:1 the decoder's default memory limits; limits:0 maxDecodeBytes and maxDecodeBytesInFlight
//            raised out of the way (a reference: a PNG or BMP is still decoded at most 16 MiB large)
//   bench_faceservice_memory [--benchmark_filter=...]   (DVZ_BENCH_SHOW=1 prints every answer)
// Counters: peak_rss_mb (the service's VmHWM after the run), warm_rss_mb (its VmHWM after the warm-up,
// models loaded), mb_per_request (the peak over the warm figure, per request), answered (share of the
// 16 answered with a JSON result), matched (share answered with error_code 0), photo_kb.

#include "craftedphotos.h"
#include "serviceprocess.h"

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace
{
const int kRequests = 16;
const int kW = 7744, kH = 5164; // 40 MP, the default pixel limit
const QByteArray kTokenTarget = "/oauth/2.0/token?grant_type=client_credentials&client_id=offline-api-key&client_secret=offline-secret-key";
bool g_failed = false;

void Fail(benchmark::State& state, const QString& why)
{
    g_failed = true;
    state.SkipWithError(qPrintable(why));
}

// The sample face enlarged to the photo's height, on a grey ground.
cv::Mat faceCanvas(const QString& facePath, int kW, int kH)
{
    cv::Mat canvas(kH, kW, CV_8UC3, cv::Scalar(120, 125, 130));
    const cv::Mat face = cv::imread(facePath.toStdString(), cv::IMREAD_COLOR);
    if (!face.empty()) {
        cv::Mat big;
        cv::resize(face, big, cv::Size(face.cols * kH / face.rows, kH), 0, 0, cv::INTER_CUBIC);
        big.copyTo(canvas(cv::Rect((kW - big.cols) / 2, 0, big.cols, big.rows)));
    }
    return canvas;
}

QByteArray progressiveJpeg(const QString& facePath)
{
    return DvzTestKit::JpegOf(kW, kH, DvzTestKit::RowsOf(faceCanvas(facePath, kW, kH)), DvzTestKit::JpegScans::Progressive64,
                              2, 2, 80);
}

// RGBA, 16 bits, at zlib's level 9.
QByteArray zeroPng()
{
    DvzTestKit::PngForm form;
    form.bitDepth = 16;
    form.alpha = true;
    form.compression = 9;
    return DvzTestKit::PngOf(kW, kH, DvzTestKit::ZeroRows(kW, 8), form);
}

QByteArray matchOf(const QByteArray& photo)
{
    const QJsonObject img{{QStringLiteral("image"), QString::fromLatin1(photo.toBase64())},
                          {QStringLiteral("image_type"), QStringLiteral("BASE64")}};
    return QJsonDocument(QJsonArray{img, img}).toJson(QJsonDocument::Compact);
}

qint64 vmHwmKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct Photos
{
    QString src;
    QByteArray sampleMatch; // two sample photos
    std::map<int, QByteArray> heavy;
    Photos()
    {
        src = qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT));
        if (qEnvironmentVariableIsEmpty("DVZ_BINARY_DIR"))
            qputenv("DVZ_BINARY_DIR", QByteArray(DVZ_BINARY_DIR_DEFAULT));
        QJsonArray pair;
        for (const char* name : {"face_astronaut.jpg", "face_astronaut_derived.jpg"}) {
            QFile f(src + QStringLiteral("/samples/") + QLatin1String(name));
            f.open(QIODevice::ReadOnly);
            pair.append(QJsonObject{{QStringLiteral("image"), QString::fromLatin1(f.readAll().toBase64())},
                                    {QStringLiteral("image_type"), QStringLiteral("BASE64")}});
        }
        sampleMatch = QJsonDocument(pair).toJson(QJsonDocument::Compact);
        heavy[0] = sampleMatch;
        heavy[1] = matchOf(progressiveJpeg(src + QStringLiteral("/samples/face_astronaut.jpg")));
        heavy[2] = matchOf(zeroPng());
        std::vector<uchar> png;
        cv::imencode(".png", faceCanvas(src + QStringLiteral("/samples/face_astronaut.jpg"), 2720, 2040), png,
                     {cv::IMWRITE_PNG_COMPRESSION, 1});
        heavy[3] = matchOf(QByteArray(reinterpret_cast<const char*>(png.data()), int(png.size())));
    }
};

Photos& Shared()
{
    static Photos p;
    return p;
}

// 0: no JSON answer; 1: an answer with an error; 2: error_code 0.
int Match(int port, const QByteArray& token, const QByteArray& body)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(30, 0);
    c.set_read_timeout(300, 0);
    auto res = c.Post(("/rest/2.0/face/v3/match?access_token=" + token).constData(), body.constData(), size_t(body.size()),
                      "application/json");
    if (!res)
        return 0;
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(res->body));
    if (qEnvironmentVariableIsSet("DVZ_BENCH_SHOW"))
        fprintf(stderr, "%s\n", res->body.c_str());
    if (!d.isObject() || !d.object().contains(QStringLiteral("error_code")))
        return 0;
    return d.object().value(QStringLiteral("error_code")).toInt(-1) == 0 ? 2 : 1;
}

void BM_PeakMemory(benchmark::State& state)
{
    Photos& photos = Shared();
    const int kind = int(state.range(0));
    const bool limits = state.range(1) != 0;
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("memory.ini"));
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(QStringLiteral("storage/root"), tmp.filePath(QStringLiteral("objects")));
        s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("memory.log")));
        s.setValue(QStringLiteral("log/level"), 3);
        s.setValue(QStringLiteral("faceservice/judgeWorkers"), kRequests);
        s.setValue(QStringLiteral("faceservice/maxPendingJobs"), kRequests);
        s.setValue(QStringLiteral("faceservice/requestTimeoutMs"), 300000);
        s.setValue(QStringLiteral("faceservice/readTimeoutMs"), 60000);
        if (!limits) {
            s.setValue(QStringLiteral("imgprocess/maxDecodeBytes"), qint64(1) << 40);
            s.setValue(QStringLiteral("imgprocess/maxDecodeBytesInFlight"), 0);
        }
    }
    ServiceProcess service;
    if (!service.Start(ini, tmp.filePath(QStringLiteral("service.log")))) {
        Fail(state, service.Why());
        return;
    }
    QByteArray token;
    {
        httplib::Client c("127.0.0.1", service.Port());
        auto res = c.Post(kTokenTarget.constData(), "", 0, "application/x-www-form-urlencoded");
        if (res)
            token = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object().value(QStringLiteral("access_token")).toString().toUtf8();
    }
    if (token.isEmpty() || Match(service.Port(), token, photos.sampleMatch) != 2) {
        Fail(state, QStringLiteral("the warm-up match failed (face models installed?)"));
        return;
    }
    const double warmMb = double(vmHwmKb(service.Pid())) / 1024.0;
    int answered = 0, matched = 0;
    for (auto _ : state) {
        std::atomic<int> a{0}, m{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i)
            threads.emplace_back([&] {
                const int r = Match(service.Port(), token, photos.heavy[kind]);
                a += r > 0 ? 1 : 0;
                m += r == 2 ? 1 : 0;
            });
        for (std::thread& t : threads)
            t.join();
        answered = a;
        matched = m;
    }
    // Read before Stop(); a service that died under the load has no status left to read (-1).
    const qint64 peakKb = vmHwmKb(service.Pid());
    const double peakMb = double(peakKb) / 1024.0;
    service.Stop();
    state.counters["peak_rss_mb"] = peakMb;
    state.counters["warm_rss_mb"] = warmMb;
    state.counters["answered"] = double(answered) / kRequests;
    state.counters["matched"] = double(matched) / kRequests;
    state.counters["photo_kb"] = double(photos.heavy[kind].size()) * 3 / 4 / 2 / 1024;
    state.counters["mb_per_request"] = (peakMb - warmMb) / kRequests;
    // A request left without an answer (a dropped connection, a service killed for its memory) makes
    // the peak meaningless: the run fails rather than report it.
    if (peakKb < 0 || answered != kRequests)
        Fail(state, QStringLiteral("%1 of %2 requests answered, peak %3 kB (the service died or dropped a request)")
                        .arg(answered).arg(kRequests).arg(peakKb));
}

BENCHMARK(BM_PeakMemory)->ArgNames({"photo", "limits"})->Args({0, 1})->Args({1, 1})->Args({2, 1})->Args({3, 1})->Args({1, 0})->Args({2, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_failed)
        std::fprintf(stderr, "bench_faceservice_memory: a run failed\n");
    return g_failed ? 1 : 0;
}
