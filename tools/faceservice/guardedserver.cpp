#include "guardedserver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
int PollOne(socket_t sock, short events, int iMs)
{
    WSAPOLLFD p{sock, events, 0};
    return WSAPoll(&p, 1, iMs);
}
const int kSendFlags = 0;
const int kShutBoth = SD_BOTH;
#else
int PollOne(socket_t sock, short events, int iMs)
{
    pollfd p{sock, events, 0};
    int r;
    do
        r = ::poll(&p, 1, iMs);
    while (r < 0 && errno == EINTR);
    return r;
}
#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif
const int kShutBoth = SHUT_RDWR;
#endif

thread_local bool t_bCloseAfterReply = false;

// A connection as httplib's request parser reads it: buffered, every read bounded by the request's
// deadline and its byte budget.
class GuardedStream : public httplib::Stream
{
public:
    GuardedStream(socket_t sock, int iWriteTimeoutMs) : m_sock(sock), m_iWriteTimeoutMs(iWriteTimeoutMs) {}

    void BeginRequest(int iReadTimeoutMs, long long iBudget)
    {
        m_deadline = Clock::now() + std::chrono::milliseconds(iReadTimeoutMs);
        m_iBudget = iBudget;
    }
    bool Buffered() const { return m_iPos < m_iEnd; }

    bool is_readable() const override { return Buffered() || PollOne(m_sock, POLLIN, RemainingMs()) > 0; }
    bool is_writable() const override { return PollOne(m_sock, POLLOUT, m_iWriteTimeoutMs) > 0; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (!Buffered()) {
            const long long iWant = std::min<long long>(sizeof m_buf, m_iBudget);
            const int iMs = RemainingMs();
            if (iWant <= 0 || iMs <= 0 || PollOne(m_sock, POLLIN, iMs) <= 0)
                return -1;
            const ssize_t n = ::recv(m_sock, m_buf, int(iWant), 0);
            if (n <= 0)
                return n;
            m_iBudget -= n;
            m_iPos = 0;
            m_iEnd = size_t(n);
        }
        const size_t n = std::min(size, m_iEnd - m_iPos);
        std::memcpy(ptr, m_buf + m_iPos, n);
        m_iPos += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        return ::send(m_sock, ptr, int(size), kSendFlags);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Name(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Name(false, ip, port); }
    socket_t socket() const override { return m_sock; }

private:
    int RemainingMs() const
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        return int(std::max<long long>(0, std::min<long long>(ms, 24LL * 3600 * 1000)));
    }

    void Name(bool bPeer, std::string& ip, int& port) const
    {
        sockaddr_storage addr;
        socklen_t len = sizeof addr;
        std::memset(&addr, 0, sizeof addr);
        const int rc = bPeer ? ::getpeername(m_sock, reinterpret_cast<sockaddr*>(&addr), &len)
                             : ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len);
        char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
        if (rc == 0 && ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                                     NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    socket_t m_sock;
    int m_iWriteTimeoutMs;
    Clock::time_point m_deadline = Clock::now();
    long long m_iBudget = 0;
    char m_buf[4096];
    size_t m_iPos = 0, m_iEnd = 0;
};
} // namespace

GuardedServer::GuardedServer(const Limits& limits) : m_limits(limits)
{
    const size_t n = size_t(std::max(2, limits.iThreads));
    new_task_queue = [n] { return new httplib::ThreadPool(n); };
}

int GuardedServer::Bind(int iPort, const std::string& sAddress)
{
    if (sAddress.empty() || iPort < 0 || iPort > 65535)
        return -1;
    const int iBound = iPort == 0 ? bind_to_any_port(sAddress) : (bind_to_port(sAddress, iPort) ? iPort : -1);
    // The library listens with a backlog of 5; listening again on Linux only raises the backlog.
    if (iBound > 0)
        ::listen(svr_sock_, m_limits.iBacklog);
    return iBound;
}

void GuardedServer::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        // Under the lock: a socket leaves the set before it is closed, so its number is not reused yet.
        for (socket_t s : m_open)
            ::shutdown(s, kShutBoth);
    }
    stop();
}

void GuardedServer::CloseAfterReply() { t_bCloseAfterReply = true; }

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopping)
            m_open.insert(sock);
        else
            ::shutdown(sock, kShutBoth);
    }
    GuardedStream stream(sock, m_limits.iWriteTimeoutMs);
    bool bOk = false;
    for (size_t iServed = 0; iServed < keep_alive_max_count_; ++iServed) {
        // The first request's deadline runs from the accept; an idle kept-alive connection waits at
        // most the keep-alive time for its next request, whose deadline runs from its first byte.
        if (iServed > 0 && !stream.Buffered() && PollOne(sock, POLLIN, m_limits.iKeepAliveMs) <= 0)
            break;
        if (svr_sock_ == INVALID_SOCKET)
            break;
        stream.BeginRequest(m_limits.iReadTimeoutMs, m_limits.iMaxRequestBytes);
        t_bCloseAfterReply = false;
        bool bClosed = false;
        bOk = process_request(stream, iServed + 1 == keep_alive_max_count_, bClosed, nullptr);
        if (!bOk || bClosed || t_bCloseAfterReply)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.erase(sock);
    }
    ::shutdown(sock, kShutBoth);
#ifdef _WIN32
    ::closesocket(sock);
#else
    ::close(sock);
#endif
    return bOk;
}
