// The S3 upload's reply handling: the HTTP response parser of the upload connection (status line,
// headers, fixed, chunked and until-close bodies, interim answers) and what the upload makes of the
// answer (success, refusal, retryable error codes in the XML error body).
//
// The upload runs as it does in the library, on a kept-alive connection taken from its pool; here
// that connection is a stand-in socket fed with the input. Input: the first byte sets the size of
// the pieces the response arrives in (0: all at once), the rest is the response as sent by a store.

#include "fuzzcommon.h"
#include "httpexchange_p.h"
#include "ossstore_p.h"
#include "vqdownload.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstring>

namespace
{
class StandInSocket : public QTcpSocket
{
public:
    StandInSocket()
    {
        setSocketState(QAbstractSocket::ConnectedState);
        setOpenMode(QIODevice::ReadWrite);
    }
    void Feed(const QByteArray& bytes)
    {
        m_pending += bytes;
        emit readyRead();
    }
    void Hangup()
    {
        setSocketState(QAbstractSocket::UnconnectedState);
        emit disconnected();
    }
    qint64 Written() const { return m_iWritten; }
    qint64 bytesAvailable() const override { return m_pending.size() + QTcpSocket::bytesAvailable(); }

protected:
    qint64 readData(char* pData, qint64 iMax) override
    {
        const int n = int(qMin<qint64>(iMax, m_pending.size()));
        std::memcpy(pData, m_pending.constData(), size_t(n));
        m_pending.remove(0, n);
        return n;
    }
    qint64 writeData(const char*, qint64 iLen) override
    {
        m_iWritten += iLen;
        return iLen;
    }

private:
    QByteArray m_pending;
    qint64 m_iWritten = 0;
};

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    if (iSize < 2)
        return 0;
    const int iPiece = pData[0] == 0 ? int(iSize) : pData[0];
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
    {
        OssStore::ConnectionPool pool;
        auto* pSocket = new StandInSocket;
        pSocket->setParent(&pool);
        pool.Give(QStringLiteral("http://127.0.0.1:9"), pSocket);
        OssStore::S3Upload upload(&pool, st, job, nullptr);
        QObject::connect(&upload, &OssStore::S3Upload::finished, [&](int s, const QString& u) {
            iState = s;
            strUrl = u;
            ++iReports;
        });
        upload.Start();
        DVZ_FUZZ_CHECK(pSocket->Written() > 0); // the request went out on the stand-in
        for (int at = 0; at < response.size() && iReports == 0; at += iPiece)
            pSocket->Feed(response.mid(at, iPiece));
        if (iReports == 0)
            pSocket->Hangup();
        DVZ_FUZZ_CHECK(iReports == 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    DVZ_FUZZ_CHECK(iState == VQOSS_UPLOAD_OK || iState == VQOSS_REFUSED || iState == VQOSS_TRANSFER_FAILED);
    DVZ_FUZZ_CHECK((iState == VQOSS_UPLOAD_OK) == !strUrl.isEmpty());
    return 0;
}
