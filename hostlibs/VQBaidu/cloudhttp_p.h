#ifndef CLOUDHTTP_P_H
#define CLOUDHTTP_P_H

// The HTTPS transport of the two cloud wrappers (libcurl, one easy handle per request) and the
// pieces both share: the settings every cloud group has, the log line, and URLs made safe for logs.
// Private to VQBaidu and VQTencent; nothing here is exported.

#include "vqlogline.h"

#include <QByteArray>

#include <exception>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QUrl>

namespace DvzCloud
{

// Settings common to the groups [baidu] and [tencent]; read anew at every call.
struct Settings
{
    QUrl urlEndpoint;           // scheme, host and port (and an optional base path)
    QString strCaBundle;        // CA file for private deployments; empty: the system's store
    QString strProxy;           // empty: no proxy at all (the environment's proxy variables are ignored)
    int iConnectTimeoutMs = 5000;
    int iTotalTimeoutMs = 15000; // bounds one whole wrapper call
    qint64 iMaxReplyBytes = 4 * 1024 * 1024;

    // False when the endpoint is not an http or https URL with a host.
    bool EndpointValid() const;
    // The endpoint with strPath appended to its base path.
    QByteArray Url(const QString& strPath) const;
};

Settings ReadSettings(const QString& strGroup, const QString& strDefaultEndpoint);

enum class HttpStatus
{
    Ok,             // a reply came (any HTTP status)
    ConnectFailed,  // no connection: refused, unresolvable, unreachable
    TimedOut,       // connect or total time-out
    TooLarge,       // the reply body grew past the limit
    TlsFailed,      // certificate or handshake
    Failed          // anything else (including a connection cut mid-reply)
};

struct HttpReply
{
    HttpStatus enStatus = HttpStatus::Failed;
    long lHttpCode = 0;
    QByteArray baBody;
    QString strError;  // for the log; never holds a URL or a header
};

// A call's budget: the total time-out from the call's start.
class Deadline
{
public:
    explicit Deadline(int iTotalMs) : m_iTotalMs(iTotalMs) { m_timer.start(); }
    qint64 RemainingMs() const { return qMax<qint64>(0, m_iTotalMs - m_timer.elapsed()); }

private:
    QElapsedTimer m_timer;
    int m_iTotalMs;
};

// One synchronous POST. baUrl may carry secrets in its query: it is never logged or put in an error.
HttpReply Post(const Settings& stSettings, const Deadline& deadline, const QByteArray& baUrl,
               const QList<QByteArray>& listHeaders, const QByteArray& baBody);

// scheme://host:port/path of a URL, without query or user info: the only form of a URL that is logged.
QString LogUrl(const QByteArray& baUrl);

// A text from a reply made fit for one log line: printable, bounded.
QString LogText(const QString& strText, int iMax = 200);

const char* StatusText(HttpStatus enStatus);

// Runs an exported call so that no exception crosses the library boundary: anything thrown (an
// allocation failure on a large photo or reply) becomes the call's failure result and a log line.
template <typename R, typename F>
R Guarded(const char* pszCall, R failure, F call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        VQLogLine::Write(__FILE__, __LINE__, 3, QStringLiteral("%1 failed: %2").arg(QLatin1String(pszCall), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        VQLogLine::Write(__FILE__, __LINE__, 3, QStringLiteral("%1 failed").arg(QLatin1String(pszCall)));
    }
    return failure;
}

} // namespace DvzCloud

#define DVZ_CLOUD_LOG(level, msg) VQLogLine::Write(__FILE__, __LINE__, (level), (msg))

#endif // CLOUDHTTP_P_H
