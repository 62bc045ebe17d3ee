#ifndef QFACECOMPTHREAD_H
#define QFACECOMPTHREAD_H

#include "facecheckrecords.h"
#include "qfacecheckthreadbase.h"

class QFaceCompCheckBase;

// Face comparison: uploads the live image, screens its face count and compares it with the
// registered photo through the checker of the rule's service, retrying busy answers under the limit.
class DODIVADEZUZ_EXPORT QFaceCompThread : public QFaceCheckThreadBase
{
    Q_OBJECT
public:
    explicit QFaceCompThread(QObject* parent = nullptr);
    ~QFaceCompThread() override;

    // Owner thread, before start(): the registered photo and the live photo with its measured iFaceNum.
    void SetFaceCompData(const ST_ImgFaceCheckPath& stStandImg, const ST_ImgFaceCheckPath& stCompImg);
    // Owner thread, before start() (it creates the checker): service number, pass mark, retry pause.
    void SetCheckRule(const ST_FaceComp_Rule& stRule);
    void SetCompState(QString strState);
    // Owner thread, before StartLimitTimer(): the time limit in seconds.
    void SetLimitSecs(int iSecs);
    // Owner thread, after finished(): enRsltCode, and the step code in jsonCompRslt["detectResult"].
    ST_FaceCheckRsult GetCompDetectRslt();

private:
    void run() override;
    void InitFaceDetect();
    bool UpLoadCompImg();
    bool FaceCompExcute();

    ST_FaceComp_Rule m_stCompRule;
    QFaceCompCheckBase* m_pFaceCompChecker;
    ST_FaceCheckRsult m_stCheckRslt;
    QString m_strCompState;
    ST_ImgFaceCheckPath m_stStandImg;
    ST_ImgFaceCheckPath m_stCompImg;
};

#endif // QFACECOMPTHREAD_H
