// The face service's router: the HTTP server, the limits every request meets, the judging queue, and
// the photo loading both APIs share; the APIs themselves are in baiduapi.cpp and tencentapi.cpp.

#include "faceservice.h"
#include "faceservice_p.h"
#include "dvzdate_p.h"
#include "dvzurl_p.h"

#include "guardedserver.h"
#include "judgequeue.h"
#include "vqfaceengine.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <thread>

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
    return DvzUrl::Shown(strUrl);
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

namespace
{
// A request read and not yet answered, for the drain.
struct InHand
{
    explicit InHand(std::atomic<int>& n) : m_n(n) { ++m_n; }
    ~InHand() { --m_n; }
    std::atomic<int>& m_n;
};
} // namespace

FaceService::FaceService(const FaceServiceSettings& stSettings)
    : m_st(stSettings),
      m_fetcher(stSettings.strStoreRoot, stSettings.iMaxImageBytes, stSettings.iFetchTimeoutMs,
                stSettings.strStoreEndpoint, stSettings.listPhotoHosts),
      m_tokens(stSettings.baTokenSecret, stSettings.strBaiduApiKey.toUtf8()),
      m_limits(stSettings.ReloadableLimits())
{
    // Qt seeds its global generator on first use without ordering that with other threads' first
    // use; the connection threads (error answers' log_id) would race on it, so it is seeded here.
    QRandomGenerator::global()->generate();
    GuardedServer::Limits limits;
    limits.iThreads = m_st.iConnectionThreads;
    limits.iBacklog = m_st.iListenBacklog;
    limits.iMaxConnections = m_st.iMaxConnections;
    limits.iReadTimeoutMs = m_st.iReadTimeoutMs;
    // The body limit, and room for the head and a chunked body's framing.
    limits.iMaxRequestBytes = m_st.MaxBodyBytes() * 2 + 1024 * 1024;
    m_pServer.reset(new GuardedServer(limits));
    const int iWorkers = m_st.JudgeWorkers();
    m_pQueue.reset(new JudgeQueue(iWorkers, m_st.iMaxPendingJobs));
    m_pFetchQueue.reset(new JudgeQueue(m_st.FetchWorkers(), m_st.iMaxPendingJobs));
    Log(QStringLiteral("faceservice: %1 judge workers (%2), %3 fetch workers")
            .arg(iWorkers)
            .arg(m_st.iJudgeWorkers > 0 ? QStringLiteral("judgeWorkers")
                                        : QStringLiteral("%1 usable cores").arg(FaceServiceSettings::UsableCores()))
            .arg(m_st.FetchWorkers()));
    m_modelLoader = std::thread([this] { LoadModels(); });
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
        if (m_bDraining) {
            GuardedServer::CloseAfterReply();
            res.set_header("Connection", "close");
        }
    };
    // Bodies are read here, against the limit, as they arrive: the library would read a chunked
    // body whole into memory whatever its length.
    const qint64 iMaxBody = m_st.MaxBodyBytes();
    m_pServer->Post(".*", [this, guarded, iMaxBody](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
        const InHand inHand(m_iInHand);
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
            CountRefused(req);
            return;
        }
        guarded(req, body, res);
    });
    m_pServer->Get(".*", [this, guarded](const httplib::Request& req, httplib::Response& res) {
        const InHand inHand(m_iInHand);
        guarded(req, QByteArray(), res);
    });
    // Only POST has a body here; any other method that sends one is refused before it is read.
    m_pServer->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const bool bBody = req.has_header("Transfer-Encoding")
            || (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (req.method == "POST" && !bBody && !req.has_header("Content-Length")) {
            // Without a length the body would run until the client closes: refused at once, and
            // the connection closed, so that what follows is never read as another request.
            GuardedServer::CloseAfterReply();
            res.set_header("Connection", "close");
            SendJson(res, 411, QJsonObject{{QStringLiteral("error"), QStringLiteral("a POST needs Content-Length or chunked")}});
            CountRefused(req);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" || !bBody)
            return httplib::Server::HandlerResponse::Unhandled;
        GuardedServer::CloseAfterReply();
        res.set_header("Connection", "close");
        SendJson(res, 400, QJsonObject{{QStringLiteral("error"), QStringLiteral("a body is accepted with POST only")}});
        CountRefused(req);
        return httplib::Server::HandlerResponse::Handled;
    });
    m_pServer->set_payload_max_length(size_t(iMaxBody));
    m_pServer->set_write_timeout(10, 0);
    m_pServer->set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this a kept-alive client waits out its delayed ACK.
    m_pServer->set_tcp_nodelay(true);
}

