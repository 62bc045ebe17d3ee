#ifndef QLIVENESSCHECKURLTHREAD_H
#define QLIVENESSCHECKURLTHREAD_H

#include "qlivenesscheckthread.h"

// Liveness check whose photos are local files: they are uploaded first, with bounded retries.
class DODIVADEZUZ_EXPORT QLivenessCheckURLThread : public QLivenessCheckThread
{
    Q_OBJECT
public:
    explicit QLivenessCheckURLThread(QObject* parent = nullptr);
    ~QLivenessCheckURLThread() override;

private:
    bool InitStandImg() override;
    void InitLCImgPath();
};

#endif // QLIVENESSCHECKURLTHREAD_H
