#include "qlivenesscheckthread.h"

#include "facecheckdetail_p.h"
#include "dvzlog_p.h"
#include "qfacecheckfactory.h"
#include "qfacecompcheckbase.h"
#include "qlivenesscheckbase.h"
#include "seriescheck_p.h"
#include "vqimgprocess.h"

#include <QVariant>

namespace
{
bool IsBusy(int iCode)
{
    return iCode == FC_RSLT_LIVE_BUSY || iCode == FC_RSLT_COMP_BUSY;
}
} // namespace

using FCDetailText::Code;
using FCDetailText::Now;
using FCDetailText::Score;

QLivenessCheckThread::QLivenessCheckThread(QObject* parent)
    : QFaceCheckThreadBase(parent),
      // The checkers' own default, so a host that never calls SetCheckType hands them a defined type.
      m_eCheckImgType(FC_IMG_URL),
      m_iMaxCheckTimes(10),
      m_pLivenessChecker(nullptr),
      m_pFaceCompChecker(nullptr)
{
}

QLivenessCheckThread::~QLivenessCheckThread()
{
    // A running check uses the members and the checkers: end it before any of them goes.
    StopThread();
}

void QLivenessCheckThread::SetCheckType(EN_FACECheckImgType eType)
{
    m_eCheckImgType = eType;
}

void QLivenessCheckThread::SetLiveCheckImgList(const QStringList& listPaths)
{
    m_listLiveImg.clear();
    for (const QString& strPath : listPaths) {
        ST_ImgFaceCheckPath img;
        img.strLocalPath = strPath;
        m_listLiveImg.append(img);
    }
}

void QLivenessCheckThread::SetLiveCheckRule(const ST_LiveCheckRule& stRule, const QString& strStandUrl)
{
    m_stLiveCheckRule = stRule;
    m_stStandImg.strOssUrl = strStandUrl;
    m_iLimitSecs = stRule.iLimitSecs;
    InitFaceDetect();
}

ST_FaceCheckRsult QLivenessCheckThread::GetLiveCheckRslt()
{
    return m_stCheckRslt;
}

void QLivenessCheckThread::InitFaceDetect()
{
    const QVariant varLiveRule = QVariant::fromValue(m_stLiveCheckRule.stLiveRule);
    m_pLivenessChecker = QFaceCheckFactory::CreateLivenessCheck(m_stLiveCheckRule.iLiveService, varLiveRule, this);
    m_stCheckRslt.jsonLiveRslt.insert(FCDetailKey::detectService(), Code(m_stLiveCheckRule.iLiveService));

    const QVariant varCompRule = QVariant::fromValue(m_stLiveCheckRule.stCompRule);
    m_pFaceCompChecker = QFaceCheckFactory::CreateFaceCompCheck(m_stLiveCheckRule.iCompService, varCompRule, this);
    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectService(), Code(m_stLiveCheckRule.iCompService));
}

bool QLivenessCheckThread::InitStandImg()
{
    return true;
}

void QLivenessCheckThread::run()
{
    ClearTimeOutUnlessStopped();
    // Every run decides its own check code; an earlier success must not show through a failed re-run.
    m_iCheckCode = FC_RSLT_NONE;
    m_stCheckRslt = ST_FaceCheckRsult();

    const QString strNow = Now();
    m_stCheckRslt.jsonLiveRslt.insert(FCDetailKey::detectTime(), strNow);
    m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectTime(), strNow);
    m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NONE));
    DVZ_LOG_INFO(QString::fromUtf8("RMW_执行活检总流程!"));

    if (!InitStandImg())
        return;

    DVZ_LOG_INFO(QString::fromUtf8("RMW_上传图片成功!"));
    emit SignalChkProcess(0);

    if (CheckImgIsBadFace())
        return;
    emit SignalChkProcess(1);

    if (m_stLiveCheckRule.bLiveCheck) {
        const bool bLive = LivenessCheckExcute();
        UpdateErrCodeByQulity(m_stCheckRslt.enRsltCode);
        DVZ_LOG_INFO(QStringLiteral("RMWLC_LivenessCheckExcute"));
        if (!bLive)
            return;
        DVZ_LOG_INFO(QString::fromUtf8("RMW_执行活检成功!"));
    }

    emit SignalChkProcess(2);
    const bool bSame = FaceCompExcute();
    UpdateErrCodeByQulity(m_stCheckRslt.enRsltCode);
    if (!bSame)
        return;

    DVZ_LOG_INFO(QString::fromUtf8("RMWLC_人脸比对成功!"));
    emit SignalChkProcess(3);
    m_stCheckRslt.enRsltCode = FC_RSLT_PASS;
    m_iCheckCode = FC_RSLT_PASS;
}

