#include "faceservice.h"

#include "guardedserver.h"
#include "judgequeue.h"
#include "tc3verifier.h"
#include "vqfaceengine.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <cmath>
#include <cstdio>

using namespace ServiceRequests;

namespace
{
enum { kBaidu = 0, kTencent = 1 };
using Clock = std::chrono::steady_clock;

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

bool Late(FaceService::Deadline deadline) { return Clock::now() >= deadline; }

int RemainingMs(FaceService::Deadline deadline)
{
    return int(qMax<qint64>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// ---- replies ----

QJsonObject BaiduOk(const QJsonObject& result)
{
    QJsonObject o = BaiduError(0, QStringLiteral("SUCCESS"));
    o.insert(QStringLiteral("result"), result);
    return o;
}

QJsonObject BaiduBusy(const QString& strWhy) { return BaiduError(18, QStringLiteral("Open api qps request limit reached: ") + strWhy); }

QJsonObject TencentBusy(const QString& strWhy)
{
    return TencentError(QStringLiteral("RequestLimitExceeded"),
                        QStringLiteral("Your current request times exceeds the limit, please try again later: ") + strWhy);
}

// What a failed analysis says: the engine's own faults (its models missing or unloadable, or the
// engine itself failing) are the service's failure, to be retried elsewhere; everything else the
// engine refuses is the photo's fault, so that a client does not send the same photo again.
bool ServiceFault(VQFaceFailure enFailure) { return enFailure == VQFaceFailure::EngineFault; }

QJsonObject BaiduEngineError(VQFaceFailure enFailure)
{
    if (ServiceFault(enFailure))
        return BaiduError(222201, QStringLiteral("network not available"));
    return BaiduError(222203, QStringLiteral("image check fail"));
}

QJsonObject TencentEngineError(VQFaceFailure enFailure, const QString& strError)
{
    if (ServiceFault(enFailure))
        return TencentError(QStringLiteral("FailedOperation.ServerError"), QStringLiteral("Internal error of the face engine."));
    return TencentError(QStringLiteral("FailedOperation.ImageDecodeFailed"),
                        QStringLiteral("The image could not be used: %1").arg(strError.left(200)));
}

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

// The error reply for a photo that cannot be judged, or an empty object.
QJsonObject TencentPhotoError(FaceService::Photo::Kind enKind, const QString& strError)
{
    switch (enKind) {
    case FaceService::Photo::Ok: return QJsonObject();
    case FaceService::Photo::Late: return TencentBusy(QStringLiteral("the photos could not be judged in time"));
    case FaceService::Photo::Empty: return TencentError(QStringLiteral("InvalidParameterValue.ImageEmpty"), QStringLiteral("The image is empty."));
    case FaceService::Photo::BadBase64: return TencentError(QStringLiteral("FailedOperation.ImageDecodeFailed"), QStringLiteral("The image could not be decoded: %1").arg(strError));
    case FaceService::Photo::TooLarge: return TencentError(QStringLiteral("FailedOperation.ImageSizeExceed"), QStringLiteral("The image is too large: %1").arg(strError));
    default: return TencentError(QStringLiteral("FailedOperation.ImageDownloadError"), QStringLiteral("The image could not be downloaded: %1").arg(strError));
    }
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
    : m_st(stSettings),
      m_fetcher(stSettings.strStoreRoot, stSettings.iMaxImageBytes, stSettings.iFetchTimeoutMs,
                stSettings.strStoreEndpoint, stSettings.listPhotoHosts),
      m_tokens(stSettings.baTokenSecret, stSettings.strBaiduApiKey.toUtf8())
{
    GuardedServer::Limits limits;
    limits.iThreads = m_st.iConnectionThreads;
    limits.iBacklog = m_st.iListenBacklog;
    limits.iReadTimeoutMs = m_st.iReadTimeoutMs;
    // The body limit, and room for the head and a chunked body's framing.
    limits.iMaxRequestBytes = m_st.MaxBodyBytes() * 2 + 1024 * 1024;
    m_pServer.reset(new GuardedServer(limits));
    const int iWorkers = m_st.iJudgeWorkers > 0 ? m_st.iJudgeWorkers : qMax(2, QThread::idealThreadCount());
    m_pQueue.reset(new JudgeQueue(iWorkers, m_st.iMaxPendingJobs));
    if (m_tokens.HasOwnSecret())
        Log(QStringLiteral("faceservice: no [faceservice] tokenSecret set: Baidu access tokens are valid at this instance only"));

    auto guarded = [this](const httplib::Request& req, const QByteArray& body, httplib::Response& res) {
        try {
            Route(req, body, res);
        } catch (...) {
            Log(QStringLiteral("faceservice: request failed inside the service"));
            res.status = 500;
            res.set_content("{}", "application/json");
        }
    };
    // Bodies are read here, against the limit, as they arrive: the library would read a chunked
    // body whole into memory whatever its length.
    const qint64 iMaxBody = m_st.MaxBodyBytes();
    m_pServer->Post(".*", [guarded, iMaxBody](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
        QByteArray body;
        bool bTooLarge = false;
        const bool bRead = reader([&](const char* data, size_t len) {
            if (body.size() + qint64(len) > iMaxBody) {
                bTooLarge = true;
                return false;
            }
            body.append(data, int(len));
            return true;
        });
        // A Content-Length over the limit is refused by the library itself, which says so in the status.
        bTooLarge = bTooLarge || res.status == 413;
        if (!bRead || bTooLarge) {
            GuardedServer::CloseAfterReply();
            Log(bTooLarge ? QStringLiteral("faceservice: request body over %1 bytes refused").arg(iMaxBody)
                          : QStringLiteral("faceservice: request body not received"));
            res.set_header("Connection", "close");
            SendJson(res, bTooLarge ? 413 : 400,
                     QJsonObject{{QStringLiteral("error"), bTooLarge ? QStringLiteral("request body too large")
                                                                     : QStringLiteral("request body not received")}});
            return;
        }
        guarded(req, body, res);
    });
    m_pServer->Get(".*", [guarded](const httplib::Request& req, httplib::Response& res) { guarded(req, QByteArray(), res); });
    // Only POST has a body here; any other method that sends one is refused before it is read.
    m_pServer->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const bool bBody = req.has_header("Transfer-Encoding")
            || (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (req.method == "POST" && !bBody && !req.has_header("Content-Length")) {
            // Without a length the body would run until the client closes: refused at once.
            SendJson(res, 411, QJsonObject{{QStringLiteral("error"), QStringLiteral("a POST needs Content-Length or chunked")}});
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" || !bBody)
            return httplib::Server::HandlerResponse::Unhandled;
        GuardedServer::CloseAfterReply();
        res.set_header("Connection", "close");
        SendJson(res, 400, QJsonObject{{QStringLiteral("error"), QStringLiteral("a body is accepted with POST only")}});
        return httplib::Server::HandlerResponse::Handled;
    });
    m_pServer->set_payload_max_length(size_t(iMaxBody));
    m_pServer->set_write_timeout(10, 0);
    m_pServer->set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this a kept-alive client waits out its delayed ACK.
    m_pServer->set_tcp_nodelay(true);
}

FaceService::~FaceService() = default;

int FaceService::Bind(int iPort) { return m_pServer->Bind(iPort); }

bool FaceService::Serve() { return m_pServer->listen_after_bind(); }

void FaceService::Stop()
{
    m_pQueue->Stop();
    m_pServer->Shutdown();
}

bool FaceService::WaitIdle(int iMs) { return m_pQueue->WaitIdle(iMs); }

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

QJsonObject FaceService::Judge(std::function<QJsonObject(Deadline)> job, const QJsonObject& busy)
{
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(m_st.iRequestTimeoutMs);
    // Shared with the worker: after a time-out the worker may still write to it.
    auto answer = std::make_shared<QJsonObject>();
    const JudgeQueue::Outcome o = m_pQueue->Run([job, answer, deadline] { *answer = job(deadline); }, m_st.iRequestTimeoutMs);
    switch (o) {
    case JudgeQueue::Done: return *answer;
    case JudgeQueue::Full: Log(QStringLiteral("faceservice: every worker busy and the queue full")); break;
    case JudgeQueue::TimedOut: Log(QStringLiteral("faceservice: not judged within %1 ms").arg(m_st.iRequestTimeoutMs)); break;
    case JudgeQueue::Stopped: break;
    }
    return busy;
}

void FaceService::Route(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res)
{
    const QByteArray path = Bytes(req.path);
    if (req.has_header("X-TC-Action")) {
        Tencent(req, baBody, res);
    } else if (path == "/oauth/2.0/token") {
        BaiduToken(req, baBody, res);
    } else if (path == "/rest/2.0/face/v3/match") {
        BaiduFace(req, baBody, res, false);
    } else if (path == "/rest/2.0/face/v3/faceverify") {
        BaiduFace(req, baBody, res, true);
    } else if (path.startsWith("/rest/")) {
        SendJson(res, 200, BaiduError(3, QStringLiteral("Unsupported openapi method")));
    } else {
        SendJson(res, 404, QJsonObject{{QStringLiteral("error"), QStringLiteral("not found")}});
    }
}

// ---- Baidu ----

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
    reply(Judge([this, r, bVerify](Deadline d) { return bVerify ? BaiduVerify(r, d) : BaiduMatch(r, d); },
                BaiduBusy(QStringLiteral("the photos could not be judged in time"))));
}

FaceService::Photo FaceService::Load(const PhotoRef& ref, Deadline deadline) const
{
    Photo p;
    if (!ref.strUrl.isEmpty()) {
        // A fetch given less than its own time-out is cut by the request's deadline.
        const int iBudget = RemainingMs(deadline);
        const bool bCutByDeadline = iBudget < m_st.iFetchTimeoutMs;
        const PhotoFetcher::Result r = m_fetcher.Fetch(ref.strUrl, iBudget);
        p.strError = r.strError;
        switch (r.enStatus) {
        case PhotoFetcher::Ok: p.enKind = Photo::Ok; p.baData = r.baData; break;
        case PhotoFetcher::Refused: p.enKind = Photo::Refused; break;
        case PhotoFetcher::TooLarge: p.enKind = Photo::TooLarge; break;
        case PhotoFetcher::TimedOut: p.enKind = bCutByDeadline ? Photo::Late : Photo::TimedOut; break;
        default: p.enKind = Photo::Unavailable; break;
        }
        if (p.enKind != Photo::Ok)
            Log(QStringLiteral("faceservice: photo %1 not fetched: %2%3").arg(LogAddress(ref.strUrl), r.strError,
                                                                            r.strLog.isEmpty() ? QString() : QStringLiteral(" (") + r.strLog + QLatin1Char(')')));
        return p;
    }
    const QString& strBase64 = ref.strBase64;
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

QJsonObject FaceService::BaiduMatch(const BaiduRequest& r, Deadline deadline) const
{
    const QJsonObject late = BaiduBusy(QStringLiteral("the photos could not be judged in time"));
    QByteArray data[2];
    for (int i = 0; i < 2; ++i) {
        const Photo p = Load(r.images.at(i).photo, deadline);
        const QJsonObject e = BaiduPhotoError(p.enKind);
        if (!e.isEmpty())
            return e;
        data[i] = p.baData;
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

QJsonObject FaceService::BaiduVerify(const BaiduRequest& r, Deadline deadline) const
{
    QJsonArray faces;
    double best = 0;
    for (const BaiduImage& img : r.images) {
        if (Late(deadline))
            return BaiduBusy(QStringLiteral("the photos could not be judged in time"));
        const Photo p = Load(img.photo, deadline);
        const QJsonObject e = BaiduPhotoError(p.enKind);
        if (!e.isEmpty())
            return e;
        VQFaceAnalysis a;
        if (!VQ_AnalyseImage(p.baData, a, true)) {
            Log(QStringLiteral("faceservice: baidu faceverify: %1").arg(a.error.left(200)));
            return BaiduEngineError(a.failure);
        }
        // Every photo must show a face, so that face_list[i] is the face of photo i.
        if (a.faces.isEmpty() || a.liveness < 0)
            return BaiduError(222202, QStringLiteral("pic not has face"));
        faces.append(BaiduFaceEntry(a, img.bQuality));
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

namespace
{
// The request as the TC3 verifier sees it.
Tc3Request MakeTc3Request(const httplib::Request& req, const QByteArray& baBody)
{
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
    tc.baBody = baBody;
    return tc;
}
} // namespace

void FaceService::Tencent(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res)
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

    const Tc3Verdict v = Tc3Verify(MakeTc3Request(req, baBody), "iai", m_st.strTencentSecretId.toUtf8(),
                                   m_st.strTencentSecretKey.toUtf8(), QDateTime::currentSecsSinceEpoch(), m_st.iMaxSkewSecs);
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

    QJsonObject params, error;
    if (!ParseTencent(baBody, params, error))
        return reply(error);
    const bool bCompare = action == QLatin1String("CompareFace");
    reply(Judge([this, params, version, bCompare](Deadline d) { return bCompare ? TencentCompare(params, d) : TencentLive(params, version, d); },
                TencentBusy(QStringLiteral("the photos could not be judged in time"))));
}

QJsonObject FaceService::TencentCompare(const QJsonObject& params, Deadline deadline) const
{
    const QJsonObject late = TencentBusy(QStringLiteral("the photos could not be judged in time"));
    QByteArray data[2];
    const char* const suffix[2] = {"A", "B"};
    for (int i = 0; i < 2; ++i) {
        const Photo p = Load(TencentPhoto(params, suffix[i]), deadline);
        const QJsonObject e = TencentPhotoError(p.enKind, p.strError);
        if (!e.isEmpty())
            return e;
        data[i] = p.baData;
    }
    if (Late(deadline))
        return late;
    VQFaceComparison c;
    if (!VQ_CompareImagesDetailed(data[0], data[1], c)) {
        const char* const which = c.photo == 2 ? suffix[1] : suffix[0];
        Log(QStringLiteral("faceservice: tencent CompareFace: photo %1: %2").arg(QLatin1String(which), c.error.left(200)));
        if (c.failure == VQFaceFailure::NoFace)
            return TencentError(QStringLiteral("InvalidParameterValue.NoFaceInPhoto"), QStringLiteral("There is no face in the photo %1.").arg(QLatin1String(which)));
        return TencentEngineError(c.failure, c.error);
    }
    const float score = c.score;
    QJsonObject r;
    r.insert(QStringLiteral("Score"), Round(qBound(0.0, double(score), 100.0), 4));
    r.insert(QStringLiteral("FaceModelVersion"), QStringLiteral("3.0"));
    return TencentResponse(r);
}

QJsonObject FaceService::TencentLive(const QJsonObject& params, const QString& strVersion, Deadline deadline) const
{
    const Photo p = Load(TencentPhoto(params, ""), deadline);
    const QJsonObject e = TencentPhotoError(p.enKind, p.strError);
    if (!e.isEmpty())
        return e;
    if (Late(deadline))
        return TencentBusy(QStringLiteral("the photo could not be judged in time"));
    VQFaceAnalysis a;
    if (!VQ_AnalyseImage(p.baData, a, true)) {
        Log(QStringLiteral("faceservice: tencent DetectLiveFace: %1").arg(a.error.left(200)));
        return TencentEngineError(a.failure, a.error);
    }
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
