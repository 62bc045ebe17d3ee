// The offline face service's answer time with many idle connections open: a fresh service, 2,000 TCP
// connections to it that send nothing, then Baidu token requests, each on a connection of its own,
// timed from the connect to the answer while the idle ones stay open.
//   bench_faceservice_idle [--benchmark_filter=...]
// Counters: token_ms_idle (the median of the timed token requests, in ms), idle_open (the idle
// connections still open, neither answered nor closed by the service, after the last timed request;
// anything but 2,000 fails the run), connect_s (the time taken to open the idle connections).
// The service's readTimeoutMs is raised to 120 s so that the idle connections outlast the run; its
// maxConnections (4,096 by default) stays above 2,000.

#include "serviceprocess.h"

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

namespace
{
const int kIdle = 2000;
const int kTimed = 21;
const int kReadTimeoutMs = 120000;
const char kTokenTarget[] = "/oauth/2.0/token?grant_type=client_credentials&client_id=offline-api-key&client_secret=offline-secret-key";

bool g_failed = false;

void Fail(benchmark::State& state, const QString& why)
{
    g_failed = true;
    state.SkipWithError(qPrintable(why));
}

// Lets this process hold the idle connections and a few more descriptors; false when it may not.
bool RaiseDescriptorLimit(rlim_t need)
{
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need)
        return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need)
        return false;
    rl.rlim_cur = need;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A connected socket to 127.0.0.1:port, or -1.
int ConnectIdle(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    timeval tv{10, 0}; // bounds connect() too, when the backlog is full and SYNs are retried
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Open: nothing to read, no hang-up, no error (a connection the service cut shows EOF or its 503).
int StillOpen(const std::vector<int>& fds)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back(pollfd{fd, short(POLLIN | POLLRDHUP), 0});
    if (::poll(p.data(), nfds_t(p.size()), 0) < 0)
        return 0;
    return int(std::count_if(p.begin(), p.end(), [](const pollfd& x) { return x.revents == 0; }));
}

// Of the idle connections (by their local ports), those the service has accepted: the kernel's
// TCP table names the socket of each end by inode, and the service must hold the inode of its end
// (one still waiting in the listen backlog has none).
int AcceptedByService(qint64 pid, int servicePort, const std::vector<int>& fds)
{
    std::set<int> ports;
    for (int fd : fds) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            ports.insert(ntohs(a.sin_port));
    }
    std::set<QByteArray> held;
    const QDir fdDir(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& name : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString target = QFile::symLinkTarget(fdDir.filePath(name));
        const int at = target.indexOf(QLatin1String("socket:["));
        if (at >= 0)
            held.insert(target.mid(at + 8).chopped(1).toLatin1());
    }
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    int n = 0;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10 || f[3] != "01") // ESTABLISHED
            continue;
        bool ok1 = false, ok2 = false;
        const int local = f[1].mid(f[1].indexOf(':') + 1).toInt(&ok1, 16);
        const int remote = f[2].mid(f[2].indexOf(':') + 1).toInt(&ok2, 16);
        if (ok1 && ok2 && local == servicePort && ports.count(remote) && held.count(f[9]))
            ++n;
    }
    return n;
}

// One token request on a new connection: ms from the connect to the whole answer, or -1 when it
// did not give a token.
double TimedToken(int port)
{
    QElapsedTimer t;
    t.start();
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    auto res = c.Post(kTokenTarget, "", 0, "application/x-www-form-urlencoded");
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (!res || res->status != 200)
        return -1;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    return o.value(QStringLiteral("access_token")).toString().isEmpty() ? -1 : ms;
}

struct Sockets
{
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

void BM_TokenWithIdleConnections(benchmark::State& state)
{
    if (!RaiseDescriptorLimit(rlim_t(kIdle) + 256)) {
        Fail(state, QStringLiteral("RLIMIT_NOFILE cannot be raised to %1").arg(kIdle + 256));
        return;
    }
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("idle.ini"));
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(QStringLiteral("storage/root"), tmp.filePath(QStringLiteral("objects")));
        s.setValue(QStringLiteral("log/file"), tmp.filePath(QStringLiteral("idle.log")));
        s.setValue(QStringLiteral("log/level"), 3);
        s.setValue(QStringLiteral("faceservice/readTimeoutMs"), kReadTimeoutMs);
    }
    ServiceProcess service;
    if (!service.Start(ini, tmp.filePath(QStringLiteral("service.log")))) {
        Fail(state, service.Why());
        return;
    }
    const int port = service.Port();
    if (TimedToken(port) < 0) {
        Fail(state, QStringLiteral("the token request failed before the idle connections"));
        return;
    }
    std::vector<double> ms;
    int idleOpen = 0;
    double connectS = 0;
    for (auto _ : state) {
        Sockets idle;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kIdle; ++i) {
            const int fd = ConnectIdle(port);
            if (fd < 0)
                break;
            idle.fds.push_back(fd);
        }
        // Wait until the service has accepted them all (not merely the kernel's backlog holding them).
        int accepted = 0;
        while ((accepted = AcceptedByService(service.Pid(), port, idle.fds)) < int(idle.fds.size()) && t.elapsed() < 30000)
            ::usleep(50000);
        connectS = double(t.nsecsElapsed()) / 1e9;
        if (int(idle.fds.size()) < kIdle || accepted < kIdle) {
            state.counters["idle_open"] = double(std::min(int(idle.fds.size()), StillOpen(idle.fds)));
            Fail(state, QStringLiteral("%1 idle connections opened, %2 accepted by the service, of %3")
                            .arg(idle.fds.size()).arg(accepted).arg(kIdle));
            return;
        }
        for (int i = 0; i < kTimed; ++i) {
            const double one = TimedToken(port);
            if (one < 0) {
                Fail(state, QStringLiteral("a token request with the idle connections open failed"));
                return;
            }
            ms.push_back(one);
        }
        idleOpen = StillOpen(idle.fds);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["token_ms_idle"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters["idle_open"] = idleOpen;
    state.counters["connect_s"] = connectS;
    if (idleOpen != kIdle)
        Fail(state, QStringLiteral("%1 of %2 idle connections still open after the token requests").arg(idleOpen).arg(kIdle));
}

BENCHMARK(BM_TokenWithIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DVZ_BINARY_DIR"))
        qputenv("DVZ_BINARY_DIR", QByteArray(DVZ_BINARY_DIR_DEFAULT));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_failed)
        std::fprintf(stderr, "bench_faceservice_idle: a run failed\n");
    return g_failed ? 1 : 0;
}