FaceService::~FaceService()
{
    if (m_modelLoader.joinable())
        m_modelLoader.join();
}

int FaceService::Bind(int iPort, const QString& strAddress) { return m_pServer->Bind(iPort, strAddress.toStdString()); }

bool FaceService::Serve() { return m_pServer->listen_after_bind(); }

bool FaceService::Running() const { return m_pServer->is_running(); }

void FaceService::BeginDrain()
{
    const bool bFirst = !m_bDraining.exchange(true);
    m_pServer->Drain();
    // Logged once the listening socket is closed: from this line on no connection is accepted.
    if (bFirst)
        Log(QStringLiteral("faceservice: draining: no new connections, %1 requests in hand").arg(m_iInHand.load()));
}

void FaceService::Stop()
{
    m_pFetchQueue->Stop();
    m_pQueue->Stop();
    m_pServer->Shutdown();
}

bool FaceService::WaitIdle(int iMs)
{
    const auto start = Clock::now();
    if (!m_pQueue->WaitIdle(iMs))
        return false;
    const int iLeft = iMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return m_pFetchQueue->WaitIdle(qMax(1, iLeft));
}

FaceServiceSettings::Limits FaceService::CurrentLimits() const
{
    QMutexLocker lock(&m_limitsMutex);
    return m_limits;
}

int FaceService::RequestTimeoutMs() const { return CurrentLimits().iRequestTimeoutMs; }

void FaceService::Reload(const FaceServiceSettings& stSettings)
{
    const FaceServiceSettings::Limits l = stSettings.ReloadableLimits();
    {
        QMutexLocker lock(&m_limitsMutex);
        m_limits = l;
    }
    m_pQueue->SetMaxPending(l.iMaxPendingJobs);
    m_pFetchQueue->SetMaxPending(l.iMaxPendingJobs);
    m_fetcher.SetTimeoutMs(l.iFetchTimeoutMs);
    Log(QStringLiteral("faceservice: settings reloaded: qpsLimit %1, maxPendingJobs %2, requestTimeoutMs %3, fetchTimeoutMs %4 "
                       "(every other setting needs a restart)")
            .arg(l.iQpsLimit).arg(l.iMaxPendingJobs).arg(l.iRequestTimeoutMs).arg(l.iFetchTimeoutMs));
}

void FaceService::LoadModels()
{
    // A plain grey picture: it decodes everywhere, shows no face, and its analysis needs every model
    // a request needs.
    const int w = 160, h = 120;
    const int iRow = w * 3; // a multiple of 4: no row padding
    QByteArray bmp(54, '\0');
    auto put32 = [&bmp](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            bmp[at + i] = char((v >> (8 * i)) & 0xff);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, quint32(54 + iRow * h));
    put32(10, 54);
    put32(14, 40);
    put32(18, quint32(w));
    put32(22, quint32(h));
    bmp[26] = 1;  // planes
    bmp[28] = 24; // bits per pixel
    put32(34, quint32(iRow * h));
    bmp.append(QByteArray(iRow * h, char(128)));
    VQFaceAnalysis a;
    const bool bOk = VQ_AnalyseImage(bmp, a, true);
    if (bOk || a.failure != VQFaceFailure::EngineFault) {
        if (!bOk)
            Log(QStringLiteral("faceservice: the models' first analysis refused its picture: %1").arg(a.error.left(200)));
        m_iModels = ModelsLoaded;
        Log(QStringLiteral("faceservice: face models loaded"));
        return;
    }
    m_strModelError = a.error.left(200).simplified();
    m_iModels = ModelsFailed;
    Log(QStringLiteral("faceservice: face models not loaded: %1").arg(m_strModelError));
}