bool QLivenessCheckThread::LivenessCheckExcute()
{
    QJsonObject& live = m_stCheckRslt.jsonLiveRslt;
    live.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NONE));
    live.insert(FCDetailKey::detectTime(), Now());
    live.insert(FCDetailKey::detectService(), Code(m_stLiveCheckRule.iLiveService));

    if (!m_pLivenessChecker) {
        m_stCheckRslt.enRsltCode = FC_RSLT_NO_INPUT;
        DVZ_LOG_ERROR(QStringLiteral("RMW_LivenessCheckExcute:RMW_FC_CRASH_ERR"));
        return false;
    }

    m_pLivenessChecker->SetLiveImgList(QVariant::fromValue(m_listLiveImg));
    m_pLivenessChecker->SetImgType(m_eCheckImgType);

    // This loop ends by its attempt limit, not by the time limit; only a stop of the thread cuts it short.
    for (int iAttempt = 0; iAttempt < m_iMaxCheckTimes && !isInterruptionRequested(); ++iAttempt) {
        double dScore = -1.0;
        DVZ_LOG_INFO(QStringLiteral("RMW_StartLiveCheckModality"));
        const int iCode = m_pLivenessChecker->StartLiveCheckModality(&dScore);
        DVZ_LOG_INFO(QStringLiteral("RMW_StartLiveCheckModalityFinish"));

        live.insert(FCDetailKey::detectResult(), Code(iCode));
        live.insert(FCDetailKey::detectScore(), Score(dScore));
        m_stCheckRslt.iQualityCode = m_pLivenessChecker->GetQualityCode();
        m_stCheckRslt.enRsltCode = static_cast<EN_FACECHECK_RSLT_CODE>(iCode);

        if (iCode == FC_RSLT_PASS) {
            m_stCompImg = m_pLivenessChecker->GetLiveRsltImg();
            return true;
        }
        if (!IsBusy(iCode)) {
            DVZ_LOG_INFO(QString::fromUtf8("活体检测失败!"));
            return false;
        }
        DVZ_LOG_INFO(QString::fromUtf8("活体检测压力过大!"));
        DVZ_LOG_INFO(QString::fromUtf8("循环活检!"));
        // Deaf to the time limit, but a stop of the thread never waits out a long pause.
        SleepRetryUnlessStopped(m_stLiveCheckRule.iRetryInterval);
    }

    DVZ_LOG_INFO(QString::fromUtf8("活体检测完成！"));
    return false;
}

