#include "curlstub.h"

#include "fuzzcommon.h"

#include <curl/curl.h>

#include <cstdarg>

// The prototypes are libcurl's own, enum before the variable arguments included.
#pragma clang diagnostic ignored "-Wvarargs"
#include <cstdlib>
#include <cstring>

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace
{
QList<CurlStub::Reply>& Pending()
{
    static QList<CurlStub::Reply> list;
    return list;
}
int g_iTransfers = 0;

using WriteFn = size_t (*)(char*, size_t, size_t, void*);

struct Handle
{
    WriteFn pWrite = nullptr;
    void* pWriteData = nullptr;
    long lHttpCode = 0;
};
} // namespace

namespace CurlStub
{
void Queue(const QList<Reply>& replies)
{
    Pending() = replies;
    g_iTransfers = 0;
}

int Transfers() { return g_iTransfers; }

Reply FromPart(const QByteArray& part)
{
    Reply r;
    QByteArray rest;
    const QByteArray head = DvzFuzz::FirstLine(part, &rest).trimmed();
    r.baBody = rest;
    if (head.startsWith('!')) {
        r.iCurlCode = qBound(1, head.mid(1).toInt(), 99);
        r.lHttpCode = 0;
    } else {
        bool bOk = false;
        const long l = head.toLong(&bOk);
        r.lHttpCode = bOk ? qBound(0L, l, 999L) : 200;
    }
    return r;
}
} // namespace CurlStub

extern "C" {

CURLcode curl_global_init(long) { return CURLE_OK; }

CURL* curl_easy_init() { return reinterpret_cast<CURL*>(new Handle); }

void curl_easy_cleanup(CURL* pCurl) { delete reinterpret_cast<Handle*>(pCurl); }

CURLcode curl_easy_setopt(CURL* pCurl, CURLoption opt, ...)
{
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    va_list ap;
    va_start(ap, opt);
    if (opt == CURLOPT_WRITEFUNCTION)
        h->pWrite = va_arg(ap, WriteFn);
    else if (opt == CURLOPT_WRITEDATA)
        h->pWriteData = va_arg(ap, void*);
    va_end(ap);
    return CURLE_OK;
}

CURLcode curl_easy_perform(CURL* pCurl)
{
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    ++g_iTransfers;
    if (Pending().isEmpty())
        return CURLE_COULDNT_CONNECT;
    const CurlStub::Reply r = Pending().takeFirst();
    h->lHttpCode = r.lHttpCode;
    if (r.iCurlCode != 0)
        return CURLcode(r.iCurlCode);
    if (!h->pWrite)
        return CURLE_OK;
    // In pieces, as a transfer delivers them.
    QByteArray body = r.baBody;
    int at = 0;
    while (at < body.size()) {
        const int n = qMin(body.size() - at, 1 + (at % 3) * 700);
        if (h->pWrite(body.data() + at, 1, size_t(n), h->pWriteData) != size_t(n))
            return CURLE_WRITE_ERROR;
        at += n;
    }
    return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL* pCurl, CURLINFO info, ...)
{
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    va_list ap;
    va_start(ap, info);
    if (info == CURLINFO_RESPONSE_CODE)
        *va_arg(ap, long*) = h->lHttpCode;
    va_end(ap);
    return CURLE_OK;
}

const char* curl_easy_strerror(CURLcode) { return "transfer failed (fuzz stand-in)"; }

curl_slist* curl_slist_append(curl_slist* pList, const char* pszText)
{
    curl_slist* pItem = static_cast<curl_slist*>(std::malloc(sizeof(curl_slist)));
    pItem->data = strdup(pszText);
    pItem->next = nullptr;
    if (!pList)
        return pItem;
    curl_slist* p = pList;
    while (p->next)
        p = p->next;
    p->next = pItem;
    return pList;
}

void curl_slist_free_all(curl_slist* pList)
{
    while (pList) {
        curl_slist* pNext = pList->next;
        std::free(pList->data);
        std::free(pList);
        pList = pNext;
    }
}

} // extern "C"
