// The session's transfers: curl's multi interface on socket notifiers and a timer of the thread's
// event loop.

#include "httpclient_p.h"
#include "httpcurl_p.h"

#include <QSocketNotifier>

#include <climits>
#include <functional>

namespace DvzHttp
{

// The notifiers of one socket. curl_multi_assign ties it to the socket, so curl hands it back as
// pSocketData at the next hook call; a notifier stays null until its direction is first wanted.
struct Session::Watch
{
    QSocketNotifier* pRead = nullptr;
    QSocketNotifier* pWrite = nullptr;
};

// Holds the sink curl writes into by pointer, so it lives as long as the transfer object.
struct Transfer::Body
{
    Sink sink;
};

namespace
{
// Creates the notifier when its direction is first wanted and afterwards only switches it on or
// off. When curl goes from reading to writing, the read notifier is disabled but kept, and the
// write one is created.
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
        // Clears the socket's pointer to the deleted watch; a later socket with the same number
        // then starts with a new one.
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
    // curl passes -1 to cancel the timer; 0 fires on the next pass of the event loop. The hook
    // runs inside a curl call, so it only sets the timer and leaves the work to Action.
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
    // CURL_SOCKET_TIMEOUT tells curl that time has passed rather than that a socket is ready. This
    // also gets a newly added transfer going, as curl asks for a time-out when a handle is added.
    connect(&m_timer, &QTimer::timeout, this, [this] { Action(qintptr(CURL_SOCKET_TIMEOUT), 0); });
    // On either early return m_pMulti stays null, so Add refuses each transfer and Start reports
    // the failure.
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
    // Handles come off before the multi handle is cleaned up, but are not freed: each Transfer
    // frees its own. curl may call the socket hook during these steps, so m_pMulti and m_watches
    // stay in place until they are over.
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
    // Membership in m_running makes a second call do nothing: CollectDone removes a finished
    // transfer, and its destructor calls this again.
    if (m_running.remove(pTransfer))
        curl_multi_remove_handle(static_cast<CURLM*>(m_pMulti), static_cast<CURL*>(pTransfer->m_pEasy));
}

// Both the socket notifiers and the timer lead here. Finished transfers are collected after each
// step, because curl only queues their results.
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
        // Copied out now, because removing the handle invalidates the message.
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

// The order matters: the handle leaves the session before it is freed, and the header list and
// sink go last because the handle points to them.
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
    // A fresh reply carries the status Failed and no body. Using this object as the timer's
    // context drops the report if the transfer is deleted first.
    m_reply = HttpReply();
    m_reply.strError = strError;
    // Reported from the event loop, as every other outcome is.
    QTimer::singleShot(0, this, [this] { emit finished(m_reply); });
}

// Meant for one call per object, as the handle and header list are freed only in the destructor.
void Transfer::Start(const Request& request)
{
    // curl does not copy the POST body, so the transfer keeps its own request until the end.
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
    // CollectDone gets from curl's message back to this object through this pointer.
    curl_easy_setopt(pCurl, CURLOPT_PRIVATE, this);
    if (!m_pSession->Add(this))
        Fail(QStringLiteral("the HTTP library could not be initialised"));
}

void Transfer::Done(int iCurlCode)
{
    // Reads the response code from the easy handle, which is off the session by now but not yet
    // freed.
    Conclude(static_cast<CURL*>(m_pEasy), CURLcode(iCurlCode), m_request, m_pBody->sink, &m_reply);
    emit finished(m_reply);
}

} // namespace DvzHttp
