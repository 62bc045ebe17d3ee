#include "vqtencent_double.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>

namespace
{
QMutex g_mutex;
TencentDouble::Answer g_defComp;
QQueue<TencentDouble::Answer> g_qComp;
QHash<QString, QQueue<TencentDouble::Answer>> g_forComp;
TencentDouble::Answer g_defLive;
QQueue<TencentDouble::Answer> g_qLive;
QHash<QString, QQueue<TencentDouble::Answer>> g_forLive;
QList<TencentDouble::InitCall> g_init;
QList<TencentDouble::Call> g_comp;
QList<TencentDouble::Call> g_live;

TencentDouble::Answer Pick(QHash<QString, QQueue<TencentDouble::Answer>>& forKey, const QString& key,
                           QQueue<TencentDouble::Answer>& q, const TencentDouble::Answer& def)
{
    QQueue<TencentDouble::Answer>& fq = forKey[key];
    return !fq.isEmpty() ? fq.dequeue() : !q.isEmpty() ? q.dequeue() : def;
}
} // namespace

void VQ_InitTencentFaceApp(const QString& a, const QString& b, const QString& c, bool f)
{
    QMutexLocker l(&g_mutex);
    g_init.append({a, b, c, f, QThread::currentThreadId()});
}

EN_VQTenCent_RSLT VQ_TencentNewFaceComp(QString strRequest, QString& strReply, double& dScore)
{
    QMutexLocker l(&g_mutex);
    g_comp.append({strRequest, strReply, dScore, QThread::currentThreadId()});
    const QString urlB = QJsonDocument::fromJson(strRequest.toUtf8()).object().value(QStringLiteral("urlB")).toString();
    const TencentDouble::Answer a = Pick(g_forComp, urlB, g_qComp, g_defComp);
    if (a.writeScore)
        dScore = a.dScore;
    strReply = QStringLiteral("{\"double\":true}");
    return static_cast<EN_VQTenCent_RSLT>(a.result);
}

EN_VQTenCent_RSLT VQ_TencentLiveCHK(QString strUrl, QString& strReply, double& dScore)
{
    QMutexLocker l(&g_mutex);
    g_live.append({strUrl, strReply, dScore, QThread::currentThreadId()});
    const TencentDouble::Answer a = Pick(g_forLive, strUrl, g_qLive, g_defLive);
    if (a.writeScore)
        dScore = a.dScore;
    strReply = QStringLiteral("{\"double\":true}");
    return static_cast<EN_VQTenCent_RSLT>(a.result);
}

namespace TencentDouble
{
void Reset()
{
    QMutexLocker l(&g_mutex);
    g_defComp = Answer();
    g_qComp.clear();
    g_forComp.clear();
    g_defLive = Answer();
    g_qLive.clear();
    g_forLive.clear();
    g_init.clear();
    g_comp.clear();
    g_live.clear();
}
void SetDefaultComp(const Answer& a) { QMutexLocker l(&g_mutex); g_defComp = a; }
void QueueComp(const Answer& a) { QMutexLocker l(&g_mutex); g_qComp.enqueue(a); }
void QueueCompFor(const QString& k, const Answer& a) { QMutexLocker l(&g_mutex); g_forComp[k].enqueue(a); }
void SetDefaultLive(const Answer& a) { QMutexLocker l(&g_mutex); g_defLive = a; }
void QueueLive(const Answer& a) { QMutexLocker l(&g_mutex); g_qLive.enqueue(a); }
void QueueLiveFor(const QString& k, const Answer& a) { QMutexLocker l(&g_mutex); g_forLive[k].enqueue(a); }
QList<InitCall> InitCalls() { QMutexLocker l(&g_mutex); return g_init; }
QList<Call> CompCalls() { QMutexLocker l(&g_mutex); return g_comp; }
QList<Call> LiveCalls() { QMutexLocker l(&g_mutex); return g_live; }
} // namespace TencentDouble
