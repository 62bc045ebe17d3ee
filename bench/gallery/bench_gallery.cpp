// identify against a gallery index (tools/facecheck/fcgallery.*, the code facecheck runs): one real
// probe photo over 1,000 and 10,000 entries, warm (the index open, one probe: its faces embedded and
// searched) and cold (a new open of the index: brought up to date with its folder, the search graph
// read, then the probe), and the facecheck command itself on the 10,000 entries. The entries are a few
// real photos and synthetic embeddings (random unit vectors of the engine's dimension) put into the
// same SQLite index. Then a small real gallery through facecheck: the second identify over the first,
// which embedded every gallery photo.
//   bench_gallery [--benchmark_filter=...]     (DVZ_SOURCE_DIR: the source tree, default: the build's)
// Counters:
//   ms_per_probe                  one identification (wall time)
//   graph_bytes_per_entry         memory the search graph takes per entry (resident, measured at its build)
//   first_ms, second_ms           facecheck identify with a new index, and again
//   second_over_first_ratio       second_ms / first_ms (goal: under 0.4)

#include "fcgallery.h"
#include "vqfaceengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#ifndef DVZ_SOURCE_DIR_DEFAULT
#define DVZ_SOURCE_DIR_DEFAULT "."
#endif

namespace
{
QString Samples()
{
    return qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT)) + QStringLiteral("/samples");
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

long ResidentKb()
{
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

struct Setup
{
    QTemporaryDir tmp;
    QString folder;     // three real portraits
    QString realFolder; // the small real gallery: the portraits and the group photo's faces cut out
    QByteArray probe;
    int dim = 0;
    std::map<int, QString> index; // entries -> index file
    std::map<int, double> graphBytes;
    QString error;

    Setup()
    {
        const QString ini = tmp.filePath(QStringLiteral("bench.ini"));
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("bench.log")));
            s.setValue(QStringLiteral("storage/root"), tmp.filePath(QStringLiteral("store")));
        }
        qputenv("DODIVADEZUZ_CONFIG", QFile::encodeName(ini));
        folder = tmp.filePath(QStringLiteral("gallery"));
        QDir().mkpath(folder);
        const char* const portraits[][2] = {{"face_astronaut.jpg", "Eileen Collins.jpg"}, {"face_hopper.jpg", "Grace Hopper.jpg"},
                                            {"face_cameraman.jpg", "Cameraman.jpg"}};
        for (const auto& p : portraits)
            QFile::copy(Samples() + QLatin1Char('/') + QLatin1String(p[0]), QDir(folder).filePath(QLatin1String(p[1])));
        probe = ReadAll(Samples() + QStringLiteral("/face_astronaut_derived.jpg"));
        VQFaceEmbeddings e;
        if (!VQ_EmbedFaces(probe, e) || e.faces.size() != 1) {
            error = QStringLiteral("the probe: ") + e.error;
            return;
        }
        dim = e.faces.first().feature.size();
        MakeRealGallery();
    }

    // The twelve faces of the group photo, each cut out with a margin, beside the three portraits.
    void MakeRealGallery()
    {
        realFolder = tmp.filePath(QStringLiteral("real"));
        QDir().mkpath(realFolder);
        const QString group = Samples() + QStringLiteral("/group_12_faces_and_cat.jpg");
        VQFaceEmbeddings e;
        const cv::Mat img = cv::imread(group.toStdString());
        if (img.empty() || !VQ_EmbedFaces(ReadAll(group), e))
            return;
        int n = 0;
        for (const VQFaceEmbedding& f : e.faces) {
            const int m = int(f.box.w * 0.6f);
            const cv::Rect r = cv::Rect(int(f.box.x) - m, int(f.box.y) - m, int(f.box.w) + 2 * m, int(f.box.h) + 2 * m)
                               & cv::Rect(0, 0, img.cols, img.rows);
            cv::imwrite(QDir(realFolder).filePath(QStringLiteral("person %1.jpg").arg(++n)).toStdString(), img(r));
        }
        for (const char* p : {"face_astronaut.jpg", "face_hopper.jpg", "face_cameraman.jpg"})
            QFile::copy(Samples() + QLatin1Char('/') + QLatin1String(p), QDir(realFolder).filePath(QLatin1String(p)));
    }

    // An index of the three portraits and synthetic entries up to this size, its graph built and kept.
    QString IndexOf(int entries)
    {
        auto it = index.find(entries);
        if (it != index.end())
            return it->second;
        const QString path = tmp.filePath(QStringLiteral("index-%1.sqlite").arg(entries));
        FcGallery g;
        QStringList notes;
        if (!g.Update(folder, path, error, notes))
            return QString();
        QVector<QVector<float>> synthetic;
        QRandomGenerator rng{quint32(entries)};
        for (int i = g.Entries(); i < entries; ++i) {
            QVector<float> v(dim);
            double n = 0;
            for (float& x : v) {
                x = float(rng.generateDouble() * 2 - 1);
                n += double(x) * x;
            }
            for (float& x : v)
                x = float(x / std::sqrt(n));
            synthetic << v;
        }
        if (!g.AddSynthetic(synthetic, error))
            return QString();
        const long before = ResidentKb();
        if (!g.PrepareSearch(error, notes))
            return QString();
        graphBytes[entries] = double(ResidentKb() - before) * 1024.0 / entries;
        index[entries] = path;
        return path;
    }
};

