#include "qfacecomptencentcheck.h"

#include "passmark_p.h"
#include "tencentcredentials_p.h"
#include "vqtencent.h"

#include <QJsonDocument>
#include <QJsonObject>

QFaceCompTencentCheck::QFaceCompTencentCheck(QObject* parent) : QFaceCompCheckBase(parent)
{
    m_strModalityCode = QStringLiteral("/api/exam/cheat/camera/facecompare/tencent/code");
    const TencentCredentials c = TencentCredentials::Read();
    m_strAppId = c.strAppId;
    VQ_InitTencentFaceApp(c.strAppId, c.strSecretId, c.strSecretKey, false);
}

QFaceCompTencentCheck::~QFaceCompTencentCheck() = default;

int QFaceCompTencentCheck::StartFaceCompModality(double* pScore)
{
    QJsonObject request;
    request.insert(QStringLiteral("appid"), m_strAppId);
    request.insert(QStringLiteral("urlA"), m_stImgA.strOssUrl);
    request.insert(QStringLiteral("urlB"), m_stImgB.strOssUrl);
    const QString strRequest = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented));

    if (m_stFaceCompRule.bQueryModality)
        QueryModality();

    double dLocalScore = -1.0;
    double& dScore = pScore ? *pScore : dLocalScore;
    QString strReply;
    const EN_VQTenCent_RSLT r = VQ_TencentNewFaceComp(strRequest, strReply, dScore);

    switch (static_cast<int>(r)) {
    case VQTC_OK:
        return DvzPassMark::Above(dScore, m_stFaceCompRule.dThreshold) ? FC_RSLT_PASS : FC_RSLT_SCORE_LOW;
    case VQTC_REJECTED:
        return FC_RSLT_REJECTED;
    case VQTC_BUSY:
    case VQTC_UNAVAILABLE:
        return FC_RSLT_COMP_BUSY;
    case VQTC_POOR_QUALITY:
        return FC_RSLT_QUALITY_1;
    case VQTC_NO_FACE:
        return FC_RSLT_SERVICE_ERR2;
    default:
        return FC_RSLT_SERVICE_ERR;
    }
}
