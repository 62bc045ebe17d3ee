// faceservice: the offline stand-in for the Baidu and Tencent face services on 127.0.0.1.
//   faceservice [--port N] [--config FILE]
// --port 0 picks a free port. "listening on 127.0.0.1:<port>" is printed on stdout once the port is
// bound. SIGINT and SIGTERM stop it.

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
#endif

namespace
{
int Usage()
{
    std::fprintf(stderr, "usage: faceservice [--port N] [--config FILE]\n");
    return 2;
}

#ifdef _WIN32
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
#endif
} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Every thread inherits the blocked signals; only the waiting main thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int iPort = -1;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            bool ok = false;
            iPort = args[++i].toInt(&ok);
            if (!ok || iPort < 0 || iPort > 65535)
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
    FaceService service(st);
    const int iBound = service.Bind(st.iPort);
    if (iBound <= 0) {
        std::fprintf(stderr, "faceservice: cannot listen on 127.0.0.1:%d\n", st.iPort);
        return 1;
    }
    std::fprintf(stdout, "listening on 127.0.0.1:%d\n", iBound);
    std::fflush(stdout);
    std::fprintf(stderr, "faceservice: folder store root %s\n", qPrintable(st.strStoreRoot));

    bool bServed = true;
    std::atomic<bool> bDone{false};
    std::thread server([&] {
        bServed = service.Serve();
        bDone = true;
    });
#ifndef _WIN32
    int sig = 0;
    sigwait(&stopSignals, &sig);
#else
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
    std::fprintf(stderr, "faceservice: stopping\n");
    // A stop that comes before the server loop has started is lost: repeat it until the loop ends.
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
