// The Baidu face service, API v3, over HTTPS with libcurl.
//
// Settings, group [baidu], read at every call (so a changed file takes effect at the next call):
// endpoint, apiKey (else env DVZ_BAIDU_API_KEY), secretKey (else env DVZ_BAIDU_SECRET_KEY), caBundle,
// proxy, connectTimeoutMs, totalTimeoutMs (bounds the whole call, token requests included),
// maxReplyBytes, maxImageBytes (local files sent as BASE64).
//
// Access tokens (client-credentials grant) are cached process-wide per endpoint, API key and secret
// key, until 90 % of their lifetime has passed; a reply that calls the token invalid or expired makes
// the call fetch a new token and send the request once more. Nothing else is retried here: HTTP 502,
// 503 and 504 and a photo the service could not fetch (222204) are answered busy, which the check
// threads retry within their time limit.

#include "vqbaidu.h"
#include "baidutoken_p.h"
#include "vqbaidu_p.h"

#include "cloudcommon_p.h"
#include "dvzguard_p.h"
#include "dvzlog_p.h"
#include "dodivadezuz_settings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace VQBaiduDetail
{

const QString kGroup = QStringLiteral("baidu");
const QString kDefaultEndpoint = QStringLiteral("http://127.0.0.1:18780");
BaiduSettings ReadSettings()
{
    BaiduSettings st;
    st.http = DvzCloud::ReadSettings(kGroup, kDefaultEndpoint);
    st.strApiKey = DvzSettings::Secret(kGroup, QStringLiteral("apiKey"), "DVZ_BAIDU_API_KEY");
    if (st.strApiKey.isEmpty())
        st.strApiKey = QStringLiteral("offline-api-key");
    st.strSecretKey = DvzSettings::Secret(kGroup, QStringLiteral("secretKey"), "DVZ_BAIDU_SECRET_KEY");
    if (st.strSecretKey.isEmpty())
        st.strSecretKey = QStringLiteral("offline-secret-key");
    bool bOk = false;
    const qint64 iMax = DvzSettings::Value(kGroup, QStringLiteral("maxImageBytes"), kDefaultMaxImageBytes).toLongLong(&bOk);
    if (bOk && iMax > 0)
        st.iMaxImageBytes = iMax;
    return st;
}

struct Outcome
{
    int iResult = VQBD_FAILED;
    bool bHaveCode = false;     // the service answered with an error_code
    int iErrCode = 0;
    QJsonObject objReply;
    QByteArray baRaw;           // the last reply text
};

bool ToInt(const QJsonValue& v, int& iOut)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < double(INT_MIN) || d > double(INT_MAX))
        return false;
    iOut = int(d);
    return true;
}

bool ToNumber(const QJsonValue& v, double dMin, double dMax, double& dOut)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < dMin || d > dMax)
        return false;
    dOut = d;
    return true;
}

bool ParseObject(const QByteArray& baBody, QJsonObject& obj)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baBody, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    obj = doc.object();
    return true;
}

StatusClass Classify(long lHttpCode)
{
    if (lHttpCode >= 200 && lHttpCode <= 299)
        return StatusClass::Read;
    // 502, 503 and 504 also come from a balancer in front of an instance that died or is overrun.
    if (lHttpCode == 429 || lHttpCode == 502 || lHttpCode == 503 || lHttpCode == 504)
        return StatusClass::Busy;
    return StatusClass::Failed;
}

CodeKind Classify(int iCode)
{
    switch (iCode) {
    case 0: return CodeKind::Ok;
    case 2:       // service temporarily unavailable
    case 4:       // request limit of the cluster
    case 18:      // QPS limit
    case 222204:  // image could not be downloaded from its URL: the photo store was out of reach
        return CodeKind::Busy;
    case 110:     // access token invalid
    case 111:     // access token expired
        return CodeKind::TokenInvalid;
    case 6:       // no permission
    case 14:      // IAM certification failed
    case 100:     // invalid parameter
    case 222200:  // request body not JSON
    case 222208:  // wrong number of images
    case 222209:  // face token does not exist
    case 222304:  // image too large
        return CodeKind::Rejected;
    case 222202:  // no face in the picture
    case 222203:  // image check failed
    case 222305:  // image not available
    case 223120:  // liveness check failed
        return CodeKind::ImageUnusable;
    default: break;
    }
    if (iCode >= 222001 && iCode <= 222099)
        return CodeKind::Rejected; // parameter errors
    if (iCode >= 223113 && iCode <= 223127)
        return CodeKind::Quality;
    return CodeKind::Other;
}

