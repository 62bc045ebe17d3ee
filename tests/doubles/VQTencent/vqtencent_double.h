#ifndef VQTENCENT_DOUBLE_H
#define VQTENCENT_DOUBLE_H

// Control of the VQTencent double. An answer is chosen per call: the next one queued for the call's
// key ("urlB" of a comparison request, the address of a liveness call), else the next one queued,
// else the default. Every call is recorded.

#include "vqtencent.h"

#include <QList>
#include <QString>
#include <QThread>

namespace TencentDouble
{
struct Answer
{
    int result = 0;
    double dScore = 90.0;
    bool writeScore = true; // write dScore into the caller's variable
};

struct InitCall
{
    QString appId;
    QString secretId;
    QString secretKey;
    bool flag = true;
    Qt::HANDLE thread = nullptr;
};

struct Call
{
    QString request;   // the request text (comparison) or the address (liveness)
    QString replyIn;   // the reply string as handed in
    double dScoreIn = 0;
    Qt::HANDLE thread = nullptr;
};

VQTENCENT_EXPORT void Reset();
VQTENCENT_EXPORT void SetDefaultComp(const Answer& a);
VQTENCENT_EXPORT void QueueComp(const Answer& a);
VQTENCENT_EXPORT void QueueCompFor(const QString& urlB, const Answer& a);
VQTENCENT_EXPORT void SetDefaultLive(const Answer& a);
VQTENCENT_EXPORT void QueueLive(const Answer& a);
VQTENCENT_EXPORT void QueueLiveFor(const QString& url, const Answer& a);
VQTENCENT_EXPORT QList<InitCall> InitCalls();
VQTENCENT_EXPORT QList<Call> CompCalls();
VQTENCENT_EXPORT QList<Call> LiveCalls();
} // namespace TencentDouble

#endif
