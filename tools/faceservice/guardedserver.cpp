#include "guardedserver.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int PollMany(PollFd* p, size_t n, int iMs) { return WSAPoll(p, ULONG(n), iMs); }
const int kSendFlags = 0;
const int kShutBoth = SD_BOTH;
const int kShutSend = SD_SEND;
void CloseSocket(socket_t s) { ::closesocket(s); }
#else
using PollFd = pollfd;
int PollMany(PollFd* p, size_t n, int iMs)
{
    int r;
    do
        r = ::poll(p, nfds_t(n), iMs);
    while (r < 0 && errno == EINTR);
    return r;
}
#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif
const int kShutBoth = SHUT_RDWR;
const int kShutSend = SHUT_WR;
void CloseSocket(socket_t s) { ::close(s); }
#endif

int PollOne(socket_t sock, short events, int iMs)
{
    PollFd p{};
    p.fd = sock;
    p.events = events;
    return PollMany(&p, 1, iMs);
}

int MsUntil(Clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return int(std::max<long long>(0, std::min<long long>(ms, 24LL * 3600 * 1000)));
}

thread_local bool t_bCloseAfterReply = false;

// What a refused connection may still send (and have dropped) before it is cut.
const long long kLingerBytes = 64 * 1024;

// A connection as httplib's request parser reads it: buffered (starting with what the poller has
// already received), every read bounded by the request's deadline and its byte budget.
class GuardedStream : public httplib::Stream
{
public:
    GuardedStream(socket_t sock, int iWriteTimeoutMs, std::string received)
        : m_sock(sock), m_iWriteTimeoutMs(iWriteTimeoutMs), m_buf(std::move(received))
    {
    }

    void BeginRequest(Clock::time_point deadline, long long iBudget)
    {
        m_deadline = deadline;
        m_iBudget = iBudget;
    }
    bool Buffered() const { return m_iPos < m_buf.size(); }
    // What was received past the request just served (a pipelined next request).
    std::string TakeBuffered() { return Buffered() ? m_buf.substr(m_iPos) : std::string(); }

    bool is_readable() const override { return Buffered() || PollOne(m_sock, POLLIN, MsUntil(m_deadline)) > 0; }
    bool is_writable() const override { return PollOne(m_sock, POLLOUT, m_iWriteTimeoutMs) > 0; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (!Buffered()) {
            const long long iWant = std::min<long long>(16 * 1024, m_iBudget);
            const int iMs = MsUntil(m_deadline);
            if (iWant <= 0 || iMs <= 0 || PollOne(m_sock, POLLIN, iMs) <= 0)
                return -1;
            m_buf.resize(size_t(iWant));
            const ssize_t n = ::recv(m_sock, &m_buf[0], int(iWant), 0);
            m_buf.resize(n > 0 ? size_t(n) : 0);
            m_iPos = 0;
            if (n <= 0)
                return n;
            m_iBudget -= n;
        }
        const size_t n = std::min(size, m_buf.size() - m_iPos);
        std::memcpy(ptr, m_buf.data() + m_iPos, n);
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
    std::string m_buf;
    size_t m_iPos = 0;
};

bool IsTchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool SameName(const char* p, size_t n, const char* pszName)
{
    if (std::strlen(pszName) != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(p[i])) != pszName[i])
            return false;
    return true;
}

bool ValidRequestLine(const char* p, size_t n)
{
    const char* pEnd = p + n;
    const char* pSp1 = std::find(p, pEnd, ' ');
    if (pSp1 == p || pSp1 == pEnd || !std::all_of(p, pSp1, [](char c) { return IsTchar(static_cast<unsigned char>(c)); }))
        return false;
    const char* pTarget = pSp1 + 1;
    const char* pSp2 = std::find(pTarget, pEnd, ' ');
    if (pSp2 == pTarget || pSp2 == pEnd
        || !std::all_of(pTarget, pSp2, [](char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; }))
        return false;
    const std::string version(pSp2 + 1, pEnd);
    return version == "HTTP/1.1" || version == "HTTP/1.0";
}
} // namespace

