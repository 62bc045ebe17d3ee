#include "httpclient_p.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QUrl>
#include <curl/curl.h>

#include <climits>
#include <functional>
#include <mutex>

namespace DvzHttp
{

bool GlobalInit()
{
    // curl_global_init is not thread-safe on every platform and curl build: once, before any handle.
    static std::once_flag once;
    static bool bOk = false;
    std::call_once(once, [] { bOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return bOk;
}

namespace
{
// The first call is made on the thread that constructs the application object, not on a check
// thread: curl's global set-up loads OpenSSL's configuration, which leaves OpenSSL's per-thread
// error queue on the calling thread, and a check thread's queue is freed only after the host has seen
// the thread finish, possibly after the process has begun to exit.
const bool kGlobalInitAtStartup = (qAddPreRoutine([] { GlobalInit(); }), true);

const int kMaxLineBytes = 1024; // a chunk-size or trailer line

// Where the reply body goes. Without content decoding, the chunked framing arrives as it is sent and
// is undone here, so that a chunk declared larger than the limit ends the transfer at once instead
// of holding it open until a time-out.
struct Sink
{
    QByteArray* pBody = nullptr;
    qint64 iMax = 0;
    bool bOwnChunks = false;
    bool bChunked = false;
    bool bTooLarge = false;
    enum Stage { Size, Data, DataEnd, Trailer, End } enStage = Size;
    QByteArray baLine;
    qint64 iLeft = 0;

    bool Append(const char* p, qint64 n)
    {
        if (qint64(pBody->size()) + n > iMax) {
            bTooLarge = true;
            return false;
        }
        pBody->append(p, int(n));
        return true;
    }

    // The size at the start of a chunk-size line ("1a;ext=x"); -1 when it is none.
    static qint64 ChunkSize(const QByteArray& line, qint64 iMax, bool* pbTooLarge)
    {
        qint64 v = 0;
        int i = 0;
        for (; i < line.size(); ++i) {
            const char c = line.at(i);
            const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0)
                break;
            v = v * 16 + d;
            if (v > iMax) {
                *pbTooLarge = true;
                return -1;
            }
        }
        return i == 0 ? -1 : v;
    }

    bool Chunks(const char* p, qint64 n)
    {
        qint64 at = 0;
        while (at < n) {
            switch (enStage) {
            case Data: {
                const qint64 take = qMin(iLeft, n - at);
                if (!Append(p + at, take))
                    return false;
                at += take;
                iLeft -= take;
                if (iLeft == 0)
                    enStage = DataEnd;
                break;
            }
            case DataEnd:
                if (p[at++] == '\n')
                    enStage = Size;
                break;
            case Size:
            case Trailer: {
                const char c = p[at++];
                if (c != '\n') {
                    if (baLine.size() >= kMaxLineBytes)
                        return false;
                    baLine.append(c);
                    break;
                }
                const QByteArray line = baLine.trimmed();
                baLine.clear();
                if (enStage == Trailer) {
                    if (line.isEmpty())
                        enStage = End;
                    break;
                }
                const qint64 size = ChunkSize(line, iMax, &bTooLarge);
                if (size < 0 || (size > 0 && qint64(pBody->size()) + size > iMax)) {
                    bTooLarge = bTooLarge || size > 0;
                    return false;
                }
                enStage = size == 0 ? Trailer : Data;
                iLeft = size;
                break;
            }
            case End:
                return true;
            }
        }
        return true;
    }
};

size_t WriteBody(char* pData, size_t iSize, size_t iCount, void* pUser)
{
    Sink* pSink = static_cast<Sink*>(pUser);
    const qint64 iBytes = qint64(iSize * iCount);
    const bool bOk = pSink->bOwnChunks && pSink->bChunked ? pSink->Chunks(pData, iBytes) : pSink->Append(pData, iBytes);
    return bOk ? size_t(iBytes) : 0; // 0 makes curl end the transfer with CURLE_WRITE_ERROR
}

size_t ReadHeader(char* pData, size_t iSize, size_t iCount, void* pUser)
{
    Sink* pSink = static_cast<Sink*>(pUser);
    const size_t iBytes = iSize * iCount;
    const QByteArray line = QByteArray::fromRawData(pData, int(iBytes)).trimmed().toLower();
    if (line.startsWith("http/")) { // the status line of an interim or the final answer
        pSink->bChunked = false;
        pSink->enStage = Sink::Size;
        pSink->pBody->clear();
    } else if (line.startsWith("transfer-encoding:") && line.contains("chunked")) {
        pSink->bChunked = true;
    }
    return iBytes;
}

// Sets a handle up for the request; the header list and the sink must outlive the transfer.
void Setup(CURL* pCurl, const Request& rq, Sink* pSink, curl_slist** ppHeaders)
{
    for (const QByteArray& h : rq.listHeaders)
        *ppHeaders = curl_slist_append(*ppHeaders, h.constData());
    // No "Expect: 100-continue" round trip for larger bodies.
    *ppHeaders = curl_slist_append(*ppHeaders, "Expect:");

    curl_easy_setopt(pCurl, CURLOPT_URL, rq.baUrl.constData());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    if (rq.baMethod != "POST")
        curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, rq.baMethod.constData());
    curl_easy_setopt(pCurl, CURLOPT_PATH_AS_IS, 1L); // the path is sent as it was signed
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, rq.baBody.constData());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(rq.baBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, *ppHeaders);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pSink);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, pSink);
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, long(qMax<qint64>(1, qMin(rq.iConnectTimeoutMs, rq.iTimeoutMs))));
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, long(qMax<qint64>(1, rq.iTimeoutMs)));
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!rq.strCaBundle.isEmpty()) {
        // curl copies the string.
        const QByteArray baCa = rq.strCaBundle.toLocal8Bit();
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, baCa.constData());
    }
    const QByteArray baProxy = rq.strProxy.toUtf8();
    curl_easy_setopt(pCurl, CURLOPT_PROXY, baProxy.constData()); // "" switches the environment's proxy off
    if (rq.bAcceptEncoding)
        curl_easy_setopt(pCurl, CURLOPT_ACCEPT_ENCODING, ""); // whatever curl can decode; the limit counts decoded bytes
    else
        curl_easy_setopt(pCurl, CURLOPT_HTTP_TRANSFER_DECODING, 0L); // the sink undoes the chunks itself

    pSink->bOwnChunks = !rq.bAcceptEncoding;
    pSink->iMax = rq.iMaxReplyBytes;
}

