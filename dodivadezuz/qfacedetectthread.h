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

    void SetDetectImg(const ST_ImgFaceCheckPath& stImg);
    void ClearDetectImg();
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
