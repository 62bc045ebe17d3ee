// The Baidu face API v3 of the face service: token, match and faceverify.

#include "faceservice.h"
#include "faceservice_p.h"

#include "vqfaceengine.h"
#include "vqimgprocess.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonArray>

#include <cmath>

using namespace ServiceRequests;
using namespace FaceServiceDetail;

namespace
{
QJsonObject BaiduOk(const QJsonObject& result)
{
    QJsonObject o = BaiduError(0, QStringLiteral("SUCCESS"));
    o.insert(QStringLiteral("result"), result);
    return o;
}

QJsonObject BaiduEngineError(VQFaceFailure enFailure)
{
    if (ServiceFault(enFailure))
        return BaiduError(222201, QStringLiteral("network not available"));
    return BaiduError(222203, QStringLiteral("image check fail"));
}

// The error reply of the Baidu API for a photo that cannot be judged, or an empty object.
QJsonObject BaiduPhotoError(FaceService::Photo::Kind enKind)
{
    switch (enKind) {
    case FaceService::Photo::Ok: return QJsonObject();
    case FaceService::Photo::Late: return BaiduBusy(QStringLiteral("the photos could not be judged in time"));
    case FaceService::Photo::TooLarge: return BaiduError(222304, QStringLiteral("image size is too large"));
    case FaceService::Photo::BadBase64: return BaiduError(222203, QStringLiteral("image check fail"));
    default: return BaiduError(222204, QStringLiteral("image_url_download_fail"));
    }
}

// What the series analysis found, for the log line.
QString SeriesFinding(const ST_VQLiveSeriesData& series)
{
    QString kind;
    switch (series.iFinding) {
    case VQLS_SAME_BYTES: kind = QStringLiteral("same bytes"); break;
    case VQLS_SAME_PIXELS: kind = QStringLiteral("same pixels"); break;
    case VQLS_REGISTERED_COPY: kind = QStringLiteral("registered copy"); break;
    case VQLS_FLAT_COPY: kind = QStringLiteral("flat copy"); break;
    default: kind = QStringLiteral("finding %1").arg(series.iFinding); break;
    }
    const QString detail = series.strDetail.left(200).simplified();
    return QStringLiteral("(%1): %2").arg(kind, detail.isEmpty() ? QStringLiteral("photos %1 and %2").arg(series.iPhotoA).arg(series.iPhotoB)
                                                               : detail);
}

enum SeriesOutcome { SeriesAnalysed, SeriesUnanalysed, SeriesLate };

// The engine's series analysis of the photos, within the request's deadline. The analysis may take
// fewer photos than a request carries: a long series it refuses is looked at in pairs of thirds, so
// that every two photos still meet in one call and a replay cannot hide in a long series.
SeriesOutcome AnalyseSeries(const QList<QByteArray>& listPhotos, FaceService::Deadline deadline, ST_VQLiveSeriesData& out)
{
    if (Late(deadline))
        return SeriesLate;
    out = ST_VQLiveSeriesData();
    out.listEncoded = listPhotos;
    const bool bWhole = VQ_AnalyseLiveSeries(out);
    if (Late(deadline))
        return SeriesLate;
    const int n = listPhotos.size();
    // A short series refused whole is refused for its photos, not its length.
    if (bWhole || n <= 8)
        return bWhole ? SeriesAnalysed : SeriesUnanalysed;
    const int third = (n + 2) / 3;
    const int start[3] = {0, third, 2 * third};
    const int end[3] = {third, 2 * third, n};
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pair : pairs) {
        ST_VQLiveSeriesData part;
        QVector<int> vecIndex; // the part's photos in the series
        for (int b : pair)
            for (int i = start[b]; i < end[b]; ++i) {
                part.listEncoded.append(listPhotos.at(i));
                vecIndex.append(i);
            }
        const bool bPart = VQ_AnalyseLiveSeries(part);
        if (Late(deadline))
            return SeriesLate;
        if (!bPart) {
            out.strDetail = part.strDetail;
            return SeriesUnanalysed;
        }
        if (part.iFinding != VQLS_NONE && part.iFinding != VQLS_UNREADABLE) {
            auto inSeries = [&vecIndex](int i) { return i >= 0 && i < vecIndex.size() ? vecIndex.at(i) : -1; };
            out.iFinding = part.iFinding;
            out.iPhotoA = inSeries(part.iPhotoA);
            out.iPhotoB = inSeries(part.iPhotoB);
            out.strDetail = QStringLiteral("photos %1 and %2 of the series (%3 of them looked at in thirds)")
                                .arg(out.iPhotoA).arg(out.iPhotoB).arg(n);
            return SeriesAnalysed;
        }
    }
    out.iFinding = VQLS_NONE;
    out.strDetail.clear();
    return SeriesAnalysed;
}