GuardedServer::HeadCheck GuardedServer::CheckHead(const char* p, size_t n)
{
    HeadCheck h;
    auto refuse = [&h](const char* pszWhy) {
        h.verdict = Head::Ambiguous;
        h.pszWhy = pszWhy;
        return h;
    };
    int iLengths = 0, iCodings = 0;
    bool bHttp10 = false;
    size_t i = 0;
    for (bool bFirst = true;; bFirst = false) {
        const char* pLf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
        if (!pLf) {
            // A request line that cannot become one is refused before its end arrives.
            if (bFirst) {
                const char* pSp = static_cast<const char*>(std::memchr(p, ' ', n));
                const char* pMethodEnd = pSp ? pSp : p + n;
                if ((pSp && pSp == p) || pMethodEnd - p > 32
                    || !std::all_of(p, pMethodEnd, [](char c) { return IsTchar(static_cast<unsigned char>(c)); }))
                    return refuse("malformed request line");
            }
            return h; // incomplete
        }
        const size_t j = size_t(pLf - p);
        if (j == i || p[j - 1] != '\r')
            return refuse("a line of the head ends without CR");
        const char* pLine = p + i;
        const size_t iLen = j - 1 - i;
        i = j + 1;
        for (size_t k = 0; k < iLen; ++k) {
            const unsigned char c = static_cast<unsigned char>(pLine[k]);
            if ((c < ' ' && c != '\t') || c == 0x7f)
                return refuse("a control character in the head");
        }
        if (bFirst) {
            if (!ValidRequestLine(pLine, iLen))
                return refuse("malformed request line");
            bHttp10 = iLen >= 8 && std::memcmp(pLine + iLen - 8, "HTTP/1.0", 8) == 0;
            continue;
        }
        if (iLen == 0)
            break; // the blank line
        if (pLine[0] == ' ' || pLine[0] == '\t')
            return refuse("a folded header line");
        const char* pColon = static_cast<const char*>(std::memchr(pLine, ':', iLen));
        if (!pColon)
            return refuse("a header line without a colon");
        const size_t iName = size_t(pColon - pLine);
        if (iName == 0 || !std::all_of(pLine, pColon, [](char c) { return IsTchar(static_cast<unsigned char>(c)); }))
            return refuse("a malformed header name");
        const char* pValue = pColon + 1;
        const char* pValueEnd = pLine + iLen;
        while (pValue < pValueEnd && (*pValue == ' ' || *pValue == '\t'))
            ++pValue;
        while (pValueEnd > pValue && (pValueEnd[-1] == ' ' || pValueEnd[-1] == '\t'))
            --pValueEnd;
        const size_t iValue = size_t(pValueEnd - pValue);
        if (SameName(pLine, iName, "content-length")) {
            if (++iLengths > 1)
                return refuse("more than one Content-Length");
            if (iValue == 0 || iValue > 18 || !std::all_of(pValue, pValueEnd, [](char c) { return c >= '0' && c <= '9'; }))
                return refuse("a Content-Length that is not plain digits");
            h.iContentLength = std::stoll(std::string(pValue, pValueEnd));
        } else if (SameName(pLine, iName, "transfer-encoding")) {
            if (++iCodings > 1)
                return refuse("more than one Transfer-Encoding");
            if (!SameName(pValue, iValue, "chunked"))
                return refuse("a Transfer-Encoding other than chunked");
            h.bChunked = true;
        } else if (SameName(pLine, iName, "expect")) {
            h.bExpectContinue = true;
        }
    }
    if (iLengths > 0 && iCodings > 0)
        return refuse("both Content-Length and Transfer-Encoding");
    if (bHttp10 && iCodings > 0)
        return refuse("Transfer-Encoding in an HTTP/1.0 request");
    if (h.bChunked)
        h.iContentLength = -1;
    h.verdict = Head::Ok;
    h.iHeadBytes = i;
    return h;
}

