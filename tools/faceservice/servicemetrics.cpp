#include "servicemetrics.h"

#include <QString>

namespace
{
const char* const kApiNames[ServiceMetrics::kApis] = {"baidu_token", "baidu_match", "baidu_faceverify",
                                                       "tencent_CompareFace", "tencent_DetectLiveFace", "other"};
const char* const kAnswerNames[ServiceMetrics::kAnswers] = {"ok", "busy", "client_error", "service_error"};

void Line(QByteArray& out, const QByteArray& name, double value)
{
    out += name + ' ' + QByteArray::number(value, 'g', 12) + '\n';
}
void Head(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + '\n';
    out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}
} // namespace

constexpr std::array<double, 12> ServiceMetrics::Histogram::kBounds;

ServiceMetrics::Api ServiceMetrics::ApiOf(const QByteArray& baPath, const QByteArray& baAction, bool bTencent)
{
    if (bTencent)
        return baAction == "CompareFace" ? TencentCompareFace : baAction == "DetectLiveFace" ? TencentDetectLiveFace : OtherApi;
    if (baPath == "/oauth/2.0/token")
        return BaiduToken;
    if (baPath == "/rest/2.0/face/v3/match")
        return BaiduMatch;
    if (baPath == "/rest/2.0/face/v3/faceverify")
        return BaiduFaceverify;
    return OtherApi;
}

ServiceMetrics::Answer ServiceMetrics::AnswerOf(Api api, int iStatus, const QJsonObject& body)
{
    if (iStatus >= 500)
        return ServiceError;
    switch (api) {
    case BaiduMatch:
    case BaiduFaceverify: {
        if (iStatus != 200)
            return ClientError;
        const int iCode = body.value(QStringLiteral("error_code")).toInt(-1);
        if (iCode == 0)
            return Ok;
        if (iCode == 18)
            return Busy;
        // The engine's own fault, and a photo the store did not deliver (the wrappers retry both).
        return iCode == 222201 || iCode == 222204 ? ServiceError : ClientError;
    }
    case TencentCompareFace:
    case TencentDetectLiveFace: {
        const QString code = body.value(QStringLiteral("Response")).toObject().value(QStringLiteral("Error")).toObject()
                                 .value(QStringLiteral("Code")).toString();
        if (iStatus == 200 && code.isEmpty())
            return Ok;
        if (code == QLatin1String("RequestLimitExceeded"))
            return Busy;
        return code == QLatin1String("FailedOperation.ServerError") || code == QLatin1String("FailedOperation.ImageDownloadError")
            ? ServiceError : ClientError;
    }
    default: return iStatus >= 200 && iStatus < 300 ? Ok : ClientError;
    }
}

void ServiceMetrics::Count(Api api, Answer answer)
{
    if (api >= 0 && api < kApis && answer >= 0 && answer < kAnswers)
        ++m_requests[api][answer];
}

void ServiceMetrics::Histogram::Observe(double dSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t i = 0;
    while (i < kBounds.size() && dSeconds > kBounds[i])
        ++i;
    if (i < kBounds.size())
        ++m_counts[i];
    ++m_iCount;
    m_dSum += dSeconds;
}

void ServiceMetrics::Histogram::Write(QByteArray& out, const char* pszName, const char* pszHelp) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Head(out, pszName, "histogram", pszHelp);
    quint64 iCumulative = 0;
    for (size_t i = 0; i < kBounds.size(); ++i) {
        iCumulative += m_counts[i];
        out += QByteArray(pszName) + "_bucket{le=\"" + QByteArray::number(kBounds[i], 'g', 6) + "\"} "
            + QByteArray::number(iCumulative) + '\n';
    }
    out += QByteArray(pszName) + "_bucket{le=\"+Inf\"} " + QByteArray::number(m_iCount) + '\n';
    Line(out, QByteArray(pszName) + "_sum", m_dSum);
    out += QByteArray(pszName) + "_count " + QByteArray::number(m_iCount) + '\n';
}

QByteArray ServiceMetrics::Exposition(const Gauges& g) const
{
    QByteArray out;
    Head(out, "faceservice_requests_total", "counter", "Requests answered, by API and by how the answer reads to the client.");
    quint64 iBusy = 0;
    for (int a = 0; a < kApis; ++a)
        for (int r = 0; r < kAnswers; ++r) {
            const quint64 n = m_requests[a][r].load();
            if (r == Busy)
                iBusy += n;
            out += QByteArray("faceservice_requests_total{api=\"") + kApiNames[a] + "\",answer=\"" + kAnswerNames[r] + "\"} "
                + QByteArray::number(n) + '\n';
        }
    Head(out, "faceservice_busy_answers_total", "counter", "Busy answers (Baidu 18, Tencent RequestLimitExceeded) of every API.");
    out += "faceservice_busy_answers_total " + QByteArray::number(iBusy) + '\n';

    Head(out, "faceservice_workers", "gauge", "Workers of each pool (judge: the face engine; fetch: photos by address).");
    out += "faceservice_workers{pool=\"judge\"} " + QByteArray::number(g.iJudgeWorkers) + '\n';
    out += "faceservice_workers{pool=\"fetch\"} " + QByteArray::number(g.iFetchWorkers) + '\n';
    Head(out, "faceservice_busy_workers", "gauge", "Workers of each pool running a job now.");
    out += "faceservice_busy_workers{pool=\"judge\"} " + QByteArray::number(g.iJudgeRunning) + '\n';
    out += "faceservice_busy_workers{pool=\"fetch\"} " + QByteArray::number(g.iFetchRunning) + '\n';
    Head(out, "faceservice_queue_depth", "gauge", "Requests waiting for a worker of each pool.");
    out += "faceservice_queue_depth{pool=\"judge\"} " + QByteArray::number(g.iJudgeWaiting) + '\n';
    out += "faceservice_queue_depth{pool=\"fetch\"} " + QByteArray::number(g.iFetchWaiting) + '\n';
    Head(out, "faceservice_requests_in_hand", "gauge", "Requests read and not yet answered.");
    out += "faceservice_requests_in_hand " + QByteArray::number(g.iInHand) + '\n';
    Head(out, "faceservice_draining", "gauge", "1 while the service finishes its requests before it stops.");
    out += "faceservice_draining " + QByteArray::number(g.bDraining ? 1 : 0) + '\n';
    Head(out, "faceservice_models_loaded", "gauge", "1 once the face models are loaded.");
    out += "faceservice_models_loaded " + QByteArray::number(g.bModelsLoaded ? 1 : 0) + '\n';

    m_judge.Write(out, "faceservice_judge_seconds", "Time the face engine took on one request's photos.");
    m_fetch.Write(out, "faceservice_fetch_seconds", "Time one photo took to fetch by address.");
    return out;
}