// One face of a faceverify reply, from the engine's measures of the photo's largest face.
QJsonObject BaiduFaceEntry(const VQFaceAnalysis& a, bool bQuality)
{
    const VQFaceBox& b = a.faces.first();
    QJsonObject face;
    face.insert(QStringLiteral("face_token"), QString::fromLatin1(RandomHex(16)));
    QJsonObject loc;
    loc.insert(QStringLiteral("left"), Round(b.x, 2));
    loc.insert(QStringLiteral("top"), Round(b.y, 2));
    loc.insert(QStringLiteral("width"), int(std::lround(b.w)));
    loc.insert(QStringLiteral("height"), int(std::lround(b.h)));
    loc.insert(QStringLiteral("rotation"), int(std::lround(a.roll)));
    face.insert(QStringLiteral("location"), loc);
    face.insert(QStringLiteral("face_probability"), Round(qBound(0.0, double(b.confidence), 1.0), 4));
    QJsonObject angle;
    angle.insert(QStringLiteral("yaw"), Round(a.yaw, 2));
    angle.insert(QStringLiteral("pitch"), Round(a.pitch, 2));
    angle.insert(QStringLiteral("roll"), Round(a.roll, 2));
    face.insert(QStringLiteral("angle"), angle);
    QJsonObject live;
    live.insert(QStringLiteral("livemapscore"), Round(qBound(0.0, a.liveness, 1.0), 6));
    face.insert(QStringLiteral("liveness"), live);
    if (bQuality) {
        // Occlusion is not measured by the local engine and is left out; so are unmeasured values.
        QJsonObject q;
        // Sharpness 50 and above reads as no blur; the wrappers' usual limit 0.3 then falls at 35.
        if (a.sharpness >= 0)
            q.insert(QStringLiteral("blur"), Round(qBound(0.0, (50.0 - a.sharpness) / 50.0, 1.0), 4));
        if (a.exposure >= 0)
            q.insert(QStringLiteral("illumination"), int(std::lround(qBound(0.0, a.exposure, 100.0) * 2.55)));
        const bool bComplete = b.x >= 0 && b.y >= 0 && b.x + b.w <= a.width && b.y + b.h <= a.height;
        q.insert(QStringLiteral("completeness"), bComplete ? 1 : 0);
        face.insert(QStringLiteral("quality"), q);
    }
    return face;
}
} // namespace

