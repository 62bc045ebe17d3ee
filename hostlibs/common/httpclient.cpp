#include "httpclient_p.h"
#include "httpcurl_p.h"
#include "dvzurl_p.h"

#include <QCoreApplication>
#include <QUrl>
#include <curl/curl.h>

#include <mutex>

namespace DvzHttp
{

bool GlobalInit()
{
    // curl_global_init is not thread-safe on every platform and curl build: once, before any handle.
    static std::once_flag once;
    static bool bOk = false;
    std::call_once(once, [] { bOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return bOk;
}

namespace
{
// One connection cache for the whole process: a wrapper's calls, from whichever check thread, reuse
// the connections earlier calls left open to the same server (curl matches host, port, proxy and TLS
// settings), instead of a new connection and TLS handshake for every call.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    g_shareLocks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void*)
{
    g_shareLocks[data].unlock();
}

CURLSH* Share()
{
    // Never cleaned up: a check thread may still be in a transfer while the process exits.
    static CURLSH* s_share = [] {
        CURLSH* p = curl_share_init();
        if (p && (curl_share_setopt(p, CURLSHOPT_LOCKFUNC, &LockShare) != CURLSHE_OK
                  || curl_share_setopt(p, CURLSHOPT_UNLOCKFUNC, &UnlockShare) != CURLSHE_OK
                  || curl_share_setopt(p, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK
                  || curl_share_setopt(p, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK
                  || curl_share_setopt(p, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
            curl_share_cleanup(p);
            p = nullptr; // each call on its own connection, as without the cache
        }
        return p;
    }();
    return s_share;
}

// The first call is made on the thread that constructs the application object, not on a check
// thread: curl's global set-up loads OpenSSL's configuration, which leaves OpenSSL's per-thread
// error queue on the calling thread, and a check thread's queue is freed only after the host has seen
// the thread finish, possibly after the process has begun to exit.
const bool kGlobalInitAtStartup = (qAddPreRoutine([] { GlobalInit(); }), true);

size_t WriteBody(char* pData, size_t iSize, size_t iCount, void* pUser)
{
    Sink* pSink = static_cast<Sink*>(pUser);
    const qint64 iBytes = qint64(iSize * iCount);
    const bool bOk = pSink->bOwnChunks && pSink->bChunked ? pSink->Chunks(pData, iBytes) : pSink->Append(pData, iBytes);
    return bOk ? size_t(iBytes) : 0; // 0 makes curl end the transfer with CURLE_WRITE_ERROR
}

size_t ReadHeader(char* pData, size_t iSize, size_t iCount, void* pUser)
{
    Sink* pSink = static_cast<Sink*>(pUser);
    const size_t iBytes = iSize * iCount;
    const QByteArray line = QByteArray::fromRawData(pData, int(iBytes)).trimmed().toLower();
    if (line.startsWith("http/")) { // the status line of an interim or the final answer
        pSink->bChunked = false;
        pSink->enStage = Sink::Size;
        pSink->baLine.clear();
        pSink->iLeft = 0;
        pSink->pBody->clear();
    } else if (line.startsWith("transfer-encoding:") && line.contains("chunked")) {
        pSink->bChunked = true;
    }
    return iBytes;
}

} // namespace

void Setup(CURL* pCurl, const Request& rq, Sink* pSink, curl_slist** ppHeaders)
{
    for (const QByteArray& h : rq.listHeaders)
        *ppHeaders = curl_slist_append(*ppHeaders, h.constData());
    // No "Expect: 100-continue" round trip for larger bodies.
    *ppHeaders = curl_slist_append(*ppHeaders, "Expect:");

    curl_easy_setopt(pCurl, CURLOPT_URL, rq.baUrl.constData());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    if (rq.baMethod != "POST")
        curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, rq.baMethod.constData());
    curl_easy_setopt(pCurl, CURLOPT_PATH_AS_IS, 1L); // the path is sent as it was signed
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, rq.baBody.constData());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(rq.baBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, *ppHeaders);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pSink);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, pSink);
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, long(qMax<qint64>(1, qMin(rq.iConnectTimeoutMs, rq.iTimeoutMs))));
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, long(qMax<qint64>(1, rq.iTimeoutMs)));
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!rq.strCaBundle.isEmpty()) {
        // curl copies the string.
        const QByteArray baCa = rq.strCaBundle.toLocal8Bit();
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, baCa.constData());
    }
    const QByteArray baProxy = rq.strProxy.toUtf8();
    curl_easy_setopt(pCurl, CURLOPT_PROXY, baProxy.constData()); // "" switches the environment's proxy off
    if (rq.bAcceptEncoding)
        curl_easy_setopt(pCurl, CURLOPT_ACCEPT_ENCODING, ""); // whatever curl can decode; the limit counts decoded bytes
    else
        curl_easy_setopt(pCurl, CURLOPT_HTTP_TRANSFER_DECODING, 0L); // the sink undoes the chunks itself

    pSink->bOwnChunks = !rq.bAcceptEncoding;
    pSink->iMax = rq.iMaxReplyBytes;
}

void Conclude(CURL* pCurl, CURLcode rc, const Request& rq, const Sink& sink, HttpReply* pReply)
{
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &pReply->lHttpCode);
    long lRequestBytes = 0;
    curl_easy_getinfo(pCurl, CURLINFO_REQUEST_SIZE, &lRequestBytes);
    pReply->bConnected = lRequestBytes > 0 || pReply->lHttpCode > 0;

    switch (rc) {
    case CURLE_OK:
        pReply->enStatus = HttpStatus::Ok;
        return;
    case CURLE_OPERATION_TIMEDOUT:
        pReply->enStatus = HttpStatus::TimedOut;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        pReply->enStatus = HttpStatus::ConnectFailed;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        pReply->enStatus = HttpStatus::TlsFailed;
        break;
    case CURLE_WRITE_ERROR:
        pReply->enStatus = sink.bTooLarge ? HttpStatus::TooLarge : HttpStatus::Failed;
        break;
    default:
        pReply->enStatus = HttpStatus::Failed;
        break;
    }
    // curl_easy_strerror names the kind of failure only, never the URL.
    pReply->strError = QString::fromLatin1(curl_easy_strerror(rc));
    if (pReply->enStatus == HttpStatus::TooLarge)
        pReply->strError = QStringLiteral("reply larger than %1 bytes").arg(rq.iMaxReplyBytes);
    pReply->baBody.clear();
}

HttpReply Perform(const Request& rq)
{
    HttpReply reply;
    if (!GlobalInit()) {
        reply.strError = QStringLiteral("the HTTP library could not be initialised");
        return reply;
    }
    CURL* pCurl = curl_easy_init();
    if (!pCurl) {
        reply.strError = QStringLiteral("no HTTP handle");
        return reply;
    }
    curl_slist* pHeaders = nullptr;
    Sink sink;
    sink.pBody = &reply.baBody;
    Setup(pCurl, rq, &sink, &pHeaders);
    if (CURLSH* pShare = Share())
        curl_easy_setopt(pCurl, CURLOPT_SHARE, pShare);
    const CURLcode rc = curl_easy_perform(pCurl);
    Conclude(pCurl, rc, rq, sink, &reply);
    curl_easy_cleanup(pCurl);
    curl_slist_free_all(pHeaders);
    return reply;
}

QString LogUrl(const QByteArray& baUrl)
{
    return DvzUrl::Shown(QString::fromUtf8(baUrl));
}

const char* StatusText(HttpStatus enStatus)
{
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

} // namespace DvzHttp
