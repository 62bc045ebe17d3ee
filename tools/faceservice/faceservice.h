#ifndef FACESERVICE_H
#define FACESERVICE_H

// The offline face service: the Baidu face API v3 (token, match, faceverify) and the Tencent Cloud
// face API 3.0 (CompareFace, DetectLiveFace) on one HTTP server, judged by the local face engine.
// Cheap requests (tokens, signatures, refusals) are answered on the connection's thread; photos are
// fetched and judged by a bounded set of workers, each request within its deadline.

#include "accesstoken.h"
#include "photofetcher.h"
#include "servicerequests.h"
#include "servicesettings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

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

    // Binds 127.0.0.1:iPort (0: a free port); the bound port, or -1.
    int Bind(int iPort);
    // Serves until Stop(); false when it could not serve.
    bool Serve();
    // From any thread: waiting requests get the busy answer, open connections are cut.
    void Stop();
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

private:
    void Route(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res);
    void BaiduToken(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res);
    void BaiduFace(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res, bool bVerify);
    void Tencent(const httplib::Request& req, const QByteArray& baBody, httplib::Response& res);

    // Runs a judging job within the request's deadline; the busy reply when it cannot.
    QJsonObject Judge(std::function<QJsonObject(Deadline)> job, const QJsonObject& busy);

    QJsonObject BaiduMatch(const ServiceRequests::BaiduRequest& r, Deadline deadline) const;
    QJsonObject BaiduVerify(const ServiceRequests::BaiduRequest& r, Deadline deadline) const;
    QJsonObject TencentCompare(const QJsonObject& params, Deadline deadline) const;
    QJsonObject TencentLive(const QJsonObject& params, const QString& strVersion, Deadline deadline) const;

    Photo Load(const ServiceRequests::PhotoRef& ref, Deadline deadline) const;
    // A photo of a Baidu request: its bytes, or the API's error reply for it (empty on success).
    QJsonObject LoadBaidu(const ServiceRequests::PhotoRef& ref, Deadline deadline, QByteArray& baData) const;
    bool OverQps(int iService);

    FaceServiceSettings m_st;
    PhotoFetcher m_fetcher;
    AccessTokens m_tokens;
    std::unique_ptr<GuardedServer> m_pServer;

    QMutex m_qpsMutex;
    qint64 m_qpsSecond[2] = {0, 0};
    int m_qpsCount[2] = {0, 0};

    std::unique_ptr<JudgeQueue> m_pQueue; // last: its workers end before what they use goes
};

#endif // FACESERVICE_H
