#ifndef BAIDUSTANDIN_H
#define BAIDUSTANDIN_H

// The scripted stand-in of the Baidu face service and the helpers of the two VQBaidu test programs.

#include "cloudtestutil.h"
#include "httpfixture.h"
#include "tlsstandin.h"
#include "baidutoken_p.h"
#include "vqbaidu.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QtTest>

#include <atomic>

namespace
{
// Forgets every cached access token, so that each case starts with a token request of its own.
inline void ResetTokenCache()
{
    QMutexLocker lock(&BaiduToken::CacheMutex());
    BaiduToken::Cache().clear();
}

const char* const kApiKey = "test-api-key-5c1e";
const char* const kSecretKey = "test-secret-key-9b7d";
const char* const kTokenPrefix = "TOKEN-a41f-";

using Reply = HttpFixture::Reply;

inline QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

inline QJsonArray Body(const HttpFixture::Request& r) { return QJsonDocument::fromJson(r.body).array(); }

inline QByteArray Ok(const QJsonObject& result)
{
    return Json({{"error_code", 0}, {"error_msg", "SUCCESS"}, {"log_id", 1234}, {"result", result}});
}

inline QByteArray Error(int iCode, const char* pszMsg = "error")
{
    return Json({{"error_code", iCode}, {"error_msg", pszMsg}, {"result", QJsonValue::Null}});
}

inline QJsonObject GoodFace(double dLive, double dProbability = 0.99)
{
    return QJsonObject{
        {"face_token", "f"},
        {"face_probability", dProbability},
        {"liveness", QJsonObject{{"livemapscore", dLive}}},
        {"location", QJsonObject{{"left", 10}, {"top", 10}, {"width", 200}, {"height", 210}, {"rotation", 0}}},
        {"angle", QJsonObject{{"yaw", 3.5}, {"pitch", -4.0}, {"roll", 1.0}}},
        {"quality", QJsonObject{{"illumination", 150}, {"blur", 0.01}, {"completeness", 1},
                                {"occlusion", QJsonObject{{"left_eye", 0}, {"right_eye", 0}, {"nose", 0}, {"mouth", 0},
                                                          {"left_cheek", 0.1}, {"right_cheek", 0}, {"chin_contour", 0}}}}}};
}

// The stand-in: hands out numbered tokens and lets the test answer the face requests.
struct StandIn
{
    HttpFixture srv;
    std::atomic<int> iTokens{0};
    int iExpiresIn = 2592000;
    int iTokenDelayMs = 0;
    std::function<Reply(const HttpFixture::Request&)> face;
    std::function<Reply(const HttpFixture::Request&)> token; // replaces the token service when set

    StandIn()
    {
        srv.setHandler([this](const HttpFixture::Request& r) {
            if (r.path == "/oauth/2.0/token") {
                if (token)
                    return token(r);
                if (r.query.value("grant_type") != "client_credentials" || r.query.value("client_id") != kApiKey
                    || r.query.value("client_secret") != kSecretKey)
                    return Reply::json(401, R"({"error":"invalid_client","error_description":"unknown client id"})");
                Reply rep = Reply::json(200, Json({{"access_token", kTokenPrefix + QString::number(++iTokens)},
                                                   {"expires_in", iExpiresIn}, {"scope", "public brain_all_scope"}}));
                rep.delayMs = iTokenDelayMs;
                return rep;
            }
            return face ? face(r) : Reply::json(404, "{}");
        });
    }

    QList<HttpFixture::Request> FaceRequests() const
    {
        QList<HttpFixture::Request> list;
        for (const auto& r : srv.requests())
            if (r.path != "/oauth/2.0/token")
                list.append(r);
        return list;
    }
};

// The photos of a request and the records that point into them.
struct Images
{
    QList<QByteArray> texts;
    std::vector<ST_BaiduFaceData> data;

    Images(const QList<QByteArray>& list, int iIsUrl = 1, const char* pszField = nullptr) : texts(list)
    {
        data.resize(size_t(texts.size()));
        for (int i = 0; i < texts.size(); ++i) {
            data[size_t(i)].pImage = texts[i].constData();
            data[size_t(i)].iImageIsUrl = iIsUrl;
            data[size_t(i)].pFaceField = pszField;
        }
    }
    ST_BaiduFaceData* ptr() { return data.data(); }
    int count() const { return int(data.size()); }
};

inline int Compare(ST_BaiduFaceCompRst& rst)
{
    Images img({"http://oss.example/a.jpg", "http://oss.example/b.jpg"});
    return VQ_BDVerifyFaceCompare(img.ptr(), img.count(), rst);
}

inline int Live(ST_BaiduFaceLiveRst& rst, int iPhotos = 3)
{
    QList<QByteArray> urls;
    for (int i = 0; i < iPhotos; ++i)
        urls << "http://oss.example/live" + QByteArray::number(i) + ".jpg";
    Images img(urls, 1, "quality");
    return VQ_BDVerifyFaceLiveness(img.ptr(), img.count(), rst);
}

// The [baidu] group pointing at strEndpoint with the test's credentials, plus extra keys.
inline void Configure(const QString& strEndpoint, const QMap<QString, QVariant>& extra = {})
{
    QMap<QString, QVariant> v{{"endpoint", strEndpoint}, {"apiKey", kApiKey}, {"secretKey", kSecretKey},
                              {"connectTimeoutMs", 2000}, {"totalTimeoutMs", 5000}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        v[it.key()] = it.value();
    CloudTest::WriteGroup("baidu", v);
}
} // namespace

#endif // BAIDUSTANDIN_H
