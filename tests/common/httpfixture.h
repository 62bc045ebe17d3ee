#ifndef HTTPFIXTURE_H
#define HTTPFIXTURE_H

// The one HTTP test server of the suites: listens on 127.0.0.1 on a free port in a thread of its own
// (the clients under test may block the test's thread), hands every parsed request to the test's
// handler and sends the reply it chooses, including no reply at all.
//
//   HttpFixture srv;
//   srv.setHandler([](const HttpFixture::Request& r) { return HttpFixture::Reply::json(200, "{}"); });
//   QVERIFY(srv.start());
//   ... srv.url("/path") ... srv.requests() ...

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class HttpFixture
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;                 // without the query
        QByteArray target;               // path and query as sent
        QMap<QByteArray, QByteArray> query;   // decoded query parameters
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct Reply
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray contentType = "text/plain";
        int delayMs = 0;      // wait before answering
        bool hang = false;    // never answer (until the fixture stops)

        static Reply json(int status, const QByteArray& body)
        {
            Reply r;
            r.status = status;
            r.body = body;
            r.contentType = "application/json";
            return r;
        }
        static Reply xml(int status, const QByteArray& body)
        {
            Reply r;
            r.status = status;
            r.body = body;
            r.contentType = "application/xml";
            return r;
        }
        static Reply never()
        {
            Reply r;
            r.hang = true;
            return r;
        }
    };

    using Handler = std::function<Reply(const Request&)>;

    HttpFixture() = default;
    ~HttpFixture() { stop(); }
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    void setHandler(Handler h)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = std::move(h);
    }

    bool start()
    {
        auto serve = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        for (const char* m : {"GET", "PUT", "POST", "DELETE", "HEAD"}) {
            const std::string method = m;
            if (method == "GET") m_server.Get(".*", serve);
            else if (method == "PUT") m_server.Put(".*", serve);
            else if (method == "POST") m_server.Post(".*", serve);
            else if (method == "DELETE") m_server.Delete(".*", serve);
        }
        m_server.set_read_timeout(10, 0);
        m_server.set_write_timeout(10, 0);
        // One request per connection: a stop then waits out no connection that a client's connection
        // cache keeps open (the server waits a kept-alive connection's whole idle time, whatever stop says).
        m_server.set_keep_alive_max_count(1);
        m_server.set_keep_alive_timeout(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            return false;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // A stop before the server loop runs would be lost (and the join would hang): wait for the loop.
        for (int i = 0; i < 2000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_server.is_running();
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    int port() const { return m_port.load(); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    QString url(const QString& path) const { return baseUrl() + path; }

    QList<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy of its own, not one sharing the list: the server thread appends to the list in place
        // once no copy shares it, and a shared copy read here would race with the append.
        QList<Request> copy;
        copy.reserve(m_requests.size());
        for (const auto& r : m_requests)
            copy.append(r);
        return copy;
    }
    int requestCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res)
    {
        Request r;
        r.method = QByteArray::fromStdString(req.method);
        r.path = QByteArray::fromStdString(req.path);
        r.target = QByteArray::fromStdString(req.target);
        for (const auto& p : req.params)
            r.query.insert(QByteArray::fromStdString(p.first), QByteArray::fromStdString(p.second));
        for (const auto& h : req.headers)
            r.headers.insert(QByteArray::fromStdString(h.first).toLower(), QByteArray::fromStdString(h.second));
        r.body = QByteArray::fromStdString(req.body);

        Handler h;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(r);
            h = m_handler;
        }
        Reply reply = h ? h(r) : Reply();
        if (reply.hang || reply.delayMs > 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (reply.hang)
                m_wake.wait(lock, [this] { return m_stopping; });
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return m_stopping; });
            if (reply.hang)
                return; // the connection closes unanswered when the fixture stops
        }
        res.status = reply.status;
        for (const auto& kv : reply.headers)
            res.set_header(kv.first.toStdString(), kv.second.toStdString());
        res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    }

    httplib::Server m_server;
    std::thread m_thread;
    // Atomic: handlers of other fixtures read it on their server threads, ordered after start() only
    // through another process (a service that the test drives), which ThreadSanitizer cannot see.
    std::atomic<int> m_port{-1};
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    Handler m_handler;
    QList<Request> m_requests;
};

#endif // HTTPFIXTURE_H
