#ifndef FACESERVICE_H
#define FACESERVICE_H

// The offline face service: the Baidu face API v3 (token, match, faceverify) and the Tencent Cloud
// face API 3.0 (CompareFace, DetectLiveFace) on one HTTP server, judged by the local face engine.

#include "photofetcher.h"
#include "servicesettings.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <map>
#include <memory>

namespace httplib
{
class Server;
struct Request;
struct Response;
} // namespace httplib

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
    // From any thread.
    void Stop();

    // A photo of a request: its bytes, or why there are none.
    struct Photo
    {
        enum Kind { Ok, Empty, BadBase64, Refused, Unavailable, TooLarge, TimedOut } enKind = Empty;
        QByteArray baData;
        QString strError;
    };

private:
    void Route(const httplib::Request& req, httplib::Response& res);
    void BaiduToken(const httplib::Request& req, httplib::Response& res);
    void BaiduFace(const httplib::Request& req, httplib::Response& res, bool bVerify);
    void Tencent(const httplib::Request& req, httplib::Response& res);

    QJsonObject BaiduMatch(const QJsonArray& images);
    QJsonObject BaiduVerify(const QJsonArray& images);
    QJsonObject TencentCompare(const QJsonObject& params, const QString& strVersion);
    QJsonObject TencentLive(const QJsonObject& params, const QString& strVersion);

    Photo Load(const QString& strUrl, const QString& strBase64) const;
    bool OverQps(int iService);

    FaceServiceSettings m_st;
    PhotoFetcher m_fetcher;
    std::unique_ptr<httplib::Server> m_pServer;

    QMutex m_tokenMutex;
    std::map<QByteArray, qint64> m_tokens; // access token -> expiry (seconds since the epoch)

    QMutex m_qpsMutex;
    qint64 m_qpsSecond[2] = {0, 0};
    int m_qpsCount[2] = {0, 0};
};

#endif // FACESERVICE_H
