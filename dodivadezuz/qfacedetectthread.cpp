#include "qfacedetectthread.h"

#include "dvzlog_p.h"
#include "vqimgprocess.h"

#include <QMutexLocker>

QFaceDetectThread::QFaceDetectThread(QObject* parent) : QFaceCheckThreadBase(parent), m_iDetectNoFaceTimes(0) {}

QFaceDetectThread::~QFaceDetectThread()
{
    // A run blocked on a multi-face upload ends its wait at the flag this sets.
    StopThread();
}

void QFaceDetectThread::SetDetectImg(const ST_ImgFaceCheckPath& stImg)
{
    m_stImgToDetect = stImg;
}

void QFaceDetectThread::ClearDetectImg()
{
    m_stQualityRslt = ST_ImgQUlityData();
}

ST_ImgQUlityData QFaceDetectThread::GetDetectRslt()
{
    return m_stQualityRslt;
}

int QFaceDetectThread::GetDetectNoFaceTimes()
{
    QMutexLocker lock(&m_mutexNoFaceTimes);
    return m_iDetectNoFaceTimes;
}

void QFaceDetectThread::SetDetectNoFaceTimes(int iTimes)
{
    QMutexLocker lock(&m_mutexNoFaceTimes);
    m_iDetectNoFaceTimes = iTimes;
}

void QFaceDetectThread::run()
{
    // The flag only bounds this run's upload wait: a time-out left from an earlier limit must not cut it short.
    ClearTimeOutUnlessStopped();
    m_stQualityRslt = ST_ImgQUlityData();
    static_cast<ST_ImgFaceCheckPath&>(m_stQualityRslt) = m_stImgToDetect;

    VQ_DetectFaceQuality(m_stQualityRslt);
    DVZ_LOG_INFO(QStringLiteral("图像质量：%1，检测到脸个数：%2")
                    .arg(m_stQualityRslt.dQuality)
                    .arg(m_stQualityRslt.iDetectFaceNum));

    m_stQualityRslt.iFaceNum = m_stQualityRslt.iDetectFaceNum;
    // Photos with several faces are kept in object storage for later reference.
    if (m_stQualityRslt.iDetectFaceNum > 1)
        UpLoadImgToOss(m_stQualityRslt);
}