bool FaceService::Ready(QString& strWhy) const
{
    if (m_bDraining) {
        strWhy = QStringLiteral("draining");
        return false;
    }
    switch (m_iModels.load()) {
    case ModelsLoading: strWhy = QStringLiteral("the face models are loading"); return false;
    case ModelsFailed: strWhy = QStringLiteral("the face models are not loaded: ") + m_strModelError; return false;
    default: break;
    }
    return m_fetcher.StoreReachable(1000, strWhy);
}

bool FaceService::Health(const httplib::Request& req, httplib::Response& res)
{
    if (req.method != "GET" && req.method != "HEAD")
        return false;
    const QByteArray path = Bytes(req.path);
    if (path == "/healthz") {
        res.status = 200;
        res.set_content("alive\n", "text/plain; charset=utf-8");
    } else if (path == "/readyz") {
        QString why;
        const bool bReady = Ready(why);
        res.status = bReady ? 200 : 503;
        res.set_content(bReady ? std::string("ready\n") : why.toStdString() + '\n', "text/plain; charset=utf-8");
    } else if (path == "/metrics") {
        ServiceMetrics::Gauges g;
        const JudgeQueue::Load judge = m_pQueue->Current();
        const JudgeQueue::Load fetch = m_pFetchQueue->Current();
        g.iJudgeWorkers = judge.iWorkers;
        g.iJudgeRunning = judge.iRunning;
        g.iJudgeWaiting = judge.iWaiting;
        g.iFetchWorkers = fetch.iWorkers;
        g.iFetchRunning = fetch.iRunning;
        g.iFetchWaiting = fetch.iWaiting;
        g.iInHand = qMax(0, m_iInHand.load() - 1); // not this request itself
        g.bDraining = m_bDraining;
        g.bModelsLoaded = m_iModels.load() == ModelsLoaded;
        res.status = 200;
        res.set_content(m_metrics.Exposition(g).toStdString(), "text/plain; version=0.0.4; charset=utf-8");
    } else {
        return false;
    }
    return true;
}

void FaceService::CountRefused(const httplib::Request& req)
{
    m_metrics.Count(ServiceMetrics::ApiOf(Bytes(req.path), Bytes(req.get_header_value("X-TC-Action")), req.has_header("X-TC-Action")),
                    ServiceMetrics::ClientError);
}

bool FaceService::OverQps(int iService)
{
    const int iLimit = CurrentLimits().iQpsLimit;
    if (iLimit <= 0)
        return false;
    QMutexLocker lock(&m_qpsMutex);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (m_qpsSecond[iService] != now) {
        m_qpsSecond[iService] = now;
        m_qpsCount[iService] = 0;
    }
    return ++m_qpsCount[iService] > iLimit;
}

QJsonObject FaceService::Judge(const QVector<PhotoRef>& refs, std::function<QJsonObject(Deadline, const FetchedPhotos&)> job,
                               const QJsonObject& busy)
{
    const int iTimeoutMs = RequestTimeoutMs();
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    QStringList listUrls;
    for (const PhotoRef& ref : refs)
        if (!ref.strUrl.isEmpty() && !listUrls.contains(ref.strUrl))
            listUrls << ref.strUrl;
    // Shared with the workers: after a time-out a worker may still write to them.
    auto fetched = std::make_shared<FetchedPhotos>();
    auto answer = std::make_shared<QJsonObject>();
    auto said = [&](JudgeQueue::Outcome o, const char* pszPool) {
        switch (o) {
        case JudgeQueue::Done: break;
        case JudgeQueue::Full: Log(QStringLiteral("faceservice: every %1 worker busy and its queue full").arg(QLatin1String(pszPool))); break;
        case JudgeQueue::TimedOut: Log(QStringLiteral("faceservice: not judged within %1 ms").arg(iTimeoutMs)); break;
        case JudgeQueue::Stopped: break;
        }
        return o == JudgeQueue::Done;
    };
    if (!listUrls.isEmpty()) {
        auto out = std::make_shared<FetchedPhotos>();
        const JudgeQueue::Outcome o = m_pFetchQueue->Run([this, listUrls, deadline, out] { FetchAll(listUrls, deadline, *out); },
                                                         RemainingMs(deadline));
        if (!said(o, "fetch"))
            return busy;
        fetched = out;
        // A photo that could not be had ends the job before any judging: its error is answered
        // here, without a judge worker.
        for (const Photo& p : *fetched)
            if (p.enKind != Photo::Ok)
                return job(deadline, *fetched);
    }
    const JudgeQueue::Outcome o = m_pQueue->Run(
        [this, job, answer, deadline, fetched] {
            const auto start = Clock::now();
            *answer = job(deadline, *fetched);
            m_metrics.ObserveJudge(std::chrono::duration<double>(Clock::now() - start).count());
        },
        RemainingMs(deadline));
    return said(o, "judge") ? *answer : busy;
}

