#include "qfacecompbaiducheck.h"

#include "dvzlog_p.h"
#include "passmark_p.h"
#include "vqbaidu.h"

#include <vector>

QFaceCompBaiduCheck::QFaceCompBaiduCheck(QObject* parent) : QFaceCompCheckBase(parent) {}

QFaceCompBaiduCheck::~QFaceCompBaiduCheck() = default;

int QFaceCompBaiduCheck::StartFaceCompModality(double* pScore)
{
    std::vector<ST_BaiduFaceData> images(2);

    m_vecImgUtf8.clear();
    m_vecImgUtf8.append(m_stImgA.strOssUrl.toUtf8());
    m_vecImgUtf8.append(m_stImgB.strOssUrl.toUtf8());
    for (int i = 0; i < 2; ++i) {
        if (m_vecImgUtf8.at(i).isEmpty())
            return FC_RSLT_UPLOAD_FAIL; // no address: the service is not called
        images[size_t(i)].pImage = m_vecImgUtf8.at(i).constData();
        images[size_t(i)].iImageIsUrl = m_iCheckImgType != 0 ? 1 : 0;
    }

    ST_BaiduFaceCompRst reply; // its defaults: error code 1, no reply text, score 0

    DVZ_LOG_INFO(QStringLiteral("RMW_VerifyFaceLiveness"));
    const int r = VQ_BDVerifyFaceCompare(images.data(), 2, reply);
    DVZ_LOG_INFO(QStringLiteral("RMW_VerifyFaceLivenessFinish"));
    if (reply.pReply) {
        VQ_BDFreeReply(reply.pReply);
        reply.pReply = nullptr;
    }

    if (pScore)
        *pScore = reply.dScore;
    DVZ_LOG_DEBUG(QStringLiteral("RMW_百度人脸比对：分数%1，CODE:%2").arg(reply.dScore).arg(reply.iErrCode));

    int code;
    switch (r) {
    case VQBD_OK:
        code = DvzPassMark::Above(reply.dScore, m_stFaceCompRule.dThreshold) ? FC_RSLT_PASS : FC_RSLT_SCORE_LOW;
        break;
    case VQBD_BUSY:
        code = FC_RSLT_COMP_BUSY;
        break;
    case VQBD_REJECTED:
        code = FC_RSLT_REJECTED;
        break;
    default:
        code = FC_RSLT_SERVICE_ERR;
        break;
    }

    images.clear();
    DVZ_LOG_INFO(QStringLiteral("RMW_delete [] pSTBaiduFaceDataArray Finish"));
    return code;
}
