#ifndef QFACECHECKTHREADBASE_H
#define QFACECHECKTHREADBASE_H

#include "dodivadezuz_global.h"
#include "facecheckrecords.h"

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

class QOssThread;
class QTimer;

// Common base of the check threads: check code, time limit, stop-and-wait, network test and the
// blocking upload of one image to object storage.
class DODIVADEZUZ_EXPORT QFaceCheckThreadBase : public QThread
{
    Q_OBJECT
public:
    explicit QFaceCheckThreadBase(QObject* parent = nullptr);
    ~QFaceCheckThreadBase() override;

    // Owner thread, after finished(): the check code of the last run (-1 until a run decides).
    int GetCheckCode();
    bool IsNetValid();

    // Owner thread, just before start(): starts the time limit; the owner's event loop must run.
    virtual void StartLimitTimer();
    // Any thread: true ends a running check at its next poll (an upload wait ends at once).
    virtual void SetTimeOut(bool bTimeOut);

protected:
    virtual void StopThread();
    bool IsTimeOut();
    QString UpLoadImgToOss(ST_ImgFaceCheckPath& img);
    // True when the last upload was given up because its report never came (time-out flag or cap).
    bool IsUploadAbandoned() const;

    // The first step of a run: a time-out from before the start is forgotten, but not a stop that
    // StopThread asked for before the run began.
    void ClearTimeOutUnlessStopped();

    // The pause between attempts, cut short when the time-out flag is set, so a loop that polls the
    // flag overshoots its limit by at most one call. A negative interval is no pause.
    void SleepRetryUnlessTimeOut(int iMs);
    // The same pause for loops that ignore the time limit: cut short only when the thread is stopped.
    void SleepRetryUnlessStopped(int iMs);

    // Time limit in milliseconds as the timer gets it: seconds clamped to 0 .. 24 h.
    static int LimitMsecs(int iLimitSecs);

private:
    template <typename Cut>
    static void SleepRetryUnless(int iMs, Cut cut);

private slots:
    void SLTUpLoadResult(const int iState, const QString& strOssPath);
    void SlotTimeIsOut();

protected:
    int m_iCheckCode;
    QString m_strOssKeyPrefix;
    QOssThread* m_pOssThread;
    QSemaphore m_semUpload;
    QTimer* m_pLimitTimer;
    QMutex m_mutexTimeOut;
    int m_iLimitSecs;
    bool m_bTimeOut;
    bool m_bUploadOk;
    QString m_strOssPath;

private:
    // Bookkeeping of the bounded upload wait, guarded by m_mutexUpload: the key of the upload the
    // worker waits for (empty when none), and the keys of uploads given up before their report came.
    QMutex m_mutexUpload;
    QString m_strWaitKey;
    QStringList m_listAbandonedKeys;
    int m_iUploadWaitCapMs;
    bool m_bUploadAbandoned = false;
    QString m_strBucket;
};

#endif // QFACECHECKTHREADBASE_H