bool QLivenessCheckThread::FaceCompExcute()
{
    QJsonObject& comp = m_stCheckRslt.jsonCompRslt;
    comp.insert(FCDetailKey::detectFileList(), m_stCompImg.strOssKey);
    comp.insert(FCDetailKey::detectTime(), Now());
    comp.insert(FCDetailKey::detectService(), Code(m_stLiveCheckRule.iCompService));
    comp.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NONE));

    if (!m_pFaceCompChecker) {
        m_stCheckRslt.enRsltCode = FC_RSLT_NO_INPUT;
        m_stCheckRslt.jsonRslt.insert(FCDetailKey::detectResult(), Code(FC_RSLT_NONE));
        DVZ_LOG_ERROR(QStringLiteral("RMW_FaceCompExcute:RMW_FC_CRASH_ERR"));
        return false;
    }

    m_pFaceCompChecker->SetCompImg(m_stStandImg, m_stCompImg);
    m_pFaceCompChecker->SetImgType(m_eCheckImgType);
    m_pFaceCompChecker->m_stFaceCompRule = m_stLiveCheckRule.stCompRule;

    int iAttempt = 0;
    while (!IsTimeOut() && iAttempt < m_iMaxCheckTimes) {
        double dScore = -1.0;
        DVZ_LOG_INFO(QStringLiteral("RMW_StartFaceCompModality"));
        const int iCode = m_pFaceCompChecker->StartFaceCompModality(&dScore);
        DVZ_LOG_INFO(QStringLiteral("RMW_StartFaceCompModalityFinish"));

        comp.insert(FCDetailKey::detectResult(), Code(iCode));
        comp.insert(FCDetailKey::detectScore(), Score(dScore));
        m_stCheckRslt.enRsltCode = static_cast<EN_FACECHECK_RSLT_CODE>(iCode);

        if (iCode == FC_RSLT_PASS)
            return true;
        if (!IsBusy(iCode)) {
            DVZ_LOG_INFO(QString::fromUtf8("人脸比对失败!"));
            return false;
        }
        DVZ_LOG_INFO(QString::fromUtf8("人脸比对失败，压力过大!"));
        DVZ_LOG_INFO(QString::fromUtf8("循环比对!"));
        SleepRetryUnlessTimeOut(m_stLiveCheckRule.iRetryInterval);
        ++iAttempt;
    }

    if (IsTimeOut()) {
        m_stCheckRslt.enRsltCode = FC_RSLT_COMP_BUSY;
        return false;
    }
    if (IsBusy(m_stCheckRslt.enRsltCode))
        return false;
    DVZ_LOG_INFO(QString::fromUtf8("人脸比对完成！"));
    return false;
}

bool QLivenessCheckThread::CheckImgIsBadFace()
{
    if (m_listLiveImg.isEmpty())
        return false;

    const ST_ImgFaceCheckPath& first = m_listLiveImg.first();
    ST_ImgQUlityData stQuality;
    static_cast<ST_ImgFaceCheckPath&>(stQuality) = first; // the five image fields; the measures stay -1
    VQ_DetectFaceQuality(stQuality);

    if (stQuality.iDetectFaceNum > 1 && stQuality.dMultiFaceScore > 0.2) {
        m_stCheckRslt.enRsltCode = FC_RSLT_MULTI_FACE;
        QJsonObject& live = m_stCheckRslt.jsonLiveRslt;
        live.insert(FCDetailKey::detectResult(), Code(FC_RSLT_MULTI_FACE));
        live.insert(FCDetailKey::detectTime(), Now());
        live.insert(FCDetailKey::detectFileList(), first.strOssKey);
        return true;
    }

    // Copies of one photo, or of the registered one, are no live series, whatever a service scores them.
    if (DvzSeries::IsOn()) {
        const DvzSeries::Finding f = DvzSeries::Check(m_listLiveImg, m_stStandImg, false);
        if (f.IsCopy()) {
            m_stCheckRslt.enRsltCode = FC_RSLT_LIVE_LOW;
            DvzSeries::WriteRefusal(m_stCheckRslt.jsonLiveRslt, f, first.strOssKey);
            DVZ_LOG_INFO(DvzSeries::LogText(f));
            return true;
        }
    }
    return false;
}

void QLivenessCheckThread::UpdateErrCodeByQulity(EN_FACECHECK_RSLT_CODE& enCode)
{
    switch (m_stCheckRslt.iQualityCode) {
    case 1:
    case 2:
        enCode = FC_RSLT_QUALITY_1;
        break;
    case 3:
    case 5:
        enCode = FC_RSLT_QUALITY_2;
        break;
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
        enCode = FC_RSLT_QUALITY_3;
        break;
    default:
        break;
    }
}
