#ifndef FACESERVICE_H
#define FACESERVICE_H

// The offline face service: the Baidu face API v3 (token, match, faceverify) and the Tencent Cloud
// face API 3.0 (CompareFace, DetectLiveFace) on one HTTP server, judged by the local face engine.
// Cheap requests (tokens, signatures, refusals, health) are answered on the connection's thread;
// photos given by address are fetched by one bounded set of workers and judged by another, so a slow
// store holds no judging slot, each request within its deadline.

#include "accesstoken.h"
#include "photofetcher.h"
#include "servicemetrics.h"
#include "servicerequests.h"
#include "servicesettings.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace httplib
{
struct Request;
struct Response;
} // namespace httplib
class GuardedServer;
class JudgeQueue;

class FaceService
{
public:
    explicit FaceService(const FaceServiceSettings& stSettings);
    ~FaceService();
    FaceService(const FaceService&) = delete;
    FaceService& operator=(const FaceService&) = delete;

    // Binds strAddress:iPort (0: a free port); the bound port, or -1.
    int Bind(int iPort, const QString& strAddress);
    // Serves until Stop(); false when it could not serve.
    bool Serve();
    // Whether Serve() has started its accept loop (a drain or stop before it would be lost).
    bool Running() const;
    // From any thread: no new connection is accepted, connections waiting for a request are closed,
    // /readyz answers 503 and every reply closes its connection; the requests in hand go on to their
    // answers, and Serve() returns once they have them.
    void BeginDrain();
    // From any thread: waiting requests get the busy answer, open connections are cut.
    void Stop();
    // Takes over the limits a reload may change (FaceServiceSettings::Limits), logging one line.
    void Reload(const FaceServiceSettings& stSettings);
    // The deadline of one judged request as the limits stand now.
    int RequestTimeoutMs() const;
    // After Serve() has returned: true once no photo is being judged any more, false when some
    // judging still runs after iMs (the engine's work on a photo cannot be interrupted).
    bool WaitIdle(int iMs);

    // A photo of a request: its bytes, or why there are none.
    struct Photo
    {
        // Late: the request's deadline passed while the photo was fetched.
        enum Kind { Ok, Empty, BadBase64, Refused, Unavailable, TooLarge, TimedOut, Late } enKind = Empty;
        QByteArray baData;
        QString strError;
    };

    using Deadline = std::chrono::steady_clock::time_point;
    // A request's photos fetched by address before it is judged, by their address.
    using FetchedPhotos = QHash<QString, Photo>;

private:
    void Route(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res);
    void BaiduToken(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res);
    void BaiduFace(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res, bool bVerify);
    void Tencent(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res);
    // GET /healthz, /readyz and /metrics; false for any other request.
    bool Health(const httplib::Request& req, httplib::Response& res);
    // Whether the service can judge now; strWhy says why not.
    bool Ready(QString& strWhy) const;
    void CountRefused(const httplib::Request& req);

    // Fetches the request's photos given by address (refs) on the fetch workers, then runs the
    // judging job on a judge worker, both within the request's deadline; the busy reply when it cannot.
    QJsonObject Judge(const QVector<ServiceRequests::PhotoRef>& refs,
                      std::function<QJsonObject(Deadline, const FetchedPhotos&)> job, const QJsonObject& busy);
    // On a fetch worker: the addresses in their order; the first photo that cannot be had ends it, as
    // do more bytes than one request body could carry.
    void FetchAll(const QStringList& listUrls, Deadline deadline, FetchedPhotos& out) const;
    Photo FetchOne(const QString& strUrl, Deadline deadline) const;

    QJsonObject BaiduMatch(const ServiceRequests::BaiduRequest& r, Deadline deadline, const FetchedPhotos& fetched) const;
    QJsonObject BaiduVerify(const ServiceRequests::BaiduRequest& r, Deadline deadline, const FetchedPhotos& fetched) const;
    QJsonObject TencentCompare(const QJsonObject& params, Deadline deadline, const FetchedPhotos& fetched) const;
    QJsonObject TencentLive(const QJsonObject& params, const QString& strVersion, Deadline deadline,
                            const FetchedPhotos& fetched) const;

    Photo Load(const ServiceRequests::PhotoRef& ref, const FetchedPhotos& fetched, Deadline deadline) const;
    // A photo of a Baidu request: its bytes, or the API's error reply for it (empty on success).
    QJsonObject LoadBaidu(const ServiceRequests::PhotoRef& ref, const FetchedPhotos& fetched, Deadline deadline,
                          QByteArray& baData) const;
    bool OverQps(int iService);
    FaceServiceSettings::Limits CurrentLimits() const;
    // At the start, on a thread of its own: one analysis that loads the face models.
    void LoadModels();

    FaceServiceSettings m_st;
    PhotoFetcher m_fetcher;
    AccessTokens m_tokens;
    mutable ServiceMetrics m_metrics; // counted from const judging code too
    std::unique_ptr<GuardedServer> m_pServer;

    mutable QMutex m_limitsMutex;
    FaceServiceSettings::Limits m_limits;

    QMutex m_qpsMutex;
    qint64 m_qpsSecond[2] = {0, 0};
    int m_qpsCount[2] = {0, 0};

    std::atomic<bool> m_bDraining{false};
    std::atomic<int> m_iInHand{0};
    enum ModelState { ModelsLoading, ModelsLoaded, ModelsFailed };
    std::atomic<int> m_iModels{ModelsLoading};
    QString m_strModelError; // set before m_iModels becomes ModelsFailed
    std::thread m_modelLoader;

    // Last: their workers end before what they use goes.
    std::unique_ptr<JudgeQueue> m_pFetchQueue;
    std::unique_ptr<JudgeQueue> m_pQueue;
};

#endif // FACESERVICE_H
