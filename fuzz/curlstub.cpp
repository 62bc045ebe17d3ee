/*
 * Plays back queued replies through libcurl's C interface, with no network involved. Queue() fills
 * one list shared by every handle, and curl_easy_perform() takes the front reply and feeds it to
 * the callbacks that curl_easy_setopt() stored, headers before body. The multi calls add only
 * scheduling: adding a handle fires the timer callback, curl_multi_socket_action() then performs
 * the waiting transfers in turn, and curl_multi_info_read() hands out their results. Replies are
 * matched to transfers purely by order, so Queue() has to come before the first transfer.
 */
#include "curlstub.h"

#include "fuzzcommon.h"

#include <curl/curl.h>

#include <QPair>

#include <cstdarg>

// The prototypes are libcurl's own, enum before the variable arguments included.
#pragma clang diagnostic ignored "-Wvarargs"
#include <cstdlib>
#include <cstring>

#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt

namespace
{
QList<CurlStub::Reply>& Pending()
{
    static QList<CurlStub::Reply> list;
    return list;
}
int g_iTransfers = 0;

using WriteFn = size_t (*)(char*, size_t, size_t, void*);

// The object behind a CURL*, which is merely a cast pointer, so the easy calls need a pointer from
// curl_easy_init().
struct Handle
{
    WriteFn pWrite = nullptr;
    void* pWriteData = nullptr;
    WriteFn pHeader = nullptr;
    void* pHeaderData = nullptr;
    char* pPrivate = nullptr;
    long lHttpCode = 0;
};

using TimerFn = int (*)(CURLM*, long, void*);

// A multi handle runs every added transfer at its first timer action, each as curl_easy_perform would.
struct Multi
{
    TimerFn pTimer = nullptr;
    void* pTimerData = nullptr;
    // Handles stay owned by the caller; both lists hold bare pointers, and curl_multi_cleanup()
    // deletes none of them.
    QList<Handle*> listAdded;
    QList<QPair<Handle*, CURLcode>> listDone;
    CURLMsg msg;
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
        // The clamp keeps a failure from turning into success: "!28" gives 28, "!" or "!x" parses
        // as 0 and becomes 1, and "!500" becomes 99.
        r.iCurlCode = qBound(1, head.mid(1).toInt(), 99);
        r.lHttpCode = 0;
    } else {
        bool bOk = false;
        const long l = head.toLong(&bOk);
        // A first line that is no number still yields a usable reply with status 200, while "-5"
        // becomes 0 and "1000" becomes 999.
        r.lHttpCode = bOk ? qBound(0L, l, 999L) : 200;
    }
    return r;
}
} // namespace CurlStub

