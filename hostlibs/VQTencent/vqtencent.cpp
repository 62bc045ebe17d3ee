// The Tencent Cloud face service (API 3.0: CompareFace, DetectLiveFace) over HTTPS with libcurl,
// each request signed with TC3-HMAC-SHA256.
//
// Settings, group [tencent], read at every call: endpoint, region, version, caBundle, proxy,
// connectTimeoutMs, totalTimeoutMs, maxReplyBytes. The credentials come only from
// VQ_InitTencentFaceApp, which may be called again at any time, also while calls are running: each
// call signs with the credentials it found when it started.

#include "vqtencent.h"

#include "cloudcommon_p.h"
#include "dvzguard_p.h"
#include "dvzlog_p.h"
#include "dodivadezuz_settings.h"
#include "tc3signer_p.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <cmath>

namespace
{
using DvzCloud::HttpStatus;

const QString kGroup = QStringLiteral("tencent");
const QString kDefaultEndpoint = QStringLiteral("http://127.0.0.1:18780");
const QByteArray kService = QByteArrayLiteral("iai");

struct Credentials
{
    QString strSecretId;
    QString strSecretKey;
};

QMutex& CredentialsMutex()
{
    static QMutex mutex;
    return mutex;
}

Credentials& StoredCredentials()
{
    static Credentials creds;
    return creds;
}

Credentials CurrentCredentials()
{
    QMutexLocker lock(&CredentialsMutex());
    return StoredCredentials();
}

// The result for an error code of the service.
EN_VQTenCent_RSLT MapError(const QString& strCode)
{
    static const char* const kNoFace[] = {
        "InvalidParameterValue.NoFaceInPhoto", "FailedOperation.ImageFacedetectFailed",
        "FailedOperation.ImageDecodeFailed",
        "FailedOperation.LifePhotoDetectNoFaces", "FailedOperation.LifePhotoDetectFaces"};
    static const char* const kQuality[] = {
        "FailedOperation.FaceQualityNotQualified", "InvalidParameterValue.FaceQualityNotQualified",
        "FailedOperation.LifePhotoPoorQuality", "FailedOperation.ImageResolutionTooSmall",
        "FailedOperation.FaceSizeTooSmall"};
    static const char* const kUnavailable[] = {
        "FailedOperation.ServerError", "FailedOperation.RequestTimeout", "ResourceUnavailable",
        "FailedOperation.ImageDownloadError"}; // the photo store was out of reach
    static const char* const kRejected[] = {
        "AuthFailure", "InvalidParameter", "InvalidParameterValue", "MissingParameter", "UnknownParameter",
        "UnsupportedOperation", "UnauthorizedOperation", "InvalidAction", "UnsupportedRegion",
        "UnsupportedProtocol", "NoSuchVersion", "InvalidRequest", "FailedOperation.ImageSizeExceed",
        "FailedOperation.RequestEntityTooLarge"};

    // A listed name matches itself and its sub-codes ("AuthFailure" matches "AuthFailure.SignatureFailure").
    auto in = [&strCode](const char* const* pList, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const QLatin1String name(pList[i]);
            if (strCode == name || strCode.startsWith(name + QLatin1Char('.')))
                return true;
        }
        return false;
    };
    if (in(kNoFace, sizeof kNoFace / sizeof *kNoFace))
        return VQTC_NO_FACE;
    if (in(kQuality, sizeof kQuality / sizeof *kQuality))
        return VQTC_POOR_QUALITY;
    if (strCode == QLatin1String("RequestLimitExceeded") || strCode.startsWith(QLatin1String("RequestLimitExceeded.")))
        return VQTC_BUSY;
    if (in(kUnavailable, sizeof kUnavailable / sizeof *kUnavailable))
        return VQTC_UNAVAILABLE;
    if (in(kRejected, sizeof kRejected / sizeof *kRejected))
        return VQTC_REJECTED;
    return VQTC_FAILED;
}

// The result of a reply outside 2xx, whatever its body says: the service answers in 2xx, also its
// errors; 429 is its busy answer, 502 to 504 say it is unavailable (also a balancer whose instance
// died or timed out), which the check threads retry as busy; anything else is a failure.
EN_VQTenCent_RSLT StatusResult(long lHttpCode)
{
    if (lHttpCode == 429)
        return VQTC_BUSY;
    if (lHttpCode == 502 || lHttpCode == 503 || lHttpCode == 504)
        return VQTC_UNAVAILABLE;
    return VQTC_FAILED;
}

