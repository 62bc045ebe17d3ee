#include "servicerequests.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringList>
#include <QUuid>

namespace ServiceRequests
{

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

BaiduRequest ParseBaidu(const QByteArray& baBody, bool bVerify)
{
    BaiduRequest r;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baBody, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
        r.error = BaiduError(222200, QStringLiteral("request body should be json format"));
        return r;
    }
    const QJsonArray images = doc.array();
    if ((!bVerify && images.size() != 2) || (bVerify && (images.isEmpty() || images.size() > 20))) {
        r.error = BaiduError(222208, QStringLiteral("the number of image is incorrect"));
        return r;
    }
    for (const QJsonValue& v : images) {
        const QJsonObject img = v.toObject();
        const QString type = img.value(QStringLiteral("image_type")).toString();
        const QString text = img.value(QStringLiteral("image")).toString();
        if (!img.value(QStringLiteral("image")).isString() || text.isEmpty())
            r.error = BaiduError(222001, QStringLiteral("param[image] is null"));
        else if (type == QLatin1String("FACE_TOKEN"))
            r.error = BaiduError(222209, QStringLiteral("face token not exist"));
        else if (type != QLatin1String("URL") && type != QLatin1String("BASE64"))
            r.error = BaiduError(222015, QStringLiteral("param[image_type] format error"));
        if (!r.error.isEmpty()) {
            r.images.clear();
            return r;
        }
        BaiduImage b;
        (type == QLatin1String("URL") ? b.photo.strUrl : b.photo.strBase64) = text;
        b.bQuality = img.value(QStringLiteral("face_field")).toString().split(QLatin1Char(','))
                         .contains(QStringLiteral("quality"), Qt::CaseInsensitive);
        r.images.append(b);
    }
    return r;
}

bool ParseTencent(const QByteArray& baBody, QJsonObject& params, QJsonObject& error)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baBody, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        error = TencentError(QStringLiteral("InvalidParameter"), QStringLiteral("The request body is not a JSON object."));
        return false;
    }
    params = doc.object();
    return true;
}

PhotoRef TencentPhoto(const QJsonObject& params, const char* pszSuffix)
{
    PhotoRef p;
    p.strUrl = params.value(QStringLiteral("Url") + QLatin1String(pszSuffix)).toString();
    p.strBase64 = params.value(QStringLiteral("Image") + QLatin1String(pszSuffix)).toString();
    return p;
}

} // namespace ServiceRequests
