#include "qproclivenesschkthread.h"

#include "facecheckdetail_p.h"
#include "dvzlog_p.h"
#include "seriescheck_p.h"

QProcLivenessChkThread::QProcLivenessChkThread(QObject* parent) : QLivenessCheckURLThread(parent)
{
    m_strOssKeyPrefix = QStringLiteral("examserver/examMonitorData/img/faceComp/");
    m_iMaxCheckTimes = 30;
}

QProcLivenessChkThread::~QProcLivenessChkThread()
{
    // The run reads the two records of this class: stop it before they go.
    StopThread();
}

void QProcLivenessChkThread::SetCheckRule(const ST_LiveCheckRule& stRule)
{
    m_stLiveCheckRule = stRule;
    m_iLimitSecs = stRule.iLimitSecs;
    InitFaceDetect();
}

void QProcLivenessChkThread::SetFaceCompData(const ST_ImgFaceCheckPath& stStandImg, const ST_ImgFaceCheckPath& stCurImg)
{
    m_stProcStandImg = stStandImg;
    m_stProcLiveImg = stCurImg;
    m_stStandImg.strOssUrl = stStandImg.strOssUrl;
    m_listLiveImg.clear();
    m_listLiveImg.append(stCurImg);
}

ST_FaceCheckRsult QProcLivenessChkThread::GetLiveCheckRslt()
{
    if (m_stProcLiveImg.strDetectTime.isEmpty())
        m_stProcLiveImg.strDetectTime = FCDetailText::Now();
    m_stCheckRslt.jsonCompRslt.insert(FCDetailKey::detectTime(), m_stProcLiveImg.strDetectTime);
    m_stCheckRslt.jsonLiveRslt.insert(FCDetailKey::detectTime(), m_stProcLiveImg.strDetectTime);
    return QLivenessCheckURLThread::GetLiveCheckRslt();
}

bool QProcLivenessChkThread::CheckImgIsBadFace()
{
    const int iFaceNum = m_stProcLiveImg.iFaceNum;
    if (iFaceNum == 1)
        return IsCopyOfRegistered();

    if (iFaceNum < 0) {
        m_iCheckCode = FC_RSLT_NO_INPUT;
        DVZ_LOG_INFO(QString::fromUtf8("RMW_未检测到人脸!"));
    } else if (iFaceNum == 0) {
        m_iCheckCode = FC_RSLT_NO_FACE;
        DVZ_LOG_INFO(QString::fromUtf8("RMW_未检测到人脸!"));
    } else {
        m_iCheckCode = FC_RSLT_MULTI_FACE;
        DVZ_LOG_INFO(QString::fromUtf8("RMW_检测到多个人脸!"));
    }

    m_stProcLiveImg.strOssKey = m_stCompImg.strOssKey;
    if (m_stProcLiveImg.strDetectTime.isEmpty())
        m_stProcLiveImg.strDetectTime = FCDetailText::Now();
    m_stCheckRslt.enRsltCode = static_cast<EN_FACECHECK_RSLT_CODE>(m_iCheckCode);

    QJsonObject& comp = m_stCheckRslt.jsonCompRslt;
    comp.insert(FCDetailKey::detectResult(), FCDetailText::Code(m_iCheckCode));
    comp.insert(FCDetailKey::detectTime(), m_stProcLiveImg.strDetectTime);
    comp.insert(FCDetailKey::detectFileList(), m_stProcLiveImg.strOssKey);
    // The comparison rule's own service field, as the exam server files these rejections.
    comp.insert(FCDetailKey::detectService(), FCDetailText::Code(m_stLiveCheckRule.stCompRule.iCompService));
    return true;
}

bool QProcLivenessChkThread::IsCopyOfRegistered()
{
    if (!DvzSeries::IsOn() || m_listLiveImg.isEmpty())
        return false;
    // The registered photo by its local file, else by its file:// address (an http(s) one is not fetched).
    const DvzSeries::Finding f = DvzSeries::Check(m_listLiveImg, m_stProcStandImg, true);
    if (!f.IsCopy())
        return false;

    m_iCheckCode = FC_RSLT_LIVE_LOW;
    m_stCheckRslt.enRsltCode = FC_RSLT_LIVE_LOW;
    m_stProcLiveImg.strOssKey = m_stCompImg.strOssKey;
    DvzSeries::WriteRefusal(m_stCheckRslt.jsonLiveRslt, f, m_listLiveImg.first().strOssKey);
    DVZ_LOG_INFO(DvzSeries::LogText(f));
    return true;
}
