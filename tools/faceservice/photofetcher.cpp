#include "photofetcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

#include <memory>

namespace
{
const int kMaxRedirects = 3;

struct Sink
{
    QByteArray data;
    qint64 iMax = 0;
    bool bTooLarge = false;
};

size_t Write(char* p, size_t size, size_t n, void* pv)
{
    Sink* s = static_cast<Sink*>(pv);
    const size_t len = size * n;
    if (s->data.size() + qint64(len) > s->iMax) {
        s->bTooLarge = true;
        return 0; // aborts the transfer
    }
    s->data.append(p, int(len));
    return len;
}

struct CurlGlobal
{
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One initialisation for every transfer: the first fetch and the first readiness probe may come on
// two threads at once.
void InitCurl() { static CurlGlobal s_global; }

struct UrlDeleter
{
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

QString Part(CURLU* h, CURLUPart part, unsigned int flags = 0)
{
    char* p = nullptr;
    if (curl_url_get(h, part, &p, flags) != CURLUE_OK || !p)
        return QString();
    const QString s = QString::fromUtf8(p);
    curl_free(p);
    return s;
}

// The URL parsed as the transfer will parse it; null when it is not an absolute http(s) URL.
UrlHandle ParseHttp(const QByteArray& baUrl)
{
    UrlHandle h(curl_url());
    if (!h || curl_url_set(h.get(), CURLUPART_URL, baUrl.constData(), 0) != CURLUE_OK)
        return UrlHandle();
    const QString scheme = Part(h.get(), CURLUPART_SCHEME).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return UrlHandle();
    return h;
}

QString Unbracketed(QString host)
{
    host = host.toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host;
}
} // namespace

PhotoFetcher::PhotoFetcher(const QString& strStoreRoot, qint64 iMaxBytes, int iTimeoutMs,
                           const QString& strStoreEndpoint, const QStringList& listHosts)
    : m_strStoreRoot(strStoreRoot), m_iMaxBytes(iMaxBytes), m_iTimeoutMs(iTimeoutMs)
{
    const QUrl endpoint(strStoreEndpoint, QUrl::StrictMode);
    const QString scheme = endpoint.scheme().toLower();
    if (endpoint.isValid() && !endpoint.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        Host h;
        h.strName = Unbracketed(endpoint.host());
        h.iPort = endpoint.port(scheme == QLatin1String("https") ? 443 : 80);
        // Virtual-hosted buckets are <bucket>.<endpoint host>; an address has no such names.
        const bool bAddress = h.strName.contains(QLatin1Char(':'))
            || h.strName.count(QRegularExpression(QStringLiteral("^[0-9.]+$"))) > 0;
        h.bSubdomains = !bAddress && h.strName != QLatin1String("localhost");
        m_hosts << h;
        m_baStoreEndpoint = strStoreEndpoint.toUtf8();
    }
    for (const QString& entry : listHosts) {
        // "host:port" read as the authority of a URL, so "[v6]:port" works as well.
        const QUrl u(QStringLiteral("http://") + entry.trimmed() + QLatin1Char('/'), QUrl::StrictMode);
        if (!u.isValid() || u.host().isEmpty() || !u.userInfo().isEmpty() || u.path() != QLatin1String("/"))
            continue;
        Host h;
        h.strName = Unbracketed(u.host());
        h.iPort = u.port(-1);
        m_hosts << h;
    }
}

bool PhotoFetcher::Allowed(const QByteArray& baUrl) const
{
    const UrlHandle h = ParseHttp(baUrl);
    if (!h || !Part(h.get(), CURLUPART_USER).isEmpty())
        return false;
    const QString scheme = Part(h.get(), CURLUPART_SCHEME).toLower();
    const QString host = Unbracketed(Part(h.get(), CURLUPART_HOST));
    bool bPort = false;
    const int iPort = Part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).toInt(&bPort);
    if (host.isEmpty() || !bPort)
        return false;
    for (const Host& allowed : m_hosts) {
        const bool bName = host == allowed.strName
            || (allowed.bSubdomains && host.endsWith(QLatin1Char('.') + allowed.strName));
        const int iAllowedPort = allowed.iPort >= 0 ? allowed.iPort : (scheme == QLatin1String("https") ? 443 : 80);
        if (bName && iPort == iAllowedPort)
            return true;
    }
    return false;
}

bool PhotoFetcher::StoreReachable(int iMs, QString& strWhy) const
{
    if (m_baStoreEndpoint.isEmpty()) {
        const QFileInfo root(m_strStoreRoot);
        if (root.isDir() && root.isReadable())
            return true;
        strWhy = QStringLiteral("the folder store's root is not a readable folder");
        return false;
    }
    InitCurl();
    UrlHandle url = ParseHttp(m_baStoreEndpoint);
    CURL* c = url ? curl_easy_init() : nullptr;
    if (!c) {
        strWhy = QStringLiteral("the object store's endpoint is not usable");
        return false;
    }
    Sink sink; // a store's answer is not kept
    sink.iMax = 65536;
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(iMs));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(iMs));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    const CURLcode rc = curl_easy_perform(c);
    long lStatus = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &lStatus);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK && lStatus > 0)
        return true;
    strWhy = rc == CURLE_OPERATION_TIMEDOUT ? QStringLiteral("the object store did not answer within %1 ms").arg(iMs)
                                            : QStringLiteral("the object store cannot be reached");
    return false;
}

