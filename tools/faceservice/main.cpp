// faceservice: the offline stand-in for the Baidu and Tencent face services.
//   faceservice [--port N] [--listen ADDR] [--config FILE]
// --port 0 picks a free port; --listen overrides [faceservice] listenAddress. "listening on ADDR:PORT"
// ("[ADDR]:PORT" for IPv6) is printed on stdout once the port is bound.
// SIGTERM and SIGINT drain: no new connection is accepted, the requests in hand are answered (each
// within its own deadline), then it exits 0; a second one stops at once. SIGHUP reloads the limits.

#include "faceservice.h"
#include "servicesettings.h"

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace
{
int Usage()
{
    std::fprintf(stderr, "usage: faceservice [--port N] [--listen ADDR] [--config FILE]\n");
    return 2;
}

#ifdef _WIN32
std::atomic<int> g_stops{0};
void OnSignal(int) { ++g_stops; }
#endif

// How long a drain waits for the requests in hand beyond their own deadline.
const int kDrainGraceMs = 2000;
} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    // Every thread inherits the blocked stopSignals; only the waiting main thread takes them.
    sigset_t stopSignals; // and SIGHUP
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int iPort = -1;
    QString strListen;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            bool ok = false;
            iPort = args[++i].toInt(&ok);
            if (!ok || iPort < 0 || iPort > 65535)
                return Usage();
        } else if (args[i] == QLatin1String("--listen") && i + 1 < args.size()) {
            strListen = args[++i].trimmed();
            if (strListen.isEmpty())
                return Usage();
        } else if (args[i] == QLatin1String("--config") && i + 1 < args.size()) {
            qputenv("DODIVADEZUZ_CONFIG", args[++i].toLocal8Bit());
        } else {
            return Usage();
        }
    }

    FaceServiceSettings st = FaceServiceSettings::Load();
    if (iPort >= 0)
        st.iPort = iPort;
    if (!strListen.isEmpty())
        st.strListenAddress = strListen;
    // An IPv6 address is written in brackets before its port.
    const QString strShown = st.strListenAddress.contains(QLatin1Char(':'))
        ? QLatin1Char('[') + st.strListenAddress + QLatin1Char(']') : st.strListenAddress;
    FaceService service(st);
    const int iBound = service.Bind(st.iPort, st.strListenAddress);
    if (iBound <= 0) {
        std::fprintf(stderr, "faceservice: cannot listen on %s:%d\n", qPrintable(strShown), st.iPort);
        return 1;
    }
    std::fprintf(stdout, "listening on %s:%d\n", qPrintable(strShown), iBound);
    std::fflush(stdout);
    std::fprintf(stderr, "faceservice: folder store root %s\n", qPrintable(st.strStoreRoot));

    bool bServed = true;
    std::atomic<bool> bDone{false};
    std::thread server([&] {
        bServed = service.Serve();
        bDone = true;
    });
    // A drain or stop that comes before the accept loop has started would be lost.
    for (int i = 0; i < 500 && !service.Running() && !bDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

#ifndef _WIN32
    int sig = 0;
    for (;;) {
        sigwait(&stopSignals, &sig);
        if (sig != SIGHUP)
            break;
        service.Reload(FaceServiceSettings::Load());
    }
#else
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    while (g_stops == 0 && !bDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
    std::fprintf(stderr, "faceservice: stopping\n");
    service.BeginDrain();
    // The requests in hand get their answers, each within its own deadline, and then the server
    // loop ends; a second stop signal ends the wait at once.
    const auto drainEnd = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(service.RequestTimeoutMs() + kDrainGraceMs);
    while (!bDone && std::chrono::steady_clock::now() < drainEnd) {
#ifndef _WIN32
        const timespec slice{0, 50 * 1000 * 1000};
        const int got = sigtimedwait(&stopSignals, nullptr, &slice);
        if (got == SIGHUP)
            service.Reload(FaceServiceSettings::Load());
        else if (got > 0)
            break;
#else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_stops > 1)
            break;
#endif
    }
    if (!bDone)
        std::fprintf(stderr, "faceservice: stopped with requests still in hand\n");
    while (!bDone) {
        service.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server.join();
    const int iExit = bServed ? 0 : 1;
    // The engine's work on a photo cannot be interrupted: a stop does not wait for it.
    if (!service.WaitIdle(1000)) {
        std::fprintf(stderr, "faceservice: stopped while photos were still being judged\n");
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(iExit);
    }
    return iExit;
}
