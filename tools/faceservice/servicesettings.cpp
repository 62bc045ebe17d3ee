#include "servicesettings.h"

#include "dodivadezuz_settings.h"

#include <QDir>
#include <QThread>

#ifdef __linux__
#include <sched.h>
#endif

int FaceServiceSettings::UsableCores()
{
#ifdef __linux__
    // A process started under taskset or a cgroup's cpuset runs on fewer cores than the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
#endif
    return qMax(1, QThread::idealThreadCount());
}

FaceServiceSettings FaceServiceSettings::Load()
{
    FaceServiceSettings st;
    auto s = DvzSettings::Open(QStringLiteral("faceservice"));
    auto text = [&s](const char* key, QString& out) {
        const QString v = s->value(QLatin1String(key)).toString();
        if (!v.isEmpty())
            out = v;
    };
    auto number = [&s](const char* key, auto& out, qint64 iMin, qint64 iMax) {
        bool ok = false;
        const qint64 v = s->value(QLatin1String(key)).toLongLong(&ok);
        if (ok && v >= iMin && v <= iMax)
            out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    };
    number("port", st.iPort, 0, 65535);
    text("listenAddress", st.strListenAddress);
    st.strListenAddress = st.strListenAddress.trimmed();
    text("baiduApiKey", st.strBaiduApiKey);
    text("baiduSecretKey", st.strBaiduSecretKey);
    text("tencentSecretId", st.strTencentSecretId);
    text("tencentSecretKey", st.strTencentSecretKey);
    number("maxImageBytes", st.iMaxImageBytes, 1, 1LL << 30);
    number("fetchTimeoutMs", st.iFetchTimeoutMs, 1, 600000);
    number("tokenLifetimeSecs", st.iTokenLifetimeSecs, 1, 10LL * 365 * 86400);
    number("qpsLimit", st.iQpsLimit, 0, 1000000);
    number("maxSkewSecs", st.iMaxSkewSecs, 0, 86400);
    number("connectionThreads", st.iConnectionThreads, 2, 1024);
    number("listenBacklog", st.iListenBacklog, 16, 65535);
    number("maxConnections", st.iMaxConnections, 16, 1048576);
    number("readTimeoutMs", st.iReadTimeoutMs, 100, 600000);
    number("judgeWorkers", st.iJudgeWorkers, 0, 256);
    number("fetchWorkers", st.iFetchWorkers, 0, 1024);
    number("maxPendingJobs", st.iMaxPendingJobs, 0, 100000);
    number("requestTimeoutMs", st.iRequestTimeoutMs, 100, 600000);
    bool ok = false;
    const double d = s->value(QStringLiteral("livenessPass")).toDouble(&ok);
    if (ok && d >= 0 && d <= 1)
        st.dLivenessPass = d;
    st.baTokenSecret = DvzSettings::Secret(QStringLiteral("faceservice"), QStringLiteral("tokenSecret"),
                                           "DVZ_FACESERVICE_TOKEN_SECRET").toUtf8();
    // A list written as "a, b" reads as one string, as "a,b" (unquoted) as a list.
    const QVariant hosts = s->value(QStringLiteral("photoHosts"));
    const QStringList parts = hosts.type() == QVariant::StringList ? hosts.toStringList()
                                                                   : hosts.toString().split(QLatin1Char(','));
    for (const QString& h : parts)
        if (!h.trimmed().isEmpty())
            st.listPhotoHosts << h.trimmed();

    const QString root = DvzSettings::Value(QStringLiteral("storage"), QStringLiteral("root")).toString().trimmed();
    st.strStoreRoot = root.isEmpty() ? DvzSettings::DefaultStoreRoot() : root;
    st.strStoreEndpoint = DvzSettings::Value(QStringLiteral("storage"), QStringLiteral("endpoint")).toString().trimmed();
    return st;
}
