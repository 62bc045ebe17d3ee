// Soak of the offline face service under hostile clients: N well-behaved clients (a token, then a
// Baidu match of two sample photos, again and again, a new connection per request as the wrapper
// makes them) run for a few seconds alone, then beside one kind of hostile client at a time:
//   slow     24 connections sending their request head one byte every 300 ms
//   chunked  2 clients sending 200 MB chunked bodies, again after each refusal
//   heavy    2 clients sending a match of two 1x4000 photos, again after each answer
//   all      all of them at once
//   bench_faceservice_soak [--benchmark_filter=...]
// Counters: answered (share of good requests answered with a result), p99_ms (their 99th percentile
// latency), busy (share answered busy), and against the run without hostile clients answered_ratio
// (hostile / alone: 1 is no harm) and p99_ratio (hostile / alone: 1 is no slower).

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
// Each good client is one thread that sends its requests one after another, so at most four good
// requests are under way at a time.
const int kGoodClients = 4;
// Clients look at the clock between rounds of token and match, so a run lasts past this by
// whatever round is still in progress.
const int kRunMs = 4000;
const QByteArray kTokenTarget = "/oauth/2.0/token?grant_type=client_credentials&client_id=offline-api-key&client_secret=offline-secret-key";

// Bits, so that kinds can be combined: Slow | Chunked | Heavy is 7. None is the run without
// hostile clients.
enum Hostile { None = 0, Slow = 1, Chunked = 2, Heavy = 4 };

// One service and its prepared request bodies, shared by the benchmarks. why stays empty when the
// service started; otherwise BM_Soak skips with it.
struct Fixture
{
    // Declared ahead of service, hence destroyed after it: the settings, photos and logs outlive
    // the ServiceProcess object.
    QTemporaryDir tmp;
    ServiceProcess service;
    QByteArray matchBody; // two sample photos by file:// address
    QByteArray heavyBody; // two 1x4000 photos as base64
    QString why;

    Fixture()
    {
        const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR", QStringLiteral(DVZ_SOURCE_DIR_DEFAULT));
        if (qEnvironmentVariableIsEmpty("DVZ_BINARY_DIR"))
            qputenv("DVZ_BINARY_DIR", QByteArray(DVZ_BINARY_DIR_DEFAULT));
        const QString root = tmp.filePath(QStringLiteral("objects"));
        QDir().mkpath(root + QStringLiteral("/lumenvault"));
        QJsonArray match;
        for (const char* name : {"face_astronaut.jpg", "face_astronaut_derived.jpg"}) {
            const QString path = root + QStringLiteral("/lumenvault/") + QLatin1String(name);
            QFile::copy(src + QStringLiteral("/samples/") + QLatin1String(name), path);
            match.append(QJsonObject{{QStringLiteral("image"), QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)},
                                     {QStringLiteral("image_type"), QStringLiteral("URL")}});
        }
        matchBody = QJsonDocument(match).toJson(QJsonDocument::Compact);
        std::vector<uchar> jpeg;
        // cv::Mat takes rows first, so this is a uniform grey picture 1 pixel wide and 4000 high.
        cv::imencode(".jpg", cv::Mat(4000, 1, CV_8UC1, cv::Scalar(128)), jpeg);
        const QString heavy = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(jpeg.data()), int(jpeg.size())).toBase64());
        const QJsonObject img{{QStringLiteral("image"), heavy}, {QStringLiteral("image_type"), QStringLiteral("BASE64")}};
        heavyBody = QJsonDocument(QJsonArray{img, img}).toJson(QJsonDocument::Compact);

        const QString ini = tmp.filePath(QStringLiteral("soak.ini"));
        {
            // QSettings writes the file when this block ends, before service.Start gets its path.
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), root);
            s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("soak.log")));
            s.setValue(QStringLiteral("log/level"), 3);
            // Shorter than the defaults, so that a run of a few seconds sees the limits at work.
            s.setValue(QStringLiteral("faceservice/readTimeoutMs"), 2000);
            s.setValue(QStringLiteral("faceservice/requestTimeoutMs"), 3000);
        }
        if (!service.Start(ini, tmp.filePath(QStringLiteral("service.log"))))
            why = service.Why();
    }
};

Fixture& Shared()
{
    // Built by the first benchmark that runs, after main has made the QCoreApplication.
    static Fixture f;
    return f;
}

// Filled by the good clients' threads under the mutex. latencyMs gets one entry per request,
// failed ones included, so its size is the number of requests that the shares are divided by.
struct GoodStats
{
    std::mutex mutex;
    std::vector<double> latencyMs;
    int answered = 0;
    int busy = 0;
};

