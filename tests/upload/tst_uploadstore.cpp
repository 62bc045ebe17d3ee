// The upload step of the check-thread base on the real VQDownload: a check thread's photo lands in
// the folder store or an S3 store, and its record gets the key and a URL the store serves.

#include "qfacecheckthreadbase.h"
#include "storagetestutil.h"
#include "verifyings3.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace
{
class UploadThread : public QFaceCheckThreadBase
{
public:
    ST_ImgFaceCheckPath img;
    QString result;
    ~UploadThread() override { StopThread(); }

protected:
    void run() override { result = UpLoadImgToOss(img); }
};

QByteArray Fetch(const QUrl& url)
{
    if (url.isLocalFile()) {
        QFile f(url.toLocalFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QNetworkAccessManager nam;
    QNetworkReply* r = nam.get(QNetworkRequest(url));
    QSignalSpy done(r, &QNetworkReply::finished);
    done.wait(10000);
    const QByteArray body = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? r->readAll() : QByteArray();
    delete r;
    return body;
}
} // namespace

class TestUploadStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void photoLandsInTheStore_data();
    void photoLandsInTheStore();

private:
    QTemporaryDir m_tmp;
    VerifyingS3 m_s3{"AKIDUPLOAD", "upload-secret"};
};

void TestUploadStore::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    StorageTest::UseOwnLogFile();
    QVERIFY(m_s3.start());
}

void TestUploadStore::photoLandsInTheStore_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("folder store") << "folder" << "file";
    QTest::newRow("S3 store, presigned URL") << "s3" << "http";
}

void TestUploadStore::photoLandsInTheStore()
{
    QFETCH(QString, backend);
    QFETCH(QString, scheme);
    StorageTest::WriteSettings({{QStringLiteral("backend"), backend},
                                {QStringLiteral("root"), m_tmp.filePath(QStringLiteral("objects"))},
                                {QStringLiteral("endpoint"), m_s3.endpoint()},
                                {QStringLiteral("addressing"), QStringLiteral("path")},
                                {QStringLiteral("accessKeyId"), QStringLiteral("AKIDUPLOAD")},
                                {QStringLiteral("secretAccessKey"), QStringLiteral("upload-secret")}});
    const QByteArray photo(50000, 'f');
    const QString path = m_tmp.filePath(QStringLiteral("live.JPG"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(photo);
    f.close();

    UploadThread t;
    t.img.strLocalPath = path;
    t.start();
    // The thread's state, not a signal spy on finished(): the spy would record on the thread as it ends.
    QTRY_VERIFY_WITH_TIMEOUT(t.isFinished(), 20000);

    QVERIFY2(!t.result.isEmpty(), "the upload failed");
    QCOMPARE(t.img.strOssUrl, t.result);
    QVERIFY(t.img.strOssKey.startsWith(QStringLiteral("examserver/examMonitorData/img/liveCheck/")));
    QVERIFY(t.img.strOssKey.endsWith(QStringLiteral(".JPG")));
    const QUrl url(t.result);
    QCOMPARE(url.scheme(), scheme);
    QVERIFY(url.path().endsWith(QStringLiteral("/lumenvault/") + t.img.strOssKey));
    QCOMPARE(Fetch(url), photo);
}

QTEST_GUILESS_MAIN(TestUploadStore)
#include "tst_uploadstore.moc"
