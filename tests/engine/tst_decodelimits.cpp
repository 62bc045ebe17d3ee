// The decoder's memory limits: photos whose decode would hold too much (a progressive or multi-scan
// JPEG's coefficients, a large PNG or BMP whole) are decoded reduced where the caller takes that, or
// refused with the photo's error; the reduced pixels are their blocks' averages; decodes running at
// once share the process' limit; normal photos come out as before. The heavy photos are written with
// libjpeg and libpng (craftedphotos.h).

#include "craftedphotos.h"
#include "imagedecode_p.h"
#include "vqfaceengine.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <thread>
#include <vector>

#include <zlib.h>

Q_DECLARE_METATYPE(cv::Mat)

namespace
{
using DvzTestKit::JpegOf;
using DvzTestKit::JpegScans;
using DvzTestKit::PngOf;
using DvzTestKit::RowFn;
using DvzTestKit::RowsOf;
using DvzTestKit::ZeroRows;

const qint64 MiB = qint64(1) << 20;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString samplePath(const QString& name)
{
    return QDir(QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"))).filePath(QStringLiteral("samples/") + name);
}

// A smooth picture, cheap to write and to compress, as a camera's out-of-focus background.
RowFn gradient(int width)
{
    return [width](int y, uchar* row) {
        for (int x = 0; x < width; ++x) {
            row[3 * x] = uchar(x / 31 + y / 17);
            row[3 * x + 1] = uchar(x / 23 + 2 * (y / 29));
            row[3 * x + 2] = uchar(128 + x / 41 - y / 37);
        }
    };
}

// A PNG declaring width x height whose one data chunk holds a few rows only.
QByteArray pngHeaderOnly(int width, int height)
{
    QByteArray full = PngOf(64, 4, ZeroRows(64));
    quint32 w = qToBigEndian(quint32(width)), h = qToBigEndian(quint32(height));
    QByteArray ihdr = full.mid(12, 17); // type and the 13 bytes
    memcpy(ihdr.data() + 4, &w, 4);
    memcpy(ihdr.data() + 8, &h, 4);
    const quint32 crc = qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(ihdr.constData()), uInt(ihdr.size()))));
    full.replace(12, 17, ihdr);
    full.replace(29, 4, QByteArray(reinterpret_cast<const char*>(&crc), 4));
    return full;
}

QByteArray bmpOf(const cv::Mat& bgr)
{
    std::vector<uchar> buf;
    cv::imencode(".bmp", bgr, buf);
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

// Each block of d x d pixels averaged (those at the edges over the pixels they hold).
cv::Mat blockAverages(const cv::Mat& bgr, int d)
{
    cv::Mat out((bgr.rows + d - 1) / d, (bgr.cols + d - 1) / d, CV_8UC3);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Rect r(x * d, y * d, std::min(d, bgr.cols - x * d), std::min(d, bgr.rows - y * d));
            const cv::Scalar m = cv::mean(bgr(r));
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(cvRound(m[0])), uchar(cvRound(m[1])), uchar(cvRound(m[2])));
        }
    return out;
}

// 40 MP, the default pixel limit, 3:2 as a camera's.
const int kBigW = 7744, kBigH = 5164;

} // namespace

class TestDecodeLimits : public QObject
{
    Q_OBJECT

    QByteArray m_progressive64; // 40 MP, 64 scans, 4:2:0
    QByteArray m_baseline40;    // 40 MP, one scan
    QByteArray m_zeroPng40;     // 40 MP of zeros

private slots:
    void initTestCase()
    {
        m_progressive64 = JpegOf(kBigW, kBigH, gradient(kBigW), JpegScans::Progressive64);
        m_baseline40 = JpegOf(kBigW, kBigH, gradient(kBigW), JpegScans::Baseline);
        m_zeroPng40 = PngOf(kBigW, kBigH, ZeroRows(kBigW));
        QVERIFY(!m_progressive64.isEmpty() && !m_baseline40.isEmpty() && !m_zeroPng40.isEmpty());
        VQImage::Header h;
        QVERIFY(VQImage::ReadHeader(m_progressive64, h));
        QVERIFY(h.complete && h.excess.isEmpty()); // 64 scans: within the scan limit, a valid photo
    }