// The reply of a finished transfer.
void Conclude(CURL* pCurl, CURLcode rc, const Request& rq, const Sink& sink, HttpReply* pReply)
{
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &pReply->lHttpCode);
    long lRequestBytes = 0;
    curl_easy_getinfo(pCurl, CURLINFO_REQUEST_SIZE, &lRequestBytes);
    pReply->bConnected = lRequestBytes > 0 || pReply->lHttpCode > 0;

    switch (rc) {
    case CURLE_OK:
        pReply->enStatus = HttpStatus::Ok;
        return;
    case CURLE_OPERATION_TIMEDOUT:
        pReply->enStatus = HttpStatus::TimedOut;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        pReply->enStatus = HttpStatus::ConnectFailed;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        pReply->enStatus = HttpStatus::TlsFailed;
        break;
    case CURLE_WRITE_ERROR:
        pReply->enStatus = sink.bTooLarge ? HttpStatus::TooLarge : HttpStatus::Failed;
        break;
    default:
        pReply->enStatus = HttpStatus::Failed;
        break;
    }
    // curl_easy_strerror names the kind of failure only, never the URL.
    pReply->strError = QString::fromLatin1(curl_easy_strerror(rc));
    if (pReply->enStatus == HttpStatus::TooLarge)
        pReply->strError = QStringLiteral("reply larger than %1 bytes").arg(rq.iMaxReplyBytes);
    pReply->baBody.clear();
}
} // namespace

HttpReply Perform(const Request& rq)
{
    HttpReply reply;
    if (!GlobalInit()) {
        reply.strError = QStringLiteral("the HTTP library could not be initialised");
        return reply;
    }
    CURL* pCurl = curl_easy_init();
    if (!pCurl) {
        reply.strError = QStringLiteral("no HTTP handle");
        return reply;
    }
    curl_slist* pHeaders = nullptr;
    Sink sink;
    sink.pBody = &reply.baBody;
    Setup(pCurl, rq, &sink, &pHeaders);
    const CURLcode rc = curl_easy_perform(pCurl);
    Conclude(pCurl, rc, rq, sink, &reply);
    curl_easy_cleanup(pCurl);
    curl_slist_free_all(pHeaders);
    return reply;
}

