#include "qlivenesscheckurlthread.h"

#include "dvzlog_p.h"

namespace
{
const int kMaxUploadAttempts = 20;
}

QLivenessCheckURLThread::QLivenessCheckURLThread(QObject* parent) : QLivenessCheckThread(parent)
{
    m_eCheckImgType = FC_IMG_URL;
    m_strOssKeyPrefix = QStringLiteral("examserver/examMonitorData/img/liveCheck/");
}

QLivenessCheckURLThread::~QLivenessCheckURLThread()
{
    // Stop here already, while this part's upload phase may still be under way.
    StopThread();
}

bool QLivenessCheckURLThread::InitStandImg()
{
    bool bOk = true;
    for (int i = 0; i < m_listLiveImg.size(); ++i) {
        int iAttempt = 0;
        if (!IsTimeOut()) {
            while (iAttempt < kMaxUploadAttempts) {
                // Each wait is bounded by the upload step itself, so a silent store cannot hold the thread.
                if (!UpLoadImgToOss(m_listLiveImg[i]).isEmpty())
                    break;
                // A store that never answered will not answer a retry either: the photo's attempts end.
                if (IsUploadAbandoned()) {
                    iAttempt = kMaxUploadAttempts;
                    break;
                }
                SleepRetryUnlessTimeOut(m_stLiveCheckRule.iRetryInterval);
                ++iAttempt;
                if (IsTimeOut())
                    break;
            }
        }
        if (IsTimeOut() || iAttempt >= kMaxUploadAttempts) {
            bOk = false;
            break;
        }
    }

    DVZ_LOG_INFO(QString::fromUtf8("RMWLC_上传照片完成!"));
    if (m_stLiveCheckRule.bLiveCheck)
        InitLCImgPath();
    if (!m_listLiveImg.isEmpty())
        m_stCompImg = m_listLiveImg.first();
    if (!bOk)
        m_stCheckRslt.enRsltCode = FC_RSLT_REJECTED;
    return bOk;
}

void QLivenessCheckURLThread::InitLCImgPath()
{
    QStringList listKeys;
    for (const ST_ImgFaceCheckPath& img : m_listLiveImg)
        listKeys.append(img.strOssKey);
    m_stCheckRslt.jsonLiveRslt.insert(FCDetailKey::detectFileList(), listKeys.join(QLatin1Char(',')));
}
