#include "httpexchange_p.h"

#include <QTcpSocket>
#ifndef QT_NO_SSL
#include <QSslSocket>
#endif

namespace OssStore
{
namespace
{
const qint64 kMaxBodyBytes = 4 * 1024 * 1024; // answers to a PUT are short

QString Origin(bool bTls, const QString& host, quint16 port)
{
    return (bTls ? QStringLiteral("https://") : QStringLiteral("http://")) + host + QLatin1Char(':') + QString::number(port);
}
} // namespace

ConnectionPool::~ConnectionPool()
{
    for (const QList<QTcpSocket*>& list : qAsConst(m_idle))
        qDeleteAll(list);
}

QTcpSocket* ConnectionPool::Take(const QString& origin)
{
    QList<QTcpSocket*>& list = m_idle[origin];
    while (!list.isEmpty()) {
        QTcpSocket* s = list.takeLast();
        disconnect(s, nullptr, this, nullptr);
        if (s->state() == QAbstractSocket::ConnectedState && s->bytesAvailable() == 0)
            return s;
        s->deleteLater();
    }
    return nullptr;
}

void ConnectionPool::Give(const QString& origin, QTcpSocket* pSocket)
{
    // An idle connection that closes or says anything is of no further use.
    connect(pSocket, &QAbstractSocket::disconnected, this, [this, pSocket] { Drop(pSocket); });
    connect(pSocket, &QIODevice::readyRead, this, [this, pSocket] { Drop(pSocket); });
    QList<QTcpSocket*>& list = m_idle[origin];
    list.append(pSocket);
    while (list.size() > 8)
        Drop(list.first());
}

void ConnectionPool::Drop(QTcpSocket* pSocket)
{
    for (QList<QTcpSocket*>& list : m_idle)
        list.removeAll(pSocket);
    disconnect(pSocket, nullptr, this, nullptr);
    pSocket->abort();
    pSocket->deleteLater();
}

HttpExchange::HttpExchange(ConnectionPool* pPool, QObject* parent) : QObject(parent), m_pPool(pPool) {}

HttpExchange::~HttpExchange()
{
    Release(false);
}

void HttpExchange::Start(bool bTls, const QString& strHost, quint16 iPort, const QByteArray& request)
{
    m_bTls = bTls;
    m_host = strHost;
    m_port = iPort;
    m_origin = Origin(bTls, strHost, iPort);
    m_request = request;
    Connect(true);
}

void HttpExchange::Connect(bool bAllowReuse)
{
    m_in.clear();
    m_body.clear();
    m_stage = Head;
    m_status = 0;
    m_bAnyByte = false;
    m_bKeepAlive = true;

    QTcpSocket* s = bAllowReuse && m_pPool ? m_pPool->Take(m_origin) : nullptr;
    m_bReused = s != nullptr;
    if (!s) {
#ifndef QT_NO_SSL
        s = m_bTls ? new QSslSocket : new QTcpSocket;
#else
        if (m_bTls) {
            Done(0, QStringLiteral("https is not available in this Qt build"));
            return;
        }
        s = new QTcpSocket;
#endif
    }
    s->setParent(this);
    m_pSocket = s;
    connect(s, &QIODevice::readyRead, this, &HttpExchange::OnReadyRead);
    connect(s, &QAbstractSocket::errorOccurred, this, &HttpExchange::OnSocketError);
    connect(s, &QAbstractSocket::disconnected, this, &HttpExchange::OnSocketError);

    if (m_bReused) {
        emit connected();
        Send();
        return;
    }
    auto up = [this] {
        if (m_pSocket)
            m_pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit connected();
        Send();
    };
#ifndef QT_NO_SSL
    if (m_bTls) {
        auto* ssl = static_cast<QSslSocket*>(s);
        connect(ssl, &QSslSocket::encrypted, this, up);
        ssl->connectToHostEncrypted(m_host, m_port);
        return;
    }
#endif
    {
        connect(s, &QAbstractSocket::connected, this, up);
        s->connectToHost(m_host, m_port);
    }
}

void HttpExchange::Send()
{
    if (m_pSocket) {
        m_pSocket->write(m_request);
        // What the socket takes leaves now, not on the next turn of the event loop.
        m_pSocket->flush();
    }
}

void HttpExchange::Abort(const QString& strWhy)
{
    Done(0, strWhy);
}

void HttpExchange::OnSocketError()
{
    if (m_bFinished || !m_pSocket)
        return;
    // A body without length or chunks ends with the connection (the remote close comes as an error).
    if (m_stage == UntilClose) {
        m_body += m_pSocket->readAll();
        m_bKeepAlive = false;
        Done(m_status, QString());
        return;
    }
    // A kept-alive connection the server had closed: once more on a new one.
    if (m_bReused && !m_bAnyByte) {
        Release(false);
        Connect(false);
        return;
    }
    Done(0, m_pSocket->errorString());
}

void HttpExchange::OnReadyRead()
{
    if (m_bFinished || !m_pSocket)
        return;
    const QByteArray chunk = m_pSocket->readAll();
    if (chunk.isEmpty())
        return;
    m_bAnyByte = true;
    m_in += chunk;
    if (Parse())
        Done(m_status, QString());
}

bool HttpExchange::Parse()
{
    for (;;) {
        switch (m_stage) {
        case Head: {
            const int end = m_in.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_in.size() > 64 * 1024) {
                    Done(0, QStringLiteral("response head too long"));
                    return false;
                }
                return false;
            }
            const QList<QByteArray> lines = m_in.left(end).split('\n');
            m_in.remove(0, end + 4);
            const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
            if (statusLine.size() < 2 || !statusLine.at(0).startsWith("HTTP/1.")) {
                Done(0, QStringLiteral("not an HTTP response"));
                return false;
            }
            m_status = statusLine.at(1).toInt();
            m_bKeepAlive = statusLine.at(0) != "HTTP/1.0";
            qint64 length = -1;
            bool chunked = false;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed().toLower();
                if (name == "content-length")
                    length = value.toLongLong();
                else if (name == "transfer-encoding")
                    chunked = value.contains("chunked");
                else if (name == "connection")
                    m_bKeepAlive = value.contains("keep-alive") || (m_bKeepAlive && !value.contains("close"));
            }
            if (m_status >= 100 && m_status < 200)
                continue; // an interim answer; the final one follows
            if (m_status == 204 || m_status == 304 || length == 0)
                return true;
            if (chunked) {
                m_stage = Chunked;
                m_left = -1;
            } else if (length > 0) {
                m_stage = Body;
                m_left = length;
            } else {
                m_stage = UntilClose;
                m_bKeepAlive = false;
            }
            break;
        }
        case Body: {
            const qint64 take = qMin<qint64>(m_left, m_in.size());
            m_body += m_in.left(int(take));
            m_in.remove(0, int(take));
            m_left -= take;
            if (m_body.size() > kMaxBodyBytes) {
                Done(0, QStringLiteral("response too long"));
                return false;
            }
            return m_left == 0;
        }
        case Chunked: {
            if (m_left < 0) {
                const int eol = m_in.indexOf("\r\n");
                if (eol < 0)
                    return false;
                QByteArray sizeText = m_in.left(eol);
                const int semi = sizeText.indexOf(';');
                if (semi >= 0)
                    sizeText.truncate(semi);
                bool ok = false;
                const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    Done(0, QStringLiteral("bad chunked response"));
                    return false;
                }
                // Also keeps the size and the CRLF after it within range below.
                if (size > kMaxBodyBytes) {
                    Done(0, QStringLiteral("response too long"));
                    return false;
                }
                if (size == 0) {
                    // Trailers end with an empty line.
                    const int end = m_in.indexOf("\r\n\r\n", eol);
                    if (end < 0 && m_in.mid(eol, 4) != "\r\n\r\n")
                        return false;
                    m_in.clear();
                    return true;
                }
                m_in.remove(0, eol + 2);
                m_left = size;
            }
            if (m_in.size() < m_left + 2)
                return false;
            m_body += m_in.left(int(m_left));
            m_in.remove(0, int(m_left) + 2);
            m_left = -1;
            if (m_body.size() > kMaxBodyBytes) {
                Done(0, QStringLiteral("response too long"));
                return false;
            }
            break;
        }
        case UntilClose:
            m_body += m_in;
            m_in.clear();
            if (m_body.size() > kMaxBodyBytes) {
                Done(0, QStringLiteral("response too long"));
                return false;
            }
            return false;
        }
    }
}

void HttpExchange::Done(int iStatus, const QString& strError)
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    Release(iStatus != 0 && m_bKeepAlive && m_in.isEmpty());
    emit finished(iStatus, m_body, strError);
}

void HttpExchange::Release(bool bKeep)
{
    QTcpSocket* s = m_pSocket.data();
    if (!s)
        return;
    m_pSocket.clear();
    disconnect(s, nullptr, this, nullptr);
    if (bKeep && m_pPool && s->state() == QAbstractSocket::ConnectedState) {
        s->setParent(m_pPool);
        m_pPool->Give(m_origin, s);
    } else {
        s->abort();
        s->setParent(nullptr);
        s->deleteLater();
    }
}
} // namespace OssStore