PhotoFetcher::Result PhotoFetcher::Fetch(const QString& strUrl, int iTimeoutMs) const
{
    const QUrl url(strUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && scheme == QLatin1String("file"))
        return FetchFile(strUrl);
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        {
        const int iConfigured = m_iTimeoutMs.load();
        return FetchHttp(strUrl, iTimeoutMs > 0 ? qMin(iTimeoutMs, iConfigured) : iConfigured);
    }
    Result r;
    r.enStatus = Refused;
    r.strError = url.isValid() && !scheme.isEmpty()
        ? QStringLiteral("the scheme %1 is not served").arg(scheme.left(16))
        : QStringLiteral("the image address is not a URL");
    return r;
}

PhotoFetcher::Result PhotoFetcher::FetchFile(const QString& strUrl) const
{
    Result r;
    const QUrl url(strUrl, QUrl::StrictMode);
    if (!url.host().isEmpty() && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) {
        r.enStatus = Refused;
        r.strError = QStringLiteral("file addresses on another host are not served");
        return r;
    }
    const QString root = QFileInfo(m_strStoreRoot).canonicalFilePath();
    // canonicalFilePath resolves "..", "." and every symbolic link; empty when the file does not exist.
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (root.isEmpty()) {
        r.enStatus = Refused;
        r.strError = QStringLiteral("the folder store does not exist, no file address is served");
        return r;
    }
    if (path.isEmpty()) {
        // Say nothing about whether a path outside the root exists.
        r.enStatus = Unavailable;
        r.strError = QStringLiteral("no such file in the folder store");
        return r;
    }
    if (!path.startsWith(root + QLatin1Char('/'))) {
        r.enStatus = Refused;
        r.strError = QStringLiteral("the file is outside the folder store");
        return r;
    }
    const QFileInfo fi(path);
    if (!fi.isFile()) {
        r.enStatus = Unavailable;
        r.strError = QStringLiteral("not a regular file");
        return r;
    }
    QFile f(path); // the resolved path: a link swapped in later cannot lead outside
    if (!f.open(QIODevice::ReadOnly)) {
        r.enStatus = Unavailable;
        r.strError = QStringLiteral("the file cannot be read");
        return r;
    }
    r.baData = f.read(m_iMaxBytes + 1);
    if (r.baData.size() > m_iMaxBytes) {
        r.baData.clear();
        r.enStatus = TooLarge;
        r.strError = QStringLiteral("the image is larger than %1 bytes").arg(m_iMaxBytes);
        return r;
    }
    r.enStatus = Ok;
    return r;
}

PhotoFetcher::Result PhotoFetcher::FetchHttp(const QString& strUrl, int iTimeoutMs) const
{
    InitCurl();
    Result r;
    QByteArray baUrl = strUrl.toUtf8();
    // Redirects are followed here, not by the transfer, so that every hop is checked against the hosts.
    for (int iHop = 0; iHop <= kMaxRedirects; ++iHop) {
        UrlHandle url = ParseHttp(baUrl);
        if (!url || !Allowed(baUrl)) {
            r.enStatus = Refused;
            r.strError = iHop == 0 ? QStringLiteral("photos are not fetched from this host")
                                   : QStringLiteral("redirected to a host photos are not fetched from");
            return r;
        }
        CURL* c = curl_easy_init();
        if (!c) {
            r.strError = QStringLiteral("the image could not be fetched");
            r.strLog = QStringLiteral("no transfer handle");
            return r;
        }
        Sink sink;
        sink.iMax = m_iMaxBytes;
        curl_easy_setopt(c, CURLOPT_CURLU, url.get()); // the very parse the host was checked on
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(iTimeoutMs));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(iTimeoutMs));
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_iMaxBytes));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_PROXY, ""); // photos come from the store, never through a proxy
        const CURLcode rc = curl_easy_perform(c);
        long lStatus = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &lStatus);
        char* pszLocation = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &pszLocation);
        const QByteArray baLocation = pszLocation ? QByteArray(pszLocation) : QByteArray();
        curl_easy_cleanup(c);

        if (sink.bTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            r.enStatus = TooLarge;
            r.strError = QStringLiteral("the image is larger than %1 bytes").arg(m_iMaxBytes);
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            r.enStatus = TimedOut;
            r.strError = QStringLiteral("the image was not fetched within %1 ms").arg(iTimeoutMs);
        } else if (rc != CURLE_OK) {
            r.enStatus = Unavailable;
            r.strError = QStringLiteral("the image could not be fetched");
            r.strLog = QString::fromUtf8(curl_easy_strerror(rc));
        } else if (lStatus >= 300 && lStatus <= 399 && !baLocation.isEmpty()) {
            baUrl = baLocation;
            continue;
        } else if (lStatus < 200 || lStatus > 299) {
            r.enStatus = Unavailable;
            r.strError = QStringLiteral("the image could not be fetched");
            r.strLog = QStringLiteral("HTTP %1").arg(lStatus);
        } else {
            r.enStatus = Ok;
            r.baData = sink.data;
        }
        return r;
    }
    r.enStatus = Unavailable;
    r.strError = QStringLiteral("more than %1 redirects").arg(kMaxRedirects);
    return r;
}
