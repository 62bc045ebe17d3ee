#ifndef VQTENCENT_H
#define VQTENCENT_H

// Tencent face-service wrapper VQTencent.

#include <QString>
#include <QtCore/qglobal.h>

#if defined(VQTENCENT_LIBRARY)
#  define VQTENCENT_EXPORT Q_DECL_EXPORT
#else
#  define VQTENCENT_EXPORT Q_DECL_IMPORT
#endif

enum EN_VQTenCent_RSLT : int
{
    VQTC_OK = 0,            // the service answered with a score
    VQTC_REJECTED = -1,     // rejected: credentials, signature, parameters
    VQTC_FAILED = -2,       // any other failure
    VQTC_BUSY = -3,         // request limit reached
    VQTC_POOR_QUALITY = -4, // photo quality too poor
    VQTC_NO_FACE = -5,      // further kind: no face, or the image could not be fetched
    VQTC_UNAVAILABLE = -6   // service temporarily unavailable
};

// Sets the credentials; may be called again, also while calls are running. bDebug is reserved.
VQTENCENT_EXPORT void VQ_InitTencentFaceApp(const QString& strAppId, const QString& strSecretId,
                                            const QString& strSecretKey, bool bDebug);

// Compares two photos. strRequest is a JSON object {"appid", "urlA", "urlB"}; on VQTC_OK dScore holds
// the similarity from 0 to 100. strReply receives the raw reply text.
VQTENCENT_EXPORT EN_VQTenCent_RSLT VQ_TencentNewFaceComp(QString strRequest, QString& strReply, double& dScore);

// Judges the liveness of the photo at strUrl; on VQTC_OK dScore holds a score from 0 to 100.
VQTENCENT_EXPORT EN_VQTenCent_RSLT VQ_TencentLiveCHK(QString strUrl, QString& strReply, double& dScore);

#endif // VQTENCENT_H