// Host header as sent: the endpoint's host, with its port unless it is the scheme's default.
QByteArray HostHeader(const QUrl& url)
{
    QByteArray baHost = url.host(QUrl::FullyEncoded).toLatin1();
    if (baHost.contains(':'))
        baHost = '[' + baHost + ']';
    const int iPort = url.port();
    const bool bDefault = iPort == -1 || (url.scheme().toLower() == QLatin1String("https") && iPort == 443)
        || (url.scheme().toLower() == QLatin1String("http") && iPort == 80);
    return bDefault ? baHost : baHost + ':' + QByteArray::number(iPort);
}

// One signed call of an action; on success the reply's "Response" object.
EN_VQTenCent_RSLT CallAction(const char* pszAction, const QJsonObject& objParams, QString& strReply, QJsonObject& objResponse)
{
    strReply.clear();
    const Credentials creds = CurrentCredentials();
    if (creds.strSecretId.isEmpty() || creds.strSecretKey.isEmpty()) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: no credentials (VQ_InitTencentFaceApp not called)").arg(QLatin1String(pszAction)));
        return VQTC_REJECTED;
    }
    const DvzCloud::Settings st = DvzCloud::ReadSettings(kGroup, kDefaultEndpoint);
    if (!st.EndpointValid()) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: the endpoint setting is not an http(s) URL without user info or query").arg(QLatin1String(pszAction)));
        return VQTC_FAILED;
    }
    auto s = DvzSettings::Open(kGroup);
    const QByteArray baRegion = s->value(QStringLiteral("region"), QStringLiteral("ap-guangzhou")).toString().toUtf8();
    const QByteArray baVersion = s->value(QStringLiteral("version"), QStringLiteral("2020-03-03")).toString().toUtf8();
    const DvzCloud::Deadline deadline(st.iTotalTimeoutMs);

    const QByteArray baUrl = st.Url(QString());
    QByteArray baUri = QUrl::fromEncoded(baUrl).path(QUrl::FullyEncoded).toLatin1();
    if (baUri.isEmpty())
        baUri = "/";
    const QByteArray baUrlSent = baUri == "/" && !baUrl.endsWith('/') ? baUrl + '/' : baUrl;
    const QByteArray baPayload = QJsonDocument(objParams).toJson(QJsonDocument::Compact);
    const qint64 iTimestamp = QDateTime::currentSecsSinceEpoch();

    const QList<Tc3::Header> listSigned = {
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json; charset=utf-8")},
        {QByteArrayLiteral("Host"), HostHeader(st.urlEndpoint)},
        {QByteArrayLiteral("X-TC-Action"), QByteArray(pszAction)}};
    const QByteArray baAuthorization = Tc3::Sign(creds.strSecretId.toUtf8(), creds.strSecretKey.toUtf8(), kService,
                                                 iTimestamp, baUri, listSigned, baPayload);
    QList<QByteArray> listHeaders;
    for (const Tc3::Header& h : listSigned)
        listHeaders.append(h.first + ": " + h.second);
    listHeaders << "X-TC-Timestamp: " + QByteArray::number(iTimestamp) << "X-TC-Version: " + baVersion
                << "X-TC-Region: " + baRegion << "Authorization: " + baAuthorization
                << QByteArrayLiteral("Accept: application/json");

    DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: POST %2").arg(QLatin1String(pszAction), DvzCloud::LogUrl(baUrlSent)));
    const DvzCloud::HttpReply reply = DvzCloud::Post(st, deadline, baUrlSent, listHeaders, baPayload);
    if (reply.enStatus != HttpStatus::Ok) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1 failed: %2: %3")
                             .arg(QLatin1String(pszAction), QLatin1String(DvzCloud::StatusText(reply.enStatus)), reply.strError));
        return VQTC_FAILED;
    }
    strReply = QString::fromUtf8(reply.baBody);
    if (reply.lHttpCode < 200 || reply.lHttpCode > 299) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: answered HTTP %2 (%3 bytes)")
                             .arg(QLatin1String(pszAction)).arg(reply.lHttpCode).arg(reply.baBody.size()));
        return StatusResult(reply.lHttpCode);
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.baBody, &err);
    objResponse = doc.object().value(QStringLiteral("Response")).toObject();
    if (err.error != QJsonParseError::NoError || !doc.isObject() || objResponse.isEmpty()) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: reply is not an API response (HTTP %2, %3 bytes)")
                             .arg(QLatin1String(pszAction)).arg(reply.lHttpCode).arg(reply.baBody.size()));
        return VQTC_FAILED;
    }
    const QJsonValue error = objResponse.value(QStringLiteral("Error"));
    if (!error.isUndefined()) {
        const QString strCode = error.toObject().value(QStringLiteral("Code")).toString();
        const EN_VQTenCent_RSLT r = MapError(strCode);
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: error %2 (%3) gives %4")
                             .arg(QLatin1String(pszAction), DvzCloud::LogText(strCode, 80),
                                  DvzCloud::LogText(error.toObject().value(QStringLiteral("Message")).toString(), 120))
                             .arg(int(r)));
        return r;
    }
    return VQTC_OK;
}

