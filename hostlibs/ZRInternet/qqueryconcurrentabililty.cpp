// The load notice: a GET of <baseUrl><code> on the exam server, sent from a thread of this library
// (the check threads that call QueryAbility run no event loop), answered into the receiver's
// SlotQureyModalityFinished on the receiver's own thread.
//
// Receiver safety: QueryAbility is called while the receiver is alive (the caller owns it). It
// connects the receiver's destroyed() to a guard, directly, so the guard learns of the destruction
// on the destroying thread before ~QObject goes on. The answer is posted to the receiver only while
// holding the guard's lock and only when the guard has not seen destroyed(); an event already posted
// to a receiver that dies before it is dispatched is discarded by ~QObject. The slot is looked up by
// name inside that event, on the receiver's thread, so nothing reads the receiver from another
// thread while it may be going away.

#include "zrinternet.h"

#include "dodivadezuz_settings.h"
#include "dvzlog_p.h"
#include "dvzurl_p.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <memory>

namespace
{

const int kDefaultTimeoutMs = 5000;

// Knows whether the receiver of one query is still alive; shared by the query and the watch on
// the receiver's destroyed(). The watch is cut on the receiver's thread, when the answer arrives there
// (else it goes with the receiver): the last owner of the guard is one of this library's threads, and
// a disconnect from there would call into the receiver while its own thread may be destroying it.
class ReceiverGuard
{
public:
    explicit ReceiverGuard(QObject* pReceiver) : m_pReceiver(pReceiver) {}

    static std::shared_ptr<ReceiverGuard> Watch(QObject* pReceiver)
    {
        auto guard = std::make_shared<ReceiverGuard>(pReceiver);
        if (pReceiver) {
            std::weak_ptr<ReceiverGuard> weak = guard;
            // No context object: a direct call on the thread that destroys the receiver.
            guard->m_watch = QObject::connect(pReceiver, &QObject::destroyed, [weak] {
                if (auto g = weak.lock()) {
                    QMutexLocker lock(&g->m_mutex);
                    g->m_pReceiver = nullptr;
                }
            });
        }
        return guard;
    }

    // Called once, on the library's thread.
    void Deliver(const QVariant& varAnswer, const QString& strWhat)
    {
        QMutexLocker lock(&m_mutex);
        QObject* pReceiver = m_pReceiver;
        if (!pReceiver) {
            lock.unlock();
            DVZ_LOG_DEBUG(QStringLiteral("ZRInternet: answer to %1 dropped, its receiver is gone").arg(strWhat));
            return;
        }
        m_pReceiver = nullptr;
        // Receiver as context: the functor runs on its thread, and not at all if it dies first.
        const QMetaObject::Connection watch = m_watch;
        QMetaObject::invokeMethod(
            pReceiver,
            [pReceiver, varAnswer, strWhat, watch] {
                QObject::disconnect(watch);
                if (!QMetaObject::invokeMethod(pReceiver, "SlotQureyModalityFinished", Qt::DirectConnection,
                                               Q_ARG(QVariant, varAnswer)))
                    DVZ_LOG(4, QStringLiteral("ZRInternet: receiver of %1 has no slot SlotQureyModalityFinished(QVariant)")
                                  .arg(strWhat));
            },
            Qt::QueuedConnection);
    }

private:
    QMutex m_mutex;
    QObject* m_pReceiver;
    QMetaObject::Connection m_watch;
};

// Lives on the library's thread; owns the network access there.
class QueryWorker : public QObject
{
public:
    void Send(const QUrl& url, int iTimeoutMs, const std::shared_ptr<ReceiverGuard>& guard)
    {
        if (!m_pNam)
            m_pNam = new QNetworkAccessManager(this);
        const QString strWhat = DvzUrl::Shown(url.toString());
        QNetworkRequest req(url);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* pReply = m_pNam->get(req);

        auto timedOut = std::make_shared<bool>(false);
        QTimer* pTimer = new QTimer(pReply);
        pTimer->setSingleShot(true);
        connect(pTimer, &QTimer::timeout, pReply, [pReply, timedOut] {
            *timedOut = true;
            pReply->abort();
        });
        pTimer->start(iTimeoutMs);

        connect(pReply, &QNetworkReply::finished, this, [pReply, timedOut, guard, strWhat] {
            pReply->deleteLater();
            const QVariant status = pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            QVariant answer;
            if (*timedOut) {
                answer = int(QQueryConcurrentAbililty::QueryTimedOut);
                DVZ_LOG(4, QStringLiteral("ZRInternet: load notice %1 timed out").arg(strWhat));
            } else if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
                answer = status.toInt();
                DVZ_LOG(4, QStringLiteral("ZRInternet: load notice %1 answered HTTP %2").arg(strWhat).arg(status.toInt()));
            } else if (!status.isValid() || pReply->error() != QNetworkReply::NoError) {
                answer = int(QQueryConcurrentAbililty::QueryTransportError);
                // Qt's error texts may quote the address as requested, user info included.
                QString strError = pReply->errorString();
                for (const QString& strForm : {pReply->url().toString(), pReply->url().toString(QUrl::FullyEncoded)})
                    if (!strForm.isEmpty())
                        strError.replace(strForm, strWhat);
                DVZ_LOG(4, QStringLiteral("ZRInternet: load notice %1 failed: %2").arg(strWhat, strError));
            } else {
                const QByteArray body = pReply->readAll();
                answer = body;
                DVZ_LOG_DEBUG(QStringLiteral("ZRInternet: load notice %1 answered HTTP %2, %3 bytes")
                              .arg(strWhat).arg(status.toInt()).arg(body.size()));
            }
            guard->Deliver(answer, strWhat);
        });
    }

private:
    QNetworkAccessManager* m_pNam = nullptr;
};

} // namespace

