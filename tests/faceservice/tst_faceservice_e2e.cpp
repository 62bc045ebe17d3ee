// One end-to-end path: a Baidu liveness call and a Tencent comparison through the real wrappers to
// the offline face service on sample photos in a folder store, giving the verdicts the engine gives,
// and the service's metrics counting those calls.

#include "serviceprocess.h"
#include "vqbaidu.h"
#include "vqfaceengine.h"
#include "vqtencent.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

class TestFaceServiceEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Empty until initTestCase sets it, so Stored() gives usable paths only after that.
    QString m_root;
    ServiceProcess m_service;

    // The folder part must stay the same as the one initTestCase creates, or the copies there
    // fail.
    QString Stored(const QString& name) const { return m_root + QStringLiteral("/lumenvault/examserver/") + name; }
    // A file that can't be opened gives an empty array, so the failure shows up in the caller's
    // check on the image.
    static QByteArray Bytes(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        const QDir samples(qEnvironmentVariable("DVZ_SOURCE_DIR") + QStringLiteral("/samples"));
        m_root = m_tmp.filePath(QStringLiteral("objects"));
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/lumenvault/examserver")));
        for (const char* name : {"face_astronaut.jpg", "face_astronaut_derived.jpg", "face_hopper.jpg", "noface_coffee.jpg"})
            QVERIFY(QFile::copy(samples.filePath(QLatin1String(name)), Stored(QLatin1String(name))));
        VQFaceAnalysis a;
        if (!VQ_AnalyseImage(Bytes(Stored(QStringLiteral("face_hopper.jpg"))), a, true) || a.faces.isEmpty())
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");

        QVERIFY2(m_service.StartForWrappers(qEnvironmentVariable("DODIVADEZUZ_CONFIG"), m_root,
                                            m_tmp.filePath(QStringLiteral("test.log")),
                                            m_tmp.filePath(QStringLiteral("service.log"))),
                 qPrintable(m_service.Why()));
    }

    void cleanupTestCase() { QCOMPARE(m_service.Stop(), 0); }

    void baiduLivenessGivesTheEnginesVerdict()
    {
        const QString photo = Stored(QStringLiteral("face_hopper.jpg"));
        VQFaceAnalysis a;
        QVERIFY(VQ_AnalyseImage(Bytes(photo), a, true));

        // Kept in a named variable because pImage only points into its buffer, which must live
        // until the wrapper call returns.
        const QByteArray url = QUrl::fromLocalFile(photo).toString(QUrl::FullyEncoded).toUtf8();
        ST_BaiduFaceData img;
        img.pImage = url.constData();
        img.iImageIsUrl = 1;
        img.pFaceField = "quality";
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(VQ_BDVerifyFaceLiveness(&img, 1, rst), int(VQBD_OK));
        QCOMPARE(rst.iErrCode, 0);
        // With an engine score of 0.98, a reply of 0.980005 passes and 0.98002 fails.
        QVERIFY2(std::fabs(rst.dScore - a.liveness) < 1e-5, qPrintable(QStringLiteral("%1 vs %2").arg(rst.dScore).arg(a.liveness)));
        // first() needs a non-empty list; initTestCase has already found a face in this same
        // photo.
        QVERIFY(std::fabs(rst.dScore2 - double(a.faces.first().confidence)) < 1e-3);
        QCOMPARE(rst.iImgIndex, 0);
        QCOMPARE(rst.iQualityErr, 0); // a clear, frontal, well-lit portrait
    }

    // A series through the wrapper: the judged photo is the series' best, the score its weakest; a photo
    // without a face gives a verdict under any pass mark (VQBD_OK at 0: the library's failed liveness,
    // code 2), and only a series without any face the service's "no face" (VQBD_LIVE_OTHER: code 16).
    void baiduLivenessSeries_data()
    {
        QTest::addColumn<QStringList>("photos");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("judged");  // iImgIndex
        QTest::addColumn<int>("weakest"); // the photo whose engine score is dScore; -1 for 0
        const QString hopper = QStringLiteral("face_hopper.jpg"), astronaut = QStringLiteral("face_astronaut.jpg");
        const QString coffee = QStringLiteral("noface_coffee.jpg");
        QTest::newRow("good photos") << QStringList{hopper, astronaut} << int(VQBD_OK) << 1 << 0;
        QTest::newRow("a faceless photo among good ones") << QStringList{coffee, hopper, astronaut} << int(VQBD_OK) << 2 << -1;
        QTest::newRow("every photo faceless") << QStringList{coffee, coffee} << int(VQBD_LIVE_OTHER) << -1 << -1;
    }
    void baiduLivenessSeries()
    {
        QFETCH(QStringList, photos);
        QFETCH(int, result);
        QFETCH(int, judged);
        QFETCH(int, weakest);
        QList<QByteArray> urls;
        std::vector<ST_BaiduFaceData> images(size_t(photos.size()));
        for (int i = 0; i < photos.size(); ++i) {
            urls << QUrl::fromLocalFile(Stored(photos.at(i))).toString(QUrl::FullyEncoded).toUtf8();
            images[size_t(i)].pImage = urls.last().constData();
            images[size_t(i)].iImageIsUrl = 1;
            images[size_t(i)].pFaceField = "quality";
        }
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(VQ_BDVerifyFaceLiveness(images.data(), int(images.size()), rst), result);
        if (result != VQBD_OK) {
            QCOMPARE(rst.iErrCode, 222202);
            return;
        }
        QCOMPARE(rst.iImgIndex, judged);
        VQFaceAnalysis a;
        QVERIFY(weakest < 0 || VQ_AnalyseImage(Bytes(Stored(photos.at(weakest))), a, true));
        QVERIFY2(std::fabs(rst.dScore - (weakest < 0 ? 0.0 : a.liveness)) < 1e-5, qPrintable(QString::number(rst.dScore)));
    }

    // The engine's measures reach the wrapper as the service's quality fields, from which it derives
    // its quality code with its usual limits.
    void baiduQualityFindings_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("quality");
        // "none" matches no branch in the test, so the photo is only decoded and encoded again.
        // This shows that the JPEG round trip alone raises no quality code.
        QTest::newRow("as taken") << "none" << 0;
        QTest::newRow("dark") << "dark" << 1;
        QTest::newRow("blurred") << "blur" << 2;
        QTest::newRow("head tilted") << "tilt" << 9;
    }
    void baiduQualityFindings()
    {
        QFETCH(QString, variant);
        QFETCH(int, quality);
        const QByteArray orig = Bytes(Stored(QStringLiteral("face_hopper.jpg")));
        // The inner Mat is a one-row header over the bytes of orig, not a copy, so orig must
        // outlive the decoding.
        cv::Mat img = cv::imdecode(cv::Mat(1, orig.size(), CV_8U, const_cast<char*>(orig.constData())), cv::IMREAD_COLOR);
        QVERIFY(!img.empty());
        // Dark multiplies each channel value by 0.3, so 200 becomes 60. Blur passes a zero size so
        // that OpenCV derives the kernel from sigma 4. Tilt turns the picture 35 degrees about its
        // centre and repeats the edge pixels, which avoids black corners.
        if (variant == QLatin1String("dark"))
            img.convertTo(img, -1, 0.3, 0);
        else if (variant == QLatin1String("blur"))
            cv::GaussianBlur(img, img, cv::Size(0, 0), 4.0);
        else if (variant == QLatin1String("tilt"))
            cv::warpAffine(img, img, cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.0f, img.rows / 2.0f), 35, 1.0),
                           img.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        std::vector<uchar> jpg;
        QVERIFY(cv::imencode(".jpg", img, jpg));
        const QString path = Stored(QStringLiteral("variant_%1.jpg").arg(variant));
        {
            // The inner scope closes the file, flushing buffered data to disk before the service
            // is asked to read it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(reinterpret_cast<const char*>(jpg.data()), qint64(jpg.size()));
        }
        const QByteArray url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toUtf8();
        ST_BaiduFaceData data;
        data.pImage = url.constData();
        data.pFaceField = "quality";
        ST_BaiduFaceLiveRst rst;
        QCOMPARE(VQ_BDVerifyFaceLiveness(&data, 1, rst), int(VQBD_OK));
        QCOMPARE(rst.iQualityErr, quality);
    }

    void tencentComparisonGivesTheEnginesVerdict_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // The rows hold no expected score; the engine supplies it for each pair, so a change of
        // model needs no edit here.
        QTest::newRow("same person") << "face_astronaut.jpg" << "face_astronaut_derived.jpg";
        QTest::newRow("other person") << "face_astronaut.jpg" << "face_hopper.jpg";
    }
    void tencentComparisonGivesTheEnginesVerdict()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        float engine = -1;
        QVERIFY(VQ_CompareImages(Bytes(Stored(a)), Bytes(Stored(b)), engine));

        VQ_InitTencentFaceApp(QStringLiteral("1250000000"), QStringLiteral("AKIDofflinefaceservice00000000000000"),
                              QStringLiteral("offlinefaceservicesecretkey00000"), false);
        // The appid repeats the one given to VQ_InitTencentFaceApp above; change both together.
        const QJsonObject req{{QStringLiteral("appid"), QStringLiteral("1250000000")},
                              {QStringLiteral("urlA"), QUrl::fromLocalFile(Stored(a)).toString(QUrl::FullyEncoded)},
                              {QStringLiteral("urlB"), QUrl::fromLocalFile(Stored(b)).toString(QUrl::FullyEncoded)}};
        QString reply;
        double score = -1;
        QCOMPARE(int(VQ_TencentNewFaceComp(QString::fromUtf8(QJsonDocument(req).toJson(QJsonDocument::Compact)), reply, score)),
                 int(VQTC_OK));
        // The scores are compared without scaling, so the wrapper must report on the engine's own
        // scale. A mismatch prints the reply.
        QVERIFY2(std::fabs(score - double(engine)) < 1e-3, qPrintable(reply));
    }

    // Run last: the wrappers' calls above are counted as answered, under the API they called, and
    // the service stayed ready throughout.
    void metricsCountTheWrappersCalls()
    {
        QCOMPARE(RawGet("127.0.0.1", m_service.Port(), "/readyz").status, 200);
        const RawReply r = RawGet("127.0.0.1", m_service.Port(), "/metrics");
        QCOMPARE(r.status, 200);
        QCOMPARE(Metric(r.body, "faceservice_requests_total{api=\"tencent_CompareFace\",answer=\"ok\"}"), 2.0);
        QVERIFY(Metric(r.body, "faceservice_requests_total{api=\"baidu_faceverify\",answer=\"ok\"}") >= 1);
        QVERIFY(Metric(r.body, "faceservice_requests_total{api=\"baidu_token\",answer=\"ok\"}") >= 1);
        QCOMPARE(Metric(r.body, "faceservice_busy_answers_total"), 0.0);
        // Only the series without any face was refused (222202), and nothing failed on the service's side.
        QCOMPARE(Metric(r.body, "faceservice_requests_total{api=\"baidu_faceverify\",answer=\"client_error\"}"), 1.0);
        for (const QByteArray& line : r.body.split('\n'))
            if (line.contains("answer=\"service_error\""))
                QVERIFY2(line.endsWith(" 0"), line.constData());
        QVERIFY(Metric(r.body, "faceservice_judge_seconds_count") >= 3);
    }
};

QTEST_GUILESS_MAIN(TestFaceServiceEndToEnd)
#include "tst_faceservice_e2e.moc"