// The poller and the workers.
struct GuardedServer::Impl
{
    struct Conn
    {
        socket_t sock = INVALID_SOCKET;
        std::string in; // received, not yet handed to the request parser
        Clock::time_point deadline; // waiting: for a first byte; started: for the whole request
        Clock::time_point since; // when it began to wait (the longest idle is cut first)
        long long iReceived = 0; // bytes of the current request so far
        size_t iServed = 0;
        bool bStarted = false; // a request's first byte has arrived
        // The framing check of the current request's head: Ok once its blank line has arrived, and
        // how much of `in` it has looked at (a head trickled a byte at a time is not read again
        // from its start for every byte).
        HeadCheck head;
        size_t iChecked = 0;
        bool bLinger = false; // refused and shut for sending: read and dropped until the peer closes
    };
    using ConnPtr = std::shared_ptr<Conn>;

    // httplib's accept loop hands each accepted socket to its task queue: this one adopts it on the
    // accept thread itself, and its shutdown (when the accept loop ends) ends the poller and workers.
    class Adopter : public httplib::TaskQueue
    {
    public:
        explicit Adopter(Impl* p) : m_p(p) {}
        void enqueue(std::function<void()> fn) override { fn(); }
        void shutdown() override { m_p->Finish(); }

    private:
        Impl* m_p;
    };

    explicit Impl(GuardedServer& s) : m_s(s) {}
    ~Impl() { Finish(); }

