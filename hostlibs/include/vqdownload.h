#ifndef VQDOWNLOAD_H
#define VQDOWNLOAD_H

// Object-storage uploads of the download library VQDownload.

#include <QObject>
#include <QString>
#include <QtCore/qglobal.h>

#if defined(VQDOWNLOAD_LIBRARY)
#  define VQDOWNLOAD_EXPORT Q_DECL_EXPORT
#else
#  define VQDOWNLOAD_EXPORT Q_DECL_IMPORT
#endif

// Upload states reported through QOssThread::SNLUpLoadResultAndUrl.
enum EN_VQOssUploadState
{
    VQOSS_UPLOAD_OK = 16,            // stored; the path is the object's URL
    VQOSS_FILE_UNREADABLE = 1,       // the local file is missing or cannot be read
    VQOSS_BAD_TARGET = 2,            // bad bucket or object key
    VQOSS_REFUSED = 3,               // refused by the store (credentials, missing bucket, access)
    VQOSS_TRANSFER_FAILED = 4,       // transfer failed after the retries
    VQOSS_NOT_CONFIGURED = 5         // the storage settings are unusable
};

class QOssThreadPrivate;

// An upload worker. Each requester gets its own, so reports of one requester never reach another.
class VQDOWNLOAD_EXPORT QOssThread : public QObject
{
    Q_OBJECT
public:
    explicit QOssThread(QObject* parent = nullptr);
    ~QOssThread() override;

    // Starts the upload of strLocalPath to strBucket under strKey and returns at once; the outcome
    // arrives once through SNLUpLoadResultAndUrl, from a thread of the library. Uploads of one worker
    // are reported in the order they were started. iMode and strExtra are reserved (callers pass 1, "").
    void ExecuteOssThread(const QString& strLocalPath, const QString& strBucket, const QString& strKey,
                          const int& iMode, QString strExtra);

signals:
    void SNLUpLoadResultAndUrl(const int iState, const QString& strOssPath);

private:
    friend class QOssThreadPrivate;
    friend class QOssThreadMgr;
    QOssThreadPrivate* d;
};

class QOssThreadMgrPrivate;

class VQDOWNLOAD_EXPORT QOssThreadMgr
{
public:
    static QOssThreadMgr* Instance();

    // The worker of pRequester, created on first request; the manager owns it and releases it when
    // pRequester is destroyed. bShared is reserved (callers pass false). Null when none is available.
    QOssThread* GetOssThread(const bool& bShared, QObject* pRequester);

private:
    QOssThreadMgr();
    ~QOssThreadMgr();
    QOssThreadMgr(const QOssThreadMgr&) = delete;
    QOssThreadMgr& operator=(const QOssThreadMgr&) = delete;

    QOssThreadMgrPrivate* d;
};

#endif // VQDOWNLOAD_H