    // Photos whose whole decode is heavy: decoded within the limit at the scale given, or refused
    // with why. reduction 0: refused, cause in the error.
    void heavyPhotos_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("maxPixels");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("takesReduced");
        QTest::addColumn<int>("keepShortSide");
        QTest::addColumn<int>("reduction");
        QTest::addColumn<QString>("cause");
        const qint64 px = 40000000;
        const qint64 def = VQImage::kMaxDecodeBytes;

        // The coefficients of a progressive 40 MP photo (115 MiB at 4:2:0) stay whatever the scale.
        QTest::newRow("progressive 40 MP, 64 scans, at the engine's scale") << m_progressive64 << px << def << true << 750 << 4 << QString();
        QTest::newRow("progressive 40 MP, 64 scans, limit 64 MiB") << m_progressive64 << px << 64 * MiB << true << 750 << 0
                                                                   << "needs 118 MiB to decode, above the limit of 64 MiB";
        // Full chroma holds twice the coefficients of quartered chroma; so do separate scans.
        const QByteArray p420 = JpegOf(2000, 1500, gradient(2000), JpegScans::Progressive, 2, 2);
        const QByteArray p444 = JpegOf(2000, 1500, gradient(2000), JpegScans::Progressive, 1, 1);
        const QByteArray s444 = JpegOf(2000, 1500, gradient(2000), JpegScans::PerComponent, 1, 1);
        const QByteArray b444 = JpegOf(2000, 1500, gradient(2000), JpegScans::Baseline, 1, 1);
        QTest::newRow("progressive 4:2:0 within 16 MiB") << p420 << px << 16 * MiB << true << 750 << 2 << QString();
        QTest::newRow("progressive 4:4:4 over 16 MiB") << p444 << px << 16 * MiB << true << 750 << 0 << "(progressive or multi-scan JPEG)";
        QTest::newRow("progressive 4:4:4 within 32 MiB") << p444 << px << 32 * MiB << true << 750 << 2 << QString();
        QTest::newRow("a scan per component over 16 MiB") << s444 << px << 16 * MiB << true << 0 << 0 << "(progressive or multi-scan JPEG)";
        QTest::newRow("one interleaved scan within 16 MiB") << b444 << px << 16 * MiB << false << 0 << 1 << QString();

        // One scan: only the output counts, shrunk in the DCT when the caller takes it reduced.
        QTest::newRow("baseline 40 MP whole") << m_baseline40 << px << def << false << 0 << 1 << QString();
        QTest::newRow("baseline 40 MP whole, the caller taking it reduced") << m_baseline40 << px << def << true << 0 << 1 << QString();
        QTest::newRow("baseline 40 MP within 8 MiB") << m_baseline40 << px << 8 * MiB << true << 0 << 8 << QString();
        QTest::newRow("baseline 40 MP whole over 64 MiB") << m_baseline40 << px << 64 * MiB << false << 0 << 0
                                                          << "needs 116 MiB to decode, above the limit of 64 MiB";

