// Placeholder until the stores land: every upload reports "not configured".
#include "vqdownload.h"

#include <QHash>
#include <QMetaObject>
#include <QMutex>

class QOssThreadPrivate {};
class QOssThreadMgrPrivate
{
public:
    QMutex mutex;
    QHash<QObject*, QOssThread*> workers;
};

QOssThread::QOssThread(QObject* parent) : QObject(parent), d(nullptr) {}
QOssThread::~QOssThread() = default;

void QOssThread::ExecuteOssThread(const QString&, const QString&, const QString&, const int&, QString)
{
    QMetaObject::invokeMethod(this, [this] { emit SNLUpLoadResultAndUrl(VQOSS_NOT_CONFIGURED, QString()); },
                              Qt::QueuedConnection);
}

QOssThreadMgr::QOssThreadMgr() : d(new QOssThreadMgrPrivate) {}
QOssThreadMgr::~QOssThreadMgr() { delete d; }

QOssThreadMgr* QOssThreadMgr::Instance()
{
    static QOssThreadMgr* s = new QOssThreadMgr;
    return s;
}

QOssThread* QOssThreadMgr::GetOssThread(const bool&, QObject* pRequester)
{
    QMutexLocker lock(&d->mutex);
    QOssThread*& w = d->workers[pRequester];
    if (!w) {
        w = new QOssThread;
        QObject::connect(pRequester, &QObject::destroyed, w, [this, pRequester] {
            QMutexLocker l(&d->mutex);
            if (QOssThread* t = d->workers.take(pRequester))
                t->deleteLater();
        });
    }
    return w;
}