Setup& S()
{
    static Setup* s = new Setup();
    return *s;
}

// One identification as facecheck makes it: every face of the probe embedded and searched.
bool Identify(const FcGallery& g, const QByteArray& probe, QString& top)
{
    VQFaceEmbeddings e;
    if (!VQ_EmbedFaces(probe, e))
        return false;
    for (const VQFaceEmbedding& f : e.faces) {
        const QVector<FcGalleryMatch> m = g.Search(f.feature, 3);
        top = m.isEmpty() ? QString() : m.first().person;
    }
    return true;
}

void BM_Identify(benchmark::State& state)
{
    const int entries = int(state.range(0));
    const bool warm = state.range(1) == 1;
    Setup& s = S();
    const QString path = s.error.isEmpty() ? s.IndexOf(entries) : QString();
    if (path.isEmpty()) {
        state.SkipWithError(qPrintable(s.error));
        return;
    }
    std::unique_ptr<FcGallery> open;
    QString error;
    QStringList notes;
    if (warm) {
        open.reset(new FcGallery);
        if (!open->Update(s.folder, path, error, notes) || !open->PrepareSearch(error, notes)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        QString top;
        Identify(*open, s.probe, top); // the engine's networks parsed
    }
    double ms = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        std::unique_ptr<FcGallery> cold;
        if (!warm) {
            cold.reset(new FcGallery);
            if (!cold->Update(s.folder, path, error, notes) || !cold->PrepareSearch(error, notes)) {
                state.SkipWithError(qPrintable(error));
                return;
            }
        }
        QString top;
        if (!Identify(warm ? *open : *cold, s.probe, top) || top != QLatin1String("Eileen Collins")) {
            state.SkipWithError("the probe was not identified");
            return;
        }
        ms += double(t.nsecsElapsed()) / 1e6;
    }
    state.counters["ms_per_probe"] = ms / double(state.iterations());
    if (warm)
        state.counters["graph_bytes_per_entry"] = s.graphBytes[entries];
}
BENCHMARK(BM_Identify)->ArgNames({"entries", "warm"})->Args({1000, 1})->Args({1000, 0})->Args({10000, 1})->Args({10000, 0})
    ->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

double RunFacecheck(const QStringList& args, QString* err = nullptr)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/facecheck"), args);
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (err)
            *err = QString::fromLocal8Bit(p.readAllStandardError()).left(300);
        return -1;
    }
    return double(t.nsecsElapsed()) / 1e6;
}

// The command users run, a new process each time, over 10,000 entries.
void BM_IdentifyCommand(benchmark::State& state)
{
    Setup& s = S();
    const QString path = s.error.isEmpty() ? s.IndexOf(int(state.range(0))) : QString();
    if (path.isEmpty()) {
        state.SkipWithError(qPrintable(s.error));
        return;
    }
    const QStringList args = {QStringLiteral("identify"), Samples() + QStringLiteral("/face_astronaut_derived.jpg"),
                              QStringLiteral("--gallery"), s.folder, QStringLiteral("--gallery-index"), path};
    double ms = 0;
    for (auto _ : state) {
        QString err;
        const double one = RunFacecheck(args, &err);
        if (one < 0) {
            state.SkipWithError(qPrintable(QStringLiteral("facecheck identify failed: ") + err));
            return;
        }
        ms += one;
    }
    state.counters["ms_per_probe"] = ms / double(state.iterations());
}
BENCHMARK(BM_IdentifyCommand)->ArgNames({"entries"})->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The small real gallery: facecheck identify with a new index (every photo embedded), then again.
void BM_SecondIdentify(benchmark::State& state)
{
    Setup& s = S();
    if (!s.error.isEmpty() || QDir(s.realFolder).isEmpty()) {
        state.SkipWithError("no real gallery");
        return;
    }
    double first = 0, second = 0;
    static int round = 0; // a new index for every round of every repetition: the first identify embeds all
    for (auto _ : state) {
        const QString path = s.tmp.filePath(QStringLiteral("real-%1.sqlite").arg(++round));
        const QStringList args = {QStringLiteral("identify"), Samples() + QStringLiteral("/face_astronaut_derived.jpg"),
                                  QStringLiteral("--gallery"), s.realFolder, QStringLiteral("--gallery-index"), path};
        QString err;
        const double a = RunFacecheck(args, &err);
        const double b = RunFacecheck(args, &err);
        if (a < 0 || b < 0) {
            state.SkipWithError(qPrintable(QStringLiteral("facecheck identify failed: ") + err));
            return;
        }
        first += a;
        second += b;
    }
    const double n = double(state.iterations());
    state.counters["first_ms"] = first / n;
    state.counters["second_ms"] = second / n;
    state.counters["second_over_first_ratio"] = second / first;
}
BENCHMARK(BM_SecondIdentify)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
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