class QQueryConcurrentAbililtyPrivate
{
public:
    QMutex mutex;
    QThread* pThread = nullptr;
    QueryWorker* pWorker = nullptr;

    // Under mutex. The thread is stopped when the application object goes, and started again
    // should a later one send a notice.
    void EnsureStarted()
    {
        if (pThread)
            return;
        pThread = new QThread;
        pThread->setObjectName(QStringLiteral("ZRInternet"));
        pWorker = new QueryWorker;
        pWorker->moveToThread(pThread);
        QObject::connect(pThread, &QThread::finished, pWorker, &QObject::deleteLater);
        pThread->start();
        qAddPostRoutine(&QQueryConcurrentAbililtyPrivate::StopInstance);
    }

    void Stop()
    {
        QThread* pOld;
        {
            QMutexLocker lock(&mutex);
            pOld = pThread;
            pThread = nullptr;
            pWorker = nullptr; // deleted on its thread when the loop ends
        }
        if (!pOld)
            return;
        pOld->quit();
        pOld->wait();
        delete pOld;
    }

    bool Send(QObject* pReceiver, const QString& strCode);

    static void StopInstance();
    static QQueryConcurrentAbililtyPrivate* s_pInstance;
};

QQueryConcurrentAbililtyPrivate* QQueryConcurrentAbililtyPrivate::s_pInstance = nullptr;

QQueryConcurrentAbililty::QQueryConcurrentAbililty() : d(new QQueryConcurrentAbililtyPrivate)
{
    QQueryConcurrentAbililtyPrivate::s_pInstance = d;
}

QQueryConcurrentAbililty::~QQueryConcurrentAbililty()
{
    d->Stop();
    delete d;
}

QQueryConcurrentAbililty* QQueryConcurrentAbililty::Instance()
{
    // Never destroyed: a check thread may still ask for it while the process shuts down.
    static QQueryConcurrentAbililty* s_instance = new QQueryConcurrentAbililty;
    return s_instance;
}

void QQueryConcurrentAbililtyPrivate::StopInstance()
{
    if (s_pInstance)
        s_pInstance->Stop();
}

bool QQueryConcurrentAbililty::QueryAbility(QObject* pReceiver, const QString& strCode)
{
    try {
        return d->Send(pReceiver, strCode);
    } catch (...) {
        DVZ_LOG(4, QStringLiteral("ZRInternet: load notice %1 not sent, internal failure").arg(strCode));
        return false;
    }
}

bool QQueryConcurrentAbililtyPrivate::Send(QObject* pReceiver, const QString& strCode)
{
    auto settings = DvzSettings::Open(QStringLiteral("exam"));
    const QString strBase = settings->value(QStringLiteral("baseUrl")).toString().trimmed();
    int iTimeoutMs = settings->value(QStringLiteral("timeoutMs"), kDefaultTimeoutMs).toInt();
    if (iTimeoutMs <= 0)
        iTimeoutMs = kDefaultTimeoutMs;

    if (strBase.isEmpty()) {
        DVZ_LOG_INFO(QStringLiteral("ZRInternet: load notice %1 not sent, no exam server configured").arg(strCode));
        return false;
    }
    QUrl url(strBase, QUrl::StrictMode);
    const QString strScheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (strScheme != QLatin1String("http") && strScheme != QLatin1String("https"))) {
        DVZ_LOG(4, QStringLiteral("ZRInternet: load notice %1 not sent, exam server address is not an http(s) URL").arg(strCode));
        return false;
    }
    QString strPath = url.path();
    while (strPath.endsWith(QLatin1Char('/')))
        strPath.chop(1);
    if (!strCode.startsWith(QLatin1Char('/')))
        strPath += QLatin1Char('/');
    url.setPath(strPath + strCode);
    url.setQuery(QString());
    url.setFragment(QString());

    if (!QCoreApplication::instance()) {
        DVZ_LOG(4, QStringLiteral("ZRInternet: load notice %1 not sent, no application object").arg(strCode));
        return false;
    }

    const std::shared_ptr<ReceiverGuard> guard = ReceiverGuard::Watch(pReceiver);
    QMutexLocker lock(&mutex);
    EnsureStarted();
    QueryWorker* pW = pWorker;
    QMetaObject::invokeMethod(
        pW, [pW, url, iTimeoutMs, guard] { pW->Send(url, iTimeoutMs, guard); }, Qt::QueuedConnection);
    return true;
}
