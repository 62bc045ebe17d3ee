#include "vqtencent_double.h"
#include "unsharedcopy.h"

#include "answerscript.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>

namespace
{
QMutex g_mutex;
AnswerScript<TencentDouble::Answer, QString> g_compScript;
AnswerScript<TencentDouble::Answer, QString> g_liveScript;
QList<TencentDouble::InitCall> g_init;
QList<TencentDouble::Call> g_comp;
QList<TencentDouble::Call> g_live;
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
    const TencentDouble::Answer a = g_compScript.Next(urlB);
    if (a.writeScore)
        dScore = a.dScore;
    strReply = QStringLiteral("{\"double\":true}");
    return static_cast<EN_VQTenCent_RSLT>(a.result);
}

EN_VQTenCent_RSLT VQ_TencentLiveCHK(QString strUrl, QString& strReply, double& dScore)
{
    QMutexLocker l(&g_mutex);
    g_live.append({strUrl, strReply, dScore, QThread::currentThreadId()});
    const TencentDouble::Answer a = g_liveScript.Next(strUrl);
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
    g_compScript.Clear();
    g_liveScript.Clear();
    g_init.clear();
    g_comp.clear();
    g_live.clear();
}
void SetDefaultComp(const Answer& a) { QMutexLocker l(&g_mutex); g_compScript.SetDefault(a); }
void QueueComp(const Answer& a) { QMutexLocker l(&g_mutex); g_compScript.Queue(a); }
void QueueCompFor(const QString& k, const Answer& a) { QMutexLocker l(&g_mutex); g_compScript.QueueFor(k, a); }
void SetDefaultLive(const Answer& a) { QMutexLocker l(&g_mutex); g_liveScript.SetDefault(a); }
void QueueLive(const Answer& a) { QMutexLocker l(&g_mutex); g_liveScript.Queue(a); }
void QueueLiveFor(const QString& k, const Answer& a) { QMutexLocker l(&g_mutex); g_liveScript.QueueFor(k, a); }
QList<InitCall> InitCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_init); }
QList<Call> CompCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_comp); }
QList<Call> LiveCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_live); }
} // namespace TencentDouble