// One good request; the latency is recorded whatever came back.
void GoodRequest(int port, const QByteArray& target, const QByteArray& body, bool bToken, GoodStats& stats, QByteArray* pToken)
{
    // Started before the client exists, so the latency includes making the connection.
    const auto t0 = Clock::now();
    httplib::Client c("127.0.0.1", port);
    // A request that hangs ends after these limits and is recorded with its long latency, so a
    // stalled service shows up in p99_ms.
    c.set_connection_timeout(30, 0);
    c.set_read_timeout(30, 0);
    auto res = c.Post(target.constData(), body.constData(), size_t(body.size()),
                      bToken ? "application/x-www-form-urlencoded" : "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const QJsonObject o = res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object() : QJsonObject();
    // The default of -1 matters: with no reply, or one that is not a JSON object, o is empty, and
    // a plain toInt() would give 0 and count the request as answered.
    const bool bAnswered = bToken ? o.contains(QStringLiteral("access_token")) : (o.value(QStringLiteral("error_code")).toInt(-1) == 0);
    // On failure *pToken is left alone, so the client goes on with the token it had.
    if (bToken && bAnswered && pToken)
        *pToken = o.value(QStringLiteral("access_token")).toString().toUtf8();
    // Locked after the network and parsing work, so the clients do not hold each other up.
    std::lock_guard<std::mutex> lock(stats.mutex);
    stats.latencyMs.push_back(ms);
    stats.answered += bAnswered ? 1 : 0;
    stats.busy += o.value(QStringLiteral("error_code")).toInt() == 18 ? 1 : 0;
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int RawConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Sending gives up after 2 s. Without this, a service that stopped reading could block a
    // hostile thread for good, and it would not see stop.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One thread drives all 24 connections, one byte to each per round. The head is 159 bytes, so at
// 300 ms a byte it takes about 48 s: far longer than the requestTimeoutMs of 3000 in the fixture,
// though each gap is shorter than the readTimeoutMs of 2000.
void SlowClients(int port, const std::atomic<bool>& stop)
{
    const QByteArray head = "POST " + kTokenTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    std::vector<int> fds(24, -1);
    std::vector<int> pos(24, 0);
    while (!stop) {
        for (size_t i = 0; i < fds.size(); ++i) {
            // A connection the service has dropped is opened again in the next round and begins
            // its head from the first byte.
            if (fds[i] < 0) {
                fds[i] = RawConnect(port);
                pos[i] = 0;
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the whole program. The modulo starts a new request on the same connection
            // once a head is complete.
            if (fds[i] >= 0 && ::send(fds[i], head.constData() + pos[i] % head.size(), 1, MSG_NOSIGNAL) != 1) {
                ::close(fds[i]);
                fds[i] = -1;
            }
            ++pos[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

void ChunkedFlood(int port, const std::atomic<bool>& stop)
{
    const QByteArray head = "POST /rest/2.0/face/v3/match?access_token=x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunk's size is written in hexadecimal: 10000 is 65536, the number of bytes that follow.
    // Change both together or the framing breaks.
    const QByteArray chunk = "10000\r\n" + QByteArray(65536, '[') + "\r\n";
    while (!stop) {
        const int fd = RawConnect(port);
        if (fd < 0)
            continue;
        // A partial send counts as a failure, since starting again at the head's first byte would
        // garble the request.
        bool ok = ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL) == head.size();
        // Up to 200 * 1024 * 1024 / 65536 = 3200 chunks. stop is checked before each, so the
        // thread ends soon after it is set. The closing zero-size chunk is not sent, and a refusal
        // is noticed as a failing send, not by reading the reply.
        for (qint64 sent = 0; ok && !stop && sent < 200LL * 1024 * 1024; sent += 65536)
            ok = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL) == chunk.size();
        ::close(fd);
    }
}

// The answers are ignored. stop is seen between requests only, so the join in Run may have to wait
// for the request in progress.
void HeavyPhotos(int port, const QByteArray& token, const QByteArray& body, const std::atomic<bool>& stop)
{
    while (!stop) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        c.Post(("/rest/2.0/face/v3/match?access_token=" + token).constData(), body.constData(), size_t(body.size()), "application/json");
    }
}

// answered and busy are shares from 0 to 1, p99 is in milliseconds. All stay 0 when no request was
// recorded.
struct RunResult
{
    double answered = 0, busy = 0, p99 = 0;
};

RunResult Run(Fixture& fx, int hostile)
{
    const int port = fx.service.Port();
    std::atomic<bool> stop{false};
    GoodStats stats;
    QByteArray token;
    // Fetched before the hostile clients start, so it does not compete with them. The heavy
    // clients use it, and a good client falls back on it while it has no token of its own.
    GoodRequest(port, kTokenTarget, QByteArray(), true, stats, &token);
    stats.latencyMs.clear();
    stats.answered = 0;

    // These threads refer to locals of this function, so they must be joined before it returns.
    std::vector<std::thread> threads;
    if (hostile & Slow)
        threads.emplace_back([&] { SlowClients(port, stop); });
    for (int i = 0; (hostile & Chunked) && i < 2; ++i)
        threads.emplace_back([&] { ChunkedFlood(port, stop); });
    for (int i = 0; (hostile & Heavy) && i < 2; ++i)
        threads.emplace_back([&] { HeavyPhotos(port, token, fx.heavyBody, stop); });
    if (hostile)
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let them take hold first

    // Set after the settling pause, so the good clients get the full kRunMs.
    const auto end = Clock::now() + std::chrono::milliseconds(kRunMs);
    std::vector<std::thread> good;
    for (int i = 0; i < kGoodClients; ++i)
        good.emplace_back([&] {
            QByteArray own;
            while (Clock::now() < end) {
                GoodRequest(port, kTokenTarget, QByteArray(), true, stats, &own);
                GoodRequest(port, "/rest/2.0/face/v3/match?access_token=" + (own.isEmpty() ? token : own), fx.matchBody, false, stats, nullptr);
            }
        });
    // The good clients finish first, while the hostile ones are still at work, so their last
    // requests meet the same load. Only then is stop set.
    for (std::thread& t : good)
        t.join();
    stop = true;
    for (std::thread& t : threads)
        t.join();

    RunResult r;
    std::vector<double>& l = stats.latencyMs;
    if (l.empty())
        return r;
    std::sort(l.begin(), l.end());
    r.answered = double(stats.answered) / double(l.size());
    r.busy = double(stats.busy) / double(l.size());
    // With 250 latencies the index is 247, the third highest; with 50 it is 49, the highest. Short
    // runs therefore report their slowest request. The min keeps the index inside the vector.
    r.p99 = l[std::min(l.size() - 1, size_t(double(l.size()) * 0.99))];
    return r;
}

const RunResult& Alone(Fixture& fx)
{
    // Measured once, by whichever benchmark asks first, and kept: the ratios of all runs refer to
    // the same baseline.
    static const RunResult r = [&fx] {
        GoodStats warmUp; // loads the face models and the service's first connections
        for (int i = 0; i < 3; ++i)
            GoodRequest(fx.service.Port(), "/rest/2.0/face/v3/match?access_token=none", fx.matchBody, false, warmUp, nullptr);
        QByteArray token;
        GoodRequest(fx.service.Port(), kTokenTarget, QByteArray(), true, warmUp, &token);
        GoodRequest(fx.service.Port(), "/rest/2.0/face/v3/match?access_token=" + token, fx.matchBody, false, warmUp, nullptr);
        return Run(fx, None);
    }();
    return r;
}

// The case without hostile clients is run again and compared with the stored baseline, so its
// ratios show how much two equal runs differ.
void BM_Soak(benchmark::State& state)
{
    Fixture& fx = Shared();
    if (!fx.why.isEmpty()) {
        state.SkipWithError(qPrintable(fx.why));
        return;
    }
    const RunResult& alone = Alone(fx);
    // Also keeps answered_ratio below from dividing by zero.
    if (alone.answered <= 0) {
        state.SkipWithError("no good request was answered (face models installed?)");
        return;
    }
    RunResult r;
    for (auto _ : state)
        r = Run(fx, int(state.range(0)));
    state.counters["answered"] = r.answered;
    state.counters["busy"] = r.busy;
    state.counters["p99_ms"] = r.p99;
    state.counters["alone_p99_ms"] = alone.p99;
    state.counters["answered_ratio"] = r.answered / alone.answered;
    state.counters["p99_ratio"] = alone.p99 > 0 ? r.p99 / alone.p99 : 0;
}

// The arguments are 0, 1, 2, 4 and 7. One iteration each, since an iteration is a whole run of
// several seconds.
BENCHMARK(BM_Soak)->ArgName("hostile")->Arg(None)->Arg(Slow)->Arg(Chunked)->Arg(Heavy)->Arg(Slow | Chunked | Heavy)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

// Returns 0 even when a benchmark was skipped, so success must be read from the output.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
