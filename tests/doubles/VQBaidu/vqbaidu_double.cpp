#include "vqbaidu_double.h"
#include "unsharedcopy.h"

#include "answerscript.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>

namespace
{
QMutex g_mutex;
AnswerScript<BaiduDouble::CompAnswer, QByteArray> g_compScript;
AnswerScript<BaiduDouble::LiveAnswer, QByteArray> g_liveScript;
QList<BaiduDouble::Call> g_compCalls;
QList<BaiduDouble::Call> g_liveCalls;

BaiduDouble::Call Record(ST_BaiduFaceData* p, int n)
{
    BaiduDouble::Call c;
    c.iCount = n;
    c.thread = QThread::currentThreadId();
    for (int i = 0; p && i < n; ++i) {
        BaiduDouble::Image img;
        img.image = p[i].pImage ? QByteArray(p[i].pImage) : QByteArray();
        img.iImageIsUrl = p[i].iImageIsUrl;
        img.faceField = p[i].pFaceField ? QByteArray(p[i].pFaceField) : QByteArray();
        c.images.append(img);
    }
    return c;
}

QByteArray FirstOf(ST_BaiduFaceData* p, int n)
{
    return (p && n > 0 && p[0].pImage) ? QByteArray(p[0].pImage) : QByteArray();
}
} // namespace

int VQ_BDVerifyFaceCompare(ST_BaiduFaceData* p, int n, ST_BaiduFaceCompRst& r)
{
    QMutexLocker lock(&g_mutex);
    BaiduDouble::Call c = Record(p, n);
    c.iErrCodeIn = r.iErrCode;
    c.bKeepReplyIn = r.bKeepReply;
    c.dScoreIn = r.dScore;
    g_compCalls.append(c);
    const BaiduDouble::CompAnswer a = g_compScript.Next(FirstOf(p, n));
    r.iErrCode = a.iErrCode;
    r.dScore = a.dScore;
    return a.result;
}

int VQ_BDVerifyFaceLiveness(ST_BaiduFaceData* p, int n, ST_BaiduFaceLiveRst& r)
{
    QMutexLocker lock(&g_mutex);
    BaiduDouble::Call c = Record(p, n);
    c.iErrCodeIn = r.iErrCode;
    c.bKeepReplyIn = r.bKeepReply;
    c.dScoreIn = r.dScore;
    g_liveCalls.append(c);
    const BaiduDouble::LiveAnswer a = g_liveScript.Next(FirstOf(p, n));
    r.iErrCode = a.iErrCode;
    r.dScore = a.dScore;
    r.iImgIndex = a.iImgIndex;
    r.dScore2 = a.dScore2;
    r.iQualityErr = a.iQualityErr;
    return a.result;
}

void VQ_BDFreeReply(char* pReply)
{
    delete[] pReply;
}

namespace BaiduDouble
{
void Reset()
{
    QMutexLocker l(&g_mutex);
    g_compScript.Clear();
    g_liveScript.Clear();
    g_compCalls.clear();
    g_liveCalls.clear();
}
void SetDefaultComp(const CompAnswer& a) { QMutexLocker l(&g_mutex); g_compScript.SetDefault(a); }
void QueueComp(const CompAnswer& a) { QMutexLocker l(&g_mutex); g_compScript.Queue(a); }
void QueueCompFor(const QByteArray& f, const CompAnswer& a) { QMutexLocker l(&g_mutex); g_compScript.QueueFor(f, a); }
void SetDefaultLive(const LiveAnswer& a) { QMutexLocker l(&g_mutex); g_liveScript.SetDefault(a); }
void QueueLive(const LiveAnswer& a) { QMutexLocker l(&g_mutex); g_liveScript.Queue(a); }
void QueueLiveFor(const QByteArray& f, const LiveAnswer& a) { QMutexLocker l(&g_mutex); g_liveScript.QueueFor(f, a); }
QList<Call> CompCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_compCalls); }
QList<Call> LiveCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_liveCalls); }
} // namespace BaiduDouble