void FaceService::BaiduToken(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res)
{
    // Query parameters, or a form body.
    httplib::Params params = req.params;
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0)
        httplib::detail::parse_query_text(baBody.toStdString(), params);
    auto param = [&params](const char* key) {
        const auto it = params.find(key);
        return it == params.end() ? QString() : QString::fromStdString(it->second);
    };
    const QString grant = param("grant_type");
    const QString id = param("client_id");
    const QString secret = param("client_secret");
    auto refuse = [&res](int iStatus, const char* err, const char* desc) {
        Log(QStringLiteral("faceservice: baidu token refused: %1").arg(QLatin1String(err)));
        SendJson(res, iStatus, QJsonObject{{QStringLiteral("error"), QLatin1String(err)},
                                           {QStringLiteral("error_description"), QLatin1String(desc)}});
    };
    if (req.method != "POST")
        return refuse(400, "invalid_request", "the token is requested with POST");
    if (grant != QLatin1String("client_credentials"))
        return refuse(400, "unsupported_grant_type", "The authorization grant type is not supported");
    if (id != m_st.strBaiduApiKey)
        return refuse(401, "invalid_client", "unknown client id");
    if (secret != m_st.strBaiduSecretKey)
        return refuse(401, "invalid_client", "Client authentication failed");

    const QByteArray token = m_tokens.Issue(QDateTime::currentSecsSinceEpoch(), m_st.iTokenLifetimeSecs);
    QJsonObject o;
    o.insert(QStringLiteral("refresh_token"), QString::fromLatin1("25." + RandomHex(16)));
    o.insert(QStringLiteral("expires_in"), double(m_st.iTokenLifetimeSecs));
    o.insert(QStringLiteral("session_key"), QString::fromLatin1(RandomHex(24)));
    o.insert(QStringLiteral("access_token"), QString::fromLatin1(token));
    o.insert(QStringLiteral("scope"), QStringLiteral("public brain_all_scope vis-faceverify_faceverify_h5-face-liveness"));
    o.insert(QStringLiteral("session_secret"), QString::fromLatin1(RandomHex(16)));
    Log(QStringLiteral("faceservice: baidu token issued"));
    SendJson(res, 200, o);
}

void FaceService::BaiduFace(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res, bool bVerify)
{
    const char* what = bVerify ? "faceverify" : "match";
    auto reply = [&](const QJsonObject& o) {
        Log(QStringLiteral("faceservice: baidu %1: error_code %2").arg(QLatin1String(what)).arg(o.value(QStringLiteral("error_code")).toInt()));
        SendJson(res, 200, o);
    };
    const QByteArray token = Bytes(req.get_param_value("access_token"));
    const AccessTokens::Verdict v = token.isEmpty() ? AccessTokens::Invalid : m_tokens.Check(token, QDateTime::currentSecsSinceEpoch());
    if (v == AccessTokens::Invalid)
        return reply(BaiduError(110, QStringLiteral("Access token invalid or no longer valid")));
    if (v == AccessTokens::Expired)
        return reply(BaiduError(111, QStringLiteral("Access token expired")));
    if (OverQps(kBaidu))
        return reply(BaiduError(18, QStringLiteral("Open api qps request limit reached")));

    const BaiduRequest r = ParseBaidu(baBody, bVerify);
    if (!r.error.isEmpty())
        return reply(r.error);
    QVector<PhotoRef> refs;
    for (const BaiduImage& img : r.images)
        refs << img.photo;
    reply(Judge(refs,
                [this, r, bVerify](Deadline d, const FetchedPhotos& f) { return bVerify ? BaiduVerify(r, d, f) : BaiduMatch(r, d, f); },
                BaiduBusy(QStringLiteral("the photos could not be judged in time"))));
}

QJsonObject FaceService::LoadBaidu(const PhotoRef& ref, const FetchedPhotos& fetched, Deadline deadline, QByteArray& baData) const
{
    Photo p = Load(ref, fetched, deadline);
    const QJsonObject e = BaiduPhotoError(p.enKind);
    if (e.isEmpty())
        baData = p.baData;
    return e;
}

QJsonObject FaceService::BaiduMatch(const BaiduRequest& r, Deadline deadline, const FetchedPhotos& fetched) const
{
    const QJsonObject late = BaiduBusy(QStringLiteral("the photos could not be judged in time"));
    QByteArray data[2];
    for (int i = 0; i < 2; ++i) {
        const QJsonObject e = LoadBaidu(r.images.at(i).photo, fetched, deadline, data[i]);
        if (!e.isEmpty())
            return e;
    }
    if (Late(deadline))
        return late;
    // One comparison, which says on failure which photo is at fault and why.
    VQFaceComparison c;
    if (!VQ_CompareImagesDetailed(data[0], data[1], c)) {
        Log(QStringLiteral("faceservice: baidu match: photo %1: %2").arg(c.photo - 1).arg(c.error.left(200)));
        if (c.failure == VQFaceFailure::NoFace)
            return BaiduError(222202, QStringLiteral("pic not has face"));
        return BaiduEngineError(c.failure);
    }
    const float score = c.score;
    QJsonObject result;
    result.insert(QStringLiteral("score"), Round(qBound(0.0, double(score), 100.0), 4));
    QJsonArray faces;
    for (int i = 0; i < 2; ++i)
        faces.append(QJsonObject{{QStringLiteral("face_token"), QString::fromLatin1(RandomHex(16))}});
    result.insert(QStringLiteral("face_list"), faces);
    return BaiduOk(result);
}

