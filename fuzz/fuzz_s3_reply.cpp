// The S3 upload's reply handling: the transport's body sink (fixed, chunked and until-close bodies,
// the chunk framing undone by the sink, its size limit) and what the upload makes of the answer
// (success, refusal, retryable error codes in the XML error body).
//
// The upload runs as it does in the library, on an HTTP session of its thread; libcurl is replaced by
// the reply queue of curlstub.cpp. Input: the first byte is kept for the corpus' sake (once the size of
// the pieces), the rest is the response as sent by a store: status line, headers, blank line, body.

#include "fuzzcommon.h"
#include "curlstub.h"
#include "httpclient_p.h"
#include "ossstore_p.h"
#include "vqdownload.h"

#include <QCoreApplication>

#include <cstring>

namespace
{
QString g_strPhoto;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DvzFuzz::Setup(argc, argv);
    g_strPhoto = DvzFuzz::WorkDir().filePath(QStringLiteral("photo.jpg"));
    QFile f(g_strPhoto);
    if (!f.open(QIODevice::WriteOnly) || f.write("\xFF\xD8\xFF\xD9", 4) != 4)
        DvzFuzz::Fail("cannot write the photo to upload");
    return 0;
}

namespace
{
// The response as the transport's callbacks see it: the head's lines, then the body.
CurlStub::Reply ReplyOf(const QByteArray& response)
{
    CurlStub::Reply r;
    const int end = response.indexOf("\r\n\r\n");
    const QByteArray head = end < 0 ? response : response.left(end);
    r.baBody = end < 0 ? QByteArray() : response.mid(end + 4);
    r.lHttpCode = 0;
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        r.listHeaderLines.append(l);
        if (l.startsWith("HTTP/")) {
            const QList<QByteArray> parts = l.split(' ');
            bool bOk = false;
            const long code = parts.size() > 1 ? parts.at(1).toLong(&bOk) : 0;
            r.lHttpCode = bOk && code >= 100 && code <= 999 ? code : 0;
        }
    }
    if (r.lHttpCode == 0)
        r.iCurlCode = 8; // CURLE_WEIRD_SERVER_REPLY, as curl ends a reply that is not HTTP
    return r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    if (iSize < 2)
        return 0;
    const QByteArray response(reinterpret_cast<const char*>(pData) + 1, int(iSize) - 1);

    OssStore::Settings st;
    st.backend = OssStore::Settings::S3;
    st.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
    st.pathStyle = true;
    st.cred = SigV4::Credentials{"AKIDFUZZ", "fuzz-secret"};
    st.maxRetries = 0; // a retry would wait on a timer
    const OssStore::Job job{g_strPhoto, QStringLiteral("fuzz-bucket"), QStringLiteral("exam/photo.jpg")};

    int iState = -1;
    QString strUrl;
    int iReports = 0;
    CurlStub::Queue({ReplyOf(response)});
    {
        DvzHttp::Session session;
        OssStore::S3Upload upload(&session, st, job, nullptr);
        QObject::connect(&upload, &OssStore::S3Upload::finished, [&](int s, const QString& u) {
            iState = s;
            strUrl = u;
            ++iReports;
        });
        upload.Start();
        for (int i = 0; i < 100 && iReports == 0; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        DVZ_FUZZ_CHECK(CurlStub::Transfers() == 1); // the request went out
        DVZ_FUZZ_CHECK(iReports == 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    DVZ_FUZZ_CHECK(iState == VQOSS_UPLOAD_OK || iState == VQOSS_REFUSED || iState == VQOSS_TRANSFER_FAILED);
    DVZ_FUZZ_CHECK((iState == VQOSS_UPLOAD_OK) == !strUrl.isEmpty());
    return 0;
}