        // PNG: a large one read row by row into its blocks' averages, or refused.
        QTest::newRow("PNG of zeros, 40 MP, at the engine's scale") << m_zeroPng40 << px << def << true << 750 << 4 << QString();
        QTest::newRow("PNG of zeros, 40 MP, whole") << m_zeroPng40 << px << def << false << 750 << 1 << QString();
        QTest::newRow("PNG of zeros, 40 MP, whole over 64 MiB") << m_zeroPng40 << px << 64 * MiB << false << 750 << 0 << "above the limit of 64 MiB";
        QTest::newRow("PNG of zeros, 40 MP, within 4 MiB") << m_zeroPng40 << px << 4 * MiB << true << 0 << 8 << QString();
        const QByteArray interlaced = PngOf(3000, 2000, ZeroRows(3000), true);
        QTest::newRow("interlaced PNG at the engine's scale") << interlaced << px << def << true << 750 << 2 << QString();
        QTest::newRow("interlaced PNG whole") << interlaced << px << def << false << 750 << 1 << QString();
        QTest::newRow("interlaced PNG whole over 16 MiB") << interlaced << px << 16 * MiB << false << 750 << 0 << "above the limit of 16 MiB";
        QTest::newRow("PNG 16384 square declared, whole") << pngHeaderOnly(16384, 16384) << (qint64(1) << 30) << def << false << 0 << 0
                                                          << "image of 16384x16384 pixels needs 770 MiB to decode";
        QTest::newRow("PNG 16384 square declared, reduced, data short") << pngHeaderOnly(16384, 16384) << (qint64(1) << 30) << def << true
                                                                         << 0 << 0 << "image decoder failed";
        QTest::newRow("PNG 16384 square declared, pixel limit") << pngHeaderOnly(16384, 16384) << px << def << true << 0 << 0
                                                                << "above the limit of 40000000 pixels";

