#include "vqimgprocess_double.h"
#include "unsharedcopy.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>

namespace
{
QMutex g_mutex;
ImgDouble::Quality g_defQuality;
QQueue<ImgDouble::Quality> g_qQuality;
QHash<QString, ImgDouble::Quality> g_pathQuality;
ImgDouble::Compare g_defCompare;
QQueue<ImgDouble::Compare> g_qCompare;
QHash<QString, ImgDouble::Compare> g_pathCompare;
QList<ImgDouble::QualityCall> g_qualityCalls;
QList<ImgDouble::CompareCall> g_compareCalls;
} // namespace

bool VQ_DetectFaceQuality(ST_ImgQUlityData& st)
{
    QMutexLocker lock(&g_mutex);
    ImgDouble::QualityCall call;
    call.path = st.strLocalPath;
    call.iFaceNumIn = st.iFaceNum;
    call.iDetectFaceNumIn = st.iDetectFaceNum;
    call.thread = QThread::currentThreadId();
    g_qualityCalls.append(call);

    ImgDouble::Quality a = g_pathQuality.contains(st.strLocalPath) ? g_pathQuality.value(st.strLocalPath)
                           : !g_qQuality.isEmpty()                 ? g_qQuality.dequeue()
                                                                   : g_defQuality;
    if (!a.ok)
        return false;
    st.dQuality = a.dQuality;
    st.iDetectFaceNum = a.iDetectFaceNum;
    st.iQualityExt1 = a.iQualityExt1;
    st.iQualityExt2 = a.iQualityExt2;
    st.dMultiFaceScore = a.dMultiFaceScore;
    return true;
}

bool VQ_PerformFaceComparison(const QString& a, const QString& b, float& fScore)
{
    QMutexLocker lock(&g_mutex);
    g_compareCalls.append({a, b, QThread::currentThreadId()});
    ImgDouble::Compare ans = g_pathCompare.contains(b) ? g_pathCompare.value(b)
                             : !g_qCompare.isEmpty()   ? g_qCompare.dequeue()
                                                       : g_defCompare;
    if (!ans.ok)
        return false;
    fScore = ans.fScore;
    return true;
}

namespace ImgDouble
{
void Reset()
{
    QMutexLocker lock(&g_mutex);
    g_defQuality = Quality();
    g_qQuality.clear();
    g_pathQuality.clear();
    g_defCompare = Compare();
    g_qCompare.clear();
    g_pathCompare.clear();
    g_qualityCalls.clear();
    g_compareCalls.clear();
}
void SetDefaultQuality(const Quality& a) { QMutexLocker l(&g_mutex); g_defQuality = a; }
void QueueQuality(const Quality& a) { QMutexLocker l(&g_mutex); g_qQuality.enqueue(a); }
void SetQualityForPath(const QString& p, const Quality& a) { QMutexLocker l(&g_mutex); g_pathQuality.insert(p, a); }
void SetDefaultCompare(const Compare& a) { QMutexLocker l(&g_mutex); g_defCompare = a; }
void QueueCompare(const Compare& a) { QMutexLocker l(&g_mutex); g_qCompare.enqueue(a); }
void SetCompareForPath(const QString& p, const Compare& a) { QMutexLocker l(&g_mutex); g_pathCompare.insert(p, a); }
QList<QualityCall> QualityCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_qualityCalls); }
QList<CompareCall> CompareCalls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_compareCalls); }
} // namespace ImgDouble
