#include "faceservice.h"

#include "tc3verifier.h"
#include "vqfaceengine.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <cmath>
#include <cstdio>

namespace
{
enum { kBaidu = 0, kTencent = 1 };
const size_t kMaxTokens = 10000;

void Log(const QString& strLine)
{
    const QByteArray line = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "))
                             + strLine + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

// scheme://host/path of a photo address: its query may hold a presigned URL's signature.
QString LogAddress(const QString& strUrl)
{
    const QUrl url(strUrl);
    return url.isValid() ? url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).left(200)
                         : QStringLiteral("(not a URL)");
}

void SendJson(httplib::Response& res, int iStatus, const QJsonObject& obj)
{
    res.status = iStatus;
    res.set_content(QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString(), "application/json;charset=utf-8");
}

QByteArray Bytes(const std::string& s) { return QByteArray::fromStdString(s); }

QByteArray RandomHex(int iBytes)
{
    QByteArray raw(iBytes, Qt::Uninitialized);
    for (int i = 0; i < iBytes; ++i)
        raw[i] = char(QRandomGenerator::system()->bounded(256));
    return raw.toHex();
}

// ---- Baidu replies ----

QJsonObject BaiduError(int iCode, const QString& strMsg)
{
    QJsonObject o;
    o.insert(QStringLiteral("error_code"), iCode);
    o.insert(QStringLiteral("error_msg"), strMsg);
    o.insert(QStringLiteral("log_id"), double(QRandomGenerator::global()->bounded(1000000000)));
    o.insert(QStringLiteral("timestamp"), double(QDateTime::currentSecsSinceEpoch()));
    o.insert(QStringLiteral("cached"), 0);
    o.insert(QStringLiteral("result"), QJsonValue::Null);
    return o;
}

QJsonObject BaiduOk(const QJsonObject& result)
{
    QJsonObject o = BaiduError(0, QStringLiteral("SUCCESS"));
    o.insert(QStringLiteral("result"), result);
    return o;
}

// ---- Tencent replies ----

QJsonObject TencentResponse(QJsonObject response)
{
    response.insert(QStringLiteral("RequestId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    QJsonObject o;
    o.insert(QStringLiteral("Response"), response);
    return o;
}

QJsonObject TencentError(const QString& strCode, const QString& strMessage)
{
    QJsonObject err;
    err.insert(QStringLiteral("Code"), strCode);
    err.insert(QStringLiteral("Message"), strMessage);
    QJsonObject r;
    r.insert(QStringLiteral("Error"), err);
    return TencentResponse(r);
}

bool EngineFault(const QString& strError)
{
    return strError.startsWith(QLatin1String("face model")) || strError.startsWith(QLatin1String("face engine"));
}

double Round(double d, int iDigits)
{
    const double f = std::pow(10.0, iDigits);
    return std::round(d * f) / f;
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

FaceService::FaceService(const FaceServiceSettings& stSettings)
    : m_st(stSettings), m_fetcher(stSettings.strStoreRoot, stSettings.iMaxImageBytes, stSettings.iFetchTimeoutMs),
      m_pServer(new httplib::Server)
{
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
        try {
            Route(req, res);
        } catch (...) {
            Log(QStringLiteral("faceservice: request failed inside the service"));
            res.status = 500;
            res.set_content("{}", "application/json");
        }
    };
    m_pServer->Post(".*", route);
    m_pServer->Get(".*", route);
    // Two photos as base64 and the JSON around them.
    m_pServer->set_payload_max_length(size_t(m_st.iMaxImageBytes) * 3 + 65536);
    m_pServer->set_read_timeout(10, 0);
    m_pServer->set_write_timeout(10, 0);
    m_pServer->set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this a kept-alive client waits out its delayed ACK.
    m_pServer->set_tcp_nodelay(true);
}

FaceService::~FaceService() = default;

int FaceService::Bind(int iPort)
{
    if (iPort == 0)
        return m_pServer->bind_to_any_port("127.0.0.1");
    return m_pServer->bind_to_port("127.0.0.1", iPort) ? iPort : -1;
}

bool FaceService::Serve() { return m_pServer->listen_after_bind(); }

void FaceService::Stop() { m_pServer->stop(); }

bool FaceService::OverQps(int iService)
{
    if (m_st.iQpsLimit <= 0)
        return false;
    QMutexLocker lock(&m_qpsMutex);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (m_qpsSecond[iService] != now) {
        m_qpsSecond[iService] = now;
        m_qpsCount[iService] = 0;
    }
    return ++m_qpsCount[iService] > m_st.iQpsLimit;
}

void FaceService::Route(const httplib::Request& req, httplib::Response& res)
{
    const QByteArray path = Bytes(req.path);
    if (req.has_header("X-TC-Action")) {
        Tencent(req, res);
    } else if (path == "/oauth/2.0/token") {
        BaiduToken(req, res);
    } else if (path == "/rest/2.0/face/v3/match") {
        BaiduFace(req, res, false);
    } else if (path == "/rest/2.0/face/v3/faceverify") {
        BaiduFace(req, res, true);
    } else if (path.startsWith("/rest/")) {
        SendJson(res, 200, BaiduError(3, QStringLiteral("Unsupported openapi method")));
    } else {
        SendJson(res, 404, QJsonObject{{QStringLiteral("error"), QStringLiteral("not found")}});
    }
}

// ---- Baidu ----

void FaceService::BaiduToken(const httplib::Request& req, httplib::Response& res)
{
    // Query parameters, or a form body (httplib merges both into params).
    const QString grant = QString::fromStdString(req.get_param_value("grant_type"));
    const QString id = QString::fromStdString(req.get_param_value("client_id"));
    const QString secret = QString::fromStdString(req.get_param_value("client_secret"));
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

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray token = "24." + RandomHex(16) + '.' + QByteArray::number(m_st.iTokenLifetimeSecs) + '.'
        + QByteArray::number(now + m_st.iTokenLifetimeSecs) + ".282335-offline";
    {
        QMutexLocker lock(&m_tokenMutex);
        for (auto it = m_tokens.begin(); it != m_tokens.end();)
            it = it->second <= now ? m_tokens.erase(it) : std::next(it);
        // A client that asks for a token per call must not grow the table without end.
        while (m_tokens.size() >= kMaxTokens) {
            auto oldest = m_tokens.begin();
            for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it)
                if (it->second < oldest->second)
                    oldest = it;
            m_tokens.erase(oldest);
        }
        m_tokens[token] = now + m_st.iTokenLifetimeSecs;
    }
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

void FaceService::BaiduFace(const httplib::Request& req, httplib::Response& res, bool bVerify)
{
    const char* what = bVerify ? "faceverify" : "match";
    auto reply = [&](const QJsonObject& o) {
        Log(QStringLiteral("faceservice: baidu %1: error_code %2").arg(QLatin1String(what)).arg(o.value(QStringLiteral("error_code")).toInt()));
        SendJson(res, 200, o);
    };
    const QByteArray token = Bytes(req.get_param_value("access_token"));
    qint64 expiry = -1;
    {
        QMutexLocker lock(&m_tokenMutex);
        const auto it = m_tokens.find(token);
        if (it != m_tokens.end())
            expiry = it->second;
    }
    if (token.isEmpty() || expiry < 0)
        return reply(BaiduError(110, QStringLiteral("Access token invalid or no longer valid")));
    if (expiry <= QDateTime::currentSecsSinceEpoch())
        return reply(BaiduError(111, QStringLiteral("Access token expired")));
    if (OverQps(kBaidu))
        return reply(BaiduError(18, QStringLiteral("Open api qps request limit reached")));

    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(Bytes(req.body), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return reply(BaiduError(222200, QStringLiteral("request body should be json format")));
    const QJsonArray images = doc.array();
    if ((!bVerify && images.size() != 2) || (bVerify && (images.isEmpty() || images.size() > 20)))
        return reply(BaiduError(222208, QStringLiteral("the number of image is incorrect")));
    reply(bVerify ? BaiduVerify(images) : BaiduMatch(images));
}

FaceService::Photo FaceService::Load(const QString& strUrl, const QString& strBase64) const
{
    Photo p;
    if (!strUrl.isEmpty()) {
        const PhotoFetcher::Result r = m_fetcher.Fetch(strUrl);
        p.strError = r.strError;
        switch (r.enStatus) {
        case PhotoFetcher::Ok: p.enKind = Photo::Ok; p.baData = r.baData; break;
        case PhotoFetcher::Refused: p.enKind = Photo::Refused; break;
        case PhotoFetcher::TooLarge: p.enKind = Photo::TooLarge; break;
        case PhotoFetcher::TimedOut: p.enKind = Photo::TimedOut; break;
        default: p.enKind = Photo::Unavailable; break;
        }
        if (p.enKind != Photo::Ok)
            Log(QStringLiteral("faceservice: photo %1 not fetched: %2").arg(LogAddress(strUrl), r.strError));
        return p;
    }
    if (strBase64.isEmpty())
        return p;
    if (qint64(strBase64.size()) > (m_st.iMaxImageBytes * 4) / 3 + 8) {
        p.enKind = Photo::TooLarge;
        p.strError = QStringLiteral("the image is larger than %1 bytes").arg(m_st.iMaxImageBytes);
        return p;
    }
    const auto decoded = QByteArray::fromBase64Encoding(strBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        p.enKind = Photo::BadBase64;
        p.strError = QStringLiteral("the image is not valid base64");
        return p;
    }
    p.baData = *decoded;
    p.enKind = qint64(p.baData.size()) > m_st.iMaxImageBytes ? Photo::TooLarge : Photo::Ok;
    if (p.enKind == Photo::TooLarge) {
        p.baData.clear();
        p.strError = QStringLiteral("the image is larger than %1 bytes").arg(m_st.iMaxImageBytes);
    }
    return p;
}

namespace
{
// Loads and analyses image i of a Baidu request; an empty object when it is usable, else the error reply.
QJsonObject BaiduPhotoError(const QJsonObject& img)
{
    const QString type = img.value(QStringLiteral("image_type")).toString();
    if (!img.value(QStringLiteral("image")).isString() || img.value(QStringLiteral("image")).toString().isEmpty())
        return BaiduError(222001, QStringLiteral("param[image] is null"));
    if (type == QLatin1String("FACE_TOKEN"))
        return BaiduError(222209, QStringLiteral("face token not exist"));
    if (type != QLatin1String("URL") && type != QLatin1String("BASE64"))
        return BaiduError(222015, QStringLiteral("param[image_type] format error"));
    return QJsonObject();
}
} // namespace

QJsonObject FaceService::BaiduMatch(const QJsonArray& images)
{
    QByteArray data[2];
    for (int i = 0; i < 2; ++i) {
        const QJsonObject img = images.at(i).toObject();
        const QJsonObject e = BaiduPhotoError(img);
        if (!e.isEmpty())
            return e;
        const bool bUrl = img.value(QStringLiteral("image_type")).toString() == QLatin1String("URL");
        const QString text = img.value(QStringLiteral("image")).toString();
        const Photo p = Load(bUrl ? text : QString(), bUrl ? QString() : text);
        switch (p.enKind) {
        case Photo::Ok: break;
        case Photo::TooLarge: return BaiduError(222304, QStringLiteral("image size is too large"));
        case Photo::BadBase64: return BaiduError(222203, QStringLiteral("image check fail"));
        default: return BaiduError(222204, QStringLiteral("image_url_download_fail"));
        }
        data[i] = p.baData;
    }
    // The comparison first; only when it fails are the photos analysed to say why.
    float score = 0;
    if (!VQ_CompareImages(data[0], data[1], score)) {
        for (int i = 0; i < 2; ++i) {
            VQFaceAnalysis a;
            if (!VQ_AnalyseImage(data[i], a, false))
                return EngineFault(a.error) ? BaiduError(222201, QStringLiteral("network not available"))
                                            : BaiduError(222203, QStringLiteral("image check fail"));
            if (a.faces.isEmpty())
                return BaiduError(222202, QStringLiteral("pic not has face"));
        }
        return BaiduError(222201, QStringLiteral("network not available"));
    }
    QJsonObject result;
    result.insert(QStringLiteral("score"), Round(qBound(0.0, double(score), 100.0), 4));
    QJsonArray faces;
    for (int i = 0; i < 2; ++i)
        faces.append(QJsonObject{{QStringLiteral("face_token"), QString::fromLatin1(RandomHex(16))}});
    result.insert(QStringLiteral("face_list"), faces);
    return BaiduOk(result);
}

QJsonObject FaceService::BaiduVerify(const QJsonArray& images)
{
    QJsonArray faces;
    double best = 0;
    for (int i = 0; i < images.size(); ++i) {
        const QJsonObject img = images.at(i).toObject();
        const QJsonObject e = BaiduPhotoError(img);
        if (!e.isEmpty())
            return e;
        const bool bUrl = img.value(QStringLiteral("image_type")).toString() == QLatin1String("URL");
        const QString text = img.value(QStringLiteral("image")).toString();
        const Photo p = Load(bUrl ? text : QString(), bUrl ? QString() : text);
        switch (p.enKind) {
        case Photo::Ok: break;
        case Photo::TooLarge: return BaiduError(222304, QStringLiteral("image size is too large"));
        case Photo::BadBase64: return BaiduError(222203, QStringLiteral("image check fail"));
        default: return BaiduError(222204, QStringLiteral("image_url_download_fail"));
        }
        VQFaceAnalysis a;
        if (!VQ_AnalyseImage(p.baData, a, true))
            return EngineFault(a.error) ? BaiduError(222201, QStringLiteral("network not available"))
                                        : BaiduError(222203, QStringLiteral("image check fail"));
        // Every photo must show a face, so that face_list[i] is the face of photo i.
        if (a.faces.isEmpty() || a.liveness < 0)
            return BaiduError(222202, QStringLiteral("pic not has face"));
        const bool bQuality = img.value(QStringLiteral("face_field")).toString().split(QLatin1Char(','))
                                  .contains(QStringLiteral("quality"), Qt::CaseInsensitive);
        faces.append(BaiduFaceEntry(a, bQuality));
        best = qMax(best, qBound(0.0, a.liveness, 1.0));
    }
    QJsonObject result;
    // The service's false-reject thresholds; the local engine has one uncalibrated pass mark.
    const double pass = Round(m_st.dLivenessPass, 4);
    result.insert(QStringLiteral("thresholds"), QJsonObject{{QStringLiteral("frr_1e-4"), pass},
                                                            {QStringLiteral("frr_1e-3"), pass},
                                                            {QStringLiteral("frr_1e-2"), pass}});
    result.insert(QStringLiteral("face_liveness"), Round(best, 6));
    result.insert(QStringLiteral("face_list"), faces);
    return BaiduOk(result);
}

// ---- Tencent ----

void FaceService::Tencent(const httplib::Request& req, httplib::Response& res)
{
    const QString action = QString::fromStdString(req.get_header_value("X-TC-Action"));
    auto reply = [&](const QJsonObject& o) {
        const QString code = o.value(QStringLiteral("Response")).toObject().value(QStringLiteral("Error")).toObject()
                                 .value(QStringLiteral("Code")).toString();
        Log(QStringLiteral("faceservice: tencent %1: %2").arg(action.left(40), code.isEmpty() ? QStringLiteral("ok") : code));
        SendJson(res, 200, o);
    };
    if (req.method != "POST")
        return reply(TencentError(QStringLiteral("UnsupportedProtocol"), QStringLiteral("Only POST requests are served.")));

    Tc3Request tc;
    tc.baMethod = Bytes(req.method);
    const QByteArray target = Bytes(req.target);
    const int q = target.indexOf('?');
    tc.baPath = q < 0 ? target : target.left(q);
    tc.baQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    for (const auto& h : req.headers) {
        const QByteArray name = Bytes(h.first).toLower();
        if (!tc.headers.contains(name))
            tc.headers.insert(name, Bytes(h.second));
    }
    tc.baBody = Bytes(req.body);
    const Tc3Verdict v = Tc3Verify(tc, "iai", m_st.strTencentSecretId.toUtf8(), m_st.strTencentSecretKey.toUtf8(),
                                   QDateTime::currentSecsSinceEpoch(), m_st.iMaxSkewSecs);
    if (!v.bOk)
        return reply(TencentError(v.strCode, v.strMessage));

    const QString version = QString::fromStdString(req.get_header_value("X-TC-Version"));
    if (version.isEmpty())
        return reply(TencentError(QStringLiteral("MissingParameter"), QStringLiteral("The request is missing a required parameter `Version`.")));
    if (version != QLatin1String("2018-03-01") && version != QLatin1String("2020-03-03"))
        return reply(TencentError(QStringLiteral("NoSuchVersion"), QStringLiteral("The requested version `%1` of API `%2` does not exist.").arg(version.left(20), action.left(40))));
    if (action != QLatin1String("CompareFace") && action != QLatin1String("DetectLiveFace"))
        return reply(TencentError(QStringLiteral("InvalidAction"), QStringLiteral("The requested action `%1` does not exist.").arg(action.left(40))));
    if (OverQps(kTencent))
        return reply(TencentError(QStringLiteral("RequestLimitExceeded"), QStringLiteral("Your current request times exceeds the limit, please try again later.")));

    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(tc.baBody, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return reply(TencentError(QStringLiteral("InvalidParameter"), QStringLiteral("The request body is not a JSON object.")));
    reply(action == QLatin1String("CompareFace") ? TencentCompare(doc.object(), version) : TencentLive(doc.object(), version));
}

namespace
{
// The error reply for a photo that cannot be judged, or an empty object.
QJsonObject TencentPhotoError(FaceService::Photo::Kind enKind, const QString& strError)
{
    switch (enKind) {
    case FaceService::Photo::Ok: return QJsonObject();
    case FaceService::Photo::Empty: return TencentError(QStringLiteral("InvalidParameterValue.ImageEmpty"), QStringLiteral("The image is empty."));
    case FaceService::Photo::BadBase64: return TencentError(QStringLiteral("FailedOperation.ImageDecodeFailed"), QStringLiteral("The image could not be decoded: %1").arg(strError));
    case FaceService::Photo::TooLarge: return TencentError(QStringLiteral("FailedOperation.ImageSizeExceed"), QStringLiteral("The image is too large: %1").arg(strError));
    default: return TencentError(QStringLiteral("FailedOperation.ImageDownloadError"), QStringLiteral("The image could not be downloaded: %1").arg(strError));
    }
}
} // namespace

QJsonObject FaceService::TencentCompare(const QJsonObject& params, const QString&)
{
    QByteArray data[2];
    const char* const urls[2] = {"UrlA", "UrlB"};
    const char* const images[2] = {"ImageA", "ImageB"};
    for (int i = 0; i < 2; ++i) {
        const Photo p = Load(params.value(QLatin1String(urls[i])).toString(), params.value(QLatin1String(images[i])).toString());
        const QJsonObject e = TencentPhotoError(p.enKind, p.strError);
        if (!e.isEmpty())
            return e;
        data[i] = p.baData;
    }
    float score = 0;
    if (!VQ_CompareImages(data[0], data[1], score)) {
        for (int i = 0; i < 2; ++i) {
            VQFaceAnalysis a;
            if (!VQ_AnalyseImage(data[i], a, false))
                return EngineFault(a.error) ? TencentError(QStringLiteral("FailedOperation.ServerError"), QStringLiteral("Internal error of the face engine."))
                                            : TencentPhotoError(Photo::BadBase64, a.error);
            if (a.faces.isEmpty())
                return TencentError(QStringLiteral("InvalidParameterValue.NoFaceInPhoto"), QStringLiteral("There is no face in the photo %1.").arg(QLatin1String(i ? "B" : "A")));
        }
        return TencentError(QStringLiteral("FailedOperation.ServerError"), QStringLiteral("Internal error of the face engine."));
    }
    QJsonObject r;
    r.insert(QStringLiteral("Score"), Round(qBound(0.0, double(score), 100.0), 4));
    r.insert(QStringLiteral("FaceModelVersion"), QStringLiteral("3.0"));
    return TencentResponse(r);
}

QJsonObject FaceService::TencentLive(const QJsonObject& params, const QString& strVersion)
{
    const Photo p = Load(params.value(QStringLiteral("Url")).toString(), params.value(QStringLiteral("Image")).toString());
    const QJsonObject e = TencentPhotoError(p.enKind, p.strError);
    if (!e.isEmpty())
        return e;
    VQFaceAnalysis a;
    if (!VQ_AnalyseImage(p.baData, a, true))
        return EngineFault(a.error) ? TencentError(QStringLiteral("FailedOperation.ServerError"), QStringLiteral("Internal error of the face engine."))
                                    : TencentPhotoError(Photo::BadBase64, a.error);
    if (a.faces.isEmpty() || a.liveness < 0)
        return TencentError(QStringLiteral("InvalidParameterValue.NoFaceInPhoto"), QStringLiteral("There is no face in the photo."));
    const double live = qBound(0.0, a.liveness, 1.0);
    QJsonObject r;
    r.insert(QStringLiteral("Score"), Round(live * 100.0, 4));
    r.insert(QStringLiteral("FaceModelVersion"), QStringLiteral("3.0"));
    if (strVersion == QLatin1String("2020-03-03"))
        r.insert(QStringLiteral("IsLiveness"), live >= m_st.dLivenessPass);
    return TencentResponse(r);
}
