// Calls per second of comparison and liveness through each cloud wrapper to the offline face service,
// with 1 and 8 concurrent callers, against the same calls made with the curl command line (one curl
// process per caller, started before the timed span, its calls chained with --next), and the wrapper's
// own overhead per call. The comparison rows send a pair of photos new to the service at every call
// (copies of the two sample photos with bytes of their own, made before the timed span), as a host
// compares a new exam photo at every check: the service keeps the features of recent photos by their
// bytes, so the same pair again is a cache hit, which the rows named *_cache_hit time apart.
//   bench_faceservice [--benchmark_filter=...]
// Counters: wrapper_per_s, curl_per_s, ratio (wrapper to curl throughput; about 1 means the wrapper
// costs nothing next to the service's work), overhead_ms (wrapper time minus curl time per call).

#include "serviceprocess.h"
#include "tc3signer_p.h"
#include "vqbaidu.h"
#include "vqtencent.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// Both sides of a comparison make this many calls, so one n serves all the counters. It is split
// by stride over the callers: 1 caller makes all 16, 8 callers make 2 each. A caller count that
// does not divide it gives uneven shares.
const int kCallsPerBatch = 16;
// The wrapper gets this pair through VQ_InitTencentFaceApp and the curl side through Tc3::Sign, so
// both sign with the same credentials.
const QByteArray kSecretId = "AKIDofflinefaceservice00000000000000";
const QByteArray kSecretKey = "offlinefaceservicesecretkey00000";

// WrapperCall and CurlCall each branch on this and must send the same request for the same value.
// RunCurls also picks its success mark by it, so a new value needs all three extended.
enum Kind { BaiduCompare, BaiduLive, TencentCompare, TencentLive };

struct Pair
{
    QString a, b; // file URLs
};

struct Fixture
{
    QTemporaryDir tmp;
    ServiceProcess service;
    QString ini;
    QString urlA, urlB;
    QString photoDir;
    QByteArray bytesA, bytesB;
    // Used by the curl side's Baidu calls alone; the wrapper is not handed it.
    QByteArray token;
    QString curl;
    QString why;

    Fixture()
    {
        const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT));
        if (qEnvironmentVariableIsEmpty("DVZ_BINARY_DIR"))
            qputenv("DVZ_BINARY_DIR", QByteArray(DVZ_BINARY_DIR_DEFAULT));
        const QString root = tmp.filePath(QStringLiteral("objects"));
        QDir().mkpath(root + QStringLiteral("/lumenvault"));
        const QString a = root + QStringLiteral("/lumenvault/a.jpg"), b = root + QStringLiteral("/lumenvault/b.jpg");
        QFile::copy(src + QStringLiteral("/samples/face_astronaut.jpg"), a);
        QFile::copy(src + QStringLiteral("/samples/face_astronaut_derived.jpg"), b);
        urlA = QUrl::fromLocalFile(a).toString(QUrl::FullyEncoded);
        urlB = QUrl::fromLocalFile(b).toString(QUrl::FullyEncoded);
        photoDir = root + QStringLiteral("/lumenvault");
        QFile fa(a), fb(b);
        if (fa.open(QIODevice::ReadOnly))
            bytesA = fa.readAll();
        if (fb.open(QIODevice::ReadOnly))
            bytesB = fb.readAll();
        curl = QStandardPaths::findExecutable(QStringLiteral("curl"));

        ini = tmp.filePath(QStringLiteral("bench.ini"));
        qputenv("DODIVADEZUZ_CONFIG", ini.toLocal8Bit());
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), root);
            s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("bench.log")));
            s.setValue(QStringLiteral("log/level"), 3);
        }
        if (!service.Start(ini, tmp.filePath(QStringLiteral("service.log")))) {
            why = service.Why();
            return;
        }
        QSettings s(ini, QSettings::IniFormat);
        const QString ep = QStringLiteral("http://127.0.0.1:%1").arg(service.Port());
        s.setValue(QStringLiteral("baidu/endpoint"), ep);
        s.setValue(QStringLiteral("tencent/endpoint"), ep);
        s.sync();
        VQ_InitTencentFaceApp(QStringLiteral("1250000000"), QString::fromLatin1(kSecretId), QString::fromLatin1(kSecretKey), false);

        QProcess p;
        p.start(curl, {QStringLiteral("-s"), QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-d"), QString(),
                       ep + QStringLiteral("/oauth/2.0/token?grant_type=client_credentials&client_id=offline-api-key&client_secret=offline-secret-key")});
        p.waitForFinished(10000);
        token = QJsonDocument::fromJson(p.readAllStandardOutput()).object().value(QStringLiteral("access_token")).toString().toUtf8();
        if (token.isEmpty())
            why = QStringLiteral("no access token from the service");
    }
};

