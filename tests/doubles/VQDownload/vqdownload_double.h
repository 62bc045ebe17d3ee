#ifndef VQDOWNLOAD_DOUBLE_H
#define VQDOWNLOAD_DOUBLE_H

// Control of the VQDownload double. Each requester gets its own worker, as with the real library.
// An answer is chosen per upload: the next one queued for the local path, else the next one queued,
// else the default. Reports come from a thread of the double after the answer's delay.

#include "vqdownload.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

namespace OssDouble
{
struct Answer
{
    int state = VQOSS_UPLOAD_OK;
    QString url;           // empty with state 16: "mem://<bucket>/<key>"
    bool emptyUrl = false; // report the state with an empty path
    int delayMs = 0;
    bool never = false;    // never report this upload
};

struct Call
{
    QString path;
    QString bucket;
    QString key;
    int mode = 0;
    QString extra;
    QObject* requester = nullptr;
    Qt::HANDLE thread = nullptr;
};

VQDOWNLOAD_EXPORT void Reset(); // answers and calls cleared; workers stay
VQDOWNLOAD_EXPORT void SetDefault(const Answer& a);
VQDOWNLOAD_EXPORT void Queue(const Answer& a);
VQDOWNLOAD_EXPORT void QueueForPath(const QString& path, const Answer& a);
VQDOWNLOAD_EXPORT void SetNoWorker(bool bNone); // GetOssThread returns null while set
VQDOWNLOAD_EXPORT QList<Call> Calls();
VQDOWNLOAD_EXPORT int WorkerCount(); // workers alive
// Makes the requester's worker report now (from the double's thread), for stray reports.
VQDOWNLOAD_EXPORT void EmitReport(QObject* pRequester, int iState, const QString& strUrl);
} // namespace OssDouble

#endif