    void Start()
    {
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        if (m_poller.joinable())
            return;
        OpenWake();
        m_bPollerDone = m_bFinishing = false;
        m_workers.reset(new httplib::ThreadPool(size_t(std::max(2, m_s.m_limits.iThreads))));
        m_poller = std::thread([this] { Run(); });
    }

    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            m_bFinishing = true;
            // The accept loop ended by the library's own stop(): a drain all the same.
            m_s.m_bDraining = true;
        }
        Wake();
        if (m_poller.joinable())
            m_poller.join();
        if (m_workers) {
            m_workers->shutdown();
            m_workers.reset();
        }
        CloseWake();
    }

    // On the accept thread.
    void Adopt(socket_t sock)
    {
        ConnPtr c = std::make_shared<Conn>();
        c->sock = sock;
        c->since = Clock::now();
        // The first request's deadline runs from the accept.
        c->deadline = c->since + std::chrono::milliseconds(m_s.m_limits.iReadTimeoutMs);
        ++m_s.m_iOpen;
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        m_s.m_open.insert(sock);
        if (m_s.m_bStopping || m_s.m_bDraining || m_bPollerDone || !m_poller.joinable()) {
            m_s.m_open.erase(sock);
            --m_s.m_iOpen;
            ::shutdown(sock, kShutBoth);
            CloseSocket(sock);
            return;
        }
        m_incoming.push_back(std::move(c));
        WakeLocked();
    }

    void Close(const ConnPtr& c)
    {
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            m_s.m_open.erase(c->sock);
        }
        ::shutdown(c->sock, kShutBoth);
        CloseSocket(c->sock);
        c->sock = INVALID_SOCKET;
        --m_s.m_iOpen;
    }

    // A short answer written by the poller (it fits any socket buffer); the connection is then shut
    // for sending and its further bytes dropped, so the answer is not lost to a reset.
    void Refuse(const ConnPtr& c, int iStatus, const char* pszReason, const char* pszError)
    {
        const std::string body = std::string("{\"error\":\"") + pszError + "\"}";
        const std::string answer = "HTTP/1.1 " + std::to_string(iStatus) + " " + pszReason
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        if (PollOne(c->sock, POLLOUT, 0) > 0)
            ::send(c->sock, answer.data(), int(answer.size()), kSendFlags);
        ::shutdown(c->sock, kShutSend);
        c->in.clear();
        c->in.shrink_to_fit();
        c->bLinger = true;
        c->iReceived = 0;
        c->deadline = Clock::now() + std::chrono::milliseconds(std::min(1000, m_s.m_limits.iReadTimeoutMs));
    }

    // What the poller does with a connection's received bytes: false when it leaves the poller.
    bool Examine(const ConnPtr& c)
    {
        // Empty lines before a request line are ignored.
        size_t iSkip = 0;
        while (iSkip + 1 < c->in.size() && c->in[iSkip] == '\r' && c->in[iSkip + 1] == '\n')
            iSkip += 2;
        if (iSkip > 0) {
            c->in.erase(0, iSkip);
            c->iChecked = 0;
        }
        // (A lone CR may be the first half of one.)
        if (c->in.empty() || (c->in.size() == 1 && c->in[0] == '\r'))
            return true;
        if (!c->bStarted) {
            c->bStarted = true;
            if (c->iServed > 0)
                c->deadline = Clock::now() + std::chrono::milliseconds(m_s.m_limits.iReadTimeoutMs);
        }
        const Limits& l = m_s.m_limits;
        if (c->head.verdict != Head::Ok) {
            // Once the request line is complete, only a line the new bytes complete can change the
            // verdict on a head still incomplete.
            const char* p = c->in.data();
            const size_t iOld = std::min(c->iChecked, c->in.size());
            if (!std::memchr(p, '\n', iOld) || std::memchr(p + iOld, '\n', c->in.size() - iOld))
                c->head = CheckHead(p, c->in.size());
            c->iChecked = c->in.size();
        }
        const HeadCheck& h = c->head;
        if (h.verdict == Head::Ambiguous) {
            Refuse(c, 400, "Bad Request", h.pszWhy);
            return true;
        }
        if ((h.verdict == Head::Incomplete && c->in.size() > size_t(l.iMaxHeadBytes))
            || (h.verdict == Head::Ok && h.iHeadBytes > size_t(l.iMaxHeadBytes))) {
            Refuse(c, 431, "Request Header Fields Too Large", "request head too large");
            return true;
        }
        if (h.verdict == Head::Incomplete)
            return true;
        // A client that waits for 100 Continue gets it from the worker.
        if (h.iContentLength > 0 && h.iContentLength <= l.iPrereadBodyBytes && !h.bExpectContinue
            && c->in.size() < h.iHeadBytes + size_t(h.iContentLength))
            return true;
        m_workers->enqueue([this, c] { Serve(c); });
        return false;
    }

    // On a worker: one request read, judged and answered; the connection then waits in the poller
    // for its next request, or closes.
    void Serve(const ConnPtr& c)
    {
        bool bLast;
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            bLast = m_s.m_bStopping || m_s.m_bDraining;
        }
        // A drain that comes while this request is read still closes it: the post-routing handler
        // says so in the answer.
        bLast = bLast || c->iServed + 1 >= m_s.keep_alive_max_count_;
        GuardedStream stream(c->sock, m_s.m_limits.iWriteTimeoutMs, std::move(c->in));
        c->in.clear();
        stream.BeginRequest(c->deadline, m_s.m_limits.iMaxRequestBytes - c->iReceived);
        t_bCloseAfterReply = false;
        bool bClosed = false;
        const bool bOk = m_s.process_request(stream, bLast, bClosed, nullptr);
        ++c->iServed;
        if (!bOk || bClosed || bLast || t_bCloseAfterReply) {
            Close(c);
            return;
        }
        c->in = stream.TakeBuffered();
        c->iReceived = (long long)c->in.size();
        c->bStarted = false;
        c->head = HeadCheck();
        c->iChecked = 0;
        c->since = Clock::now();
        c->deadline = c->since + std::chrono::milliseconds(m_s.m_limits.iKeepAliveMs);
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            if (!m_s.m_bStopping && !m_s.m_bDraining && !m_bPollerDone) {
                m_incoming.push_back(c);
                WakeLocked();
                return;
            }
        }
        Close(c);
    }

    // Cuts waiting connections, those already refused first, then the one waiting longest, while more
    // than the limit are open.
    void CutOverLimit()
    {
        while (m_s.m_iOpen.load() > m_s.m_limits.iMaxConnections && !m_parked.empty()) {
            // A connection that trickles its head is cut as soon as one that waits idle: neither may
            // keep out a newer client.
            auto it = std::min_element(m_parked.begin(), m_parked.end(), [&](const ConnPtr& a, const ConnPtr& b) {
                return a->bLinger != b->bLinger ? a->bLinger : a->since < b->since;
            });
            ConnPtr c = *it;
            m_parked.erase(it);
            if (!c->bLinger && c->iServed == 0 && !c->bStarted) {
                const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 38\r\nConnection: close\r\n\r\n"
                                         "{\"error\":\"too many open connections\"}";
                if (PollOne(c->sock, POLLOUT, 0) > 0)
                    ::send(c->sock, busy.data(), int(busy.size()), kSendFlags);
            }
            Close(c);
        }
    }

    void Run()
    {
        std::vector<PollFd> fds;
        std::vector<char> buf(16 * 1024);
        for (;;) {
            std::vector<ConnPtr> arrived;
            bool bStopping, bDraining, bFinishing;
            {
                std::lock_guard<std::mutex> lock(m_s.m_mutex);
                arrived.swap(m_incoming);
                bStopping = m_s.m_bStopping;
                bDraining = m_s.m_bDraining;
                bFinishing = m_bFinishing;
            }
            for (ConnPtr& c : arrived) {
                m_parked.push_back(c);
                if (!c->in.empty() && !Examine(c))
                    m_parked.pop_back();
            }
            if (bStopping || bDraining) {
                // A drain keeps the requests already arriving; a stop keeps nothing.
                for (size_t i = m_parked.size(); i-- > 0;)
                    if (bStopping || !m_parked[i]->bStarted || m_parked[i]->bLinger) {
                        Close(m_parked[i]);
                        m_parked.erase(m_parked.begin() + long(i));
                    }
            }
            if (bFinishing && (bStopping || m_parked.empty()))
                break;
            CutOverLimit();

            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::seconds(1);
            fds.resize(1 + m_parked.size());
            fds[0] = PollFd{};
            fds[0].fd = m_wakeRead;
            fds[0].events = POLLIN;
            for (size_t i = 0; i < m_parked.size(); ++i) {
                fds[i + 1] = PollFd{};
                fds[i + 1].fd = m_parked[i]->sock;
                fds[i + 1].events = POLLIN;
                next = std::min(next, m_parked[i]->deadline);
            }
            const int iWaitMs = std::max(1, MsUntil(next) + 1);
            if (m_wakeRead != INVALID_SOCKET) {
                PollMany(fds.data(), fds.size(), iWaitMs);
                if (fds[0].revents)
                    DrainWake();
            } else if (fds.size() > 1) {
                // Without a wake-up (it could not be made) new connections are looked at every 20 ms.
                PollMany(fds.data() + 1, fds.size() - 1, std::min(iWaitMs, 20));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(iWaitMs, 20)));
            }

            const Clock::time_point after = Clock::now();
            std::vector<ConnPtr> keep;
            keep.reserve(m_parked.size());
            for (size_t i = 0; i < m_parked.size(); ++i) {
                const ConnPtr& c = m_parked[i];
                if (fds[i + 1].revents) {
                    const ssize_t n = ::recv(c->sock, buf.data(), int(buf.size()), 0);
                    if (n <= 0) {
                        Close(c);
                        continue;
                    }
                    if (c->bLinger) {
                        // Dropped, up to a bound: a client that keeps sending is cut.
                        c->iReceived += n;
                        if (c->iReceived > kLingerBytes) {
                            Close(c);
                            continue;
                        }
                    } else {
                        c->in.append(buf.data(), size_t(n));
                        c->iReceived += n;
                        if (!Examine(c))
                            continue;
                    }
                }
                if (after >= c->deadline) {
                    Close(c);
                    continue;
                }
                keep.push_back(c);
            }
            m_parked.swap(keep);
        }
        std::vector<ConnPtr> rest;
        {
            std::lock_guard<std::mutex> lock(m_s.m_mutex);
            m_bPollerDone = true;
            rest.swap(m_incoming);
        }
        for (const ConnPtr& c : m_parked)
            Close(c);
        for (const ConnPtr& c : rest)
            Close(c);
        m_parked.clear();
    }

    // The poller's wake-up: a pipe, or on Windows (whose poll takes sockets only) a UDP socket
    // connected to itself.
    void OpenWake()
    {
#ifdef _WIN32
        socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0
            && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            u_long on = 1;
            ::ioctlsocket(s, FIONBIO, &on);
            m_wakeRead = m_wakeWrite = s;
        } else if (s != INVALID_SOCKET) {
            ::closesocket(s);
        }
