// Upload throughput of VQDownload: 100 photos of about 100 KB to one local S3 endpoint, ours
// against the curl command (curl --aws-sigv4) in the same run, and folder-store uploads per second.
// Two endpoints: our own verifying S3 server in this process ("own"), and the npm package s3rver in a
// node process ("s3rver", skipped when node or s3rver is missing; scripts/deps.d/storage.sh installs it).
//   ours_per_s / curl_per_s is reported as "ratio" (aim: 0.9 or more).

#include "storagetestutil.h"
#include "verifyings3.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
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

    ~Fixture()
    {
        if (s3rver.state() != QProcess::NotRunning) {
            s3rver.terminate();
            if (!s3rver.waitForFinished(5000)) {
                s3rver.kill();
                s3rver.waitForFinished(5000);
            }
        }
    }

    // The endpoint and credentials the uploads of both sides use.
    struct Target
    {
        QString endpoint;
        QByteArray keyId, secret;
    };

    Target Use(const Target& t)
    {
        WriteSettings({{QStringLiteral("backend"), QStringLiteral("s3")},
                       {QStringLiteral("endpoint"), t.endpoint},
                       {QStringLiteral("region"), QStringLiteral("us-east-1")},
                       {QStringLiteral("addressing"), QStringLiteral("path")},
                       {QStringLiteral("accessKeyId"), QString::fromLatin1(t.keyId)},
                       {QStringLiteral("secretAccessKey"), QString::fromLatin1(t.secret)}});
        return t;
    }

    Target Own() { return Use({s3->endpoint(), kKeyId, kSecret}); }

    // s3rver started once, on a free port, with its built-in account; an empty endpoint and the
    // reason in `why` when it cannot run.
    Target S3rver(QString& why)
    {
        if (s3rverEndpoint.isEmpty() && s3rverWhy.isEmpty())
            StartS3rver();
        why = s3rverWhy;
        return s3rverEndpoint.isEmpty() ? Target() : Use({s3rverEndpoint, "S3RVER", "S3RVER"});
    }

private:
    QProcess s3rver;
    QTemporaryDir s3rverData;
    QString s3rverEndpoint, s3rverWhy;

    void StartS3rver()
    {
        const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT));
        const QString script = QDir(src).filePath(QStringLiteral(".cache/node-s3rver/node_modules/s3rver/bin/s3rver.js"));
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty() || !QFile::exists(script)) {
            s3rverWhy = QStringLiteral("node or s3rver missing (run scripts/deps.d/storage.sh)");
            return;
        }
        s3rver.setProcessChannelMode(QProcess::MergedChannels);
        s3rver.start(node, {script, QStringLiteral("-d"), s3rverData.path(), QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("-p"), QStringLiteral("0"), QStringLiteral("-s"),
                            QStringLiteral("--configure-bucket"), QStringLiteral("lumenvault")});
        const QRegularExpression listening(QStringLiteral("listening on ([0-9.]+):(\\d+)"));
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (s3rver.waitForStarted(10000) && clock.elapsed() < 20000 && s3rver.state() == QProcess::Running) {
            s3rver.waitForReadyRead(200);
            out += s3rver.readAll();
            const QRegularExpressionMatch m = listening.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                s3rverEndpoint = QStringLiteral("http://%1:%2").arg(m.captured(1), m.captured(2));
                return;
            }
        }
        s3rverWhy = QStringLiteral("s3rver did not start");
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
bool CurlBatch(Fixture& fx, const Fixture::Target& to, const QString& curl, int batch)
{
    QStringList args;
    for (int i = 0; i < kPhotos; ++i) {
        if (i)
            args << QStringLiteral("--next");
        args << QStringLiteral("-s") << QStringLiteral("-o") << QStringLiteral("/dev/null") << QStringLiteral("-w")
             << QStringLiteral("%{http_code}\\n") << QStringLiteral("--aws-sigv4") << QStringLiteral("aws:amz:us-east-1:s3")
             << QStringLiteral("--user") << QString::fromLatin1(to.keyId + ':' + to.secret) << QStringLiteral("-H")
             << QStringLiteral("x-amz-content-sha256: ") + fx.hashes.at(i) << QStringLiteral("-H")
             << QStringLiteral("Content-Type: image/jpeg") << QStringLiteral("-T") << fx.photos.at(i)
             << to.endpoint + QStringLiteral("/lumenvault/curl/%1/%2.jpg").arg(batch).arg(i);
    }
    QProcess p;
    p.start(curl, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return false;
    const QByteArray out = p.readAllStandardOutput();
    return out.count("200\n") == kPhotos;
}

enum Endpoint { Own, S3rver };

void BM_S3Upload100_OursVsCurl(benchmark::State& state, Endpoint which)
{
    Fixture& fx = Shared();
    QString why;
    const Fixture::Target to = which == Own ? fx.Own() : fx.S3rver(why);
    if (to.endpoint.isEmpty()) {
        state.SkipWithError(qPrintable(why));
        return;
    }
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl missing");
        return;
    }
    Requester r;
    double ours = 0, theirs = 0;
    // Object keys of four batches in turn, so s3rver's folder stays small.
    int batch = 0;
    // Warm-up of both, so neither pays for a first connection in the measured part.
    if (!OursBatch(fx, r, batch++ % 4) || !CurlBatch(fx, to, curl, batch++ % 4)) {
        state.SkipWithError("warm-up upload failed");
        return;
    }
    for (auto _ : state) {
        if (which == Own)
            fx.s3->reset();
        auto t0 = std::chrono::steady_clock::now();
        const bool okOurs = OursBatch(fx, r, batch++ % 4);
        auto t1 = std::chrono::steady_clock::now();
        const bool okCurl = CurlBatch(fx, to, curl, batch++ % 4);
        auto t2 = std::chrono::steady_clock::now();
        if (!okOurs || !okCurl || (which == Own && fx.s3->objectCount() != 2 * kPhotos)) {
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
BENCHMARK_CAPTURE(BM_S3Upload100_OursVsCurl, own, Own)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_S3Upload100_OursVsCurl, s3rver, S3rver)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
