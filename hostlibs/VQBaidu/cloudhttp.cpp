/*
 * Sends one blocking HTTP POST through libcurl within a deadline and reduces the outcome to a
 * status, an HTTP code, a body and an error text. ReadSettings supplies the endpoint, proxy, CA
 * bundle and limits, Settings::Url builds the address, and Post runs the transfer while WriteBody
 * collects the reply through a Sink on Post's stack. Each Post uses a curl handle of its own; the
 * one-time global set-up is what calls share. LogUrl, LogText and StatusText prepare text for log
 * lines.
 */
#include "cloudhttp_p.h"

#include "dodivadezuz_settings.h"
#include "vqlogline.h"

#include <QCoreApplication>
#include <curl/curl.h>

#include <mutex>

namespace DvzCloud
{

namespace
{
// curl_global_init is not thread-safe on every platform and curl build: once, before any handle.
bool GlobalInit()
{
    static std::once_flag once;
    static bool bOk = false;
    // Concurrent callers wait here until the first has finished. A failure is remembered and not
    // retried, so each later Post then fails too.
    std::call_once(once, [] { bOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return bOk;
}

// The first call is made on the thread that constructs the application object, not on a check
// thread: curl's global set-up loads OpenSSL's configuration, which leaves OpenSSL's per-thread
// error queue on the calling thread, and a check thread's queue is freed only after the host has seen
// the thread finish, possibly after the process has begun to exit.
const bool kGlobalInitAtStartup = (qAddPreRoutine([] { GlobalInit(); }), true);

// Shared by Post and WriteBody during one transfer; bTooLarge tells Post why a write was refused.
struct Sink
{
    QByteArray* pBody;
    qint64 iMax;
    bool bTooLarge;
};

size_t WriteBody(char* pData, size_t iSize, size_t iCount, void* pUser)
{
    Sink* pSink = static_cast<Sink*>(pUser);
    const size_t iBytes = iSize * iCount;
    // Tested before appending, so the body never exceeds iMax: with a limit of 100 and 90 bytes
    // stored, a piece of 10 is taken and one of 11 ends the transfer.
    if (qint64(pSink->pBody->size()) + qint64(iBytes) > pSink->iMax) {
        pSink->bTooLarge = true;
        return 0; // makes curl end the transfer with CURLE_WRITE_ERROR
    }
    pSink->pBody->append(pData, int(iBytes));
    return iBytes;
}

// Text that is not an integer gives the default, while a number out of range is moved to the
// nearest bound: for connectTimeoutMs "abc" gives 5000 and "0" gives 1.
int SettingInt(QSettings& s, const char* pszKey, int iDefault, int iMin, int iMax)
{
    bool bOk = false;
    const int v = s.value(QLatin1String(pszKey), iDefault).toInt(&bOk);
    return bOk ? qBound(iMin, v, iMax) : iDefault;
}
} // namespace

bool Settings::EndpointValid() const
{
    // A path is allowed, as Url() extends it. A query is not, since callers append their own to
    // Url()'s result.
    const QString strScheme = urlEndpoint.scheme().toLower();
    return urlEndpoint.isValid() && (strScheme == QLatin1String("http") || strScheme == QLatin1String("https"))
        && !urlEndpoint.host().isEmpty() && urlEndpoint.query().isEmpty() && urlEndpoint.userInfo().isEmpty();
}

QByteArray Settings::Url(const QString& strPath) const
{
    QUrl url = urlEndpoint;
    QString strBase = url.path();
    // Avoids a double slash: "/base/" and "/oauth/2.0/token" join to "/base/oauth/2.0/token".
    // strPath must bring its own leading slash.
    while (strBase.endsWith(QLatin1Char('/')))
        strBase.chop(1);
    url.setPath(strBase + strPath);
    return url.toEncoded();
}

Settings ReadSettings(const QString& strGroup, const QString& strDefaultEndpoint)
{
    auto s = DvzSettings::Open(strGroup);
    Settings st;
    // Strict parsing leaves a malformed address as an invalid QUrl; nothing is reported here,
    // EndpointValid() is what detects it.
    st.urlEndpoint = QUrl(s->value(QStringLiteral("endpoint"), strDefaultEndpoint).toString().trimmed(), QUrl::StrictMode);
    st.strCaBundle = s->value(QStringLiteral("caBundle")).toString();
    st.strProxy = s->value(QStringLiteral("proxy")).toString();
    st.iConnectTimeoutMs = SettingInt(*s, "connectTimeoutMs", 5000, 1, 600000);
    st.iTotalTimeoutMs = SettingInt(*s, "totalTimeoutMs", 15000, 1, 3600000);
    bool bOk = false;
    const qint64 iMax = s->value(QStringLiteral("maxReplyBytes"), st.iMaxReplyBytes).toLongLong(&bOk);
    // Zero, negative or unreadable values keep the struct's default. The cap of 256 MiB also keeps
    // body sizes within the int that WriteBody casts to.
    if (bOk && iMax > 0)
        st.iMaxReplyBytes = qMin<qint64>(iMax, 256LL * 1024 * 1024);
    return st;
}

// HttpStatus::Ok means only that a complete reply arrived: a 503 is Ok with lHttpCode 503, and the
// caller must judge the code. On any other status baBody is empty and strError is set.
HttpReply Post(const Settings& stSettings, const Deadline& deadline, const QByteArray& baUrl,
               const QList<QByteArray>& listHeaders, const QByteArray& baBody)
{
    HttpReply reply;
    if (!GlobalInit()) {
        reply.strError = QStringLiteral("the HTTP library could not be initialised");
        return reply;
    }
    const qint64 iRemaining = deadline.RemainingMs();
    // Must come before the options are set, because curl takes a CURLOPT_TIMEOUT_MS of 0 as no
    // limit at all.
    if (iRemaining <= 0) {
        reply.enStatus = HttpStatus::TimedOut;
        reply.strError = QStringLiteral("no time left for the request");
        return reply;
    }
    CURL* pCurl = curl_easy_init();
    if (!pCurl) {
        reply.strError = QStringLiteral("no HTTP handle");
        return reply;
    }

    curl_slist* pHeaders = nullptr;
    for (const QByteArray& h : listHeaders)
        pHeaders = curl_slist_append(pHeaders, h.constData());
    // No "Expect: 100-continue" round trip for larger bodies.
    pHeaders = curl_slist_append(pHeaders, "Expect:");

    Sink sink{&reply.baBody, stSettings.iMaxReplyBytes, false};
    const QByteArray baCa = stSettings.strCaBundle.toLocal8Bit();
    const QByteArray baProxy = stSettings.strProxy.toUtf8();

    curl_easy_setopt(pCurl, CURLOPT_URL, baUrl.constData());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Keeps curl from using signals for timeouts, which would be unsafe in a process with several
    // threads.
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so baBody must stay unchanged until the transfer
    // ends. The explicit size below lets a body contain zero bytes.
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, baBody.constData());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(baBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &sink);
    // With 5000 ms configured but 1200 ms left, connecting gets 1200 ms.
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, long(qMin<qint64>(stSettings.iConnectTimeoutMs, iRemaining)));
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, long(iRemaining));
    // A redirect is handed to the caller as its 3xx code, and the request is not repeated at
    // another address.
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!baCa.isEmpty())
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, baCa.constData());
    curl_easy_setopt(pCurl, CURLOPT_PROXY, baProxy.constData()); // "" switches the environment's proxy off
    curl_easy_setopt(pCurl, CURLOPT_ACCEPT_ENCODING, ""); // whatever curl can decode; the limit counts decoded bytes

    const CURLcode rc = curl_easy_perform(pCurl);
    // Has to be read before the handle is freed; it stays 0 if no response arrived.
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &reply.lHttpCode);
    curl_easy_cleanup(pCurl);
    curl_slist_free_all(pHeaders);

    switch (rc) {
    case CURLE_OK:
        reply.enStatus = HttpStatus::Ok;
        return reply;
    case CURLE_OPERATION_TIMEDOUT:
        reply.enStatus = HttpStatus::TimedOut;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        reply.enStatus = HttpStatus::ConnectFailed;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        reply.enStatus = HttpStatus::TlsFailed;
        break;
    // WriteBody's refusal reaches this point as a general write error; the flag separates the size
    // limit from other causes.
    case CURLE_WRITE_ERROR:
        reply.enStatus = sink.bTooLarge ? HttpStatus::TooLarge : HttpStatus::Failed;
        break;
    default:
        reply.enStatus = HttpStatus::Failed;
        break;
    }
    // curl_easy_strerror names the kind of failure only, never the URL.
    reply.strError = QString::fromLatin1(curl_easy_strerror(rc));
    if (reply.enStatus == HttpStatus::TooLarge)
        reply.strError = QStringLiteral("reply larger than %1 bytes").arg(stSettings.iMaxReplyBytes);
    // Drops a partly received body, so that a caller cannot parse a truncated reply.
    reply.baBody.clear();
    return reply;
}

QString LogUrl(const QByteArray& baUrl)
{
    const QUrl url = QUrl::fromEncoded(baUrl);
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString();
}

QString LogText(const QString& strText, int iMax)
{
    // Cut first, then cleaned: line breaks and other unprintable characters become spaces, keeping
    // the text on one log line. The dots come on top of iMax, so 61 characters with a limit of 60
    // give 63.
    QString s = strText.left(iMax);
    for (QChar& c : s)
        if (!c.isPrint())
            c = QLatin1Char(' ');
    if (strText.size() > iMax)
        s += QStringLiteral("...");
    return s;
}

const char* StatusText(HttpStatus enStatus)
{
    // There is no default label, so a compiler can warn when a new HttpStatus value is not
    // handled.
    switch (enStatus) {
    case HttpStatus::Ok: return "reply";
    case HttpStatus::ConnectFailed: return "no connection";
    case HttpStatus::TimedOut: return "timed out";
    case HttpStatus::TooLarge: return "reply too large";
    case HttpStatus::TlsFailed: return "TLS failure";
    case HttpStatus::Failed: break;
    }
    return "transfer failed";
}

} // namespace DvzCloud
