#include "photofetcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <curl/curl.h>

namespace
{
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
} // namespace

PhotoFetcher::PhotoFetcher(const QString& strStoreRoot, qint64 iMaxBytes, int iTimeoutMs)
    : m_strStoreRoot(strStoreRoot), m_iMaxBytes(iMaxBytes), m_iTimeoutMs(iTimeoutMs)
{
}

PhotoFetcher::Result PhotoFetcher::Fetch(const QString& strUrl) const
{
    const QUrl url(strUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && scheme == QLatin1String("file"))
        return FetchFile(strUrl);
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        return FetchHttp(strUrl);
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

PhotoFetcher::Result PhotoFetcher::FetchHttp(const QString& strUrl) const
{
    static CurlGlobal s_global;
    Result r;
    CURL* c = curl_easy_init();
    if (!c) {
        r.strError = QStringLiteral("no transfer handle");
        return r;
    }
    Sink sink;
    sink.iMax = m_iMaxBytes;
    const QByteArray baUrl = strUrl.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, baUrl.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(m_iTimeoutMs));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(m_iTimeoutMs));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_iMaxBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_PROXY, ""); // photos come from the store, never through a proxy
    const CURLcode rc = curl_easy_perform(c);
    long lStatus = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &lStatus);
    curl_easy_cleanup(c);

    if (sink.bTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        r.enStatus = TooLarge;
        r.strError = QStringLiteral("the image is larger than %1 bytes").arg(m_iMaxBytes);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        r.enStatus = TimedOut;
        r.strError = QStringLiteral("the image was not fetched within %1 ms").arg(m_iTimeoutMs);
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
        r.enStatus = Refused;
        r.strError = QStringLiteral("redirected to a scheme that is not served");
    } else if (rc != CURLE_OK) {
        r.enStatus = Unavailable;
        r.strError = QStringLiteral("the image could not be fetched: %1").arg(QString::fromUtf8(curl_easy_strerror(rc)));
    } else if (lStatus < 200 || lStatus > 299) {
        r.enStatus = Unavailable;
        r.strError = QStringLiteral("the image server answered HTTP %1").arg(lStatus);
    } else {
        r.enStatus = Ok;
        r.baData = sink.data;
    }
    return r;
}
