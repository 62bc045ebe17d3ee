#include "vqdownload_double.h"
#include "unsharedcopy.h"

#include "answerscript.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <atomic>

namespace
{
QMutex g_mutex;
AnswerScript<OssDouble::Answer, QString> g_script; // keyed by the local photo's path
QList<OssDouble::Call> g_calls;
QHash<QObject*, QOssThread*> g_workers;
std::atomic<bool> g_noWorker{false};
std::atomic<int> g_alive{0};

// Ended when the application object goes, as the real library ends its lanes: a thread still
// delivering events then would race with the application's destruction.
QThread* ReactorThread()
{
    static QThread* t = [] {
        QThread* th = new QThread;
        th->setObjectName(QStringLiteral("oss-double"));
        return th;
    }();
    return t;
}

void StopReactor()
{
    ReactorThread()->quit();
    ReactorThread()->wait(5000);
}

// Under g_mutex.
QThread* Reactor()
{
    QThread* t = ReactorThread();
    if (!t->isRunning()) {
        t->start();
        qAddPostRoutine(StopReactor);
    }
    return t;
}

void Report(QOssThread* w, int state, const QString& url, int delayMs)
{
    QMetaObject::invokeMethod(
        w,
        [w, state, url, delayMs] {
            QTimer::singleShot(delayMs, w, [w, state, url] { emit w->SNLUpLoadResultAndUrl(state, url); });
        },
        Qt::QueuedConnection);
}
} // namespace

class QOssThreadPrivate
{
public:
    QObject* requester = nullptr;
};

class QOssThreadMgrPrivate {};

QOssThread::QOssThread(QObject* parent) : QObject(parent), d(new QOssThreadPrivate)
{
    ++g_alive;
}

QOssThread::~QOssThread()
{
    --g_alive;
    delete d;
}

void QOssThread::ExecuteOssThread(const QString& strLocalPath, const QString& strBucket, const QString& strKey,
                                  const int& iMode, QString strExtra)
{
    OssDouble::Answer a;
    {
        QMutexLocker lock(&g_mutex);
        g_calls.append({strLocalPath, strBucket, strKey, iMode, strExtra, d->requester, QThread::currentThreadId()});
        a = g_script.Next(strLocalPath);
    }
    if (a.never)
        return;
    QString url = a.url;
    if (a.emptyUrl)
        url.clear();
    else if (url.isEmpty() && a.state == VQOSS_UPLOAD_OK)
        url = QStringLiteral("mem://%1/%2").arg(strBucket, strKey);
    Report(this, a.state, url, a.delayMs);
}

QOssThreadMgr::QOssThreadMgr() : d(nullptr) {}
QOssThreadMgr::~QOssThreadMgr() = default;

QOssThreadMgr* QOssThreadMgr::Instance()
{
    static QOssThreadMgr* s = new QOssThreadMgr;
    return s;
}

QOssThread* QOssThreadMgr::GetOssThread(const bool&, QObject* pRequester)
{
    if (g_noWorker || !pRequester)
        return nullptr;
    QMutexLocker lock(&g_mutex);
    QOssThread*& w = g_workers[pRequester];
    if (!w) {
        w = new QOssThread;
        w->d->requester = pRequester;
        w->moveToThread(Reactor());
        QObject::connect(pRequester, &QObject::destroyed, [pRequester] {
            QMutexLocker l(&g_mutex);
            if (QOssThread* t = g_workers.take(pRequester)) {
                QObject::disconnect(t, nullptr, pRequester, nullptr); // as the real manager does
                t->deleteLater();
            }
        });
    }
    return w;
}

namespace OssDouble
{
void Reset()
{
    QMutexLocker lock(&g_mutex);
    g_script.Clear();
    g_calls.clear();
    g_noWorker = false;
}
void SetDefault(const Answer& a) { QMutexLocker l(&g_mutex); g_script.SetDefault(a); }
void Queue(const Answer& a) { QMutexLocker l(&g_mutex); g_script.Queue(a); }
void QueueForPath(const QString& p, const Answer& a) { QMutexLocker l(&g_mutex); g_script.QueueFor(p, a); }
void SetNoWorker(bool b) { g_noWorker = b; }
QList<Call> Calls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_calls); }
int WorkerCount() { return g_alive; }
void EmitReport(QObject* pRequester, int iState, const QString& strUrl)
{
    QMutexLocker l(&g_mutex);
    if (QOssThread* w = g_workers.value(pRequester))
        Report(w, iState, strUrl, 0);
}
} // namespace OssDouble