QJsonObject FaceService::BaiduVerify(const BaiduRequest& r, Deadline deadline, const FetchedPhotos& fetched) const
{
    const QJsonObject late = BaiduBusy(QStringLiteral("the photos could not be judged in time"));
    // All photos first, kept for the series analysis: by address no more bytes than one request body
    // could carry inline, and none judged when one of them cannot be had.
    QList<QByteArray> listPhotos;
    qint64 iHeld = 0;
    for (const BaiduImage& img : r.images) {
        if (Late(deadline))
            return late;
        QByteArray data;
        const QJsonObject e = LoadBaidu(img.photo, fetched, deadline, data);
        if (!e.isEmpty())
            return e;
        iHeld += data.size();
        if (iHeld > m_st.MaxBodyBytes()) {
            Log(QStringLiteral("faceservice: baidu faceverify: the series' photos are over %1 bytes together").arg(m_st.MaxBodyBytes()));
            return BaiduError(222304, QStringLiteral("image size is too large"));
        }
        listPhotos.append(data);
    }
    QJsonArray faces;
    // A series is as live as its weakest photo: one spoof among good photos fails it.
    double weakest = 1;
    bool bAnyFace = false;
    for (int i = 0; i < listPhotos.size(); ++i) {
        if (Late(deadline))
            return late;
        VQFaceAnalysis a;
        if (!VQ_AnalyseImage(listPhotos.at(i), a, true)) {
            Log(QStringLiteral("faceservice: baidu faceverify: photo %1: %2").arg(i).arg(a.error.left(200)));
            return BaiduEngineError(a.failure);
        }
        // A photo without a face is a photo without a live face: score 0, and an empty entry so that
        // face_list[i] stays the face of photo i and a client never picks it as the judged photo.
        if (a.faces.isEmpty() || a.liveness < 0) {
            faces.append(QJsonObject());
            weakest = 0;
            continue;
        }
        bAnyFace = true;
        faces.append(BaiduFaceEntry(a, r.images.at(i).bQuality));
        weakest = qMin(weakest, qBound(0.0, a.liveness, 1.0));
    }
    // Nobody in front of the camera at all is a capture to retake, not a spoof.
    if (!bAnyFace)
        return BaiduError(222202, QStringLiteral("pic not has face"));
    // Copies among the photos (a replayed picture) fail the series whatever each photo scored; one
    // photo cannot be a copy of another, and a series already at 0 needs no further look.
    if (listPhotos.size() > 1 && weakest > 0) {
        ST_VQLiveSeriesData series;
        switch (AnalyseSeries(listPhotos, deadline, series)) {
        case SeriesLate: return late;
        case SeriesUnanalysed:
            Log(QStringLiteral("faceservice: baidu faceverify: the series could not be analysed (%1); judged by its photos")
                    .arg(series.strDetail.left(200).simplified()));
            break;
        case SeriesAnalysed:
            if (series.iFinding != VQLS_NONE && series.iFinding != VQLS_UNREADABLE) {
                Log(QStringLiteral("faceservice: baidu faceverify: face_liveness 0 %1").arg(SeriesFinding(series)));
                weakest = 0;
            }
            break;
        }
    }
    QJsonObject result;
    // The service's false-reject thresholds; the local engine has one uncalibrated pass mark.
    const double pass = Round(m_st.dLivenessPass, 4);
    result.insert(QStringLiteral("thresholds"), QJsonObject{{QStringLiteral("frr_1e-4"), pass},
                                                            {QStringLiteral("frr_1e-3"), pass},
                                                            {QStringLiteral("frr_1e-2"), pass}});
    result.insert(QStringLiteral("face_liveness"), Round(weakest, 6));
    result.insert(QStringLiteral("face_list"), faces);
    return BaiduOk(result);
}
