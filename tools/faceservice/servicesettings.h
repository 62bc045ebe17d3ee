#ifndef SERVICESETTINGS_H
#define SERVICESETTINGS_H

// Settings of the offline face service, group [faceservice], and the folder-store root and the
// object-store endpoint of [storage].

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct FaceServiceSettings
{
    int iPort = 18780;
    QString strListenAddress = QStringLiteral("127.0.0.1"); // numeric address or host name; 0.0.0.0 / :: for all
    QString strBaiduApiKey = QStringLiteral("offline-api-key");
    QString strBaiduSecretKey = QStringLiteral("offline-secret-key");
    QString strTencentSecretId = QStringLiteral("AKIDofflinefaceservice00000000000000");
    QString strTencentSecretKey = QStringLiteral("offlinefaceservicesecretkey00000");
    qint64 iMaxImageBytes = 10LL * 1024 * 1024; // one photo, after decoding base64
    int iFetchTimeoutMs = 10000;                // one photo fetched by URL
    QString strStoreRoot;                       // file:// photos are served only from inside it
    QString strStoreEndpoint;                   // [storage] endpoint: its host is a photo host by default
    QStringList listPhotoHosts;                 // further hosts (host or host:port) photos are fetched from
    qint64 iTokenLifetimeSecs = 2592000;        // Baidu access tokens (30 days, as the service)
    QByteArray baTokenSecret;                   // signs Baidu access tokens; empty: a random one per process
    int iQpsLimit = 0;                          // requests per second per service and instance; 0: no limit
    int iMaxSkewSecs = 300;                     // Tencent: accepted clock difference of X-TC-Timestamp
    double dLivenessPass = 0.5;                 // Tencent IsLiveness: engine liveness at or above this

    // Bounds on what one client can hold.
    int iConnectionThreads = 64;  // requests read and answered at once (a connection waiting for its request holds none)
    int iListenBacklog = 128;     // connections the kernel holds before they are accepted
    int iMaxConnections = 4096;   // connections open at once, waiting or served; over it the longest waiting one is cut
    int iReadTimeoutMs = 10000;   // the whole request head and body must arrive within this
    int iJudgeWorkers = 0;        // photos judged at once; 0: the cores this process may run on (at least 2)
    int iFetchWorkers = 0;        // requests whose photos are fetched by address at once; 0: twice the judge workers (at least 4)
    int iMaxPendingJobs = 16;     // requests waiting for a judge (or fetch) worker before the busy answer
    int iRequestTimeoutMs = 30000; // a judged request not answered within this gets the busy answer

    // The limits a reload (SIGHUP) takes over; every other setting needs a restart.
    struct Limits
    {
        int iQpsLimit = 0;
        int iMaxPendingJobs = 16;
        int iRequestTimeoutMs = 30000;
        int iFetchTimeoutMs = 10000;
    };
    Limits ReloadableLimits() const { return Limits{iQpsLimit, iMaxPendingJobs, iRequestTimeoutMs, iFetchTimeoutMs}; }

    // The largest request body: two photos as base64 and the JSON around them.
    qint64 MaxBodyBytes() const { return iMaxImageBytes * 3 + 65536; }

    // From the settings file (DvzSettings rule); missing or unusable values keep the defaults.
    static FaceServiceSettings Load();

    // The cores this process may run on (its CPU affinity on Linux; elsewhere QThread::idealThreadCount).
    static int UsableCores();
    int JudgeWorkers() const { return iJudgeWorkers > 0 ? iJudgeWorkers : qMax(2, UsableCores()); }
    int FetchWorkers() const { return iFetchWorkers > 0 ? iFetchWorkers : qMax(4, 2 * JudgeWorkers()); }
};

#endif // SERVICESETTINGS_H