Fixture& Shared()
{
    // Built on first use inside a benchmark, not at program start, because it needs the
    // QCoreApplication made in main. A filter that matches nothing therefore starts no service.
    static Fixture f;
    return f;
}

// A copy of a JPEG with bytes of its own and the same picture (a comment segment after the start
// marker); its file URL, or an empty string when it could not be written.
QString NewCopy(Fixture& fx, const QByteArray& jpeg, const char* stem)
{
    static int s_serial = 0;
    const QByteArray text = "copy " + QByteArray::number(++s_serial);
    const int length = text.size() + 2;
    const QByteArray copy = jpeg.left(2) + char(0xFF) + char(0xFE) + char(length >> 8) + char(length & 0xFF) + text + jpeg.mid(2);
    const QString path = fx.photoDir + QStringLiteral("/%1_%2.jpg").arg(QLatin1String(stem)).arg(s_serial);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(copy) != copy.size())
        return QString();
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

// kCallsPerBatch pairs for one batch: new photos at every call, or the fixture's two photos at every
// call (the cache hit). Empty when a copy could not be written.
std::vector<Pair> Pairs(Fixture& fx, bool fresh)
{
    std::vector<Pair> pairs;
    for (int i = 0; i < kCallsPerBatch; ++i) {
        Pair p = fresh ? Pair{NewCopy(fx, fx.bytesA, "a"), NewCopy(fx, fx.bytesB, "b")} : Pair{fx.urlA, fx.urlB};
        if (p.a.isEmpty() || p.b.isEmpty())
            return {};
        pairs.push_back(p);
    }
    return pairs;
}

void RemovePairs(const Fixture& fx, const std::vector<Pair>& pairs)
{
    for (const Pair& p : pairs)
        if (p.a != fx.urlA) {
            QFile::remove(QUrl(p.a).toLocalFile());
            QFile::remove(QUrl(p.b).toLocalFile());
        }
}

bool WrapperCall(Fixture& fx, Kind kind, const Pair& pair)
{
    const QByteArray a = pair.a.toUtf8(), b = pair.b.toUtf8();
    QString reply;
    double score = 0;
    switch (kind) {
    case BaiduCompare: {
        ST_BaiduFaceData img[2];
        img[0].pImage = a.constData();
        img[1].pImage = b.constData();
        ST_BaiduFaceCompRst rst;
        return VQ_BDVerifyFaceCompare(img, 2, rst) == VQBD_OK;
    }
    case BaiduLive: {
        ST_BaiduFaceData img;
        img.pImage = b.constData();
        img.pFaceField = "quality";
        ST_BaiduFaceLiveRst rst;
        return VQ_BDVerifyFaceLiveness(&img, 1, rst) == VQBD_OK;
    }
    case TencentCompare: {
        const QJsonObject req{{QStringLiteral("appid"), QStringLiteral("1250000000")},
                              {QStringLiteral("urlA"), pair.a}, {QStringLiteral("urlB"), pair.b}};
        return VQ_TencentNewFaceComp(QString::fromUtf8(QJsonDocument(req).toJson(QJsonDocument::Compact)), reply, score) == VQTC_OK;
    }
    case TencentLive:
        return VQ_TencentLiveCHK(pair.b, reply, score) == VQTC_OK;
    }
    return false;
}

