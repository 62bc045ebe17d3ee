#ifndef GUARDEDSERVER_H
#define GUARDEDSERVER_H

// The HTTP server of the face service: cpp-httplib's request handling on connections it reads
// itself, so that one client cannot hold a connection thread or memory for long:
// - the whole request head and body must arrive within a deadline (not per read);
// - one request may send no more than a byte budget, whatever its framing (chunked included);
// - a larger listen backlog than the library's 5;
// - Stop() also cuts every open connection, so no read holds the stop up.

#if defined(_WIN32) && !defined(_WIN32_WINNT)
#define _WIN32_WINNT 0x0600 // WSAPoll
#endif
#include <httplib.h>

#include <mutex>
#include <set>
#include <string>

class GuardedServer : public httplib::Server
{
public:
    struct Limits
    {
        int iThreads = 64;
        int iBacklog = 128;
        int iReadTimeoutMs = 10000;
        long long iMaxRequestBytes = 64LL * 1024 * 1024; // head, body and framing of one request
        int iWriteTimeoutMs = 10000;
        int iKeepAliveMs = 2000;
    };

    explicit GuardedServer(const Limits& limits);

    // Binds sAddress:iPort (0: a free port; sAddress a numeric IPv4/IPv6 address or a host name,
    // "0.0.0.0" or "::" for every interface); the bound port, or -1.
    int Bind(int iPort, const std::string& sAddress = "127.0.0.1");
    // From any thread: ends the accept loop and cuts open connections.
    void Shutdown();

    // From a handler, on its connection's thread: the connection closes after this reply (for a
    // request whose body was not read to its end).
    static void CloseAfterReply();

private:
    bool process_and_close_socket(socket_t sock) override;

    Limits m_limits;
    std::mutex m_mutex;
    std::set<socket_t> m_open;
    bool m_bStopping = false;
};

#endif // GUARDEDSERVER_H
