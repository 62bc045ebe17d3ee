#ifndef DVZ_OSSSTORE_P_H
#define DVZ_OSSSTORE_P_H

// Inside the download library: the storage settings, the folder store and the S3 upload. Their log
// lines (dvzlog_p.h) start with "VQDownload: " and never carry a secret.

#include "httpclient_p.h"
#include "dvzlog_p.h"
#include "sigv4_p.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QTimer;

namespace OssStore
{
struct Settings
{
    enum Backend { Folder, S3, Unknown };
    Backend backend = Folder;
    QString backendName;
    QString folderRoot;

    QUrl endpoint;
    QString region = QStringLiteral("us-east-1");
    bool pathStyle = false;
    SigV4::Credentials cred;
    bool presignedUrl = true;
    int presignExpirySecs = 3600;
    int connectTimeoutMs = 8000;   // connecting (and TLS) per attempt
    int attemptTimeoutMs = 20000;  // one attempt, connect to whole answer
    // The whole upload, retries and pauses included, so the report comes before the upload step
    // (30 s by default) gives up waiting, and a worker's later uploads are not held up behind it.
    int totalTimeoutMs = 25000;
    int maxRetries = 3;
    int retryBaseMs = 200;
    int retryMaxMs = 5000;

    // Read from group [storage] of the settings file (secrets also from the environment).
    static Settings Load();
};

struct Job
{
    QString localPath;
    QString bucket;
    QString key;
};

struct Outcome
{
    int state = 0;
    QString url;
};

// The file name of one bucket or key segment in the folder store: the segment itself when Windows keeps
// it as it is, otherwise with "%XX" escapes for a trailing dot or space, the characters <>:"|?*, the
// first letter of a device name (CON, NUL, COM1...) and every "%" of a segment that holds an escape.
// Distinct segments get distinct names.
QString FolderFileName(const QString& strSegment);
// bucket/key as folder-store file names.
QString FolderRelativePath(const QString& strBucket, const QString& strKey);

// Copies the file into root/bucket/key (as FolderRelativePath names it) through a temporary file that is flushed and renamed.
Outcome FolderPut(const Settings& settings, const Job& job);

// Checks that fail before any transfer: file, bucket, key, settings. state 0 when all pass.
Outcome Precheck(const Settings& settings, const Job& job);

// One S3 PUT Object with its retries, on the thread of the HTTP session; finished() comes once.
class S3Upload : public QObject
{
    Q_OBJECT
public:
    S3Upload(DvzHttp::Session* pSession, const Settings& settings, const Job& job, QObject* parent);
    ~S3Upload() override;
    void Start();

signals:
    void finished(int iState, const QString& strUrl);

private:
    void Attempt();
    void OnReply(const DvzHttp::HttpReply& reply);
    void RetryOrFail(int iState, const QString& strWhy);
    void Finish(int iState, const QString& strUrl);
    void DropTransfer();

    DvzHttp::Session* m_pSession;
    Settings m_settings;
    Job m_job;
    QByteArray m_payload;
    QByteArray m_contentType;
    QPointer<DvzHttp::Transfer> m_pTransfer;
    QTimer* m_pRetryTimer;
    QElapsedTimer m_clock; // since Start
    int m_iAttempt = 0;
    bool m_bDone = false;
};
} // namespace OssStore

#endif // DVZ_OSSSTORE_P_H