// The arguments of one call for the curl command line.
QStringList CurlCall(Fixture& fx, Kind kind, const Pair& pair)
{
    const QString ep = QStringLiteral("http://127.0.0.1:%1").arg(fx.service.Port());
    auto image = [](const QString& url, bool quality) {
        QJsonObject o{{QStringLiteral("image"), url}, {QStringLiteral("image_type"), QStringLiteral("URL")}};
        if (quality)
            o.insert(QStringLiteral("face_field"), QStringLiteral("quality"));
        return o;
    };
    if (kind == BaiduCompare || kind == BaiduLive) {
        const QJsonArray arr = kind == BaiduCompare ? QJsonArray{image(pair.a, false), image(pair.b, false)}
                                                    : QJsonArray{image(pair.b, true)};
        return {QStringLiteral("-s"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                QStringLiteral("--data-binary"), QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact)),
                ep + QStringLiteral("/rest/2.0/face/v3/") + (kind == BaiduCompare ? QStringLiteral("match") : QStringLiteral("faceverify"))
                    + QStringLiteral("?access_token=") + QString::fromUtf8(fx.token)};
    }
    const QByteArray action = kind == TencentCompare ? "CompareFace" : "DetectLiveFace";
    const QJsonObject params = kind == TencentCompare
        ? QJsonObject{{QStringLiteral("UrlA"), pair.a}, {QStringLiteral("UrlB"), pair.b}}
        : QJsonObject{{QStringLiteral("Url"), pair.b}};
    const QByteArray body = QJsonDocument(params).toJson(QJsonDocument::Compact);
    const qint64 ts = QDateTime::currentSecsSinceEpoch();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(fx.service.Port());
    const QByteArray auth = Tc3::Sign(kSecretId, kSecretKey, "iai", ts, "/",
                                      {{"Content-Type", "application/json; charset=utf-8"}, {"Host", host}, {"X-TC-Action", action}}, body);
    return {QStringLiteral("-s"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json; charset=utf-8"),
            QStringLiteral("-H"), QStringLiteral("X-TC-Action: ") + QString::fromLatin1(action),
            QStringLiteral("-H"), QStringLiteral("X-TC-Version: 2020-03-03"), QStringLiteral("-H"), QStringLiteral("X-TC-Region: ap-guangzhou"),
            QStringLiteral("-H"), QStringLiteral("X-TC-Timestamp: %1").arg(ts),
            QStringLiteral("-H"), QStringLiteral("Authorization: ") + QString::fromLatin1(auth),
            QStringLiteral("--data-binary"), QString::fromUtf8(body), ep + QStringLiteral("/")};
}

// kCallsPerBatch calls spread over `callers` threads, call i with pairs[i]; the number that succeeded.
int WrapperBatch(Fixture& fx, Kind kind, int callers, const std::vector<Pair>& pairs)
{
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int i = c; i < kCallsPerBatch; i += callers)
                ok += WrapperCall(fx, kind, pairs[size_t(i)]) ? 1 : 0;
        });
    for (auto& t : threads)
        t.join();
    return ok;
}

// The same calls, one curl process per caller chaining its calls with --next. The processes are started
// (StartCurls) before the timed span and wait for their calls on standard input (a config file read
// from "-"), so the span holds the calls, not curl's start.
QByteArray CurlConfig(const QStringList& args)
{
    // Backslashes are doubled first; the other way round, the backslash added before a quote would
    // itself be doubled and the quote would end the value. {"a":1} becomes "{\"a\":1}".
    auto quoted = [](QString v) {
        return '"' + v.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\"")).toUtf8() + '"';
    };
    QByteArray cfg;
    // Knows just the options that CurlCall and StartCurls produce. Anything else is written as a
    // url line, so a new option in CurlCall needs its own branch here.
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("-s"))
            cfg += "silent\n";
        else if (a == QLatin1String("--next"))
            cfg += "next\n";
        else if (a == QLatin1String("-H") && i + 1 < args.size())
            cfg += "header = " + quoted(args.at(++i)) + '\n';
        else if (a == QLatin1String("--data-binary") && i + 1 < args.size())
            cfg += "data-binary = " + quoted(args.at(++i)) + '\n';
        else
            cfg += "url = " + quoted(a) + '\n';
    }
    return cfg;
}

// Processes started but not yet fed: configs[k] is the input for procs[k]. QProcess can be neither
// copied nor moved, hence the pointers.
struct CurlCallers
{
    std::vector<std::unique_ptr<QProcess>> procs;
    std::vector<QByteArray> configs;
};

CurlCallers StartCurls(Fixture& fx, Kind kind, int callers, const std::vector<Pair>& pairs)
{
    CurlCallers c;
    for (int k = 0; k < callers; ++k) {
        QStringList args;
        for (int i = k; i < kCallsPerBatch; i += callers) {
            if (!args.isEmpty())
                args << QStringLiteral("--next");
            args << CurlCall(fx, kind, pairs[size_t(i)]);
        }
        c.configs.push_back(CurlConfig(args));
        c.procs.emplace_back(new QProcess);
        c.procs.back()->start(fx.curl, {QStringLiteral("--config"), QStringLiteral("-")});
    }
    for (auto& p : c.procs)
        p->waitForStarted(10000);
    return c;
}

