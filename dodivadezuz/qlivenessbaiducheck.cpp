#include "qlivenessbaiducheck.h"

#include "dvzlog_p.h"

#include <memory>

QLivenessBaiduCheck::QLivenessBaiduCheck(QObject* parent) : QLivenessCheckBase(parent)
{
    m_strModalityCode = QStringLiteral("/api/exam/cheat/camera/facelive/baidu/code");
}

QLivenessBaiduCheck::~QLivenessBaiduCheck() = default;

void QLivenessBaiduCheck::SetRule(const QVariant& varRule)
{
    m_stBDLiveRule = RuleFromVariant(varRule);
}

void QLivenessBaiduCheck::SetLiveImgList(const QVariant& varImgList)
{
    m_vecImgUtf8.clear();
    // A built-in type leaves the photos as they were; another user type gives an empty list.
    if (varImgList.userType() < QMetaType::User)
        return;
    m_listImg = ImgListFromVariant(varImgList);
    for (const ST_ImgFaceCheckPath& img : m_listImg)
        m_vecImgUtf8.append(img.strOssUrl.toUtf8());
}

int QLivenessBaiduCheck::StartLiveCheckModality(double* pScore)
{
    const int n = m_vecImgUtf8.size();
    // new[] rather than a vector: a request of zero photos still gets a valid array pointer.
    std::unique_ptr<ST_BaiduFaceData[]> images(new ST_BaiduFaceData[static_cast<size_t>(n)]);
    for (int i = 0; i < n; ++i) {
        images[size_t(i)].iImageIsUrl = m_iCheckImgType != 0 ? 1 : 0;
        images[size_t(i)].pImage = m_vecImgUtf8.at(i).constData();
        images[size_t(i)].pFaceField = "quality";
    }

    if (m_stBDLiveRule.bQueryModality)
        QueryModality();

    // The record's defaults are the reset values: error code 1, no reply text, score -1, no photo,
    // second value 2, no quality finding.
    m_stLiveRst = ST_BaiduFaceLiveRst();
    DVZ_LOG_INFO(QStringLiteral("RMW_VerifyFaceLiveness"));
    const int r = VQ_BDVerifyFaceLiveness(images.get(), n, m_stLiveRst);
    DVZ_LOG_INFO(QStringLiteral("RMW_VerifyFaceLivenessFinish"));
    if (m_stLiveRst.pReply) {
        VQ_BDFreeReply(m_stLiveRst.pReply);
        m_stLiveRst.pReply = nullptr;
    }

    if (pScore)
        *pScore = m_stLiveRst.dScore;
    DVZ_LOG_DEBUG(QStringLiteral("RMW_活检：分数%1，CODE:%2").arg(m_stLiveRst.dScore).arg(m_stLiveRst.iErrCode));

    int code;
    switch (r) {
    case VQBD_OK:
        code = (m_stLiveRst.dScore > m_stBDLiveRule.dLiveThreshold && m_stLiveRst.dScore2 > m_stBDLiveRule.dLiveThreshold2)
                   ? FC_RSLT_PASS
                   : FC_RSLT_LIVE_LOW;
        break;
    case VQBD_BUSY:
        code = FC_RSLT_LIVE_BUSY;
        break;
    case VQBD_REJECTED:
        code = FC_RSLT_REJECTED;
        break;
    case VQBD_LIVE_OTHER:
        code = FC_RSLT_SERVICE_ERR2;
        break;
    default:
        code = FC_RSLT_SERVICE_ERR;
        break;
    }

    images.reset();
    DVZ_LOG_DEBUG(QStringLiteral("RMW_delete [] pSTBaiduFaceDataArray Finish"));
    return code;
}

ST_ImgFaceCheckPath QLivenessBaiduCheck::GetLiveRsltImg()
{
    // Only a photo of the request can be the one the verdict is about: after a built-in QVariant the
    // list keeps its photos, but none of them was sent.
    const int iSent = qMin(m_listImg.size(), m_vecImgUtf8.size());
    if (m_stLiveRst.iImgIndex >= 0 && m_stLiveRst.iImgIndex < iSent)
        return m_listImg.at(m_stLiveRst.iImgIndex);
    return ST_ImgFaceCheckPath();
}

int QLivenessBaiduCheck::GetQualityCode()
{
    return m_stLiveRst.iQualityErr;
}
