#ifndef DVZ_HTTPCLIENT_P_H
#define DVZ_HTTPCLIENT_P_H

// The one HTTP client transport of the service libraries (libcurl): a synchronous request for the
// cloud wrappers, and transfers driven by a thread's Qt event loop for the uploads, whose session keeps
// connections alive between them. Internal: built into a static library, linked privately, never
// installed or exported.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

namespace DvzHttp
{
// curl's global set-up, once per process; false when it failed.
bool GlobalInit();

enum class HttpStatus
{
    Ok,             // a reply came (any HTTP status)
    ConnectFailed,  // no connection: refused, unresolvable, unreachable
    TimedOut,       // connect or total time-out
    TooLarge,       // the reply body grew past the limit
    TlsFailed,      // certificate or handshake
    Failed          // anything else (including a connection cut mid-reply)
};

struct HttpReply
{
    HttpStatus enStatus = HttpStatus::Failed;
    long lHttpCode = 0;
    QByteArray baBody;
    QString strError;  // for the log; never holds a URL or a header
    bool bConnected = false; // the connection was up before the transfer ended
};

// One request. baUrl may carry secrets in its query: it is never logged or put in an error.
struct Request
{
    QByteArray baMethod = "POST";
    QByteArray baUrl;
    QList<QByteArray> listHeaders; // "Name: value"; "Name:" removes one libcurl would add
    QByteArray baBody;
    QString strCaBundle;           // CA file for private deployments; empty: the system's store
    QString strProxy;              // empty: no proxy at all (the environment's proxy variables are ignored)
    qint64 iConnectTimeoutMs = 5000;
    qint64 iTimeoutMs = 15000;     // the whole transfer, connect included
    qint64 iMaxReplyBytes = 4 * 1024 * 1024; // decoded body; a chunk declared larger is refused at once
    bool bAcceptEncoding = false;  // ask for (and decode) compressed bodies
};

// A call's budget: the total time-out from the call's start.
class Deadline
{
public:
    explicit Deadline(int iTotalMs) : m_iTotalMs(iTotalMs) { m_timer.start(); }
    qint64 RemainingMs() const { return qMax<qint64>(0, m_iTotalMs - m_timer.elapsed()); }

private:
    QElapsedTimer m_timer;
    int m_iTotalMs;
};

// One synchronous transfer on the calling thread.
HttpReply Perform(const Request& request);

// scheme://host:port/path of a URL, without query or user info: the only form of a URL that is logged
// (DvzUrl::Shown, dvzurl_p.h).
QString LogUrl(const QByteArray& baUrl);

const char* StatusText(HttpStatus enStatus);

class Transfer;

// The transfers of one thread, driven by its event loop; connections stay open for the next transfer
// to the same origin. Lives on the thread whose transfers it runs.
class Session : public QObject
{
    Q_OBJECT
public:
    explicit Session(QObject* parent = nullptr);
    ~Session() override; // ends what still runs; those transfers report nothing

    // libcurl's socket and timer callbacks.
    static int OnSocketHook(void* pEasy, qintptr iSocket, int iWhat, void* pUser, void* pSocketData);
    static int OnTimerHook(void* pMulti, long lTimeoutMs, void* pUser);

private:
    friend class Transfer;
    struct Watch;
    bool Add(Transfer* pTransfer);
    void Remove(Transfer* pTransfer);
    void Action(qintptr iSocket, int iEvents);
    void CollectDone();

    void* m_pMulti = nullptr;
    QTimer m_timer;
    QSet<Transfer*> m_running;
    QSet<Watch*> m_watches; // the sockets curl has asked to watch
};

// One request on a session; finished() comes once, from the session's thread, after Start().
class Transfer : public QObject
{
    Q_OBJECT
public:
    Transfer(Session* pSession, QObject* parent);
    ~Transfer() override;
    void Start(const Request& request);

signals:
    void finished(const DvzHttp::HttpReply& reply);

private:
    friend class Session;
    void Done(int iCurlCode);
    void Fail(const QString& strError);

    QPointer<Session> m_pSession;
    void* m_pEasy = nullptr;
    void* m_pHeaders = nullptr;
    Request m_request;
    HttpReply m_reply;
    struct Body;
    Body* m_pBody = nullptr;
};
} // namespace DvzHttp

#endif // DVZ_HTTPCLIENT_P_H
