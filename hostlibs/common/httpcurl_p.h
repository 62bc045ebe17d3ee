#ifndef DVZ_HTTPCURL_P_H
#define DVZ_HTTPCURL_P_H

// Inside the HTTP transport: the reply sink and the handle set-up that the synchronous request
// (httpclient.cpp) and the session's transfers (httpsession.cpp) share.

#include "httpclient_p.h"

#include <curl/curl.h>

namespace DvzHttp
{
constexpr int kMaxLineBytes = 1024; // a chunk-size or trailer line

// Where the reply body goes. Without content decoding, the chunked framing arrives as it is sent and
// is undone here, so that a chunk declared larger than the limit ends the transfer at once instead
// of holding it open until a time-out.
struct Sink
{
    QByteArray* pBody = nullptr;
    qint64 iMax = 0;
    bool bOwnChunks = false;
    bool bChunked = false;
    bool bTooLarge = false;
    enum Stage { Size, Data, DataEnd, Trailer, End } enStage = Size;
    QByteArray baLine;
    qint64 iLeft = 0;

    bool Append(const char* p, qint64 n)
    {
        if (qint64(pBody->size()) + n > iMax) {
            bTooLarge = true;
            return false;
        }
        pBody->append(p, int(n));
        return true;
    }

    // The size at the start of a chunk-size line ("1a;ext=x"); -1 when it is none.
    static qint64 ChunkSize(const QByteArray& line, qint64 iMax, bool* pbTooLarge)
    {
        qint64 v = 0;
        int i = 0;
        for (; i < line.size(); ++i) {
            const char c = line.at(i);
            const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0)
                break;
            v = v * 16 + d;
            if (v > iMax) {
                *pbTooLarge = true;
                return -1;
            }
        }
        return i == 0 ? -1 : v;
    }

    bool Chunks(const char* p, qint64 n)
    {
        qint64 at = 0;
        while (at < n) {
            switch (enStage) {
            case Data: {
                const qint64 take = qMin(iLeft, n - at);
                if (!Append(p + at, take))
                    return false;
                at += take;
                iLeft -= take;
                if (iLeft == 0)
                    enStage = DataEnd;
                break;
            }
            case DataEnd:
                if (p[at++] == '\n')
                    enStage = Size;
                break;
            case Size:
            case Trailer: {
                const char c = p[at++];
                if (c != '\n') {
                    if (baLine.size() >= kMaxLineBytes)
                        return false;
                    baLine.append(c);
                    break;
                }
                const QByteArray line = baLine.trimmed();
                baLine.clear();
                if (enStage == Trailer) {
                    if (line.isEmpty())
                        enStage = End;
                    break;
                }
                const qint64 size = ChunkSize(line, iMax, &bTooLarge);
                if (size < 0 || (size > 0 && qint64(pBody->size()) + size > iMax)) {
                    bTooLarge = bTooLarge || size > 0;
                    return false;
                }
                enStage = size == 0 ? Trailer : Data;
                iLeft = size;
                break;
            }
            case End:
                return true;
            }
        }
        return true;
    }
};

// Sets a handle up for the request; the header list and the sink must outlive the transfer.
void Setup(CURL* pCurl, const Request& rq, Sink* pSink, curl_slist** ppHeaders);
// The reply of a finished transfer.
void Conclude(CURL* pCurl, CURLcode rc, const Request& rq, const Sink& sink, HttpReply* pReply);
} // namespace DvzHttp

#endif // DVZ_HTTPCURL_P_H
