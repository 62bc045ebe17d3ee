// The face service's HTTP server against hostile clients, in process: connections that send nothing
// or trickle, more connections than its limit, heads whose framing could be read two ways (with a
// request hidden behind them), and a drain with a request in hand.

#include "guardedserver.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using PollFd = WSAPOLLFD;
static int PollFds(PollFd* p, size_t n, int iMs) { return WSAPoll(p, ULONG(n), iMs); }
static void CloseFd(socket_t s) { ::closesocket(s); }
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
using PollFd = pollfd;
static int PollFds(PollFd* p, size_t n, int iMs) { return ::poll(p, nfds_t(n), iMs); }
static void CloseFd(socket_t s) { ::close(s); }
#endif

namespace
{
const char kTokenPath[] = "/oauth/2.0/token";
const QByteArray kTokenQuery = "grant_type=client_credentials&client_id=key&client_secret=secret";

// One plain TCP connection to 127.0.0.1, every wait bounded.
class Raw
{
public:
    explicit Raw(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifndef _WIN32
        timeval tv{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
        m_bConnected = m_fd != INVALID_SOCKET && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw()
    {
        if (m_fd != INVALID_SOCKET)
            CloseFd(m_fd);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool Connected() const { return m_bConnected; }
    bool Send(const QByteArray& data)
    {
        return ::send(m_fd, data.constData(), int(data.size()), MSG_NOSIGNAL) == data.size();
    }
    // The bytes in pieces of iPiece, each its own segment, a pause after each.
    bool SendInPieces(const QByteArray& data, int iPiece, int iPauseMs)
    {
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        for (int i = 0; i < data.size(); i += iPiece) {
            if (!Send(data.mid(i, iPiece)))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(iPauseMs));
        }
        return true;
    }
    // Everything received until the peer closes, or until iMs pass without a byte.
    QByteArray ReadToEnd(int iMs = 10000, bool* pbClosed = nullptr)
    {
        QByteArray all;
        char buf[4096];
        for (;;) {
            PollFd p{};
            p.fd = m_fd;
            p.events = POLLIN;
            if (PollFds(&p, 1, iMs) != 1)
                break;
            const auto n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (pbClosed)
                    *pbClosed = true;
                break;
            }
            all.append(buf, int(n));
        }
        return all;
    }
    // True when the server has closed this connection (any bytes it sent before are dropped).
    bool ClosedByPeer(int iMs = 0)
    {
        bool bClosed = false;
        ReadToEnd(iMs, &bClosed);
        return bClosed;
    }

private:
    socket_t m_fd = INVALID_SOCKET;
    bool m_bConnected = false;
};

// A GuardedServer on 127.0.0.1 with a token route, a slow route and a route that must never be reached
// by a request hidden in another one's body.
class TestServer
{
public:
    explicit TestServer(const GuardedServer::Limits& limits) : m_server(limits)
    {
        m_server.Post(kTokenPath, [this](const httplib::Request& req, httplib::Response& res) {
            ++m_iTokens;
            res.set_content("{\"access_token\":\"t\",\"body\":" + std::to_string(req.body.size()) + "}", "application/json");
        });
        m_server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            res.set_content("slow done", "text/plain");
        });
        m_server.Get("/smuggled", [this](const httplib::Request&, httplib::Response& res) {
            ++m_iSmuggled;
            res.set_content("smuggled", "text/plain");
        });
        m_iPort = m_server.Bind(0);
        if (m_iPort > 0)
            m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // The accept loop is running once the server says so.
        for (int i = 0; i < 500 && m_iPort > 0 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~TestServer()
    {
        m_server.Shutdown();
        if (m_thread.joinable())
            m_thread.join();
    }
    int Port() const { return m_iPort; }
    GuardedServer& Server() { return m_server; }
    int Smuggled() const { return m_iSmuggled.load(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // A token request on a connection of its own: the status, or -1 without an answer.
    int Token(int iTimeoutS = 30)
    {
        httplib::Client c("127.0.0.1", m_iPort);
        c.set_connection_timeout(iTimeoutS, 0);
        c.set_read_timeout(iTimeoutS, 0);
        auto res = c.Post((QByteArray(kTokenPath) + "?" + kTokenQuery).constData(), "", 0,
                          "application/x-www-form-urlencoded");
        return res ? res->status : -1;
    }

private:
    GuardedServer m_server;
    std::thread m_thread;
    int m_iPort = -1;
    std::atomic<int> m_iTokens{0};
    std::atomic<int> m_iSmuggled{0};
};

int CountAnswers(const QByteArray& bytes) { return bytes.count("HTTP/1.1 "); }

// Lets this process hold iWanted descriptors; false when the hard limit does not allow it.
bool RoomForDescriptors(int iWanted)
{
#ifdef _WIN32
    Q_UNUSED(iWanted);
    return true;
#else
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= rlim_t(iWanted))
        return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rlim_t(iWanted))
        return false;
    rl.rlim_cur = rlim_t(iWanted);
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
#endif
}

const QByteArray kHidden = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
} // namespace

class TestGuardedServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifdef _WIN32
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    }

    // Heads whose framing a proxy and this server could read apart are refused with 400 and the
    // connection closed: the request hidden after them is never answered. The plain framings next to
    // them show that a request behind a well-framed one is answered.
    void framing_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hiddenAnswered");
        const QByteArray post = QByteArray("POST ") + kTokenPath + "?" + kTokenQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        const QByteArray chunk0 = "0\r\n\r\n";

        QTest::newRow("Content-Length") << post + "Content-Length: 5\r\n\r\nabcde" + kHidden << 200 << true;
        QTest::newRow("chunked") << post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n" + chunk0 + kHidden << 200 << true;
        QTest::newRow("Chunked, any case") << post + "transfer-encoding: Chunked\r\n\r\n" + chunk0 + kHidden << 200 << true;
        QTest::newRow("empty lines before the next request") << post + "Content-Length: 0\r\n\r\n\r\n" + kHidden << 200 << true;

        QTest::newRow("Content-Length then Transfer-Encoding")
            << post + "Content-Length: " + QByteArray::number(chunk0.size() + kHidden.size())
                   + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk0 + kHidden
            << 400 << false;
        QTest::newRow("Transfer-Encoding then Content-Length")
            << post + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("two different Content-Length lines")
            << post + "Content-Length: 0\r\nContent-Length: " + QByteArray::number(kHidden.size()) + "\r\n\r\n" + kHidden
            << 400 << false;
        QTest::newRow("two equal Content-Length lines") << post + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("two Content-Lengths in one line") << post + "Content-Length: 0, 43\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length +0") << post + "Content-Length: +0\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length -1") << post + "Content-Length: -1\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length 1 2") << post + "Content-Length:  1 2\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length in hex") << post + "Content-Length: 0x0\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length percent-encoded") << post + "Content-Length: %30\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length empty") << post + "Content-Length:\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Content-Length of 19 digits") << post + "Content-Length: 0000000000000000000\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Transfer-Encoding gzip, chunked")
            << post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("Transfer-Encoding chunked, identity")
            << post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("Transfer-Encoding twice")
            << post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("Transfer-Encoding identity") << post + "Transfer-Encoding: identity\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("Transfer-Encoding percent-encoded")
            << post + "Transfer-Encoding: %63hunked\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("Transfer-Encoding in HTTP/1.0")
            << QByteArray("POST ") + kTokenPath + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("space before the colon")
            << post + "Transfer-Encoding : chunked\r\nContent-Length: 0\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("a header line ending in a bare LF")
            << post + "Transfer-Encoding: chunked\nContent-Length: 0\r\n\r\n" + chunk0 + kHidden << 400 << false;
        QTest::newRow("a folded header line")
            << post + "Content-Length: 0\r\nX-Note: a\r\n chunked\r\n\r\n" + kHidden << 400 << false;
        QTest::newRow("a head over the limit")
            << post + "X-Pad: " + QByteArray(20000, 'a') + "\r\nContent-Length: 0\r\n\r\n" + kHidden << 431 << false;
    }
    void framing()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, hiddenAnswered);
        TestServer server(GuardedServer::Limits{});
        QVERIFY(server.Port() > 0);
        Raw c(server.Port());
        QVERIFY(c.Connected());
        QVERIFY(c.Send(request));
        bool bClosed = false;
        const QByteArray answer = c.ReadToEnd(hiddenAnswered ? 2000 : 10000, &bClosed);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.left(120).constData());
        QCOMPARE(CountAnswers(answer), hiddenAnswered ? 2 : 1);
        QCOMPARE(server.Smuggled(), hiddenAnswered ? 1 : 0);
        if (!hiddenAnswered) {
            QVERIFY2(bClosed, "a refused head leaves the connection open");
            QVERIFY(answer.contains("Connection: close"));
        }
    }

    // The same heads trickled in small pieces get the same verdicts as when they come in one piece.
    void framingInPieces_data() { framing_data(); }
    void framingInPieces()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, hiddenAnswered);
        TestServer server(GuardedServer::Limits{});
        QVERIFY(server.Port() > 0);
        Raw c(server.Port());
        QVERIFY(c.Connected());
        // A refused head may have its connection cut before the rest is sent.
        const bool bSent = c.SendInPieces(request, request.size() > 1000 ? 4096 : 5, 1);
        QVERIFY(bSent || !hiddenAnswered);
        bool bClosed = false;
        const QByteArray answer = c.ReadToEnd(hiddenAnswered ? 2000 : 10000, &bClosed);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.left(120).constData());
        QCOMPARE(CountAnswers(answer), hiddenAnswered ? 2 : 1);
        QCOMPARE(server.Smuggled(), hiddenAnswered ? 1 : 0);
        if (!hiddenAnswered)
            QVERIFY2(bClosed, "a refused head leaves the connection open");
    }

    // An empty line between two requests whose CR and LF arrive apart is still an empty line.
    void emptyLineSplitBetweenRequests()
    {
        TestServer server(GuardedServer::Limits{});
        QVERIFY(server.Port() > 0);
        Raw c(server.Port());
        QVERIFY(c.Connected());
        QVERIFY(c.SendInPieces(QByteArray("POST ") + kTokenPath + "?" + kTokenQuery
                                   + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n\r",
                               1 << 20, 300));
        QVERIFY(c.Send("\n" + kHidden));
        const QByteArray answer = c.ReadToEnd(2000);
        QCOMPARE(CountAnswers(answer), 2);
        QVERIFY2(!answer.contains("HTTP/1.1 400"), answer.constData());
        QCOMPARE(server.Smuggled(), 1);
    }

    // A refused client that goes on sending is cut, not read to its end.
    void refusedSenderIsCut_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        QTest::newRow("ambiguous framing")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n") << 400;
        QTest::newRow("no request line") << QByteArray("[") << 400;
        QTest::newRow("a head without end") << QByteArray("POST / HTTP/1.1\r\nX-A: ") << 431;
    }
    void refusedSenderIsCut()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        TestServer server(GuardedServer::Limits{});
        QVERIFY(server.Port() > 0);
        Raw c(server.Port());
        QVERIFY(c.Send(head));
        const QByteArray piece(64 * 1024, '[');
        qint64 sent = 0;
        while (sent < 256LL * 1024 * 1024 && c.Send(piece))
            sent += piece.size();
        QVERIFY2(sent < 32LL * 1024 * 1024, qPrintable(QString::number(sent)));
        const QByteArray answer = c.ReadToEnd(2000);
        // The answer may be lost to the reset of a connection closed with unread data; never another one.
        if (!answer.isEmpty())
            QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.left(80).constData());
        QCOMPARE(server.Smuggled(), 0);
    }

    // The framing check on its own, on the parts a socket test does not tell apart.
    void headCheck_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<qlonglong>("length");
        QTest::addColumn<bool>("chunked");
        const int ok = int(GuardedServer::Head::Ok), bad = int(GuardedServer::Head::Ambiguous),
                  more = int(GuardedServer::Head::Incomplete);
        QTest::newRow("length with spaces around") << QByteArray("POST / HTTP/1.1\r\nContent-Length: \t12 \r\n\r\n") << ok << 12LL << false;
        QTest::newRow("leading zeros") << QByteArray("POST / HTTP/1.1\r\ncontent-LENGTH: 007\r\n\r\n") << ok << 7LL << false;
        QTest::newRow("no body") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\n") << ok << -1LL << false;
        QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << ok << -1LL << true;
        QTest::newRow("a name like Content-Length") << QByteArray("POST / HTTP/1.1\r\nContent-Lengthy: +1\r\n\r\n") << ok << -1LL << false;
        QTest::newRow("no blank line yet") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n") << more << -1LL << false;
        QTest::newRow("an ambiguous line before the end") << QByteArray("POST / HTTP/1.1\r\nContent-Length: +5\r\n") << bad << -1LL << false;
        QTest::newRow("request line with two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << bad << -1LL << false;
        QTest::newRow("HTTP/2 request line") << QByteArray("GET / HTTP/2.0\r\n\r\n") << bad << -1LL << false;
        QTest::newRow("a NUL in a value") << QByteArray("GET / HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n" << bad << -1LL << false;
        QTest::newRow("a bare CR in a value") << QByteArray("GET / HTTP/1.1\r\nX-A: a\rContent-Length: 5\r\n\r\n") << bad << -1LL << false;
        QTest::newRow("a request line that cannot become one") << QByteArray("[[[[[[[[") << bad << -1LL << false;
        QTest::newRow("a method not yet ended") << QByteArray("POS") << more << -1LL << false;
        QTest::newRow("a line without a colon") << QByteArray("GET / HTTP/1.1\r\nContent-Length 5\r\n\r\n") << bad << -1LL << false;
    }
    void headCheck()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, verdict);
        QFETCH(qlonglong, length);
        QFETCH(bool, chunked);
        const GuardedServer::HeadCheck h = GuardedServer::CheckHead(head.constData(), size_t(head.size()));
        QCOMPARE(int(h.verdict), verdict);
        if (verdict == int(GuardedServer::Head::Ok)) {
            QCOMPARE(h.iContentLength, length);
            QCOMPARE(h.bChunked, chunked);
            QCOMPARE(h.iHeadBytes, size_t(head.size()));
        }
        if (verdict == int(GuardedServer::Head::Ambiguous))
            QVERIFY(*h.pszWhy);
    }

    // 2,000 connections that send nothing hold no worker: a token request is answered while they stay
    // open, with only four workers.
    void idleConnectionsHoldNoWorker()
    {
        const int kIdle = 2000;
        if (!RoomForDescriptors(2 * kIdle + 200))
            QSKIP("the descriptor limit of this process is below 2 x 2,000 connections");
        GuardedServer::Limits limits;
        limits.iThreads = 4;
        limits.iReadTimeoutMs = 120000; // none of the idle ones is cut by its deadline during the test
        limits.iMaxConnections = kIdle + 50;
        TestServer server(limits);
        QVERIFY(server.Port() > 0);
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.emplace_back(new Raw(server.Port()));
            QVERIFY2(idle.back()->Connected(), qPrintable(QString::number(i)));
        }
        QCOMPARE(server.Token(), 200);
        // They were open all along.
        for (int i = 0; i < kIdle; i += 97)
            QVERIFY2(!idle[size_t(i)]->ClosedByPeer(), qPrintable(QString::number(i)));

        // Slow ones holding a started head hold no worker either.
        for (int i = 0; i < 8; ++i)
            QVERIFY(idle[size_t(i)]->Send("POST /oauth/2.0/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len"));
        QCOMPARE(server.Token(), 200);
    }

    // About 140 clients that trickle a head that never ends and reconnect as soon as they are cut,
    // against a limit of 100 connections and four workers: every token request is still answered.
    void reconnectingSlowClientsDoNotStarveOthers()
    {
        GuardedServer::Limits limits;
        limits.iThreads = 4;
        limits.iReadTimeoutMs = 30000;
        limits.iMaxConnections = 100;
        TestServer server(limits);
        QVERIFY(server.Port() > 0);
        std::atomic<bool> bStop{false};
        std::atomic<int> iReconnects{0}, iRounds{0};
        std::thread slow([&] {
            std::vector<std::unique_ptr<Raw>> clients(140);
            while (!bStop) {
                for (auto& c : clients) {
                    if (!c || c->ClosedByPeer()) {
                        if (c)
                            ++iReconnects;
                        c.reset(new Raw(server.Port()));
                        c->Send("POST /oauth/2.0/token HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                    }
                    c->Send("X-A: b\r\n");
                }
                ++iRounds;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // The token requests come while the slow clients are being cut and coming back.
        for (int i = 0; i < 400 && (iReconnects.load() < 40 || iRounds.load() < 3); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<int> statuses;
        for (int i = 0; i < 20; ++i)
            statuses.push_back(server.Token());
        bStop = true;
        slow.join();
        QString seen;
        for (int s : statuses)
            seen += QString::number(s) + QLatin1Char(' ');
        QVERIFY2(statuses == std::vector<int>(20, 200), qPrintable(seen));
        // The limit was met: slow clients were cut and came back.
        QVERIFY2(iReconnects.load() >= 40, qPrintable(QString::number(iReconnects.load())));
    }

    // Over the connection limit the longest idle connection is cut for the new one.
    void overTheLimitTheOldestIdleIsCut()
    {
        GuardedServer::Limits limits;
        limits.iMaxConnections = 3;
        TestServer server(limits);
        QVERIFY(server.Port() > 0);
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.emplace_back(new Raw(server.Port()));
            QVERIFY(idle.back()->Connected());
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // an order of arrival
        }
        QCOMPARE(server.Token(), 200);
        QVERIFY(idle[0]->ClosedByPeer(5000));
        QVERIFY(!idle[2]->ClosedByPeer());
    }

    // A kept-alive connection serves its next request and waits in between without a worker.
    void keepAliveServesInTurn()
    {
        GuardedServer::Limits limits;
        limits.iThreads = 2;
        TestServer server(limits);
        QVERIFY(server.Port() > 0);
        httplib::Client c("127.0.0.1", server.Port());
        c.set_keep_alive(true);
        c.set_read_timeout(20, 0);
        for (int i = 0; i < 5; ++i) {
            auto res = c.Post(kTokenPath, "a=b", "application/x-www-form-urlencoded");
            QVERIFY(res);
            QCOMPARE(res->status, 200);
            QCOMPARE(QByteArray::fromStdString(res->body), QByteArray("{\"access_token\":\"t\",\"body\":3}"));
        }
        // A body split across reads, larger than the poller reads ahead, arrives whole.
        const std::string big(200000, 'x');
        auto res = c.Post(kTokenPath, big, "application/octet-stream");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(QByteArray::fromStdString(res->body), QByteArray("{\"access_token\":\"t\",\"body\":200000}"));
    }

    // A client that waits for 100 Continue before its (small) body gets it, then its answer.
    void expectContinueBeforeASmallBody()
    {
        TestServer server(GuardedServer::Limits{});
        QVERIFY(server.Port() > 0);
        Raw c(server.Port());
        QVERIFY(c.Send(QByteArray("POST ") + kTokenPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 10\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
        // The server waits for the body once it has sent the interim answer.
        const QByteArray interim = c.ReadToEnd(1500);
        QVERIFY2(interim.startsWith("HTTP/1.1 100"), interim.left(80).constData());
        QVERIFY(c.Send("0123456789"));
        const QByteArray answer = c.ReadToEnd(10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(80).constData());
        QVERIFY(answer.endsWith("\"body\":10}"));
    }

    // A drain answers the request in hand, closes the waiting connections and refuses new ones; the
    // server's loop then returns.
    void drainFinishesTheRequestInHand()
    {
        auto server = std::make_unique<TestServer>(GuardedServer::Limits{});
        QVERIFY(server->Port() > 0);
        Raw waiting(server->Port());
        QVERIFY(waiting.Connected());
        Raw busy(server->Port());
        QVERIFY(busy.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the slow request is in hand
        server->Server().Drain();
        bool bClosed = false;
        const QByteArray answer = busy.ReadToEnd(10000, &bClosed);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(80).constData());
        QVERIFY(answer.endsWith("slow done"));
        QVERIFY(answer.contains("Connection: close"));
        QVERIFY(bClosed);
        QVERIFY(waiting.ClosedByPeer(5000));
        server->Join();
        Raw late(server->Port());
        QVERIFY(!late.Connected());
    }
};

QTEST_GUILESS_MAIN(TestGuardedServer)
#include "tst_guardedserver.moc"
