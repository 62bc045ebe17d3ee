#include "qfacecompthread.h"

#include "facecheckdetail_p.h"
#include "dvzlog_p.h"
#include "qfacecheckfactory.h"
#include "qfacecompcheckbase.h"

#include <QVariant>

namespace
{
// Check type handed to the checker: the images go to the service by their object-storage address.
const int kCompImgType = FC_IMG_URL;
} // namespace

using FCDetailText::Code;

QFaceCompThread::QFaceCompThread(QObject* parent)
    : QFaceCheckThreadBase(parent),
      m_pFaceCompChecker(nullptr),
      m_strCompState(QStringLiteral("PROC"))
{
    m_strOssKeyPrefix = QStringLiteral("examserver/examMonitorData/img/faceComp/");
}

QFaceCompThread::~QFaceCompThread()
{
    StopThread();
}

void QFaceCompThread::SetFaceCompData(const ST_ImgFaceCheckPath& stStandImg, const ST_ImgFaceCheckPath& stCompImg)
{
    m_stStandImg = stStandImg;
    m_stCompImg = stCompImg;
}

void QFaceCompThread::SetCheckRule(const ST_FaceComp_Rule& stRule)
{
    m_stCompRule = stRule;
    InitFaceDetect();
}

void QFaceCompThread::SetCompState(QString strState)
{
    m_strCompState = strState;
}

void QFaceCompThread::SetLimitSecs(int iSecs)
{
    m_iLimitSecs = iSecs;
}

ST_FaceCheckRsult QFaceCompThread::GetCompDetectRslt()
{
    return m_stCheckRslt;
}

void QFaceCompThread::InitFaceDetect()
{
    const QVariant varRule = QVariant::fromValue(m_stCompRule);
    // An earlier checker stays a child of this object; only the newest one is used.
    m_pFaceCompChecker = QFaceCheckFactory::CreateFaceCompCheck(m_stCompRule.iCompService, varRule, this);
    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectService(), Code(m_stCompRule.iCompService));
}

void QFaceCompThread::run()
{
    ClearTimeOutUnlessStopped();

    m_stCheckRslt = ST_FaceCheckRsult();
    // No verdict until a decisive point writes one, so a failed re-run never reports an earlier pass.
    m_iCheckCode = FC_RSLT_NONE;

    if (m_stCompImg.strDetectTime.isEmpty())
        m_stCompImg.strDetectTime = FCDetailText::Now();
    m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectTime(), m_stCompImg.strDetectTime);
    m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NONE));
    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectTime(), m_stCompImg.strDetectTime);
    m_stCheckRslt.strState = m_strCompState;

    DVZ_LOG_INFO(QStringLiteral("RMW_执行人脸比对总流程!"));

    if (m_stCompImg.iFaceNum < 0) {
        m_stCheckRslt.enRsltCode = FC_RSLT_NO_INPUT;
        m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NO_FACE));
        m_iCheckCode = FC_RSLT_NO_INPUT;
        DVZ_LOG_INFO(QStringLiteral("RMW_未检测到人脸!"));
        return;
    }

    if (!UpLoadCompImg())
        return;
    DVZ_LOG_INFO(QStringLiteral("RMW_上传比对图片成功!"));

    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectFileList(), m_stCompImg.strOssKey);
    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectService(), Code(m_stCompRule.iCompService));
    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NONE));

    if (m_stCompImg.iFaceNum == 0) {
        m_stCheckRslt.enRsltCode = FC_RSLT_NO_FACE;
        m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NO_FACE));
        m_iCheckCode = FC_RSLT_NO_FACE;
        DVZ_LOG_INFO(QStringLiteral("RMW_未检测到人脸!"));
        return;
    }
    if (m_stCompImg.iFaceNum >= 2) {
        m_stCheckRslt.enRsltCode = FC_RSLT_MULTI_FACE;
        m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_MULTI_FACE));
        m_iCheckCode = FC_RSLT_MULTI_FACE;
        DVZ_LOG_INFO(QStringLiteral("RMW_检测到多个人脸!"));
        return;
    }

    if (FaceCompExcute()) {
        DVZ_LOG_INFO(QStringLiteral("RMWLC_人脸比对成功!"));
        m_stCheckRslt.enRsltCode = FC_RSLT_PASS;
        m_iCheckCode = FC_RSLT_PASS;
    }
}

bool QFaceCompThread::UpLoadCompImg()
{
    bool bOk = false;
    while (!IsTimeOut()) {
        const QString strPath = UpLoadImgToOss(m_stCompImg);
        if (!strPath.isEmpty()) {
            bOk = true;
            DVZ_LOG_INFO(QStringLiteral("RMWLC_上传照片完成!"));
            break;
        }
        DVZ_LOG_INFO(QStringLiteral("RMW_上传照片失败!"));
        m_stCheckRslt.enRsltCode = FC_RSLT_UPLOAD_FAIL;
        m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_UPLOAD_FAIL));
        SleepRetryUnlessTimeOut(m_stCompRule.iRetryInterval);
    }
    return bOk;
}

bool QFaceCompThread::FaceCompExcute()
{
    if (!m_pFaceCompChecker) {
        m_stCheckRslt.enRsltCode = FC_RSLT_NO_INPUT;
        m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NO_INPUT));
        DVZ_LOG_ERROR(QStringLiteral("RMW_FaceCompExcute:RMW_FC_CRASH_ERR"));
        return false;
    }

    m_pFaceCompChecker->SetCompImg(m_stStandImg, m_stCompImg);
    m_pFaceCompChecker->SetImgType(kCompImgType);
    m_pFaceCompChecker->m_stFaceCompRule = m_stCompRule;

    while (!IsTimeOut()) {
        double dScore = -1.0;
        DVZ_LOG_INFO(QStringLiteral("RMW_StartFaceCompModality"));
        const int iCode = m_pFaceCompChecker->StartFaceCompModality(&dScore);
        DVZ_LOG_INFO(QStringLiteral("RMW_StartFaceCompModalityFinish"));

        m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectResult(), Code(iCode));
        m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectScore(), FCDetailText::Score(dScore));

        if (iCode == FC_RSLT_PASS)
            return true;
        if (iCode != FC_RSLT_LIVE_BUSY && iCode != FC_RSLT_COMP_BUSY) {
            DVZ_LOG_INFO(QStringLiteral("人脸比对失败!"));
            return false;
        }
        DVZ_LOG_INFO(QStringLiteral("人脸比对失败，压力过大!"));
        DVZ_LOG_INFO(QStringLiteral("循环比对!"));
        SleepRetryUnlessTimeOut(m_stCompRule.iRetryInterval);
    }

    DVZ_LOG_INFO(QStringLiteral("人脸比对完成！"));
    return false;
}