#else
        int p[2];
        if (::pipe(p) == 0) {
            ::fcntl(p[0], F_SETFL, O_NONBLOCK);
            ::fcntl(p[1], F_SETFL, O_NONBLOCK);
            ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
            m_wakeRead = p[0];
            m_wakeWrite = p[1];
        }
#endif
    }
    void CloseWake()
    {
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
#ifdef _WIN32
        if (m_wakeRead != INVALID_SOCKET)
            ::closesocket(m_wakeRead);
#else
        if (m_wakeRead != INVALID_SOCKET)
            ::close(m_wakeRead);
        if (m_wakeWrite != INVALID_SOCKET)
            ::close(m_wakeWrite);
#endif
        m_wakeRead = m_wakeWrite = INVALID_SOCKET;
    }
    void Wake()
    {
        std::lock_guard<std::mutex> lock(m_s.m_mutex);
        WakeLocked();
    }
    void WakeLocked()
    {
        if (m_wakeWrite == INVALID_SOCKET)
            return;
        const char c = 1;
#ifdef _WIN32
        ::send(m_wakeWrite, &c, 1, 0);
#else
        (void)!::write(m_wakeWrite, &c, 1);
#endif
    }
    void DrainWake()
    {
        char b[256];
#ifdef _WIN32
        while (::recv(m_wakeRead, b, sizeof b, 0) > 0) {
        }
#else
        while (::read(m_wakeRead, b, sizeof b) > 0) {
        }
#endif
    }

    GuardedServer& m_s;
    std::thread m_poller;
    std::unique_ptr<httplib::ThreadPool> m_workers;
    std::vector<ConnPtr> m_incoming; // under m_s.m_mutex
    std::vector<ConnPtr> m_parked; // the poller's own
    bool m_bPollerDone = false; // under m_s.m_mutex
    bool m_bFinishing = false; // under m_s.m_mutex
    socket_t m_wakeRead = INVALID_SOCKET;
    socket_t m_wakeWrite = INVALID_SOCKET;
};