EN_VQTenCent_RSLT TakeScore(const char* pszAction, const QJsonObject& objResponse, double& dScore)
{
    const QJsonValue v = objResponse.value(QStringLiteral("Score"));
    const double d = v.toDouble(-1.0);
    if (!v.isDouble() || !std::isfinite(d) || d < 0.0 || d > 100.0) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: %1: reply without a Score from 0 to 100").arg(QLatin1String(pszAction)));
        return VQTC_FAILED;
    }
    dScore = d;
    DVZ_LOG_DEBUG(QStringLiteral("VQTencent: %1: score %2").arg(QLatin1String(pszAction)).arg(d));
    return VQTC_OK;
}
} // namespace

void VQ_InitTencentFaceApp(const QString& /*strAppId: the account is named by the signing credentials*/, const QString& strSecretId, const QString& strSecretKey, bool)
{
    QMutexLocker lock(&CredentialsMutex());
    StoredCredentials() = Credentials{strSecretId, strSecretKey};
}

static EN_VQTenCent_RSLT NewFaceComp(const QString& strRequest, QString& strReply, double& dScore)
{
    strReply.clear();
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(strRequest.toUtf8(), &err);
    const QJsonObject req = doc.object();
    const QJsonValue urlA = req.value(QStringLiteral("urlA"));
    const QJsonValue urlB = req.value(QStringLiteral("urlB"));
    const QJsonValue appId = req.value(QStringLiteral("appid"));
    if (err.error != QJsonParseError::NoError || !doc.isObject() || !urlA.isString() || !urlB.isString()
        || urlA.toString().isEmpty() || urlB.toString().isEmpty() || !(appId.isUndefined() || appId.isString())) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: CompareFace: the request is not an object with the string members appid, urlA and urlB"));
        return VQTC_REJECTED;
    }
    // API 3.0 names the account by the signing credentials; appid is not a parameter of CompareFace.
    QJsonObject params;
    params.insert(QStringLiteral("UrlA"), urlA);
    params.insert(QStringLiteral("UrlB"), urlB);
    QJsonObject response;
    const EN_VQTenCent_RSLT r = CallAction("CompareFace", params, strReply, response);
    return r == VQTC_OK ? TakeScore("CompareFace", response, dScore) : r;
}

static EN_VQTenCent_RSLT LiveCHK(const QString& strUrl, QString& strReply, double& dScore)
{
    strReply.clear();
    if (strUrl.isEmpty()) {
        DVZ_LOG_INFO(QStringLiteral("VQTencent: DetectLiveFace: no photo address"));
        return VQTC_REJECTED;
    }
    QJsonObject params;
    params.insert(QStringLiteral("Url"), strUrl);
    QJsonObject response;
    const EN_VQTenCent_RSLT r = CallAction("DetectLiveFace", params, strReply, response);
    return r == VQTC_OK ? TakeScore("DetectLiveFace", response, dScore) : r;
}

EN_VQTenCent_RSLT VQ_TencentNewFaceComp(QString strRequest, QString& strReply, double& dScore)
{
    return DvzGuard::Call("VQTencent: CompareFace", VQTC_FAILED, [&] { return NewFaceComp(strRequest, strReply, dScore); });
}

EN_VQTenCent_RSLT VQ_TencentLiveCHK(QString strUrl, QString& strReply, double& dScore)
{
    return DvzGuard::Call("VQTencent: DetectLiveFace", VQTC_FAILED, [&] { return LiveCHK(strUrl, strReply, dScore); });
}
