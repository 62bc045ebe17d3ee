// The face service's router: the HTTP server, the limits every request meets, the judging queue, and
// the photo loading both APIs share; the APIs themselves are in baiduapi.cpp and tencentapi.cpp.

#include "faceservice.h"
#include "faceservice_p.h"
#include "dvzdate_p.h"

#include "guardedserver.h"
#include "judgequeue.h"
#include "vqfaceengine.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <cmath>
#include <cstdio>

using namespace ServiceRequests;

namespace FaceServiceDetail
{
void Log(const QString& strLine)
{
    const QByteArray line = DvzDate::LocalStamp(QDateTime::currentDateTime()) + ' ' + strLine.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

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

QByteArray RandomHex(int iBytes)
{
    QByteArray raw(iBytes, Qt::Uninitialized);
    for (int i = 0; i < iBytes; ++i)
        raw[i] = char(QRandomGenerator::system()->bounded(256));
    return raw.toHex();
}

int RemainingMs(FaceService::Deadline deadline)
{
    return int(qMax<qint64>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

double Round(double d, int iDigits)
{
    const double f = std::pow(10.0, iDigits);
    return std::round(d * f) / f;
}
bool ServiceFault(VQFaceFailure enFailure) { return enFailure == VQFaceFailure::EngineFault; }

QJsonObject BaiduBusy(const QString& strWhy) { return BaiduError(18, QStringLiteral("Open api qps request limit reached: ") + strWhy); }

QJsonObject TencentBusy(const QString& strWhy)
{
    return TencentError(QStringLiteral("RequestLimitExceeded"),
                        QStringLiteral("Your current request times exceeds the limit, please try again later: ") + strWhy);
}

} // namespace FaceServiceDetail

using namespace FaceServiceDetail;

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

