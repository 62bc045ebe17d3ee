#ifndef QLIVENESSCHECKTHREAD_H
#define QLIVENESSCHECKTHREAD_H

#include "facecheckrecords.h"
#include "qfacecheckthreadbase.h"

#include <QList>
#include <QStringList>

class QFaceCompCheckBase;
class QLivenessCheckBase;

// Liveness check over a series of photos, then a comparison of the judged photo with the registered one.
// Progress stages through SignalChkProcess: 0 photos ready, 1 screening passed, 2 comparison starts,
// 3 passed.
class DODIVADEZUZ_EXPORT QLivenessCheckThread : public QFaceCheckThreadBase
{
    Q_OBJECT
public:
    explicit QLivenessCheckThread(QObject* parent = nullptr);
    ~QLivenessCheckThread() override;

    // Owner thread, before start(): whether the services get the photos by address (the default) or inline.
    void SetCheckType(EN_FACECheckImgType eType);
    // Owner thread, before start(): the photos to judge (addresses, or local files for the uploading threads).
    void SetLiveCheckImgList(const QStringList& listPaths);
    // Owner thread, before start() (it creates the checkers): the rule and the registered photo's address.
    void SetLiveCheckRule(const ST_LiveCheckRule& stRule, const QString& strStandUrl);
    // Owner thread, after finished(): enRsltCode and the details of the liveness and comparison steps.
    virtual ST_FaceCheckRsult GetLiveCheckRslt();

signals:
    // Emitted from the check thread (connect queued): stages 0 to 3 as the check gets through them.
    void SignalChkProcess(int iState);

protected:
    void run() override;
    virtual bool InitStandImg();
    virtual bool CheckImgIsBadFace();
    void InitFaceDetect();
    bool LivenessCheckExcute();
    bool FaceCompExcute();
    void UpdateErrCodeByQulity(EN_FACECHECK_RSLT_CODE& enCode);

    ST_LiveCheckRule m_stLiveCheckRule;
    EN_FACECheckImgType m_eCheckImgType;
    ST_ImgFaceCheckPath m_stStandImg;
    ST_ImgFaceCheckPath m_stCompImg;
    QList<ST_ImgFaceCheckPath> m_listLiveImg;
    ST_FaceCheckRsult m_stCheckRslt;
    int m_iMaxCheckTimes;
    QLivenessCheckBase* m_pLivenessChecker;
    QFaceCompCheckBase* m_pFaceCompChecker;
};

#endif // QLIVENESSCHECKTHREAD_H
