#ifndef TLSSTANDIN_H
#define TLSSTANDIN_H

// An HTTPS stand-in on 127.0.0.1 with one of the test certificates in tests/cloud/tls, in a thread
// of its own; it counts the requests that got through the handshake and answers each the same way.

#include <httplib.h>

#include <QString>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>

class TlsStandIn
{
public:
    static QString TlsFile(const char* pszName)
    {
        return QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR")) + QStringLiteral("/tests/cloud/tls/") + QLatin1String(pszName);
    }

    // strCert is "server" (127.0.0.1) or "wronghost" (wrong.example).
    TlsStandIn(const char* pszCert, std::string strBody)
        : m_server(TlsFile(pszCert).append(".pem").toLocal8Bit().constData(),
                   TlsFile(pszCert).append(".key").toLocal8Bit().constData()),
          m_strBody(std::move(strBody))
    {
    }
    ~TlsStandIn()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    bool start()
    {
        if (!m_server.is_valid())
            return false;
        m_server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++m_iRequests;
            res.set_content(m_strBody, "application/json");
        });
        m_iPort = m_server.bind_to_any_port("127.0.0.1");
        if (m_iPort <= 0)
            return false;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // A stop before the server loop runs would be lost (and the join would hang): wait for the loop.
        for (int i = 0; i < 2000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_server.is_running();
    }

    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_iPort); }
    int requests() const { return m_iRequests; }

private:
    httplib::SSLServer m_server;
    std::string m_strBody;
    std::thread m_thread;
    int m_iPort = -1;
    std::atomic<int> m_iRequests{0};
};

#endif // TLSSTANDIN_H
