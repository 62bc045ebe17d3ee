// Upload throughput of VQDownload: 100 photos of about 100 KB to one local S3 endpoint, ours
// against the curl command (curl --aws-sigv4) in the same run, and folder-store uploads per second.
//   ours_per_s / curl_per_s is reported as "ratio" (aim: 0.9 or more).

#include "storagetestutil.h"
#include "verifyings3.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace StorageTest;

namespace
{
const int kPhotos = 100;
const int kPhotoBytes = 100 * 1024;
const QByteArray kKeyId = "AKIDVZBENCH";
const QByteArray kSecret = "dvz-bench-secret";

struct Fixture
{
    QTemporaryDir dir;
    QStringList photos;
    QStringList hashes;
    std::unique_ptr<VerifyingS3> s3;

    Fixture()
    {
        for (int i = 0; i < kPhotos; ++i) {
            QByteArray b(kPhotoBytes + i * 13, '\0');
            for (int k = 0; k < b.size(); ++k)
                b[k] = char((k * 2654435761u + i) >> 13);
            const QString p = dir.filePath(QStringLiteral("photo%1.jpg").arg(i));
            QFile f(p);
            if (f.open(QIODevice::WriteOnly))
                f.write(b);
            photos.append(p);
            hashes.append(QString::fromLatin1(SigV4::HexSha256(b)));
        }
        s3.reset(new VerifyingS3(kKeyId, kSecret));
        s3->start();
    }

    void UseS3()
    {
        WriteSettings({{QStringLiteral("backend"), QStringLiteral("s3")},
                       {QStringLiteral("endpoint"), s3->endpoint()},
                       {QStringLiteral("region"), QStringLiteral("us-east-1")},
                       {QStringLiteral("addressing"), QStringLiteral("path")},
                       {QStringLiteral("accessKeyId"), QString::fromLatin1(kKeyId)},
                       {QStringLiteral("secretAccessKey"), QString::fromLatin1(kSecret)}});
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// One batch through our library on one worker; false when any upload failed.
bool OursBatch(Fixture& fx, Requester& r, int batch)
{
    const int before = r.Reports().size();
    for (int i = 0; i < kPhotos; ++i)
        r.Worker()->ExecuteOssThread(fx.photos.at(i), QStringLiteral("lumenvault"),
                                     QStringLiteral("ours/%1/%2.jpg").arg(batch).arg(i), 1, QString());
    if (!r.WaitFor(before + kPhotos, 120000))
        return false;
    const QList<Report> reps = r.Reports();
    for (int i = before; i < reps.size(); ++i)
        if (reps.at(i).state != VQOSS_UPLOAD_OK)
            return false;
    return true;
}

// One batch through one curl process, which keeps its connection across the transfers.
bool CurlBatch(Fixture& fx, const QString& curl, int batch)
{
    QStringList args;
    for (int i = 0; i < kPhotos; ++i) {
        if (i)
            args << QStringLiteral("--next");
        args << QStringLiteral("-s") << QStringLiteral("-o") << QStringLiteral("/dev/null") << QStringLiteral("-w")
             << QStringLiteral("%{http_code}\\n") << QStringLiteral("--aws-sigv4") << QStringLiteral("aws:amz:us-east-1:s3")
             << QStringLiteral("--user") << QString::fromLatin1(kKeyId + ':' + kSecret) << QStringLiteral("-H")
             << QStringLiteral("x-amz-content-sha256: ") + fx.hashes.at(i) << QStringLiteral("-H")
             << QStringLiteral("Content-Type: image/jpeg") << QStringLiteral("-T") << fx.photos.at(i)
             << fx.s3->endpoint() + QStringLiteral("/lumenvault/curl/%1/%2.jpg").arg(batch).arg(i);
    }
    QProcess p;
    p.start(curl, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return false;
    const QByteArray out = p.readAllStandardOutput();
    return out.count("200\n") == kPhotos;
}

void BM_S3Upload100_OursVsCurl(benchmark::State& state)
{
    Fixture& fx = Shared();
    fx.UseS3();
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl missing");
        return;
    }
    Requester r;
    double ours = 0, theirs = 0;
    int batch = 0;
    // Warm-up of both, so neither pays for a first connection in the measured part.
    if (!OursBatch(fx, r, batch++) || !CurlBatch(fx, curl, batch++)) {
        state.SkipWithError("warm-up upload failed");
        return;
    }
    for (auto _ : state) {
        fx.s3->reset();
        auto t0 = std::chrono::steady_clock::now();
        const bool okOurs = OursBatch(fx, r, batch++);
        auto t1 = std::chrono::steady_clock::now();
        const bool okCurl = CurlBatch(fx, curl, batch++);
        auto t2 = std::chrono::steady_clock::now();
        if (!okOurs || !okCurl || fx.s3->objectCount() != 2 * kPhotos) {
            state.SkipWithError("an upload failed");
            return;
        }
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
    }
    const double n = double(state.iterations()) * kPhotos;
    state.counters["ours_per_s"] = n / ours;
    state.counters["curl_per_s"] = n / theirs;
    state.counters["ratio"] = theirs / ours; // throughput ratio, ours to curl
}
BENCHMARK(BM_S3Upload100_OursVsCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderStoreUploads(benchmark::State& state)
{
    Fixture& fx = Shared();
    QTemporaryDir root;
    WriteSettings({{QStringLiteral("backend"), QStringLiteral("folder")}, {QStringLiteral("root"), root.path()}});
    Requester r;
    int batch = 0;
    for (auto _ : state) {
        if (!OursBatch(fx, r, batch++)) {
            state.SkipWithError("an upload failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.SetBytesProcessed(state.iterations() * kPhotos * kPhotoBytes);
}
BENCHMARK(BM_FolderStoreUploads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir cfg;
    if (qEnvironmentVariableIsEmpty("DODIVADEZUZ_CONFIG"))
        qputenv("DODIVADEZUZ_CONFIG", QDir(cfg.path()).filePath(QStringLiteral("bench.ini")).toLocal8Bit());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
