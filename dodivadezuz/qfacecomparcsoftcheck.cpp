#include "qfacecomparcsoftcheck.h"

#include "dvzlog_p.h"
#include "passmark_p.h"
#include "vqimgprocess.h"

#include <QFileInfo>

QFaceCompArcSoftCheck::QFaceCompArcSoftCheck(QObject* parent) : QFaceCompCheckBase(parent) {}

QFaceCompArcSoftCheck::~QFaceCompArcSoftCheck() = default;

int QFaceCompArcSoftCheck::StartFaceCompModality(double* pScore)
{
    if (m_stImgA.strLocalPath.isEmpty() || !QFileInfo::exists(m_stImgA.strLocalPath))
        return FC_RSLT_FILE_MISSING;
    if (m_stImgB.strLocalPath.isEmpty() || !QFileInfo::exists(m_stImgB.strLocalPath))
        return FC_RSLT_FILE_MISSING;

    float fScore = 0.0f;
    if (!VQ_PerformFaceComparison(m_stImgA.strLocalPath, m_stImgB.strLocalPath, fScore))
        return FC_RSLT_SERVICE_ERR;

    const double dScore = static_cast<double>(fScore);
    if (pScore)
        *pScore = dScore;
    DVZ_LOG_INFO(QStringLiteral("虹软人脸比对成功，分数：%1").arg(dScore));
    return DvzPassMark::Above(dScore, m_stFaceCompRule.dThreshold) ? FC_RSLT_PASS : FC_RSLT_SCORE_LOW;
}