extern "C" {

CURLcode curl_global_init(long) { return CURLE_OK; }

CURL* curl_easy_init() { return reinterpret_cast<CURL*>(new Handle); }

void curl_easy_cleanup(CURL* pCurl) { delete reinterpret_cast<Handle*>(pCurl); }

// Options not listed here are accepted with their argument unread, so setting them has no effect
// on a transfer.
CURLcode curl_easy_setopt(CURL* pCurl, CURLoption opt, ...)
{
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    va_list ap;
    va_start(ap, opt);
    if (opt == CURLOPT_WRITEFUNCTION)
        h->pWrite = va_arg(ap, WriteFn);
    else if (opt == CURLOPT_WRITEDATA)
        h->pWriteData = va_arg(ap, void*);
    else if (opt == CURLOPT_HEADERFUNCTION)
        h->pHeader = va_arg(ap, WriteFn);
    else if (opt == CURLOPT_HEADERDATA)
        h->pHeaderData = va_arg(ap, void*);
    else if (opt == CURLOPT_PRIVATE)
        h->pPrivate = va_arg(ap, char*);
    va_end(ap);
    return CURLE_OK;
}

CURLcode curl_easy_perform(CURL* pCurl)
{
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    // Counted before the queue is looked at, so a transfer refused for want of a reply counts too.
    ++g_iTransfers;
    if (Pending().isEmpty())
        return CURLE_COULDNT_CONNECT;
    const CurlStub::Reply r = Pending().takeFirst();
    // Stored before the failure return, so curl_easy_getinfo() reports this reply's status even
    // when the transfer fails.
    h->lHttpCode = r.lHttpCode;
    if (r.iCurlCode != 0)
        return CURLcode(r.iCurlCode);
    for (QByteArray line : r.listHeaderLines) {
        line += "\r\n";
        // As in libcurl, a callback that takes fewer bytes than offered aborts the transfer; this
        // is how a size limit in the receiver shows up as a write error.
        if (h->pHeader && h->pHeader(line.data(), 1, size_t(line.size()), h->pHeaderData) != size_t(line.size()))
            return CURLE_WRITE_ERROR;
    }
    if (!h->pWrite)
        return CURLE_OK;
    // In pieces, as a transfer delivers them.
    QByteArray body = r.baBody;
    int at = 0;
    while (at < body.size()) {
        // Pieces alternate between 1 and 701 bytes, the last cut to what remains: a body of 1000
        // bytes arrives as 1, 701, 1 and 297. The size is at least 1, so the loop always advances.
        const int n = qMin(body.size() - at, 1 + (at % 3) * 700);
        if (h->pWrite(body.data() + at, 1, size_t(n), h->pWriteData) != size_t(n))
            return CURLE_WRITE_ERROR;
        at += n;
    }
    return CURLE_OK;
}

// An info not listed here returns CURLE_OK but leaves the caller's variable as it was.
CURLcode curl_easy_getinfo(CURL* pCurl, CURLINFO info, ...)
{
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    va_list ap;
    va_start(ap, info);
    if (info == CURLINFO_RESPONSE_CODE)
        *va_arg(ap, long*) = h->lHttpCode;
    else if (info == CURLINFO_REQUEST_SIZE)
        *va_arg(ap, long*) = 1;
    else if (info == CURLINFO_PRIVATE)
        *va_arg(ap, char**) = h->pPrivate;
    va_end(ap);
    return CURLE_OK;
}

const char* curl_easy_strerror(CURLcode) { return "transfer failed (fuzz stand-in)"; }

// No connection cache here: every transfer is its own stand-in.
CURLSH* curl_share_init() { return nullptr; }
CURLSHcode curl_share_setopt(CURLSH*, CURLSHoption, ...) { return CURLSHE_INVALID; }
CURLSHcode curl_share_cleanup(CURLSH*) { return CURLSHE_OK; }

curl_slist* curl_slist_append(curl_slist* pList, const char* pszText)
{
    curl_slist* pItem = static_cast<curl_slist*>(std::malloc(sizeof(curl_slist)));
    // The text is copied, so the caller's string need not outlive the list; curl_slist_free_all()
    // releases the copy with the item.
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

CURLM* curl_multi_init() { return reinterpret_cast<CURLM*>(new Multi); }

CURLMcode curl_multi_cleanup(CURLM* pMulti)
{
    delete reinterpret_cast<Multi*>(pMulti);
    return CURLM_OK;
}

CURLMcode curl_multi_setopt(CURLM* pMulti, CURLMoption opt, ...)
{
    Multi* m = reinterpret_cast<Multi*>(pMulti);
    va_list ap;
    va_start(ap, opt);
    if (opt == CURLMOPT_TIMERFUNCTION)
        m->pTimer = va_arg(ap, TimerFn);
    else if (opt == CURLMOPT_TIMERDATA)
        m->pTimerData = va_arg(ap, void*);
    va_end(ap);
    return CURLM_OK;
}

CURLMcode curl_multi_add_handle(CURLM* pMulti, CURL* pCurl)
{
    Multi* m = reinterpret_cast<Multi*>(pMulti);
    m->listAdded.append(reinterpret_cast<Handle*>(pCurl));
    // A timeout of 0 asks the caller to act at once. The transfer itself waits for
    // curl_multi_socket_action(), so no reply is consumed in here.
    if (m->pTimer)
        m->pTimer(pMulti, 0, m->pTimerData);
    return CURLM_OK;
}

CURLMcode curl_multi_remove_handle(CURLM* pMulti, CURL* pCurl)
{
    Multi* m = reinterpret_cast<Multi*>(pMulti);
    Handle* h = reinterpret_cast<Handle*>(pCurl);
    m->listAdded.removeAll(h);
    // Walks backwards so that a removal does not shift entries still to be checked. Dropping the
    // results keeps curl_multi_info_read() from returning a handle its owner may have deleted
    // since.
    for (int i = m->listDone.size() - 1; i >= 0; --i)
        if (m->listDone.at(i).first == h)
            m->listDone.removeAt(i);
    return CURLM_OK;
}

CURLMcode curl_multi_assign(CURLM*, curl_socket_t, void*) { return CURLM_OK; }

CURLMcode curl_multi_socket_action(CURLM* pMulti, curl_socket_t, int, int* piRunning)
{
    Multi* m = reinterpret_cast<Multi*>(pMulti);
    // The list is copied and emptied first because callbacks run inside the loop: a handle added
    // by one of them waits for the next action instead of changing the list being walked.
    const QList<Handle*> added = m->listAdded;
    m->listAdded.clear();
    for (Handle* h : added)
        m->listDone.append({h, curl_easy_perform(reinterpret_cast<CURL*>(h))});
    *piRunning = 0;
    return CURLM_OK;
}

CURLMsg* curl_multi_info_read(CURLM* pMulti, int* piLeft)
{
    Multi* m = reinterpret_cast<Multi*>(pMulti);
    *piLeft = 0;
    if (m->listDone.isEmpty())
        return nullptr;
    const QPair<Handle*, CURLcode> done = m->listDone.takeFirst();
    m->msg.msg = CURLMSG_DONE;
    m->msg.easy_handle = reinterpret_cast<CURL*>(done.first);
    m->msg.data.result = done.second;
    *piLeft = m->listDone.size();
    // The message lives in the multi handle and is overwritten by the next read, so its fields
    // must be used before that or before cleanup.
    return &m->msg;
}

} // extern "C"
