#ifndef DVZ_HTTPEXCHANGE_P_H
#define DVZ_HTTPEXCHANGE_P_H

// A small HTTP/1.1 client for the S3 upload: one request and its response on a kept-alive
// connection of a per-thread pool. Request head and body leave in one write on a socket without
// Nagle's delay; QNetworkAccessManager writes them apart and cannot switch the delay off, which
// stalls every small upload by a delayed acknowledgement (about 40 ms).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

class QTcpSocket;

namespace OssStore
{
// Idle kept-alive connections of one thread, by "scheme://host:port".
class ConnectionPool : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ConnectionPool() override;
    QTcpSocket* Take(const QString& origin);
    void Give(const QString& origin, QTcpSocket* pSocket);

private:
    void Drop(QTcpSocket* pSocket);
    QHash<QString, QList<QTcpSocket*>> m_idle;
};

class HttpExchange : public QObject
{
    Q_OBJECT
public:
    HttpExchange(ConnectionPool* pPool, QObject* parent);
    ~HttpExchange() override;

    // Sends the request (head and body as they go on the wire) to host:port over http or https.
    void Start(bool bTls, const QString& strHost, quint16 iPort, const QByteArray& request);
    // Ends the exchange now; finished() reports it as failed with strWhy.
    void Abort(const QString& strWhy);

signals:
    void connected(); // the connection is up (and encrypted for https)
    // status 0: no answer (strError says why).
    void finished(int iStatus, const QByteArray& body, const QString& strError);

private:
    void Connect(bool bAllowReuse);
    void Send();
    void OnReadyRead();
    void OnSocketError();
    bool Parse(); // true when the response is complete
    void Done(int iStatus, const QString& strError);
    void Release(bool bKeep);

    ConnectionPool* m_pPool;
    QPointer<QTcpSocket> m_pSocket;
    QString m_origin;
    bool m_bTls = false;
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_request;
    bool m_bReused = false;
    bool m_bFinished = false;

    // Response parsing.
    enum Stage { Head, Body, Chunked, UntilClose };
    QByteArray m_in;
    Stage m_stage = Head;
    int m_status = 0;
    qint64 m_left = 0;
    bool m_bKeepAlive = true;
    bool m_bAnyByte = false;
    QByteArray m_body;
};
} // namespace OssStore

#endif // DVZ_HTTPEXCHANGE_P_H