// Quality code of a quality error of the service, 0 for none.
int QualityCodeOfError(int iCode)
{
    switch (iCode) {
    case 223115: return 1;          // light
    case 223114: return 2;          // blur
    case 223121: case 223122: return 3; // eyes
    case 223126: return 4;          // nose
    case 223127: return 5;          // mouth
    case 223123: case 223124: return 6; // cheeks
    case 223125: return 7;          // chin contour
    case 223113: case 223116: return 10; // covered or incomplete face
    default: return 0;
    }
}

// Sends one request of the face API; the reply's JSON object comes back in the outcome.
Outcome CallService(const BaiduSettings& st, const char* pszWhat, const QString& strPath, const QByteArray& baBody)
{
    Outcome out;
    const DvzCloud::Deadline deadline(st.http.iTotalTimeoutMs);
    if (!st.http.EndpointValid()) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1: the endpoint setting is not an http(s) URL without user info or query").arg(QLatin1String(pszWhat)));
        return out;
    }
    const std::shared_ptr<TokenSlot> slot = SlotFor(st);
    for (int iAttempt = 0; iAttempt < 2; ++iAttempt) {
        QByteArray baToken;
        const int iToken = GetToken(st, deadline, *slot, baToken);
        if (iToken != VQBD_OK) {
            out.iResult = iToken;
            return out;
        }
        const QByteArray baUrl = st.http.Url(strPath) + "?access_token=" + QUrl::toPercentEncoding(QString::fromUtf8(baToken));
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1: POST %2").arg(QLatin1String(pszWhat), DvzCloud::LogUrl(baUrl)));
        const DvzCloud::HttpReply reply = DvzCloud::Post(st.http, deadline, baUrl,
            {QByteArrayLiteral("Content-Type: application/json"), QByteArrayLiteral("Accept: application/json")}, baBody);
        if (reply.enStatus != HttpStatus::Ok) {
            DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1 failed: %2: %3")
                                 .arg(QLatin1String(pszWhat), QLatin1String(DvzCloud::StatusText(reply.enStatus)), reply.strError));
            out.iResult = VQBD_FAILED;
            return out;
        }
        out.baRaw = reply.baBody;
        out.bHaveCode = false;
        const StatusClass cls = Classify(reply.lHttpCode);
        if (cls != StatusClass::Read) {
            DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1: answered HTTP %2 (%3 bytes)")
                                 .arg(QLatin1String(pszWhat)).arg(reply.lHttpCode).arg(reply.baBody.size()));
            out.iResult = cls == StatusClass::Busy ? VQBD_BUSY : VQBD_FAILED;
            return out;
        }
        if (!ParseObject(reply.baBody, out.objReply)) {
            DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1: reply is not a JSON object (HTTP %2, %3 bytes)")
                                 .arg(QLatin1String(pszWhat)).arg(reply.lHttpCode).arg(reply.baBody.size()));
            out.iResult = VQBD_FAILED;
            return out;
        }
        if (!ToInt(out.objReply.value(QStringLiteral("error_code")), out.iErrCode)) {
            DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1: reply without error_code (HTTP %2)").arg(QLatin1String(pszWhat)).arg(reply.lHttpCode));
            out.iResult = VQBD_FAILED;
            return out;
        }
        out.bHaveCode = true;
        if (out.iErrCode != 0)
            DVZ_LOG_INFO(QStringLiteral("VQBaidu: %1: error_code %2 (%3)")
                                 .arg(QLatin1String(pszWhat)).arg(out.iErrCode)
                                 .arg(DvzCloud::LogText(out.objReply.value(QStringLiteral("error_msg")).toString(), 120)));
        if (Classify(out.iErrCode) == CodeKind::TokenInvalid && iAttempt == 0) {
            DropToken(*slot, baToken, deadline);
            continue;
        }
        out.iResult = VQBD_OK; // the caller judges the code
        return out;
    }
    out.iResult = VQBD_REJECTED; // a fresh token was refused too
    return out;
}

// ---- requests -----------------------------------------------------------------------------------

