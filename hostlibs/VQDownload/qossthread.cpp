// Upload workers and their manager. Transfers run on a few threads of the library (the lanes),
// each with an event loop and its own HTTP session, which keeps connections alive; a worker lives on one lane and does
// its uploads one after another, so its reports come in the order the uploads were started.

#include "vqdownload.h"

#include "httpclient_p.h"
#include "ossstore_p.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QThread>
#include <QVector>

#include <atomic>

namespace
{
// A transfer thread and the objects that live on it.
class TransferLane : public QObject
{
public:
    DvzHttp::Session* Session()
    {
        if (!m_pSession)
            m_pSession = new DvzHttp::Session(this);
        return m_pSession;
    }

private:
    DvzHttp::Session* m_pSession = nullptr;
};
} // namespace

class QOssThreadPrivate
{
public:
    explicit QOssThreadPrivate(QOssThread* q) : q(q) {}

    // Lane thread only.
    void Enqueue(const OssStore::Job& job)
    {
        if (released)
            return;
        m_queue.enqueue(job);
        if (!m_bBusy)
            RunNext();
    }

    void RunNext()
    {
        while (!m_queue.isEmpty()) {
            if (released) {
                m_queue.clear();
                return;
            }
            const OssStore::Job job = m_queue.dequeue();
            const OssStore::Settings settings = OssStore::Settings::Load();
            const OssStore::Outcome pre = OssStore::Precheck(settings, job);
            if (pre.state != 0) {
                emit q->SNLUpLoadResultAndUrl(pre.state, QString());
                continue;
            }
            if (settings.backend == OssStore::Settings::Folder) {
                const OssStore::Outcome o = OssStore::FolderPut(settings, job);
                if (o.state == VQOSS_UPLOAD_OK)
                    DVZ_LOG_INFO(QStringLiteral("VQDownload: stored %1 in %2").arg(job.key, job.bucket));
                else
                    DVZ_LOG_ERROR(QStringLiteral("VQDownload: upload of %1 failed, state %2").arg(job.key).arg(o.state));
                emit q->SNLUpLoadResultAndUrl(o.state, o.url);
                continue;
            }
            m_bBusy = true;
            auto* up = new OssStore::S3Upload(lane->Session(), settings, job, q);
            QObject::connect(up, &OssStore::S3Upload::finished, q, [this, up](int iState, const QString& strUrl) {
                up->deleteLater();
                m_bBusy = false;
                emit q->SNLUpLoadResultAndUrl(iState, strUrl);
                RunNext();
            });
            up->Start();
            return;
        }
    }

    QOssThread* q;
    TransferLane* lane = nullptr;
    // Set when the requester is gone: uploads not yet begun are dropped, nobody waits for them.
    std::atomic<bool> released{false};
    QQueue<OssStore::Job> m_queue;
    bool m_bBusy = false;
};

QOssThread::QOssThread(QObject* parent) : QObject(parent), d(new QOssThreadPrivate(this)) {}

QOssThread::~QOssThread()
{
    delete d;
}

void QOssThread::ExecuteOssThread(const QString& strLocalPath, const QString& strBucket, const QString& strKey,
                                  const int& iMode, QString strExtra)
{
    Q_UNUSED(iMode);
    Q_UNUSED(strExtra);
    const OssStore::Job job{strLocalPath, strBucket, strKey};
    // Queued even from the worker's own thread, so the call returns before anything is reported.
    QMetaObject::invokeMethod(this, [this, job] { d->Enqueue(job); }, Qt::QueuedConnection);
}

class QOssThreadMgrPrivate
{
public:
    QMutex mutex;
    QHash<QObject*, QOssThread*> workers;
    QVector<QThread*> threads;
    QVector<TransferLane*> lanes;
    int next = 0;
    bool stopped = false;

    TransferLane* NextLane()
    {
        if (lanes.isEmpty()) {
            const int n = qBound(2, QThread::idealThreadCount(), 4);
            for (int i = 0; i < n; ++i) {
                QThread* t = new QThread;
                t->setObjectName(QStringLiteral("VQDownload-%1").arg(i));
                auto* lane = new TransferLane;
                lane->moveToThread(t);
                QObject::connect(t, &QThread::finished, lane, &QObject::deleteLater);
                t->start();
                threads.append(t);
                lanes.append(lane);
            }
        }
        TransferLane* lane = lanes.at(next);
        next = (next + 1) % lanes.size();
        return lane;
    }

    // Ends the lanes before the application object goes, so no transfer thread outlives Qt.
    void Stop()
    {
        QVector<QThread*> ts;
        {
            QMutexLocker lock(&mutex);
            stopped = true;
            ts = threads;
        }
        for (QThread* t : ts) {
            t->quit();
            t->wait(5000);
        }
    }
};

QOssThreadMgr::QOssThreadMgr() : d(new QOssThreadMgrPrivate) {}
QOssThreadMgr::~QOssThreadMgr()
{
    delete d;
}

namespace
{
QOssThreadMgrPrivate* g_pMgrPrivate = nullptr;

void StopLanes()
{
    if (g_pMgrPrivate)
        g_pMgrPrivate->Stop();
}
} // namespace

QOssThreadMgr* QOssThreadMgr::Instance()
{
    static QOssThreadMgr* s = [] {
        QOssThreadMgr* m = new QOssThreadMgr;
        g_pMgrPrivate = m->d;
        // Runs when the application object is destroyed, also one created after this first call.
        qAddPostRoutine(StopLanes);
        return m;
    }();
    return s;
}

QOssThread* QOssThreadMgr::GetOssThread(const bool& bShared, QObject* pRequester)
{
    Q_UNUSED(bShared);
    if (!pRequester)
        return nullptr;
    QMutexLocker lock(&d->mutex);
    if (d->stopped)
        return nullptr;
    QOssThread*& w = d->workers[pRequester];
    if (!w) {
        w = new QOssThread;
        w->d->lane = d->NextLane();
        w->moveToThread(w->d->lane->thread());
        QOssThreadMgrPrivate* dd = d;
        // Direct: runs in the requester's thread as it is destroyed, before its address can be reused.
        QObject::connect(pRequester, &QObject::destroyed, [dd, pRequester] {
            QMutexLocker l(&dd->mutex);
            if (QOssThread* t = dd->workers.take(pRequester)) {
                t->d->released = true;
                // Cut the worker's connections to the requester first: the requester's destructor would
                // otherwise go through them to the worker (a virtual call on it) while the lane deletes it.
                QObject::disconnect(t, nullptr, pRequester, nullptr);
                // deleteLater() called on the lane, not here: it marks the worker, and from this thread
                // that write would race with the lane's own work on the worker (an upload it deletes).
                QMetaObject::invokeMethod(t, [t] { t->deleteLater(); }, Qt::QueuedConnection);
            }
        });
    }
    return w;
}