GuardedServer::GuardedServer(const Limits& limits) : m_limits(limits), m_p(new Impl(*this))
{
    m_limits.iMaxConnections = std::max(1, m_limits.iMaxConnections);
    m_limits.iMaxHeadBytes = std::max(1024, m_limits.iMaxHeadBytes);
    m_limits.iPrereadBodyBytes = std::max(0, m_limits.iPrereadBodyBytes);
    new_task_queue = [this] {
        m_p->Start();
        return new Impl::Adopter(m_p.get());
    };
    set_post_routing_handler(Handler());
#ifndef _WIN32
    // Every open connection is a descriptor: let the process have as many as it may.
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
        && rl.rlim_cur < rlim_t(m_limits.iMaxConnections) + 256 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? rlim_t(m_limits.iMaxConnections) + 256
                                                   : std::min(rl.rlim_max, rlim_t(m_limits.iMaxConnections) + 256);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Where it may not, fewer connections are kept open: a new client then waits in the backlog for
    // a waiting one to be cut, not for a descriptor that never comes.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
        && rl.rlim_cur < rlim_t(m_limits.iMaxConnections) + 256)
        m_limits.iMaxConnections = std::max(16, int(rl.rlim_cur) - 256);
#endif
}

GuardedServer::~GuardedServer()
{
    Shutdown();
    m_p.reset();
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
    if (m_p)
        m_p->Wake();
    stop();
}

void GuardedServer::Drain()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDraining = true;
    }
    if (m_p)
        m_p->Wake();
    stop();
}

GuardedServer& GuardedServer::set_post_routing_handler(Handler handler)
{
    m_postRouting = std::move(handler);
    httplib::Server::set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (m_postRouting)
            m_postRouting(req, res);
        bool bClosing;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bClosing = m_bStopping || m_bDraining;
        }
        if (bClosing && !res.has_header("Connection"))
            res.set_header("Connection", "close");
    });
    return *this;
}

void GuardedServer::CloseAfterReply() { t_bCloseAfterReply = true; }

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    m_p->Adopt(sock);
    return true;
}