void FaceService::FetchAll(const QStringList& listUrls, Deadline deadline, FetchedPhotos& out) const
{
    qint64 iHeld = 0;
    for (const QString& url : listUrls) {
        const Photo p = FetchOne(url, deadline);
        out.insert(url, p);
        iHeld += p.baData.size();
        if (p.enKind != Photo::Ok || iHeld > m_st.MaxBodyBytes())
            return;
    }
}

FaceService::Photo FaceService::FetchOne(const QString& strUrl, Deadline deadline) const
{
    Photo p;
    if (Late(deadline)) {
        p.enKind = Photo::Late;
        return p;
    }
    // A fetch given less than its own time-out is cut by the request's deadline.
    const int iBudget = RemainingMs(deadline);
    const bool bCutByDeadline = iBudget < m_fetcher.TimeoutMs();
    const auto start = Clock::now();
    const PhotoFetcher::Result r = m_fetcher.Fetch(strUrl, iBudget);
    m_metrics.ObserveFetch(std::chrono::duration<double>(Clock::now() - start).count());
    p.strError = r.strError;
    switch (r.enStatus) {
    case PhotoFetcher::Ok: p.enKind = Photo::Ok; p.baData = r.baData; break;
    case PhotoFetcher::Refused: p.enKind = Photo::Refused; break;
    case PhotoFetcher::TooLarge: p.enKind = Photo::TooLarge; break;
    case PhotoFetcher::TimedOut: p.enKind = bCutByDeadline ? Photo::Late : Photo::TimedOut; break;
    default: p.enKind = Photo::Unavailable; break;
    }
    if (p.enKind != Photo::Ok)
        Log(QStringLiteral("faceservice: photo %1 not fetched: %2%3").arg(LogAddress(strUrl), r.strError,
                                                                        r.strLog.isEmpty() ? QString() : QStringLiteral(" (") + r.strLog + QLatin1Char(')')));
    return p;
}

void FaceService::Route(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res)
{
    if (Health(req, res))
        return;
    const QByteArray path = Bytes(req.path);
    const bool bTencent = req.has_header("X-TC-Action");
    const ServiceMetrics::Api api = ServiceMetrics::ApiOf(path, Bytes(req.get_header_value("X-TC-Action")), bTencent);
    struct Counted
    {
        ServiceMetrics& metrics;
        ServiceMetrics::Api api;
        httplib::Response& res;
        ~Counted()
        {
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(res.body)).object();
            metrics.Count(api, ServiceMetrics::AnswerOf(api, res.status, body));
        }
    } counted{m_metrics, api, res};
    if (bTencent) {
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

FaceService::Photo FaceService::Load(const PhotoRef& ref, const FetchedPhotos& fetched, Deadline deadline) const
{
    if (!ref.strUrl.isEmpty()) {
        const auto it = fetched.constFind(ref.strUrl);
        // Every address was fetched before judging; a photo after the one that ended the fetching
        // is never asked for, as the judging ends at that one too.
        return it != fetched.constEnd() ? *it : FetchOne(ref.strUrl, deadline);
    }
    Photo p;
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

