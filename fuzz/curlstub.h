#ifndef DVZ_CURLSTUB_H
#define DVZ_CURLSTUB_H

// A stand-in for the few libcurl calls of the HTTP transport (easy and multi interface), linked into the reply fuzz targets in
// place of libcurl: each transfer takes the next queued reply instead of going on the network, so
// the wrapper's whole reply handling, the transport's size limit included, sees the fuzzer's bytes.

#include <QByteArray>
#include <QList>

namespace CurlStub
{
struct Reply
{
    int iCurlCode = 0;  // CURLcode of the transfer; 0: it completed
    long lHttpCode = 200;
    QByteArray baBody;
    QList<QByteArray> listHeaderLines; // given to the header callback first, status line included
};

// Replaces the queue. A transfer finding it empty fails as a refused connection.
void Queue(const QList<Reply>& replies);
// Transfers made since the last Queue().
int Transfers();

// A part of a fuzz input as a reply: a first line with the HTTP status ("200"), or "!" and a
// CURLcode for a failed transfer ("!28"); the body after it.
Reply FromPart(const QByteArray& part);
} // namespace CurlStub

#endif // DVZ_CURLSTUB_H
