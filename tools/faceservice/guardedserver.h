#ifndef GUARDEDSERVER_H
#define GUARDEDSERVER_H

// The HTTP server of the face service: cpp-httplib's request handling on connections it reads
// itself, so that no client can hold a connection thread or memory for long:
// - accepted and kept-alive connections wait in one poller thread, not in a thread each; the poller
//   reads a request's head (and a small body) and hands the connection to a worker only then;
// - a head whose framing could be read two ways (Content-Length and Transfer-Encoding, two lengths,
//   a length that is not plain digits, a transfer coding other than chunked, a bare LF, a space
//   before a colon, a folded line) is refused with 400 and the connection closed, nothing after it
//   read as a request;
// - the whole request head and body must arrive within a deadline (not per read);
// - one request may send no more than a byte budget, whatever its framing (chunked included);
// - at most iMaxConnections are open: a new one cuts the longest idle waiting one, and when none
//   waits it is answered 503;
// - a larger listen backlog than the library's 5;
// - Shutdown() also cuts every open connection, so no read holds the stop up; Drain() stops
//   accepting and lets the requests in hand finish.

#if defined(_WIN32) && !defined(_WIN32_WINNT)
#define _WIN32_WINNT 0x0600 // WSAPoll
#endif
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class GuardedServer : public httplib::Server
{
public:
    struct Limits
    {
        int iThreads = 64; // workers: connections whose request is being read, judged or answered
        int iBacklog = 128;
        int iReadTimeoutMs = 10000;
        long long iMaxRequestBytes = 64LL * 1024 * 1024; // head, body and framing of one request
        int iWriteTimeoutMs = 10000;
        int iKeepAliveMs = 2000;
        int iMaxConnections = 4096; // open at once, waiting or in a worker
        int iMaxHeadBytes = 16 * 1024;
        // A body up to this length (by its Content-Length) is read by the poller before a worker
        // takes the request, so a slow small request holds no worker.
        int iPrereadBodyBytes = 16 * 1024;
    };

    explicit GuardedServer(const Limits& limits);
    ~GuardedServer() override;

    // Binds sAddress:iPort (0: a free port; sAddress a numeric IPv4/IPv6 address or a host name,
    // "0.0.0.0" or "::" for every interface); the bound port, or -1.
    int Bind(int iPort, const std::string& sAddress = "127.0.0.1");
    // From any thread: ends the accept loop and cuts open connections.
    void Shutdown();
    // From any thread: stops accepting and closes the connections that wait for a request; the
    // requests in hand are read and answered (with Connection: close) up to their own deadlines,
    // then listen_after_bind() returns. The library's own stop() drains the same way.
    void Drain();
    // As the library's, and the answers of a draining or stopping server also say Connection: close.
    GuardedServer& set_post_routing_handler(Handler handler);
    // Connections open now (waiting or in a worker).
    int OpenConnections() const { return m_iOpen.load(); }

    // From a handler, on its connection's thread: the connection closes after this reply (for a
    // request whose body was not read to its end).
    static void CloseAfterReply();

    // The framing check of a request head, as the poller applies it to the bytes received so far.
    enum class Head
    {
        Incomplete, // no blank line yet
        Ok,
        Ambiguous, // refused with 400
    };
    struct HeadCheck
    {
        Head verdict = Head::Incomplete;
        size_t iHeadBytes = 0; // up to and including the blank line
        long long iContentLength = -1; // -1: none (or chunked)
        bool bChunked = false;
        bool bExpectContinue = false; // an Expect header: the body may come only after 100 Continue
        const char* pszWhy = ""; // for an ambiguous head: what was wrong, for the log and the 400
    };
    static HeadCheck CheckHead(const char* p, size_t n);

    struct Impl;

private:
    bool process_and_close_socket(socket_t sock) override;

    friend struct Impl;
    Limits m_limits;
    Handler m_postRouting;
    std::unique_ptr<Impl> m_p;
    std::atomic<int> m_iOpen{0};
    mutable std::mutex m_mutex;
    std::set<socket_t> m_open;
    bool m_bStopping = false;
    bool m_bDraining = false;
};

#endif // GUARDEDSERVER_H
