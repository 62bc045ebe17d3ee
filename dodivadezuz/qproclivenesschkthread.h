#ifndef QPROCLIVENESSCHKTHREAD_H
#define QPROCLIVENESSCHKTHREAD_H

#include "qlivenesscheckurlthread.h"

// Liveness check during the exam: one current photo judged by the face count the host measured.
class DODIVADEZUZ_EXPORT QProcLivenessChkThread : public QLivenessCheckURLThread
{
    Q_OBJECT
public:
    explicit QProcLivenessChkThread(QObject* parent = nullptr);
    ~QProcLivenessChkThread() override;

    // Owner thread, before start() (it creates the checkers): the liveness and comparison rule.
    void SetCheckRule(const ST_LiveCheckRule& stRule);
    // Owner thread, before start(): the registered photo (strOssUrl) and the current photo with its iFaceNum.
    void SetFaceCompData(const ST_ImgFaceCheckPath& stStandImg, const ST_ImgFaceCheckPath& stCurImg);
    // Owner thread, after finished(): as the base's, with the current photo's time in the details.
    ST_FaceCheckRsult GetLiveCheckRslt() override;

private:
    bool CheckImgIsBadFace() override;
    // The series check of the one current photo against the registered photo (not virtual: no layout change).
    bool IsCopyOfRegistered();

    ST_ImgFaceCheckPath m_stProcStandImg;
    ST_ImgFaceCheckPath m_stProcLiveImg;
};

#endif // QPROCLIVENESSCHKTHREAD_H