QString LogUrl(const QByteArray& baUrl)
{
    const QUrl url = QUrl::fromEncoded(baUrl);
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString();
}

const char* StatusText(HttpStatus enStatus)
{
    switch (enStatus) {
    case HttpStatus::Ok: return "reply";
    case HttpStatus::ConnectFailed: return "no connection";
    case HttpStatus::TimedOut: return "timed out";
    case HttpStatus::TooLarge: return "reply too large";
    case HttpStatus::TlsFailed: return "TLS failure";
    case HttpStatus::Failed: break;
    }
    return "transfer failed";
}

// ---- Transfers on a thread's event loop (curl's multi interface on socket notifiers) ----

struct Session::Watch
{
    QSocketNotifier* pRead = nullptr;
    QSocketNotifier* pWrite = nullptr;
};

struct Transfer::Body
{
    Sink sink;
};

namespace
{
QSocketNotifier* Notifier(Session* pSession, QSocketNotifier*& pN, qintptr iSocket, QSocketNotifier::Type type, bool bWanted,
                          const std::function<void()>& onReady)
{
    if (bWanted && !pN) {
        pN = new QSocketNotifier(iSocket, type, pSession);
        QObject::connect(pN, &QSocketNotifier::activated, pSession, onReady);
    }
    if (pN)
        pN->setEnabled(bWanted);
    return pN;
}

void DropNotifier(QSocketNotifier*& pN)
{
    if (pN) {
        pN->setEnabled(false);
        pN->deleteLater(); // may be the one whose signal is being delivered
        pN = nullptr;
    }
}
} // namespace

int Session::OnSocketHook(void*, qintptr iSocket, int iWhat, void* pUser, void* pSocketData)
{
    Session* self = static_cast<Session*>(pUser);
    Watch* w = static_cast<Watch*>(pSocketData);
    if (iWhat == CURL_POLL_REMOVE) {
        if (w) {
            DropNotifier(w->pRead);
            DropNotifier(w->pWrite);
            self->m_watches.remove(w);
            delete w;
        }
        curl_multi_assign(static_cast<CURLM*>(self->m_pMulti), curl_socket_t(iSocket), nullptr);
        return 0;
    }
    if (!w) {
        w = new Watch;
        self->m_watches.insert(w);
        curl_multi_assign(static_cast<CURLM*>(self->m_pMulti), curl_socket_t(iSocket), w);
    }
    Notifier(self, w->pRead, iSocket, QSocketNotifier::Read, iWhat & CURL_POLL_IN,
             [self, iSocket] { self->Action(iSocket, CURL_CSELECT_IN); });
    Notifier(self, w->pWrite, iSocket, QSocketNotifier::Write, iWhat & CURL_POLL_OUT,
             [self, iSocket] { self->Action(iSocket, CURL_CSELECT_OUT); });
    return 0;
}

int Session::OnTimerHook(void*, long lTimeoutMs, void* pUser)
{
    Session* self = static_cast<Session*>(pUser);
    if (lTimeoutMs < 0)
        self->m_timer.stop();
    else
        self->m_timer.start(int(qMin<long>(lTimeoutMs, INT_MAX)));
    return 0;
}

namespace
{
int SocketCallback(CURL* pEasy, curl_socket_t s, int iWhat, void* pUser, void* pSocketData);
int TimerCallback(CURLM* pMulti, long lTimeoutMs, void* pUser);
} // namespace

