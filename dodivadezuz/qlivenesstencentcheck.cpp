#include "qlivenesstencentcheck.h"

#include "dvzlog_p.h"
#include "passmark_p.h"
#include "tencentcredentials_p.h"
#include "vqtencent.h"

QLivenessTencentChk::QLivenessTencentChk(QObject* parent) : QLivenessCheckBase(parent)
{
    const TencentCredentials c = TencentCredentials::Read();
    VQ_InitTencentFaceApp(c.strAppId, c.strSecretId, c.strSecretKey, false);
}

QLivenessTencentChk::~QLivenessTencentChk() = default;

void QLivenessTencentChk::SetRule(const QVariant& varRule)
{
    m_stTCLiveRule = RuleFromVariant(varRule);
}

void QLivenessTencentChk::SetLiveImgList(const QVariant& varImgList)
{
    m_stLiveImg = ST_ImgFaceCheckPath();
    if (varImgList.userType() < QMetaType::User)
        return;
    const QList<ST_ImgFaceCheckPath> list = ImgListFromVariant(varImgList);
    if (!list.isEmpty())
        m_stLiveImg = list.first();
}

int QLivenessTencentChk::StartLiveCheckModality(double* pScore)
{
    DVZ_LOG_INFO(QStringLiteral("RMW_VerifyFaceLiveness"));
    double dLocalScore = -1.0;
    double& dScore = pScore ? *pScore : dLocalScore;
    QString strReply;
    const EN_VQTenCent_RSLT r = VQ_TencentLiveCHK(m_stLiveImg.strOssUrl, strReply, dScore);

    switch (static_cast<int>(r)) {
    case VQTC_OK:
        return DvzPassMark::AtLeast(dScore, m_stTCLiveRule.dLiveThreshold) ? FC_RSLT_PASS : FC_RSLT_SCORE_LOW;
    case VQTC_REJECTED:
        return FC_RSLT_REJECTED;
    case VQTC_BUSY:
    case VQTC_UNAVAILABLE:
        return FC_RSLT_LIVE_BUSY;
    case VQTC_POOR_QUALITY:
        return FC_RSLT_QUALITY_1;
    case VQTC_NO_FACE:
        return FC_RSLT_SERVICE_ERR2;
    default:
        return FC_RSLT_SERVICE_ERR;
    }
}

ST_ImgFaceCheckPath QLivenessTencentChk::GetLiveRsltImg()
{
    return m_stLiveImg;
}
