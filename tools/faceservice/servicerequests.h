#ifndef SERVICEREQUESTS_H
#define SERVICEREQUESTS_H

// The face service's reading of request bodies, apart from judging them: what a Baidu image array
// and a Tencent parameter object ask for, or the error reply for a malformed one.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

namespace ServiceRequests
{
// One photo of a request: an address or inline base64.
struct PhotoRef
{
    QString strUrl;
    QString strBase64;
};

struct BaiduImage
{
    PhotoRef photo;
    bool bQuality = false; // face_field names "quality"
};

struct BaiduRequest
{
    QVector<BaiduImage> images;
    QJsonObject error; // the error reply; empty when the request is usable
};

// The body of a Baidu match (exactly two images) or faceverify (1 to 20) call.
BaiduRequest ParseBaidu(const QByteArray& baBody, bool bVerify);

// The body of a Tencent call: its JSON object, or the error reply (InvalidParameter).
bool ParseTencent(const QByteArray& baBody, QJsonObject& params, QJsonObject& error);

// A Tencent photo given as "Url<suffix>" or "Image<suffix>" ("" for DetectLiveFace, "A"/"B" for CompareFace).
PhotoRef TencentPhoto(const QJsonObject& params, const char* pszSuffix);

// The error replies of both APIs, shared by the parsers and the service.
QJsonObject BaiduError(int iCode, const QString& strMsg);
QJsonObject TencentError(const QString& strCode, const QString& strMessage);
QJsonObject TencentResponse(QJsonObject response);
} // namespace ServiceRequests

#endif // SERVICEREQUESTS_H
