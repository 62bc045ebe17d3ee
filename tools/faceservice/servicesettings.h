#ifndef SERVICESETTINGS_H
#define SERVICESETTINGS_H

// Settings of the offline face service, group [faceservice], and the folder-store root of [storage].

#include <QString>

struct FaceServiceSettings
{
    int iPort = 18780;
    QString strBaiduApiKey = QStringLiteral("offline-api-key");
    QString strBaiduSecretKey = QStringLiteral("offline-secret-key");
    QString strTencentSecretId = QStringLiteral("AKIDofflinefaceservice00000000000000");
    QString strTencentSecretKey = QStringLiteral("offlinefaceservicesecretkey00000");
    qint64 iMaxImageBytes = 10LL * 1024 * 1024; // one photo, after decoding base64
    int iFetchTimeoutMs = 10000;                // one photo fetched by URL
    QString strStoreRoot;                       // file:// photos are served only from inside it
    qint64 iTokenLifetimeSecs = 2592000;        // Baidu access tokens (30 days, as the service)
    int iQpsLimit = 0;                          // requests per second per service; 0: no limit
    int iMaxSkewSecs = 300;                     // Tencent: accepted clock difference of X-TC-Timestamp
    double dLivenessPass = 0.5;                 // Tencent IsLiveness: engine liveness at or above this

    // From the settings file (DvzSettings rule); missing or unusable values keep the defaults.
    static FaceServiceSettings Load();
};

#endif // SERVICESETTINGS_H
