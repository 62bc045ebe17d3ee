// The Tencent Cloud face API 3.0 of the face service: CompareFace and DetectLiveFace, TC3-signed.

#include "faceservice.h"
#include "faceservice_p.h"

#include "tc3verifier.h"
#include "vqfaceengine.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonArray>

#include <cmath>

using namespace ServiceRequests;
using namespace FaceServiceDetail;

namespace
{
QJsonObject TencentEngineError(VQFaceFailure enFailure, const QString& strError)
{
    if (ServiceFault(enFailure))
        return TencentError(QStringLiteral("FailedOperation.ServerError"), QStringLiteral("Internal error of the face engine."));
    return TencentError(QStringLiteral("FailedOperation.ImageDecodeFailed"),
                        QStringLiteral("The image could not be used: %1").arg(strError.left(200)));
}

// The error reply of the Tencent API for a photo that cannot be judged, or an empty object.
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
    const QVector<PhotoRef> refs = bCompare ? QVector<PhotoRef>{TencentPhoto(params, "A"), TencentPhoto(params, "B")}
                                            : QVector<PhotoRef>{TencentPhoto(params, "")};
    reply(Judge(refs,
                [this, params, version, bCompare](Deadline d, const FetchedPhotos& f) {
                    return bCompare ? TencentCompare(params, d, f) : TencentLive(params, version, d, f);
                },
                TencentBusy(QStringLiteral("the photos could not be judged in time"))));
}

QJsonObject FaceService::TencentCompare(const QJsonObject& params, Deadline deadline, const FetchedPhotos& fetched) const
{
    const QJsonObject late = TencentBusy(QStringLiteral("the photos could not be judged in time"));
    QByteArray data[2];
    const char* const suffix[2] = {"A", "B"};
    for (int i = 0; i < 2; ++i) {
        const Photo p = Load(TencentPhoto(params, suffix[i]), fetched, deadline);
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

QJsonObject FaceService::TencentLive(const QJsonObject& params, const QString& strVersion, Deadline deadline,
                                     const FetchedPhotos& fetched) const
{
    const Photo p = Load(TencentPhoto(params, ""), fetched, deadline);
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