// The images of a request as the API's array; false (with the result) when one cannot be sent.
bool BuildImages(const BaiduSettings& st, const ST_BaiduFaceData* pImages, int iCount, bool bFaceField,
                 QJsonArray& arr, int& iResult)
{
    for (int i = 0; i < iCount; ++i) {
        const ST_BaiduFaceData& d = pImages[i];
        if (!d.pImage || !*d.pImage) {
            DVZ_LOG_INFO(QStringLiteral("VQBaidu: image %1 of the request is empty").arg(i));
            iResult = VQBD_REJECTED;
            return false;
        }
        QJsonObject img;
        if (d.iImageIsUrl != 0) {
            img.insert(QStringLiteral("image"), QString::fromUtf8(d.pImage));
            img.insert(QStringLiteral("image_type"), QStringLiteral("URL"));
        } else {
            QFile file(QString::fromUtf8(d.pImage));
            if (!file.open(QIODevice::ReadOnly)) {
                DVZ_LOG_INFO(QStringLiteral("VQBaidu: image %1: the local file cannot be read").arg(i));
                iResult = VQBD_FAILED;
                return false;
            }
            const QByteArray baData = file.read(st.iMaxImageBytes + 1);
            if (baData.size() > st.iMaxImageBytes || baData.isEmpty()) {
                DVZ_LOG_INFO(QStringLiteral("VQBaidu: image %1: the local file is empty or larger than %2 bytes")
                                     .arg(i).arg(st.iMaxImageBytes));
                iResult = VQBD_FAILED;
                return false;
            }
            img.insert(QStringLiteral("image"), QString::fromLatin1(baData.toBase64()));
            img.insert(QStringLiteral("image_type"), QStringLiteral("BASE64"));
        }
        if (bFaceField && d.pFaceField && *d.pFaceField)
            img.insert(QStringLiteral("face_field"), QString::fromUtf8(d.pFaceField));
        arr.append(img);
    }
    return true;
}

char* CopyReply(const QByteArray& baRaw)
{
    char* p = new char[size_t(baRaw.size()) + 1];
    std::memcpy(p, baRaw.constData(), size_t(baRaw.size()));
    p[baRaw.size()] = '\0';
    return p;
}

// The first quality finding of a face, checked in the order of the codes; 0 for none.
int QualityCode(const QJsonObject& face, const ST_BaiduFaceData& lim)
{
    const QJsonObject q = face.value(QStringLiteral("quality")).toObject();
    if (q.isEmpty())
        return 0;
    const QJsonObject occ = q.value(QStringLiteral("occlusion")).toObject();
    const QJsonObject loc = face.value(QStringLiteral("location")).toObject();
    const QJsonObject ang = face.value(QStringLiteral("angle")).toObject();
    auto num = [](const QJsonObject& o, const char* k, double& d) { return ToNumber(o.value(QLatin1String(k)), -1e9, 1e9, d); };
    double d = 0;
    if (num(q, "illumination", d) && d < lim.iMinIllumination)
        return 1;
    if (num(q, "blur", d) && d > lim.dMaxBlur)
        return 2;
    if ((num(occ, "left_eye", d) && d > lim.dMaxOcclusionEye) || (num(occ, "right_eye", d) && d > lim.dMaxOcclusionEye))
        return 3;
    if (num(occ, "nose", d) && d > lim.dMaxOcclusionNose)
        return 4;
    if (num(occ, "mouth", d) && d > lim.dMaxOcclusionMouth)
        return 5;
    if ((num(occ, "left_cheek", d) && d > lim.dMaxOcclusionCheek) || (num(occ, "right_cheek", d) && d > lim.dMaxOcclusionCheek))
        return 6;
    if (num(occ, "chin_contour", d) && d > lim.dMaxOcclusionCheek)
        return 7;
    if ((num(loc, "width", d) && d < lim.iMinFaceSize) || (num(loc, "height", d) && d < lim.iMinFaceSize))
        return 8;
    for (const char* k : {"yaw", "pitch", "roll"})
        if (num(ang, k, d) && std::fabs(d) > lim.iMaxAngle)
            return 9;
    if (num(q, "completeness", d) && d == 0)
        return 10;
    return 0;
}

int JudgeLiveness(const Outcome& out, const ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceLiveRst& stRst)
{
    const QJsonObject result = out.objReply.value(QStringLiteral("result")).toObject();
    double dScore = 0;
    if (!ToNumber(result.value(QStringLiteral("face_liveness")), 0.0, 1.0, dScore)) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: liveness reply without a face_liveness from 0 to 1"));
        return VQBD_FAILED;
    }
    const QJsonArray faces = result.value(QStringLiteral("face_list")).toArray();
    int iBest = -1;
    double dBest = -1.0;
    for (int i = 0; i < faces.size(); ++i) {
        const QJsonObject face = faces.at(i).toObject();
        double d = -1.0;
        ToNumber(face.value(QStringLiteral("liveness")).toObject().value(QStringLiteral("livemapscore")), 0.0, 1.0, d);
        if (face.isEmpty())
            continue;
        if (iBest < 0 || d > dBest) {
            iBest = i;
            dBest = d;
        }
    }
    if (iBest < 0) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: liveness reply without a face list"));
        return VQBD_FAILED;
    }
    const QJsonObject face = faces.at(iBest).toObject();
    double dProbability = 0.0; // fails the second pass mark when the reply does not say
    ToNumber(face.value(QStringLiteral("face_probability")), 0.0, 1.0, dProbability);
    const bool bInRequest = iBest < iCount;
    stRst.dScore = dScore;
    stRst.dScore2 = dProbability;
    stRst.iImgIndex = bInRequest ? iBest : -1;
    stRst.iFaceNum = 1;
    stRst.iQualityErr = QualityCode(face, bInRequest ? pImages[iBest] : ST_BaiduFaceData());
    return VQBD_OK;
}

