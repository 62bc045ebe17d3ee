#ifndef VQBAIDU_DOUBLE_H
#define VQBAIDU_DOUBLE_H

// Control of the VQBaidu double. An answer is chosen per call: the next one queued for the first
// image's text, else the next one queued, else the default. Every call and its images are recorded.

#include "vqbaidu.h"

#include <QByteArray>
#include <QList>
#include <QThread>

namespace BaiduDouble
{
struct CompAnswer
{
    int result = 0;
    int iErrCode = 0;
    double dScore = 90.0;
};

struct LiveAnswer
{
    int result = 0;
    int iErrCode = 0;
    double dScore = 0.9;
    int iImgIndex = 0;
    double dScore2 = 0.9;
    int iQualityErr = 0;
};

struct Image
{
    QByteArray image;      // the text pImage pointed to (null pointer: empty, isNull() true)
    int iImageIsUrl = -1;
    QByteArray faceField;  // the text pFaceField pointed to (null pointer: isNull() true)
};

struct Call
{
    QList<Image> images;
    int iCount = 0;
    // the reply record as the caller prepared it
    int iErrCodeIn = 0;
    bool bKeepReplyIn = true;
    double dScoreIn = 0;
    Qt::HANDLE thread = nullptr;
};

VQBAIDU_EXPORT void Reset();
VQBAIDU_EXPORT void SetDefaultComp(const CompAnswer& a);
VQBAIDU_EXPORT void QueueComp(const CompAnswer& a);
VQBAIDU_EXPORT void QueueCompFor(const QByteArray& firstImage, const CompAnswer& a);
VQBAIDU_EXPORT void SetDefaultLive(const LiveAnswer& a);
VQBAIDU_EXPORT void QueueLive(const LiveAnswer& a);
VQBAIDU_EXPORT void QueueLiveFor(const QByteArray& firstImage, const LiveAnswer& a);
VQBAIDU_EXPORT QList<Call> CompCalls();
VQBAIDU_EXPORT QList<Call> LiveCalls();
} // namespace BaiduDouble

#endif