Session::Session(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { Action(qintptr(CURL_SOCKET_TIMEOUT), 0); });
    if (!GlobalInit())
        return;
    CURLM* pMulti = curl_multi_init();
    if (!pMulti)
        return;
    m_pMulti = pMulti;
    curl_multi_setopt(pMulti, CURLMOPT_SOCKETFUNCTION, &SocketCallback);
    curl_multi_setopt(pMulti, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(pMulti, CURLMOPT_TIMERFUNCTION, &TimerCallback);
    curl_multi_setopt(pMulti, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(pMulti, CURLMOPT_MAXCONNECTS, 8L); // idle kept-alive connections
}

Session::~Session()
{
    CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
    for (Transfer* t : qAsConst(m_running))
        if (pMulti)
            curl_multi_remove_handle(pMulti, static_cast<CURL*>(t->m_pEasy));
    m_running.clear();
    if (pMulti)
        curl_multi_cleanup(pMulti);
    m_pMulti = nullptr;
    qDeleteAll(m_watches); // their notifiers are children of this session
    m_watches.clear();
}

bool Session::Add(Transfer* pTransfer)
{
    CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
    if (!pMulti || curl_multi_add_handle(pMulti, static_cast<CURL*>(pTransfer->m_pEasy)) != CURLM_OK)
        return false;
    m_running.insert(pTransfer);
    return true;
}

void Session::Remove(Transfer* pTransfer)
{
    if (m_running.remove(pTransfer))
        curl_multi_remove_handle(static_cast<CURLM*>(m_pMulti), static_cast<CURL*>(pTransfer->m_pEasy));
}

void Session::Action(qintptr iSocket, int iEvents)
{
    CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
    if (!pMulti)
        return;
    int iRunning = 0;
    curl_multi_socket_action(pMulti, curl_socket_t(iSocket), iEvents, &iRunning);
    CollectDone();
}

void Session::CollectDone()
{
    CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
    int iLeft = 0;
    while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &iLeft)) {
        if (pMsg->msg != CURLMSG_DONE)
            continue;
        char* pPrivate = nullptr;
        curl_easy_getinfo(pMsg->easy_handle, CURLINFO_PRIVATE, &pPrivate);
        const CURLcode rc = pMsg->data.result;
        Transfer* t = reinterpret_cast<Transfer*>(pPrivate);
        if (!t || !m_running.contains(t))
            continue;
        Remove(t); // pMsg is not used after this
        t->Done(int(rc));
    }
}

namespace
{
int SocketCallback(CURL* pEasy, curl_socket_t s, int iWhat, void* pUser, void* pSocketData)
{
    return Session::OnSocketHook(pEasy, qintptr(s), iWhat, pUser, pSocketData);
}
int TimerCallback(CURLM* pMulti, long lTimeoutMs, void* pUser)
{
    return Session::OnTimerHook(pMulti, lTimeoutMs, pUser);
}
} // namespace

Transfer::Transfer(Session* pSession, QObject* parent) : QObject(parent), m_pSession(pSession), m_pBody(new Body) {}

Transfer::~Transfer()
{
    if (m_pSession)
        m_pSession->Remove(this);
    if (m_pEasy)
        curl_easy_cleanup(static_cast<CURL*>(m_pEasy));
    curl_slist_free_all(static_cast<curl_slist*>(m_pHeaders));
    delete m_pBody;
}

void Transfer::Fail(const QString& strError)
{
    m_reply = HttpReply();
    m_reply.strError = strError;
    // Reported from the event loop, as every other outcome is.
    QTimer::singleShot(0, this, [this] { emit finished(m_reply); });
}

void Transfer::Start(const Request& request)
{
    m_request = request;
    if (!m_pSession) {
        Fail(QStringLiteral("no HTTP session"));
        return;
    }
    CURL* pCurl = curl_easy_init();
    if (!pCurl) {
        Fail(QStringLiteral("no HTTP handle"));
        return;
    }
    m_pEasy = pCurl;
    curl_slist* pHeaders = nullptr;
    m_pBody->sink.pBody = &m_reply.baBody;
    Setup(pCurl, m_request, &m_pBody->sink, &pHeaders);
    m_pHeaders = pHeaders;
    curl_easy_setopt(pCurl, CURLOPT_PRIVATE, this);
    if (!m_pSession->Add(this))
        Fail(QStringLiteral("the HTTP library could not be initialised"));
}

void Transfer::Done(int iCurlCode)
{
    Conclude(static_cast<CURL*>(m_pEasy), CURLcode(iCurlCode), m_request, m_pBody->sink, &m_reply);
    emit finished(m_reply);
}

} // namespace DvzHttp
