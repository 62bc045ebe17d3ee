#ifndef QFACEDETECTTHREAD_H
#define QFACEDETECTTHREAD_H

#include "facecheckrecords.h"
#include "qfacecheckthreadbase.h"

#include <QMutex>

// Face detection: measures one photo (quality, face count) and uploads it when it shows two or more faces.
class DODIVADEZUZ_EXPORT QFaceDetectThread : public QFaceCheckThreadBase
{
    Q_OBJECT
public:
    explicit QFaceDetectThread(QObject* parent = nullptr);
    ~QFaceDetectThread() override;

    // Owner thread, before start(): the photo to measure (strLocalPath).
    void SetDetectImg(const ST_ImgFaceCheckPath& stImg);
    void ClearDetectImg();
    // Owner thread, after finished(): the measures (iDetectFaceNum -1 when nothing was measured), and
    // strOssUrl/strOssKey of the evidence copy of a photo with two or more faces.
    ST_ImgQUlityData GetDetectRslt();
    int GetDetectNoFaceTimes();
    void SetDetectNoFaceTimes(int iTimes);

private:
    void run() override;

    ST_ImgFaceCheckPath m_stImgToDetect;
    ST_ImgQUlityData m_stQualityRslt;
    int m_iDetectNoFaceTimes;
    QMutex m_mutexNoFaceTimes;
};

#endif // QFACEDETECTTHREAD_H