        // BMP: the file holds the pixels; a large one is averaged as well.
        cv::Mat grey(2000, 3000, CV_8UC3, cv::Scalar(90, 120, 150));
        QTest::newRow("BMP over 16 MiB, reduced") << bmpOf(grey) << px << 16 * MiB << true << 0 << 2 << QString();
        QTest::newRow("BMP over 16 MiB, whole") << bmpOf(grey) << px << 16 * MiB << false << 0 << 0 << "above the limit of 16 MiB";
    }

    void heavyPhotos()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, maxPixels);
        QFETCH(qint64, limit);
        QFETCH(bool, takesReduced);
        QFETCH(int, keepShortSide);
        QFETCH(int, reduction);
        QFETCH(QString, cause);
        VQImage::Header h;
        QVERIFY(VQImage::ReadHeader(bytes, h));
        cv::Mat bgr(2, 2, CV_8UC3);
        QString error;
        int reduced = -1;
        VQImage::DecodeBytesPeak(true);
        const bool ok = VQImage::Decode(bytes, maxPixels, bgr, error, keepShortSide, takesReduced ? &reduced : nullptr, limit, 0);
        if (reduction == 0) {
            QVERIFY2(!ok, "decoded");
            QVERIFY(bgr.empty());
            QVERIFY2(error.contains(cause), qPrintable(error));
            return;
        }
        QVERIFY2(ok, qPrintable(error));
        if (takesReduced)
            QCOMPARE(reduced, reduction);
        QCOMPARE(bgr.type(), CV_8UC3);
        QCOMPARE(qint64(bgr.cols), (h.width + reduction - 1) / reduction);
        QCOMPARE(qint64(bgr.rows), (h.height + reduction - 1) / reduction);
        // The decode's estimate stayed within its limit, and a caller taking a reduced image keeps
        // no more than the reduced output's share.
        QVERIFY(VQImage::DecodeBytesPeak() <= limit);
        if (takesReduced && h.format != VQImage::Format::Jpeg)
            QVERIFY(qint64(bgr.total()) * 3 <= VQImage::kMaxReducedOutputBytes);
    }

    // The reduced pixels of a PNG or BMP are the averages of their blocks, the partial blocks at the
    // right and bottom edges included, whichever way the rows are stored.
    void reducedPixelsAreBlockAverages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<cv::Mat>("pixels");
        QTest::addColumn<int>("keepShortSide");
        QTest::addColumn<int>("reduction");
        cv::Mat noise(757, 1003, CV_8UC3);
        cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
        const QByteArray png = PngOf(noise.cols, noise.rows, RowsOf(noise));
        QTest::newRow("PNG at a half") << png << noise << 300 << 2;
        QTest::newRow("PNG at a quarter") << png << noise << 150 << 4;
        QTest::newRow("PNG at an eighth") << png << noise << 50 << 8;
        const QByteArray interlaced = PngOf(noise.cols, noise.rows, RowsOf(noise), true);
        QTest::newRow("interlaced PNG at a half") << interlaced << noise << 300 << 2;
        QTest::newRow("interlaced PNG at an eighth") << interlaced << noise << 50 << 8;
        QTest::newRow("BMP bottom-up at a quarter") << bmpOf(noise) << noise << 150 << 4;
        QByteArray topDown = bmpOf(noise);
        const int rowBytes = (noise.cols * 3 + 3) & ~3, off = 54;
        for (int y = 0; y < noise.rows; ++y) // rows stored top first, the height negative
            memcpy(topDown.data() + off + y * rowBytes, noise.ptr<uchar>(y), size_t(noise.cols) * 3);
        const qint32 negative = qToLittleEndian(qint32(-noise.rows));
        topDown.replace(22, 4, QByteArray(reinterpret_cast<const char*>(&negative), 4));
        QTest::newRow("BMP top-down at an eighth") << topDown << noise << 50 << 8;
    }

    void reducedPixelsAreBlockAverages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(cv::Mat, pixels);
        QFETCH(int, keepShortSide);
        QFETCH(int, reduction);
        // Whole, the image would need about 3.3 MiB: a limit of 3 MiB has it reduced by the engine's scale.
        cv::Mat bgr;
        QString error;
        int reduced = 0;
        QVERIFY2(VQImage::Decode(bytes, 40000000, bgr, error, keepShortSide, &reduced, 3 * MiB, 0), qPrintable(error));
        QCOMPARE(reduced, reduction);
        const cv::Mat expected = blockAverages(pixels, reduction);
        QCOMPARE(bgr.cols, expected.cols);
        QCOMPARE(bgr.rows, expected.rows);
        QVERIFY(cv::norm(bgr, expected, cv::NORM_INF) <= 1.0); // rounding of exact halves
    }

    // The sample photos decode as they did before the limits, at full size and at the engine's scale.
    void normalPhotosUnchanged_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("keepShortSide");
        for (const char* name : {"face_astronaut.jpg", "group_12_faces_and_cat.jpg", "exam_640x480_two_faces.jpg", "noface_coffee.jpg"}) {
            const QByteArray jpeg = readAll(samplePath(QString::fromLatin1(name)));
            QVERIFY2(!jpeg.isEmpty(), name);
            cv::Mat img = cv::imdecode(cv::Mat(1, jpeg.size(), CV_8U, const_cast<char*>(jpeg.constData())), cv::IMREAD_COLOR);
            const QByteArray progressive = JpegOf(img.cols, img.rows, RowsOf(img), JpegScans::Progressive, 1, 1);
            const QByteArray png = PngOf(img.cols, img.rows, RowsOf(img));
            for (int keep : {0, 750, 120}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, keep %2").arg(QString::fromLatin1(name)).arg(keep))) << jpeg << keep;
                QTest::newRow(qPrintable(QStringLiteral("%1 progressive, keep %2").arg(QString::fromLatin1(name)).arg(keep))) << progressive << keep;
                QTest::newRow(qPrintable(QStringLiteral("%1 as PNG, keep %2").arg(QString::fromLatin1(name)).arg(keep))) << png << keep;
            }
        }
    }

    void normalPhotosUnchanged()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, keepShortSide);
        cv::Mat limited, free;
        QString error;
        int r1 = 0, r2 = 0;
        QVERIFY2(VQImage::Decode(bytes, 40000000, limited, error, keepShortSide, &r1), qPrintable(error));
        QVERIFY2(VQImage::Decode(bytes, 40000000, free, error, keepShortSide, &r2, qint64(1) << 40, 0), qPrintable(error));
        QCOMPARE(r1, r2);
        QCOMPARE(limited.size(), free.size());
        QCOMPARE(cv::norm(limited, free, cv::NORM_INF), 0.0);
    }

    // Decodes on several threads hold together no more than the process' limit, each gets its image,
    // and one whose own share passes the limit still runs (alone) instead of waiting for ever.
    void decodesShareTheProcessLimit_data()
    {
        QTest::addColumn<double>("shares"); // the limit in decodes' shares
        QTest::newRow("two and a half at once") << 2.5;
        QTest::newRow("one at a time") << 1.0;
        QTest::newRow("each above the limit") << 0.5;
    }

    void decodesShareTheProcessLimit()
    {
        QFETCH(double, shares);
        const QByteArray bytes = JpegOf(2000, 1500, gradient(2000), JpegScans::Progressive, 1, 1);
        cv::Mat alone;
        QString error;
        int r = 0;
        VQImage::DecodeBytesPeak(true);
        QVERIFY2(VQImage::Decode(bytes, 40000000, alone, error, 750, &r), qPrintable(error));
        const qint64 one = VQImage::DecodeBytesPeak(true);
        QVERIFY(one > 18 * 1000 * 1000); // the coefficients of 4:4:4 are counted
        const qint64 limit = qint64(double(one) * shares);
        const int kThreads = 8;
        std::vector<cv::Mat> images(kThreads);
        std::vector<int> ok(kThreads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                QString e;
                int rr = 0;
                for (int k = 0; k < 3; ++k)
                    ok[i] += VQImage::Decode(bytes, 40000000, images[i], e, 750, &rr, VQImage::kMaxDecodeBytes, limit) ? 1 : 0;
            });
        for (std::thread& t : threads)
            t.join();
        const qint64 peak = VQImage::DecodeBytesPeak(true);
        QVERIFY2(peak <= std::max(limit, one), qPrintable(QStringLiteral("%1 held at once, limit %2").arg(peak).arg(limit)));
        for (int i = 0; i < kThreads; ++i) {
            QCOMPARE(ok[i], 3);
            QCOMPARE(cv::norm(images[i], alone, cv::NORM_INF), 0.0);
        }
    }

    // The engine reads both limits from [imgprocess]: a progressive photo over maxDecodeBytes is the
    // photo's refusal, not an engine fault; within it the photo is analysed as usual.
    void engineSettings()
    {
        const QByteArray jpeg = readAll(samplePath(QStringLiteral("face_astronaut.jpg")));
        cv::Mat img = cv::imdecode(cv::Mat(1, jpeg.size(), CV_8U, const_cast<char*>(jpeg.constData())), cv::IMREAD_COLOR);
        QVERIFY(!img.empty());
        const QByteArray progressive = JpegOf(img.cols, img.rows, RowsOf(img), JpegScans::Progressive, 1, 1);
        QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
        s.setValue(QStringLiteral("imgprocess/maxDecodeBytes"), 1 << 20);
        s.setValue(QStringLiteral("imgprocess/maxDecodeBytesInFlight"), 1 << 20);
        s.sync();
        VQFaceAnalysis refused;
        QVERIFY(!VQ_AnalyseImage(progressive, refused, false));
        QCOMPARE(int(refused.failure), int(VQFaceFailure::ImageRefused));
        QVERIFY2(refused.error.contains(QStringLiteral("above the limit of 1 MiB")), qPrintable(refused.error));
        s.remove(QStringLiteral("imgprocess/maxDecodeBytes"));
        s.sync();
        VQFaceAnalysis analysed; // the process' limit below one decode's share still lets it run
        QVERIFY2(VQ_AnalyseImage(progressive, analysed, false), qPrintable(analysed.error));
        QCOMPARE(analysed.faces.size(), 1);
        s.remove(QStringLiteral("imgprocess/maxDecodeBytesInFlight"));
        s.sync();
    }
};

QTEST_GUILESS_MAIN(TestDecodeLimits)
#include "tst_decodelimits.moc"
