#ifndef SERVICEMETRICS_H
#define SERVICEMETRICS_H

// The face service's counters for GET /metrics, in the Prometheus text exposition format: requests by
// API and answer, busy answers, and histograms of the time photos took to judge and to fetch. Only
// counts and times: no address, token, key or photo ever goes into a label.

#include <QByteArray>
#include <QJsonObject>

#include <array>
#include <atomic>
#include <mutex>

class ServiceMetrics
{
public:
    enum Api { BaiduToken, BaiduMatch, BaiduFaceverify, TencentCompareFace, TencentDetectLiveFace, OtherApi, kApis };
    enum Answer { Ok, Busy, ClientError, ServiceError, kAnswers };

    // What a request asked for, from its path and its X-TC-Action header.
    static Api ApiOf(const QByteArray& baPath, const QByteArray& baAction, bool bTencent);
    // How a reply reads to the client: its HTTP status and the API's own error code.
    static Answer AnswerOf(Api api, int iStatus, const QJsonObject& body);

    void Count(Api api, Answer answer);

    // One observation of a histogram, in seconds.
    void ObserveJudge(double dSeconds) { m_judge.Observe(dSeconds); }
    void ObserveFetch(double dSeconds) { m_fetch.Observe(dSeconds); }

    // What the exposition shows beside the counters, as the service sees it at that moment.
    struct Gauges
    {
        int iJudgeWorkers = 0, iJudgeRunning = 0, iJudgeWaiting = 0;
        int iFetchWorkers = 0, iFetchRunning = 0, iFetchWaiting = 0;
        int iInHand = 0;
        bool bDraining = false;
        bool bModelsLoaded = false;
    };
    QByteArray Exposition(const Gauges& g) const;

private:
    class Histogram
    {
    public:
        static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
        void Observe(double dSeconds);
        void Write(QByteArray& out, const char* pszName, const char* pszHelp) const;

    private:
        mutable std::mutex m_mutex;
        std::array<quint64, kBounds.size()> m_counts{}; // per bucket, not cumulative
        quint64 m_iCount = 0;
        double m_dSum = 0;
    };

    std::atomic<quint64> m_requests[kApis][kAnswers] = {};
    Histogram m_judge;
    Histogram m_fetch;
};

#endif // SERVICEMETRICS_H