// Feeds every process before waiting for one, so that the callers run side by side. Each process
// serves a single use, because its input is closed here.
int RunCurls(CurlCallers& c, Kind kind)
{
    for (size_t k = 0; k < c.procs.size(); ++k) {
        // Written through at once, not left in QProcess's buffer until some wait of its own.
        c.procs[k]->write(c.configs[k]);
        c.procs[k]->waitForBytesWritten(10000);
        // curl reads its config up to end of file, so closing the channel is what sets its calls
        // going.
        c.procs[k]->closeWriteChannel();
    }
    int ok = 0;
    // The replies of a chain arrive joined on one output, so successes are counted by a text found
    // once in each good reply. The match is literal: it expects no space after the colon.
    const QByteArray mark = kind == BaiduCompare || kind == BaiduLive ? QByteArray("\"error_code\":0,") : QByteArray("\"Score\":");
    for (auto& p : c.procs) {
        // Waiting in turn costs nothing: the loop ends when the slowest process does, whatever the
        // order.
        p->waitForFinished(300000);
        ok += p->readAllStandardOutput().count(mark);
    }
    return ok;
}

int CurlBatch(Fixture& fx, Kind kind, int callers)
{
    CurlCallers c = StartCurls(fx, kind, callers, Pairs(fx, false));
    return RunCurls(c, kind);
}

// fresh: a new pair of photos at every call of both sides (the comparison rows); else the same two
// photos at every call (liveness, and the comparison rows named *_cache_hit).
void BM_WrapperVsCurl(benchmark::State& state, Kind kind, bool fresh)
{
    Fixture& fx = Shared();
    const int callers = int(state.range(0));
    if (!fx.why.isEmpty() || fx.curl.isEmpty()) {
        state.SkipWithError(fx.curl.isEmpty() ? "curl missing" : qPrintable(fx.why));
        return;
    }
    if (!WrapperCall(fx, kind, Pairs(fx, false).front()) || CurlBatch(fx, kind, 1) != kCallsPerBatch) { // warm-up: models, token, connections
        state.SkipWithError("a warm-up call failed (face models installed?)");
        return;
    }
    // The photos of every batch of both sides, made before the timed span.
    std::vector<std::vector<Pair>> ourPairs, curlPairs;
    for (int64_t i = 0; i < state.max_iterations; ++i) {
        ourPairs.push_back(Pairs(fx, fresh));
        curlPairs.push_back(Pairs(fx, fresh));
        if (ourPairs.back().empty() || curlPairs.back().empty()) {
            state.SkipWithError("the photos of a batch could not be written");
            return;
        }
    }
    auto removeAll = [&] {
        for (size_t i = 0; i < ourPairs.size(); ++i) {
            RemovePairs(fx, ourPairs[i]);
            RemovePairs(fx, curlPairs[i]);
        }
    };
    double ours = 0, theirs = 0;
    size_t batch = 0;
    bool wrapperFirst = true; // the two sides take turns at going first, so neither inherits the other's queue
    for (auto _ : state) {
        CurlCallers curls = StartCurls(fx, kind, callers, curlPairs[batch]);
        const std::vector<Pair>& pairs = ourPairs[batch];
        ++batch;
        int okOurs = 0, okCurl = 0;
        auto timed = [](auto&& batch, int& ok) {
            const auto t0 = std::chrono::steady_clock::now();
            ok = batch();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        auto wrapperSide = [&] { return timed([&] { return WrapperBatch(fx, kind, callers, pairs); }, okOurs); };
        auto curlSide = [&] { return timed([&] { return RunCurls(curls, kind); }, okCurl); };
        if (wrapperFirst) {
            ours += wrapperSide();
            theirs += curlSide();
        } else {
            theirs += curlSide();
            ours += wrapperSide();
        }
        wrapperFirst = !wrapperFirst;
        if (okOurs != kCallsPerBatch || okCurl != kCallsPerBatch) {
            removeAll();
            state.SkipWithError("a call failed");
            return;
        }
    }
    removeAll();
    const double n = double(state.iterations()) * kCallsPerBatch;
    state.counters["wrapper_per_s"] = n / ours;
    state.counters["curl_per_s"] = n / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["overhead_ms"] = (ours - theirs) * 1000.0 * callers / n;
}

BENCHMARK_CAPTURE(BM_WrapperVsCurl, BaiduCompare, BaiduCompare, true)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrapperVsCurl, BaiduCompare_cache_hit, BaiduCompare, false)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrapperVsCurl, BaiduLiveness, BaiduLive, false)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrapperVsCurl, TencentCompare, TencentCompare, true)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrapperVsCurl, TencentCompare_cache_hit, TencentCompare, false)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrapperVsCurl, TencentLiveness, TencentLive, false)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

// The application object comes first, as the fixture runs a QProcess. The exit code is 0 even when
// a benchmark was skipped with an error.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