// The start both calls share: the photos sent to the service's match or faceverify, the error code and
// (when kept) the reply handed over; false with the call's result in out.iResult when it ends there.
template <typename Rst>
bool SendImages(const ST_BaiduFaceData* pImages, int iCount, bool bLiveness, Rst& stRst, Outcome& out)
{
    const BaiduSettings st = ReadSettings();
    QJsonArray arr;
    int iResult = VQBD_FAILED;
    if (!BuildImages(st, pImages, iCount, bLiveness, arr, iResult)) {
        out.iResult = iResult;
        return false;
    }
    out = bLiveness ? CallService(st, "faceverify", QStringLiteral("/rest/2.0/face/v3/faceverify"),
                                  QJsonDocument(arr).toJson(QJsonDocument::Compact))
                    : CallService(st, "match", QStringLiteral("/rest/2.0/face/v3/match"),
                                  QJsonDocument(arr).toJson(QJsonDocument::Compact));
    if (out.bHaveCode)
        stRst.iErrCode = out.iErrCode;
    if (stRst.bKeepReply && !out.baRaw.isEmpty())
        stRst.pReply = CopyReply(out.baRaw);
    return out.iResult == VQBD_OK;
}
} // namespace VQBaiduDetail

using namespace VQBaiduDetail;

static int VerifyFaceCompare(ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceCompRst& stRst)
{
    if (!pImages || iCount != 2) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: a comparison takes two images, not %1").arg(pImages ? iCount : 0));
        return VQBD_REJECTED;
    }
    Outcome out;
    if (!SendImages(pImages, iCount, false, stRst, out))
        return out.iResult;
    switch (Classify(out.iErrCode)) {
    case CodeKind::Ok: break;
    case CodeKind::Busy: return VQBD_BUSY;
    case CodeKind::Other: return VQBD_FAILED;
    default: return VQBD_REJECTED;
    }
    double dScore = 0;
    if (!ToNumber(out.objReply.value(QStringLiteral("result")).toObject().value(QStringLiteral("score")), 0.0, 100.0, dScore)) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: match reply without a score from 0 to 100"));
        return VQBD_FAILED;
    }
    stRst.dScore = dScore;
    DVZ_LOG_DEBUG(QStringLiteral("VQBaidu: match score %1").arg(dScore));
    return VQBD_OK;
}

static int VerifyFaceLiveness(ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceLiveRst& stRst)
{
    if (!pImages || iCount <= 0) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: a liveness request needs at least one photo"));
        return VQBD_REJECTED;
    }
    Outcome out;
    if (!SendImages(pImages, iCount, true, stRst, out))
        return out.iResult;
    switch (Classify(out.iErrCode)) {
    case CodeKind::Ok: break;
    case CodeKind::Busy: return VQBD_BUSY;
    case CodeKind::ImageUnusable: return VQBD_LIVE_OTHER;
    case CodeKind::Quality:
        stRst.iQualityErr = QualityCodeOfError(out.iErrCode);
        return VQBD_LIVE_OTHER;
    case CodeKind::Other: return VQBD_FAILED;
    default: return VQBD_REJECTED;
    }
    const int r = JudgeLiveness(out, pImages, iCount, stRst);
    if (r == VQBD_OK)
        DVZ_LOG_DEBUG(QStringLiteral("VQBaidu: liveness %1, photo %2, quality code %3")
                             .arg(stRst.dScore).arg(stRst.iImgIndex).arg(stRst.iQualityErr));
    return r;
}

int VQ_BDVerifyFaceCompare(ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceCompRst& stRst)
{
    return DvzGuard::Call("VQBaidu: match", int(VQBD_FAILED), [&] { return VerifyFaceCompare(pImages, iCount, stRst); });
}

int VQ_BDVerifyFaceLiveness(ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceLiveRst& stRst)
{
    return DvzGuard::Call("VQBaidu: faceverify", int(VQBD_FAILED), [&] { return VerifyFaceLiveness(pImages, iCount, stRst); });
}

void VQ_BDFreeReply(char* pReply) { delete[] pReply; }

