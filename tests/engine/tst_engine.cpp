// The real face engine on the sample photos: counts, quality ordering, comparison on both sides of
// the pass mark, hostile files, model trouble, concurrent use, fresh processes whose first call ends
// early; its photo decoder against OpenCV's.

#include "groupcomposite.h"
#include "imagedecode_p.h"
#include "vqfaceengine.h"
#include "vqimgprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio> // before jpeglib.h
#include <functional>
#include <thread>

#include <jpeglib.h>
#include <png.h>

namespace
{

QString samplePath(const QString& name)
{
    return QDir(QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"))).filePath(QStringLiteral("samples/") + name);
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The model folder the tests run on.
QString modelSource()
{
    const QByteArray env = qgetenv("DVZ_MODEL_DIR");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
    return (xdg.isEmpty() ? QDir::homePath() + "/.cache" : QString::fromLocal8Bit(xdg)) + "/dodivadezuz/models";
}

cv::Mat loadSample(const QString& name)
{
    return cv::imread(samplePath(name).toStdString(), cv::IMREAD_COLOR);
}

// Six faces of 60 to 200 px on the blurred coffee photo: the astronaut three times (once mirrored),
// the cameraman's half profile twice (once mirrored) and Hopper.
cv::Mat sixFaceGroup()
{
    static const cv::Mat group = [] {
        const cv::Mat astro = loadSample(QStringLiteral("face_astronaut.jpg")), camera = loadSample(QStringLiteral("face_cameraman.jpg"));
        cv::Mat astroM, cameraM;
        cv::flip(astro, astroM, 1);
        cv::flip(camera, cameraM, 1);
        return GroupComposite(loadSample(QStringLiteral("noface_coffee.jpg")), cv::Size(1920, 1080),
                              {{astro, 60}, {camera, 70}, {astroM, 85}, {cameraM, 120}, {astro, 160}, {loadSample(QStringLiteral("face_hopper.jpg")), 200}});
    }();
    return group;
}

using Transform = std::function<cv::Mat(const cv::Mat&)>;

cv::Mat scaled(const cv::Mat& m, double f)
{
    cv::Mat out;
    cv::resize(m, out, cv::Size(), f, f, cv::INTER_AREA);
    return out;
}

cv::Mat rotated(const cv::Mat& m, double deg)
{
    cv::Mat out;
    cv::warpAffine(m, out, cv::getRotationMatrix2D(cv::Point2f(m.cols / 2.f, m.rows / 2.f), deg, 1.0), m.size(),
                   cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

cv::Mat blurred(const cv::Mat& m, double sigma)
{
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(0, 0), sigma);
    return out;
}

cv::Mat brightness(const cv::Mat& m, double gain, double offset)
{
    cv::Mat out;
    m.convertTo(out, -1, gain, offset);
    return out;
}

cv::Mat recompressed(const cv::Mat& m, int quality)
{
    std::vector<uchar> buf;
    cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(buf, cv::IMREAD_COLOR);
}

QByteArray encoded(const cv::Mat& m, const char* ext = ".jpg")
{
    std::vector<uchar> buf;
    cv::imencode(ext, m, buf, {cv::IMWRITE_JPEG_QUALITY, 92});
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

// The JPEG with n empty APP1 segments after its start marker.
QByteArray withEmptySegments(const QByteArray& jpeg, int n)
{
    return jpeg.left(2) + QByteArray("\xFF\xE1\x00\x02", 4).repeated(n) + jpeg.mid(2);
}

// The JPEG with n scans of no data before its end marker.
QByteArray withEmptyScans(const QByteArray& jpeg, int n)
{
    const QByteArray sos("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    return jpeg.left(jpeg.size() - 2) + sos.repeated(n) + jpeg.right(2);
}

// A PNG chunk: length, type, data and the CRC-32 of type and data.
QByteArray pngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk;
    for (int i = 3; i >= 0; --i)
        chunk.append(char((data.size() >> (8 * i)) & 0xFF));
    chunk.append(type, 4).append(data);
    quint32 crc = 0xFFFFFFFFu;
    for (int i = 4; i < chunk.size(); ++i) {
        crc ^= uchar(chunk[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 3; i >= 0; --i)
        chunk.append(char((crc >> (8 * i)) & 0xFF));
    return chunk;
}

// The PNG with n tEXt chunks after its header chunk.
QByteArray withTextChunks(const QByteArray& png, int n)
{
    return png.left(33) + pngChunk("tEXt", QByteArray("a\x00" "bcd", 5)).repeated(n) + png.mid(33);
}

void putLe(QByteArray& b, int at, quint32 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Exif (TIFF) data whose first IFD holds an image width and then orientation o, in Intel or Motorola order.
QByteArray exifTiff(int o, bool motorola = false)
{
    auto u16 = [&](quint32 v) {
        const char b[2] = {char(motorola ? v >> 8 : v), char(motorola ? v : v >> 8)};
        return QByteArray(b, 2);
    };
    auto u32 = [&](quint32 v) { return motorola ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16); };
    return QByteArray(motorola ? "MM" : "II") + u16(42) + u32(8) + u16(2)
         + u16(0x0100) + u16(3) + u32(1) + u16(640) + u16(0)  // ImageWidth, SHORT
         + u16(0x0112) + u16(3) + u32(1) + u16(quint32(o)) + u16(0) + u32(0);
}

QByteArray jpegSegment(uchar marker, const QByteArray& data)
{
    const int len = data.size() + 2;
    const char head[4] = {char(0xFF), char(marker), char(len >> 8), char(len & 0xFF)};
    return QByteArray(head, 4) + data;
}

// The JPEG with an Exif APP1 segment (after an XMP one when asked) right after its start marker.
QByteArray withExif(const QByteArray& jpeg, const QByteArray& tiff, bool afterXmp = false)
{
    const QByteArray xmp = afterXmp ? jpegSegment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)) : QByteArray();
    return jpeg.left(2) + xmp + jpegSegment(0xE1, QByteArray("Exif\0\0", 6) + tiff) + jpeg.mid(2);
}

// The JPEG without its Huffman tables (as motion-JPEG frames come), which then decode with the standard ones.
QByteArray withoutHuffmanTables(QByteArray jpeg)
{
    for (int at; (at = jpeg.indexOf(QByteArray("\xFF\xC4", 2))) > 0;)
        jpeg.remove(at, 2 + (uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3])));
    return jpeg;
}

// The JPEG with bytes of its last scan's entropy-coded data changed (no marker made or broken),
// or cut at that point and closed with an end marker.
QByteArray damagedScan(QByteArray jpeg, bool cut)
{
    const int sos = jpeg.lastIndexOf(QByteArray("\xFF\xDA", 2));
    const int start = sos + 2 + (uchar(jpeg[sos + 2]) << 8 | uchar(jpeg[sos + 3]));
    const int at = start + (jpeg.size() - start) / 3;
    if (cut)
        return jpeg.left(at) + QByteArray("\xFF\xD9", 2);
    for (int i = at; i < at + 64; ++i) {
        const uchar changed = uchar(jpeg[i]) ^ 0x5A;
        if (uchar(jpeg[i]) != 0xFF && uchar(jpeg[i - 1]) != 0xFF && changed != 0xFF)
            jpeg[i] = char(changed);
    }
    return jpeg;
}

// A JPEG written by libjpeg from interleaved samples (in: their colour space) and stored as `stored`;
// YCbCr with the given subsampling of the first component.
QByteArray jpegFrom(const cv::Mat& samples, J_COLOR_SPACE in, J_COLOR_SPACE stored, int hs = 2, int vs = 2)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(samples.cols);
    c.image_height = JDIMENSION(samples.rows);
    c.input_components = samples.channels();
    c.in_color_space = in;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, stored);
    if (stored == JCS_YCbCr) {
        c.comp_info[0].h_samp_factor = hs;
        c.comp_info[0].v_samp_factor = vs;
    }
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uchar*>(samples.ptr<uchar>(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const QByteArray jpeg(reinterpret_cast<const char*>(out), int(size));
    free(out);
    return jpeg;
}

// Random bytes, the same on every run: any value is a valid sample or index of a full palette.
cv::Mat noise(int rows, int cols, int type, uint64 seed)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A PNG written by libpng of w x h random samples; a full random palette for palette images, and
// the tRNS chunk given (palette alphas, or a grey or RGB colour).
QByteArray pngFrom(int w, int h, int colourType, int depth, bool interlaced, const QByteArray& trns = QByteArray())
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    QByteArray out;
    png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), int(n));
    }, nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const cv::Mat palette = noise(1, 3 << depth, CV_8U, 7);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(palette.data), 1 << depth);
    png_color_16 colour = {0, 200, 100, 50, 120};
    if (!trns.isEmpty())
        png_set_tRNS(png, info, reinterpret_cast<png_const_bytep>(trns.constData()), trns.size(), &colour);
    png_write_info(png, info);
    cv::Mat rows = noise(h, int(png_get_rowbytes(png, info)), CV_8U, uint64(w * 31 + depth * 7 + colourType));
    for (int pass = png_set_interlace_handling(png); pass > 0; --pass)
        for (int y = 0; y < h; ++y)
            png_write_row(png, rows.ptr<uchar>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A BMP of w x h random pixels: bits per pixel, compression (0 plain, 3 bit fields with masks r, g,
// b), palette entries (-1: all 2^bpp), rows top-down (a negative height), DIB header size (12, 40 or 124).
QByteArray bmpFrom(int w, int h, int bpp, int compression = 0, quint32 r = 0, quint32 g = 0, quint32 b = 0,
                   int colours = -1, bool topDown = false, int dib = 40)
{
    const int entry = dib == 12 ? 3 : 4;
    const int paletteColours = bpp <= 8 ? (colours < 0 ? 1 << bpp : colours) : 0;
    const int masks = compression == 3 && dib == 40 ? 12 : 0;
    const int offBits = 14 + dib + masks + paletteColours * entry;
    const int pitch = ((w * bpp + 31) / 32) * 4;
    QByteArray bmp(offBits, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    putLe(bmp, 10, quint32(offBits), 4);
    putLe(bmp, 14, quint32(dib), 4);
    if (dib == 12) {
        putLe(bmp, 18, quint32(w), 2);
        putLe(bmp, 20, quint32(h), 2);
        putLe(bmp, 22, 1, 2);
        putLe(bmp, 24, quint32(bpp), 2);
    } else {
        putLe(bmp, 18, quint32(w), 4);
        putLe(bmp, 22, quint32(topDown ? -h : h), 4);
        putLe(bmp, 26, 1, 2);
        putLe(bmp, 28, quint32(bpp), 2);
        putLe(bmp, 30, quint32(compression), 4);
        putLe(bmp, 46, quint32(colours < 0 ? 0 : colours), 4);
        if (compression == 3) {
            putLe(bmp, 54, r, 4);
            putLe(bmp, 58, g, 4);
            putLe(bmp, 62, b, 4);
        }
    }
    const cv::Mat palette = noise(1, std::max(1, paletteColours * entry), CV_8U, 11);
    if (paletteColours)
        bmp.replace(14 + dib + masks, paletteColours * entry, reinterpret_cast<const char*>(palette.data), paletteColours * entry);
    const cv::Mat pixels = noise(h, pitch, CV_8U, uint64(bpp * 131 + w));
    return bmp + QByteArray(reinterpret_cast<const char*>(pixels.data), int(pixels.total()));
}

// A record as the callers hand it in: reset, with the image's five fields set.
ST_ImgQUlityData recordFor(const QString& path)
{
    ST_ImgQUlityData d;
    d.strLocalPath = path;
    d.strOssUrl = QStringLiteral("https://oss.example/a.jpg");
    d.strOssKey = QStringLiteral("key/a.jpg");
    d.strDetectTime = QStringLiteral("2024-01-02 03:04:05");
    d.iFaceNum = 7;
    return d;
}

struct Measured
{
    bool ok;
    int faces;
    double quality, multi;
    int ext1, ext2;
    bool operator==(const Measured& o) const
    {
        return ok == o.ok && faces == o.faces && quality == o.quality && multi == o.multi && ext1 == o.ext1 && ext2 == o.ext2;
    }
};

Measured measure(const QString& path)
{
    ST_ImgQUlityData d = recordFor(path);
    const bool ok = VQ_DetectFaceQuality(d);
    return {ok, d.iDetectFaceNum, d.dQuality, d.dMultiFaceScore, d.iQualityExt1, d.iQualityExt2};
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_tmp;
    QString tmpFile(const QString& name) const { return m_tmp.filePath(name); }

    void setSetting(const QString& key, const QVariant& value)
    {
        QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
        if (value.isValid())
            s.setValue(QStringLiteral("imgprocess/") + key, value);
        else
            s.remove(QStringLiteral("imgprocess/") + key);
        s.sync();
    }

    QString logText() const
    {
        const QString ini = QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG"));
        return QString::fromUtf8(readAll(QFileInfo(ini).absoluteDir().filePath(QStringLiteral("dodivadezuz.log"))));
    }

    // A comparison, with the photos whose feature it took from the cache (its debug lines).
    struct Compared
    {
        VQFaceComparison c;
        bool ok;
        int fromCache[2];
    };
    Compared compare(const QByteArray& a, const QByteArray& b) const
    {
        const int before = logText().size();
        Compared r;
        r.ok = VQ_CompareImagesDetailed(a, b, r.c);
        const QString lines = logText().mid(before);
        for (int i = 0; i < 2; ++i)
            r.fromCache[i] = lines.count(QStringLiteral("comparison feature of the %1 photo taken from the cache").arg(i == 0 ? "first" : "second"));
        return r;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY2(QFileInfo::exists(samplePath(QStringLiteral("face_astronaut.jpg"))), "samples/ not found (DVZ_SOURCE_DIR)");
        QFile::remove(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")));
        VQFaceAnalysis a;
        QVERIFY2(VQ_AnalyseImageFile(samplePath(QStringLiteral("face_astronaut.jpg")), a, false),
                 qPrintable(QStringLiteral("face engine unusable (run scripts/fetch-models.sh): ") + a.error));
    }

    void faceCount_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("count");
        QTest::newRow("portrait") << "face_astronaut.jpg" << 1;
        QTest::newRow("second portrait") << "face_hopper.jpg" << 1;
        QTest::newRow("half profile, grey") << "face_cameraman.jpg" << 1;
        QTest::newRow("small, turned, dark copy") << "face_astronaut_derived.jpg" << 1;
        QTest::newRow("cat") << "animal_cat.jpg" << 0;
        QTest::newRow("raccoon") << "animal_raccoon.jpg" << 0;
        QTest::newRow("no face") << "noface_coffee.jpg" << 0;
        QTest::newRow("exam camera, face behind") << "exam_640x480_two_faces.jpg" << 2;
        QTest::newRow("group with a cat") << "group_12_faces_and_cat.jpg" << 12;
    }

    void faceCount()
    {
        QFETCH(QString, file);
        QFETCH(int, count);
        ST_ImgQUlityData d = recordFor(samplePath(file));
        QVERIFY(VQ_DetectFaceQuality(d));
        QCOMPARE(d.iDetectFaceNum, count);
        // The second face's confidence is the screening's evidence of a real second face.
        QCOMPARE(d.dMultiFaceScore > 0.2, count >= 2);
        if (count > 0) {
            QVERIFY(d.dQuality >= 0 && d.dQuality <= 100);
            QVERIFY(d.iQualityExt1 >= 0 && d.iQualityExt1 <= 100);
            QVERIFY(d.iQualityExt2 >= 0 && d.iQualityExt2 <= 100);
        } else {
            QCOMPARE(d.dQuality, -1.0);
            QCOMPARE(d.iQualityExt1, -1);
        }
        // Only the measures are written; the caller copies the count into iFaceNum itself.
        QCOMPARE(d.iFaceNum, 7);
        QCOMPARE(d.strOssKey, QStringLiteral("key/a.jpg"));
        QCOMPARE(d.strDetectTime, QStringLiteral("2024-01-02 03:04:05"));
    }

    void examPhotoFindsTheFaceBehind()
    {
        VQFaceAnalysis a;
        QVERIFY(VQ_AnalyseImageFile(samplePath(QStringLiteral("exam_640x480_two_faces.jpg")), a, true));
        QCOMPARE(a.width, 640);
        QCOMPARE(a.height, 480);
        QCOMPARE(a.faces.size(), 2);
        QVERIFY(a.faces[0].confidence >= a.faces[1].confidence);
        const VQFaceBox& small = a.faces[0].w < a.faces[1].w ? a.faces[0] : a.faces[1];
        const VQFaceBox& large = a.faces[0].w < a.faces[1].w ? a.faces[1] : a.faces[0];
        QVERIFY2(small.w < 80 && small.x > 440 && small.y < 200, "the small face is the one in the upper right");
        QVERIFY(large.w > 150);
        QCOMPARE(a.faceSizePx, double(large.h));
        QVERIFY(a.liveness >= 0 && a.liveness <= 1);
    }

    // A larger copy of the exam photo is judged alike, in the photo's own pixels and with the same
    // work: the smallest face searched for grows with the photo, and a large JPEG is decoded smaller.
    void upscaledExamPhoto_data()
    {
        QTest::addColumn<double>("factor");
        QTest::addColumn<QString>("ext");
        QTest::newRow("1280x960 JPEG") << 2.0 << ".jpg";
        QTest::newRow("2560x1920 JPEG") << 4.0 << ".jpg";
        QTest::newRow("4000x3000 JPEG") << 6.25 << ".jpg";
        QTest::newRow("2560x1920 PNG") << 4.0 << ".png";
    }

    void upscaledExamPhoto()
    {
        QFETCH(double, factor);
        QFETCH(QString, ext);
        const cv::Mat exam = loadSample(QStringLiteral("exam_640x480_two_faces.jpg"));
        cv::Mat big;
        cv::resize(exam, big, cv::Size(), factor, factor, cv::INTER_CUBIC);
        VQFaceAnalysis small, large;
        QVERIFY(VQ_AnalyseImage(encoded(exam), small, false));
        QVERIFY(VQ_AnalyseImage(encoded(big, qPrintable(ext)), large, false));
        QCOMPARE(large.width, big.cols);
        QCOMPARE(large.height, big.rows);
        QCOMPARE(large.faces.size(), 2);
        QCOMPARE(large.detectorPasses, small.detectorPasses);
        QVERIFY2(qAbs(large.faceSizePx / factor - small.faceSizePx) < 0.05 * small.faceSizePx,
                 qPrintable(QStringLiteral("%1 against %2").arg(large.faceSizePx).arg(small.faceSizePx)));
        for (const VQFaceBox& b : large.faces) // inside the photo, in its pixels
            QVERIFY(b.x > -b.w / 2 && b.x + b.w / 2 < big.cols && b.y > -b.h / 2 && b.y + b.h / 2 < big.rows);
        QVERIFY(large.quality >= 0 && qAbs(large.quality - small.quality) < 15);
    }

    void qualityOrdering_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("sigma");
        QTest::newRow("astronaut, slight blur") << "face_astronaut.jpg" << 1.5;
        QTest::newRow("astronaut, strong blur") << "face_astronaut.jpg" << 3.0;
        QTest::newRow("hopper, slight blur") << "face_hopper.jpg" << 2.0;
        QTest::newRow("exam photo, blur") << "exam_640x480_two_faces.jpg" << 2.5;
    }

    void qualityOrdering()
    {
        QFETCH(QString, file);
        QFETCH(double, sigma);
        const cv::Mat sharp = loadSample(file);
        const QString sharpPath = tmpFile(QStringLiteral("sharp.png")), blurPath = tmpFile(QStringLiteral("blur.png"));
        QVERIFY(cv::imwrite(sharpPath.toStdString(), sharp));
        QVERIFY(cv::imwrite(blurPath.toStdString(), blurred(sharp, sigma)));
        const Measured s = measure(sharpPath), b = measure(blurPath);
        QVERIFY(s.ok && b.ok);
        QVERIFY(s.faces >= 1 && b.faces >= 1);
        QVERIFY2(s.quality > b.quality, qPrintable(QStringLiteral("sharp %1, blurred %2").arg(s.quality).arg(b.quality)));
        QVERIFY(s.ext1 > b.ext1); // sharpness
    }

    void exposureMeasure()
    {
        const cv::Mat img = loadSample(QStringLiteral("face_hopper.jpg"));
        VQFaceAnalysis normal, dark, bright;
        QVERIFY(VQ_AnalyseImage(encoded(img), normal, false));
        QVERIFY(VQ_AnalyseImage(encoded(brightness(img, 0.4, 0)), dark, false));
        QVERIFY(VQ_AnalyseImage(encoded(brightness(img, 1.0, 100)), bright, false));
        QVERIFY(dark.exposure < normal.exposure && normal.exposure < bright.exposure);
        QVERIFY(qAbs(normal.exposure - 50) < 15);
        QVERIFY(normal.quality > dark.quality && normal.quality > bright.quality);
        QCOMPARE(normal.liveness, -1.0);
    }

    void headPose()
    {
        const cv::Mat turned = loadSample(QStringLiteral("face_cameraman.jpg"));
        cv::Mat mirrored;
        cv::flip(turned, mirrored, 1);
        VQFaceAnalysis frontal, left, right;
        QVERIFY(VQ_AnalyseImageFile(samplePath(QStringLiteral("face_astronaut.jpg")), frontal, false));
        QVERIFY(VQ_AnalyseImage(encoded(turned), left, false));
        QVERIFY(VQ_AnalyseImage(encoded(mirrored), right, false));
        QVERIFY(qAbs(frontal.yaw) < 15 && qAbs(frontal.pitch) < 20);
        QVERIFY2(qAbs(left.yaw) > 25, qPrintable(QString::number(left.yaw)));
        QVERIFY2(left.yaw * right.yaw < 0, "mirroring turns the head the other way");
        QVERIFY(left.quality < frontal.quality); // a turned head lowers the quality
    }

    // The human-face test: the largest face of a photo of one or two faces is always embedded; any other
    // confident face whose landmarks agree with its mirror image's counts without the embedding (the
    // animal photos' rows of faceCount and harderPhotos keep animals out).
    void humanFaceTest_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QVariant>("sure"); // sureHumanDisagreement (invalid: the default)
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("shortcut"); // some face counted without the embedding
        QTest::addColumn<int>("embedded");  // candidates embedded, at least
        QTest::addColumn<bool>("largestEmbedded");
        // A photo of one or two faces embeds its largest face, the one a comparison concerns; a group
        // photo may spare every face the embedding.
        QTest::newRow("portrait") << "face_hopper.jpg" << QVariant() << 1 << false << 1 << true;
        QTest::newRow("exam photo") << "exam_640x480_two_faces.jpg" << QVariant() << 2 << false << 1 << true;
        QTest::newRow("group") << "group_12_faces_and_cat.jpg" << QVariant() << 12 << true << 1 << false;
        QTest::newRow("group, shortcut off") << "group_12_faces_and_cat.jpg" << QVariant(0) << 12 << false << 9 << true;
    }

    void humanFaceTest()
    {
        QFETCH(QString, file);
        QFETCH(QVariant, sure);
        QFETCH(int, count);
        QFETCH(bool, shortcut);
        QFETCH(int, embedded);
        QFETCH(bool, largestEmbedded);
        const QByteArray photo = readAll(samplePath(file));
        setSetting(QStringLiteral("traceCandidates"), true);
        setSetting(QStringLiteral("sureHumanDisagreement"), sure);
        const int before = logText().size();
        VQFaceAnalysis a;
        const bool ok = VQ_AnalyseImage(photo, a, false);
        const QString lines = logText().mid(before);
        setSetting(QStringLiteral("traceCandidates"), QVariant());
        setSetting(QStringLiteral("sureHumanDisagreement"), QVariant());
        QVERIFY2(ok, qPrintable(a.error));
        QCOMPARE(a.faces.size(), count);
        int skipped = 0, embeddedCount = 0, largestSide = -1;
        bool largestWasEmbedded = false;
        const QRegularExpression side(QStringLiteral("side=(\\d+)"));
        for (const QString& line : lines.split(QLatin1Char('\n'))) {
            if (!line.contains(QLatin1String("face candidate")))
                continue;
            const bool wasEmbedded = !line.contains(QLatin1String("embedding length=-1.00"));
            if (wasEmbedded)
                ++embeddedCount;
            else if (!line.contains(QLatin1String("mirror disagreement=-1.0000")))
                ++skipped; // under normCheckPx, a face has neither
            const int s = side.match(line).captured(1).toInt();
            if (s > largestSide) {
                largestSide = s;
                largestWasEmbedded = wasEmbedded;
            }
        }
        QCOMPARE(skipped > 0, shortcut);
        QVERIFY2(embeddedCount >= embedded, qPrintable(lines));
        QVERIFY2(largestWasEmbedded == largestEmbedded, qPrintable(lines));
    }

    // Harder copies of the samples keep their counts: a dark room, a blurred empty scene, a head
    // turned the other way. Some faces of the six-face group are found only by a second, closer look or
    // by the finer tiles of a group photo, and the blurred empty scene, kept lossless, shows a cup that the
    // closer look no longer takes for a face.
    void harderPhotos_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("count");
        QTest::newRow("exam photo, dark room") << "exam_640x480_two_faces.jpg" << "dark" << 2;
        QTest::newRow("group, dark room") << "group_12_faces_and_cat.jpg" << "dark" << 12;
        QTest::newRow("half profile, dark room") << "face_cameraman.jpg" << "dark" << 1;
        QTest::newRow("half profile, mirrored") << "face_cameraman.jpg" << "mirrored" << 1;
        QTest::newRow("no face, blurred") << "noface_coffee.jpg" << "blurred" << 0;
        QTest::newRow("no face, blurred, lossless") << "noface_coffee.jpg" << "blurred png" << 0;
        QTest::newRow("six-face group, darkened") << "six" << "darkened" << 6;
        QTest::newRow("six-face group, dark room") << "six" << "dark" << 6;
        QTest::newRow("six-face group, rotated") << "six" << "rotated" << 6;
        // Halved, a group photo's smallest faces are 30-35 px: found by its finer tiles.
        QTest::newRow("six-face group, halved") << "six" << "halved" << 6;
        QTest::newRow("group, 640 wide") << "group_12_faces_and_cat.jpg" << "640 wide" << 12;
        QTest::newRow("no face, dark") << "noface_coffee.jpg" << "dark" << 0;
        QTest::newRow("cat, dark") << "animal_cat.jpg" << "dark" << 0;
        // Washed out (no dark tones left): every pass stretched, fainter near misses looked at.
        QTest::newRow("group, over-exposed") << "group_12_faces_and_cat.jpg" << "over-exposed" << 12;
        QTest::newRow("no face, over-exposed") << "noface_coffee.jpg" << "over-exposed" << 0;
        QTest::newRow("cat, over-exposed") << "animal_cat.jpg" << "over-exposed" << 0;
        QTest::newRow("raccoon, over-exposed") << "animal_raccoon.jpg" << "over-exposed" << 0;
    }

    void harderPhotos()
    {
        QFETCH(QString, file);
        QFETCH(QString, change);
        QFETCH(int, count);
        const cv::Mat img = file == "six" ? sixFaceGroup() : loadSample(file);
        cv::Mat changed;
        if (change == "dark")
            changed = brightness(img, 0.15, 0); // a dim room: the brightest pixel at 38
        else if (change == "darkened")
            changed = brightness(img, 0.35, 0);
        else if (change == "over-exposed")
            changed = brightness(img, 1.5, 70);
        else if (change.startsWith("blurred"))
            changed = blurred(img, 2.0);
        else if (change == "halved")
            changed = scaled(img, 0.5);
        else if (change == "640 wide")
            changed = scaled(img, 640.0 / img.cols);
        else if (change == "rotated")
            cv::warpAffine(img, changed, cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.f, img.rows / 2.f), 15, 1.0), img.size(),
                           cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
        else
            cv::flip(img, changed, 1);
        VQFaceAnalysis plain, harder;
        QVERIFY(VQ_AnalyseImage(encoded(img), plain, false));
        QVERIFY(VQ_AnalyseImage(encoded(changed, change.endsWith("png") ? ".png" : ".jpg"), harder, false));
        QCOMPARE(harder.faces.size(), count);
        if (count > 0 && change == "dark") // the exposure is the photo's own, not the detector's view
            QVERIFY2(harder.exposure < plain.exposure - 15, qPrintable(QStringLiteral("%1 against %2").arg(harder.exposure).arg(plain.exposure)));
    }

    // Comparison embeds each face with its mirror image: a mirrored copy scores as the photo itself.
    void mirroredCopyScoresAsItself()
    {
        const QByteArray a = readAll(samplePath(QStringLiteral("face_cameraman.jpg")));
        cv::Mat mirrored;
        cv::flip(loadSample(QStringLiteral("face_cameraman.jpg")), mirrored, 1);
        float self = -1, flipped = -1;
        QVERIFY(VQ_CompareImages(a, a, self));
        QVERIFY(VQ_CompareImages(a, encoded(mirrored), flipped));
        QVERIFY2(self > 99 && flipped > 97, qPrintable(QStringLiteral("%1, mirrored %2").arg(double(self)).arg(double(flipped))));
    }

    // The liveness score of a real photo hardly moves with the photo's size and exposure.
    void livenessStableAcrossSizeAndExposure_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("portrait") << "face_hopper.jpg";
        QTest::newRow("half profile, grey") << "face_cameraman.jpg";
    }

    void livenessStableAcrossSizeAndExposure()
    {
        QFETCH(QString, file);
        const cv::Mat img = loadSample(file);
        QVector<double> scores;
        for (const cv::Mat& m : {img, scaled(img, 480.0 / img.rows), scaled(img, 512.0 / img.rows), brightness(img, 0.35, 0)}) {
            VQFaceAnalysis a;
            QVERIFY(VQ_AnalyseImage(encoded(m), a, true));
            QVERIFY(a.liveness >= 0 && a.liveness <= 1);
            scores << a.liveness;
        }
        const auto range = std::minmax_element(scores.begin(), scores.end());
        QVERIFY2(*range.second - *range.first < 0.25, qPrintable(QStringLiteral("original, 480, 512 high, dark: %1 %2 %3 %4")
                                                                   .arg(scores[0]).arg(scores[1]).arg(scores[2]).arg(scores[3])));
    }

    void genuinePairs_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("change");
        const QStringList people = {QStringLiteral("face_astronaut.jpg"), QStringLiteral("face_hopper.jpg")};
        const QStringList changes = {"half size", "third size", "turned 10", "turned -12", "darker", "brighter", "blurred", "recompressed", "mirrored"};
        for (const QString& p : people)
            for (const QString& c : changes)
                QTest::newRow(qPrintable(p + ", " + c)) << p << c;
        QTest::newRow("cameraman, turned 10") << "face_cameraman.jpg" << "turned 10";
        QTest::newRow("cameraman, recompressed") << "face_cameraman.jpg" << "recompressed";
    }

    void genuinePairs()
    {
        QFETCH(QString, file);
        QFETCH(QString, change);
        const QMap<QString, Transform> t = {
            {"half size", [](const cv::Mat& m) { return scaled(m, 0.5); }},
            {"third size", [](const cv::Mat& m) { return scaled(m, 0.33); }},
            {"turned 10", [](const cv::Mat& m) { return rotated(m, 10); }},
            {"turned -12", [](const cv::Mat& m) { return rotated(m, -12); }},
            {"darker", [](const cv::Mat& m) { return brightness(m, 0.55, 0); }},
            {"brighter", [](const cv::Mat& m) { return brightness(m, 1.0, 60); }},
            {"blurred", [](const cv::Mat& m) { return blurred(m, 1.5); }},
            {"recompressed", [](const cv::Mat& m) { return recompressed(m, 15); }},
            {"mirrored", [](const cv::Mat& m) { cv::Mat o; cv::flip(m, o, 1); return o; }},
        };
        const cv::Mat img = loadSample(file);
        const QString a = tmpFile(QStringLiteral("a.jpg")), b = tmpFile(QStringLiteral("b.png"));
        QVERIFY(cv::imwrite(a.toStdString(), img));
        QVERIFY(cv::imwrite(b.toStdString(), t.value(change)(img)));
        float score = -1;
        QVERIFY(VQ_PerformFaceComparison(a, b, score));
        QVERIFY2(score > 80 && score <= 100, qPrintable(QString::number(double(score))));
    }

    void storedGenuinePairs_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::newRow("astronaut, derived copy") << "face_astronaut.jpg" << "face_astronaut_derived.jpg";
        // The largest face of the exam photo and of the group is Hopper's.
        QTest::newRow("hopper, exam photo") << "face_hopper.jpg" << "exam_640x480_two_faces.jpg";
        QTest::newRow("exam photo, group") << "exam_640x480_two_faces.jpg" << "group_12_faces_and_cat.jpg";
    }

    void storedGenuinePairs()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        float score = -1;
        QVERIFY(VQ_PerformFaceComparison(samplePath(a), samplePath(b), score));
        QVERIFY2(score > 80, qPrintable(QString::number(double(score))));
    }

    void impostorPairs_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::newRow("astronaut, hopper") << "face_astronaut.jpg" << "face_hopper.jpg";
        QTest::newRow("astronaut, cameraman") << "face_astronaut.jpg" << "face_cameraman.jpg";
        QTest::newRow("hopper, cameraman") << "face_hopper.jpg" << "face_cameraman.jpg";
        QTest::newRow("small astronaut, hopper") << "face_astronaut_derived.jpg" << "face_hopper.jpg";
        // Largest faces: Hopper in the exam photo and in the group.
        QTest::newRow("group, astronaut") << "group_12_faces_and_cat.jpg" << "face_astronaut.jpg";
        QTest::newRow("exam photo, astronaut") << "exam_640x480_two_faces.jpg" << "face_astronaut.jpg";
        QTest::newRow("group, cameraman") << "group_12_faces_and_cat.jpg" << "face_cameraman.jpg";
    }

    void impostorPairs()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        float score = -1;
        QVERIFY(VQ_PerformFaceComparison(samplePath(a), samplePath(b), score));
        QVERIFY2(score >= 0 && score < 80, qPrintable(QString::number(double(score))));
        // Symmetric, and the same through the byte-level entry point.
        float reverse = -1, bytes = -1;
        QVERIFY(VQ_PerformFaceComparison(samplePath(b), samplePath(a), reverse));
        QVERIFY(qAbs(reverse - score) < 0.01f);
        QVERIFY(VQ_CompareImages(readAll(samplePath(a)), readAll(samplePath(b)), bytes));
        QCOMPARE(bytes, score);
    }

    void comparisonWithoutFace_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("photo"); // the one at fault
        QTest::addColumn<QString>("logged");
        QTest::newRow("second has no face") << "face_astronaut.jpg" << "noface_coffee.jpg" << 2 << "no face in the second photo";
        QTest::newRow("first is a cat") << "animal_cat.jpg" << "face_astronaut.jpg" << 1 << "no face in the first photo";
        QTest::newRow("second missing") << "face_astronaut.jpg" << "no_such_file.jpg" << 2 << "cannot open image file";
    }

    void comparisonWithoutFace()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, photo);
        QFETCH(QString, logged);
        float score = 123;
        QVERIFY(!VQ_PerformFaceComparison(samplePath(a), samplePath(b), score));
        QCOMPARE(score, 123.0f);
        const QString line = logText().trimmed().section('\n', -1);
        QVERIFY2(line.contains(logged) && line.contains(QDir::toNativeSeparators(samplePath(photo == 1 ? a : b))), qPrintable(line));
        QVERIFY(!VQ_CompareImages(readAll(samplePath(a)), readAll(samplePath(b)), score));
        QCOMPARE(score, 123.0f);
        VQFaceComparison c;
        QVERIFY(!VQ_CompareImagesDetailed(readAll(samplePath(a)), readAll(samplePath(b)), c));
        QCOMPARE(c.photo, photo);
        QCOMPARE(c.failure, b.startsWith("no_such") ? VQFaceFailure::ImageRefused : VQFaceFailure::NoFace);
    }

    // A feature taken from the cache gives the very score of one computed anew, either way round.
    void cachedScoreIsTheComputedScore_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::newRow("registered photo, exam photo") << "face_hopper.jpg" << "exam_640x480_two_faces.jpg";
        QTest::newRow("astronaut, derived copy") << "face_astronaut.jpg" << "face_astronaut_derived.jpg";
    }

    void cachedScoreIsTheComputedScore()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        const QByteArray pa = readAll(samplePath(a)), pb = readAll(samplePath(b));
        setSetting(QStringLiteral("featureCacheEntries"), 0); // no cache: nothing kept is used, and it is dropped
        const Compared plain = compare(pa, pb), plainReversed = compare(pb, pa);
        setSetting(QStringLiteral("featureCacheEntries"), QVariant());
        const Compared fresh = compare(pa, pb), again = compare(pa, pb), reversed = compare(pb, pa);
        float byPath = -1;
        QVERIFY(VQ_PerformFaceComparison(samplePath(a), samplePath(b), byPath));
        for (const Compared* r : {&plain, &plainReversed, &fresh, &again, &reversed})
            QVERIFY2(r->ok, qPrintable(r->c.error));
        for (const Compared* r : {&plain, &plainReversed, &fresh})
            QVERIFY(r->fromCache[0] == 0 && r->fromCache[1] == 0);
        QVERIFY(again.fromCache[0] == 1 && again.fromCache[1] == 1);
        QVERIFY(reversed.fromCache[0] == 1 && reversed.fromCache[1] == 1);
        // Bit for bit, not within a tolerance.
        const auto text = [](float x) { return QString::number(double(x), 'g', 9); };
        QVERIFY2(fresh.c.score == plain.c.score && again.c.score == plain.c.score && byPath == plain.c.score,
                 qPrintable(text(plain.c.score) + " " + text(fresh.c.score) + " " + text(again.c.score) + " " + text(byPath)));
        QVERIFY2(reversed.c.score == plainReversed.c.score, qPrintable(text(plainReversed.c.score) + " " + text(reversed.c.score)));
    }

    // A photo is taken from the cache only with the same bytes, models and settings that shape its feature.
    void cacheKeyedByBytesAndSettings_data()
    {
        QTest::addColumn<QString>("setting"); // changed for the second call; modelDir: a copy of the model folder
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("otherBytes"); // the second call's live photo with one byte of its comment changed
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("firstFromCache");
        QTest::addColumn<int>("secondFromCache");
        QTest::newRow("nothing changed") << "" << QVariant() << false << true << 1 << 1;
        QTest::newRow("one byte of a comment") << "" << QVariant() << true << true << 1 << 0;
        QTest::newRow("minFacePx 40") << "minFacePx" << QVariant(40) << false << true << 0 << 0;
        QTest::newRow("minFaceFraction 0.05") << "minFaceFraction" << QVariant(0.05) << false << true << 0 << 0;
        QTest::newRow("detectThreshold 0.75") << "detectThreshold" << QVariant(0.75) << false << true << 0 << 0;
        QTest::newRow("maxDetectorPasses 2") << "maxDetectorPasses" << QVariant(2) << false << true << 0 << 0;
        QTest::newRow("minFeatureNorm 2.5") << "minFeatureNorm" << QVariant(2.5) << false << true << 0 << 0;
        QTest::newRow("sureHumanDisagreement 0") << "sureHumanDisagreement" << QVariant(0) << false << true << 0 << 0;
        // Both photos have 307200 pixels: refused under the lower limit although their features are kept.
        QTest::newRow("maxPixels below the photos") << "maxPixels" << QVariant(640 * 480 - 1) << false << false << 0 << 0;
        QTest::newRow("the same models in another folder") << "modelDir" << QVariant() << false << true << 0 << 0;
    }

    void cacheKeyedByBytesAndSettings()
    {
        QFETCH(QString, setting);
        QFETCH(QVariant, value);
        QFETCH(bool, otherBytes);
        QFETCH(bool, ok);
        QFETCH(int, firstFromCache);
        QFETCH(int, secondFromCache);
        // A JPEG comment segment after the start marker: other bytes, the same picture.
        const auto withComment = [](const QByteArray& jpeg, char c) { return jpeg.left(2) + QByteArray("\xFF\xFE\x00\x07live", 8) + c + jpeg.mid(2); };
        const QByteArray registered = readAll(samplePath(QStringLiteral("face_hopper.jpg")));
        const QByteArray live = withComment(readAll(samplePath(QStringLiteral("exam_640x480_two_faces.jpg"))), '1');
        const Compared primed = compare(registered, live);
        QVERIFY2(primed.ok, qPrintable(primed.c.error));

        QTemporaryDir models;
        if (setting == "modelDir") {
            for (const char* f : {"fr_detect.onnx", "fr_landmark.onnx", "fr_feature.onnx", "fr_pose.onnx", "fr_liveness.onnx"})
                QVERIFY(QFile::copy(QDir(modelSource()).filePath(QLatin1String(f)), models.filePath(QLatin1String(f))));
            value = models.path();
        }
        if (!setting.isEmpty())
            setSetting(setting, value);
        const Compared r = compare(registered, otherBytes ? withComment(readAll(samplePath(QStringLiteral("exam_640x480_two_faces.jpg"))), '2') : live);
        if (!setting.isEmpty())
            setSetting(setting, QVariant());
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.fromCache[0], firstFromCache);
        QCOMPARE(r.fromCache[1], secondFromCache);
        if (!ok) {
            QCOMPARE(r.c.failure, VQFaceFailure::ImageRefused);
            QCOMPARE(r.c.photo, 1);
        }
        if (otherBytes || setting == "modelDir") // computed anew, to the same score
            QVERIFY(r.c.score == primed.c.score);
        // The entries of the first settings are still there.
        const Compared back = compare(registered, live);
        QVERIFY(back.fromCache[0] == 1 && back.fromCache[1] == 1);
        QVERIFY(back.c.score == primed.c.score);
    }

    // A photo without a face is searched again on every call and fails alike; the other photo's
    // feature is kept when it was computed.
    void photoWithoutFaceNotCached_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("photo"); // the one without a face
        QTest::newRow("second has no face") << "face_astronaut.jpg" << "noface_coffee.jpg" << 2;
        QTest::newRow("first is a cat") << "animal_cat.jpg" << "face_cameraman.jpg" << 1;
    }

    void photoWithoutFaceNotCached()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, photo);
        const QByteArray pa = readAll(samplePath(a)), pb = readAll(samplePath(b));
        setSetting(QStringLiteral("featureCacheEntries"), 0);
        compare(pa, pb); // nothing kept
        setSetting(QStringLiteral("featureCacheEntries"), QVariant());
        const Compared first = compare(pa, pb), second = compare(pa, pb);
        for (const Compared* r : {&first, &second}) {
            QVERIFY(!r->ok);
            QCOMPARE(r->c.failure, VQFaceFailure::NoFace);
            QCOMPARE(r->c.photo, photo);
        }
        QCOMPARE(second.c.error, first.c.error);
        QCOMPARE(second.fromCache[photo - 1], 0);
        // The face of the first photo was computed before the second failed; the second's is never reached.
        QCOMPARE(second.fromCache[2 - photo], photo == 2 ? 1 : 0);
    }

    // At most featureCacheEntries features are kept, the least recently used dropped first.
    void cacheBounded()
    {
        const QByteArray a = readAll(samplePath(QStringLiteral("face_astronaut.jpg"))),
                         b = readAll(samplePath(QStringLiteral("face_hopper.jpg"))),
                         c = readAll(samplePath(QStringLiteral("face_cameraman.jpg")));
        setSetting(QStringLiteral("featureCacheEntries"), 0);
        compare(a, b); // the cache emptied
        setSetting(QStringLiteral("featureCacheEntries"), 2);
        const Compared ab = compare(a, b);  // keeps a, b
        const Compared ac = compare(a, c);  // a taken; keeps c, drops b
        const Compared ab2 = compare(a, b); // a taken, used more recently than c; keeps b, drops c
        const Compared cb = compare(c, b);  // b taken
        setSetting(QStringLiteral("featureCacheEntries"), QVariant());
        for (const Compared* r : {&ab, &ac, &ab2, &cb})
            QVERIFY2(r->ok, qPrintable(r->c.error));
        QVERIFY(ab.fromCache[0] == 0 && ab.fromCache[1] == 0);
        QVERIFY(ac.fromCache[0] == 1 && ac.fromCache[1] == 0);
        QVERIFY(ab2.fromCache[0] == 1 && ab2.fromCache[1] == 0);
        QVERIFY(cb.fromCache[0] == 0 && cb.fromCache[1] == 1);
        QVERIFY(ab2.c.score == ab.c.score);
    }

    void hostileFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("cause"); // in the one log line of the refusal
        const QByteArray jpeg = readAll(samplePath(QStringLiteral("face_astronaut.jpg")));
        const QByteArray png = encoded(loadSample(QStringLiteral("face_astronaut.jpg")), ".png");
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("truncated JPEG") << jpeg.left(jpeg.size() / 2) << "truncated";
        QTest::newRow("JPEG without its last bytes") << jpeg.left(jpeg.size() - 2) << "truncated";
        QTest::newRow("truncated PNG") << png.left(png.size() * 2 / 3) << "truncated";
        QTest::newRow("text named .jpg") << QByteArray("This is not a photo, only some text.\n").repeated(20) << "not a JPEG";
        QTest::newRow("JPEG magic then garbage") << QByteArray("\xFF\xD8\xFF\xE0garbage", 11) << "valid size";

        // Small files that declare huge images.
        QByteArray hugePng = png.left(33);
        const uchar dims[8] = {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0}; // 100000 x 100000
        hugePng.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
        QTest::newRow("PNG declaring 100000x100000") << hugePng + png.mid(33) << "above the limit";
        hugePng.replace(16, 8, QByteArray(8, char(0xFF)));
        QTest::newRow("PNG declaring 4294967295x4294967295") << hugePng + png.mid(33) << "above the limit";
        QByteArray hugeJpeg = jpeg;
        const int sof = hugeJpeg.indexOf(QByteArray("\xFF\xC0", 2));
        QVERIFY(sof > 0);
        hugeJpeg[sof + 5] = char(0xFF); hugeJpeg[sof + 6] = char(0xF0); // height 65520
        hugeJpeg[sof + 7] = char(0xFF); hugeJpeg[sof + 8] = char(0xF0); // width 65520
        QTest::newRow("JPEG declaring 65520x65520") << hugeJpeg << "above the limit";
        QByteArray bmp(54, '\0');
        bmp[0] = 'B'; bmp[1] = 'M'; bmp[10] = 54; bmp[14] = 40;
        bmp[18] = char(0x40); bmp[19] = char(0x9C); // width 40000
        bmp[22] = char(0x40); bmp[23] = char(0x9C); // height 40000
        bmp[26] = 1; bmp[28] = 24;
        QTest::newRow("BMP header declaring 40000x40000") << bmp << "above the limit";
        bmp.replace(18, 8, QByteArray("\xFF\xFF\xFF\x7F\xFF\xFF\xFF\x7F", 8));
        QTest::newRow("BMP header declaring 2^31-1 square") << bmp << "above the limit";

        // Valid files whose shape or container would cost the decoder or the detector without bound.
        const cv::Scalar skin(90, 120, 200);
        QTest::newRow("JPEG 1x4000") << encoded(cv::Mat(4000, 1, CV_8UC3, skin)) << "more than 10 times";
        QTest::newRow("PNG 1x8000") << encoded(cv::Mat(8000, 1, CV_8UC3, skin), ".png") << "more than 10 times";
        QTest::newRow("BMP 2001x200") << encoded(cv::Mat(200, 2001, CV_8UC3, skin), ".bmp") << "more than 10 times";
        QTest::newRow("JPEG 120x40000") << encoded(cv::Mat(40000, 120, CV_8UC3, skin)) << "side above 16384";
        QTest::newRow("JPEG 1001 empty APP1 segments") << withEmptySegments(jpeg, 1001) << "more than 1000 segments";
        QTest::newRow("JPEG 65 scans") << withEmptyScans(jpeg, 65) << "more than 64 scans";
        QTest::newRow("PNG 257 text chunks") << withTextChunks(png, 257) << "more than 256 chunks";
    }

    void hostileFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, cause);
        const QString path = tmpFile(QStringLiteral("hostile-%1.jpg").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_')));
        QVERIFY(writeFile(path, bytes));
        ST_ImgQUlityData d = recordFor(path);
        QVERIFY(!VQ_DetectFaceQuality(d));
        QCOMPARE(d.iDetectFaceNum, -1);
        QCOMPARE(d.dQuality, -1.0);
        QCOMPARE(d.iQualityExt1, -1);
        QCOMPARE(d.iQualityExt2, -1);
        QCOMPARE(d.dMultiFaceScore, -1.0);
        QCOMPARE(d.iFaceNum, 7);
        const QStringList lines = logText().split('\n').filter(QDir::toNativeSeparators(path));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(cause), qPrintable(lines[0]));

        VQFaceComparison c;
        QVERIFY(!VQ_CompareImagesDetailed(readAll(samplePath(QStringLiteral("face_astronaut.jpg"))), bytes, c));
        QCOMPARE(c.failure, VQFaceFailure::ImageRefused);
        QCOMPARE(c.photo, 2);
        float score = 5;
        QVERIFY(!VQ_PerformFaceComparison(path, samplePath(QStringLiteral("face_astronaut.jpg")), score));
        QCOMPARE(score, 5.0f);
        VQFaceAnalysis a;
        QVERIFY(!VQ_AnalyseImage(bytes, a, true));
        QVERIFY2(a.error.contains(cause), qPrintable(a.error));
        QCOMPARE(a.failure, VQFaceFailure::ImageRefused);
        QVERIFY(a.faces.isEmpty());
    }

    // Shapes and containers at the limits are judged, in a bounded number of detector passes.
    void boundedWork_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("faces");
        QTest::addColumn<int>("budget"); // [imgprocess] maxDetectorPasses; 0: the default of 8
        const cv::Mat exam = loadSample(QStringLiteral("exam_640x480_two_faces.jpg"));
        const QByteArray examJpeg = readAll(samplePath(QStringLiteral("exam_640x480_two_faces.jpg")));
        const QByteArray examPng = encoded(exam, ".png");
        cv::Mat strip(2000, 200, CV_8UC3, cv::Scalar(90, 120, 200));
        QTest::newRow("200x2000 empty") << encoded(strip) << 0 << 0;
        QTest::newRow("2000x200 empty") << encoded(strip.t()) << 0 << 0;
        // A strip of ten times its width with the exam photo's large face halfway down.
        cv::Mat tall(4000, 400, CV_8UC3, cv::Scalar(127, 127, 127));
        exam(cv::Rect(100, 100, 380, 380)).copyTo(tall(cv::Rect(10, 1800, 380, 380)));
        QTest::newRow("400x4000 with a face") << encoded(tall) << 1 << 0;
        QTest::newRow("1x1") << encoded(cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 0))) << 0 << 0;
        // The exam photo has 9 segments of its own; its PNG has IHDR and IEND besides the data.
        QTest::newRow("JPEG 1000 segments") << withEmptySegments(examJpeg, 1000 - 9) << 2 << 0;
        QTest::newRow("PNG 256 chunks") << withTextChunks(examPng, 256 - 2) << 2 << 0;
        QTest::newRow("group, budget 3") << readAll(samplePath(QStringLiteral("group_12_faces_and_cat.jpg"))) << -1 << 3;
        QTest::newRow("400x4000, budget 1") << encoded(tall) << -1 << 1;
        // Its whole view and four tiles use the budget: the dark room's sixth face needs a closer look.
        QTest::newRow("six-face group, dark room, budget 5") << encoded(brightness(sixFaceGroup(), 0.15, 0)) << 5 << 5;
    }

    void boundedWork()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, faces);
        QFETCH(int, budget);
        if (budget > 0)
            setSetting(QStringLiteral("maxDetectorPasses"), budget);
        VQFaceAnalysis a;
        const bool ok = VQ_AnalyseImage(bytes, a, false);
        setSetting(QStringLiteral("maxDetectorPasses"), QVariant());
        QVERIFY2(ok, qPrintable(a.error));
        if (faces >= 0)
            QCOMPARE(a.faces.size(), faces);
        QVERIFY2(a.detectorPasses >= 1 && a.detectorPasses <= (budget > 0 ? budget : 8), qPrintable(QString::number(a.detectorPasses)));
    }

    void unreadablePaths()
    {
        for (const QString& p : {QString(), tmpFile(QStringLiteral("missing.jpg")), m_tmp.path()}) {
            ST_ImgQUlityData d = recordFor(p);
            QVERIFY(!VQ_DetectFaceQuality(d));
            QCOMPARE(d.iDetectFaceNum, -1);
        }
    }

    void otherFormats_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<bool>("grey");
        QTest::addColumn<int>("progressive");
        QTest::newRow("PNG") << ".png" << false << 0;
        QTest::newRow("grey PNG") << ".png" << true << 0;
        QTest::newRow("BMP") << ".bmp" << false << 0;
        QTest::newRow("grey BMP") << ".bmp" << true << 0;
        QTest::newRow("progressive JPEG") << ".jpg" << false << 1;
    }

    void otherFormats()
    {
        QFETCH(QString, ext);
        QFETCH(bool, grey);
        QFETCH(int, progressive);
        cv::Mat img = loadSample(QStringLiteral("exam_640x480_two_faces.jpg"));
        if (grey)
            cv::cvtColor(img, img, cv::COLOR_BGR2GRAY);
        const QString path = tmpFile(QStringLiteral("photo") + ext);
        QVERIFY(cv::imwrite(path.toStdString(), img, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive}));
        QCOMPARE(measure(path).faces, 2);
    }

    void extraneousBytesBeforeAMarker()
    {
        // Decoders skip stray bytes between segments; so must the completeness check.
        QByteArray jpeg = readAll(samplePath(QStringLiteral("face_hopper.jpg")));
        const int dqt = jpeg.indexOf(QByteArray("\xFF\xDB", 2));
        QVERIFY(dqt > 0);
        jpeg.insert(dqt, QByteArray("\x00\x00\x00", 3));
        const QString path = tmpFile(QStringLiteral("stray.jpg"));
        QVERIFY(writeFile(path, jpeg));
        QCOMPARE(measure(path).faces, 1);
    }

    // The decoder gives what OpenCV's imdecode gives (IMREAD_COLOR, or its reduced JPEG scales): the
    // same libjpeg and libpng do the work with the same settings, so the pixels are equal, not close.
    void decodeMatchesOpenCV_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("reference"); // what imdecode reads; empty: the same bytes
        QTest::addColumn<int>("keepShortSide");
        QTest::addColumn<int>("reduction");
        for (const QString& f : QDir(samplePath(QString())).entryList({QStringLiteral("*.jpg")}))
            QTest::newRow(qPrintable(f)) << readAll(samplePath(f)) << QByteArray() << 0 << 1;

        const QByteArray exam = readAll(samplePath(QStringLiteral("exam_640x480_two_faces.jpg")));
        const cv::Mat img = loadSample(QStringLiteral("exam_640x480_two_faces.jpg"));
        // 640x480: the shorter side holds 240 at a half, 120 at a quarter, 60 at an eighth.
        QTest::newRow("at a half") << exam << QByteArray() << 240 << 2;
        QTest::newRow("at a quarter") << exam << QByteArray() << 120 << 4;
        QTest::newRow("at an eighth") << exam << QByteArray() << 60 << 8;
        QTest::newRow("shorter side too small to reduce") << exam << QByteArray() << 241 << 1;
        std::vector<uchar> buf;
        cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
        const QByteArray progressive(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
        QTest::newRow("progressive") << progressive << QByteArray() << 0 << 1;
        QTest::newRow("progressive at a quarter") << progressive << QByteArray() << 120 << 4;
        cv::Mat grey;
        cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
        QTest::newRow("grey") << encoded(grey) << QByteArray() << 0 << 1;
        QTest::newRow("grey at a half") << encoded(grey) << QByteArray() << 240 << 2;
        cv::Mat rgb, cmyk;
        cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB);
        cv::Mat planes[4];
        cv::split(img, planes);
        planes[3] = grey;
        cv::merge(planes, 4, cmyk);
        QTest::newRow("CMYK") << jpegFrom(cmyk, JCS_CMYK, JCS_CMYK) << QByteArray() << 0 << 1;
        QTest::newRow("YCCK") << jpegFrom(cmyk, JCS_CMYK, JCS_YCCK) << QByteArray() << 0 << 1;
        QTest::newRow("YCCK at an eighth") << jpegFrom(cmyk, JCS_CMYK, JCS_YCCK) << QByteArray() << 60 << 8;
        QTest::newRow("stored as RGB") << jpegFrom(rgb, JCS_RGB, JCS_RGB) << QByteArray() << 0 << 1;
        QTest::newRow("YCbCr 4:4:4") << jpegFrom(rgb, JCS_RGB, JCS_YCbCr, 1, 1) << QByteArray() << 0 << 1;
        QTest::newRow("YCbCr 4:2:2 at a half") << jpegFrom(rgb, JCS_RGB, JCS_YCbCr, 2, 1) << QByteArray() << 240 << 2;
        QTest::newRow("odd size 4:2:0") << jpegFrom(rgb(cv::Rect(0, 0, 333, 251)).clone(), JCS_RGB, JCS_YCbCr) << QByteArray() << 0 << 1;
        QTest::newRow("no Huffman tables") << withoutHuffmanTables(exam) << QByteArray() << 0 << 1;
        // Damaged entropy-coded data only warns: the decoder goes on (grey where the data ran out).
        QTest::newRow("damaged scan") << damagedScan(exam, false) << QByteArray() << 0 << 1;
        QTest::newRow("scan cut short, end marker kept") << damagedScan(exam, true) << QByteArray() << 0 << 1;
        QTest::newRow("progressive scans cut short") << damagedScan(progressive, true) << QByteArray() << 0 << 1;
        QByteArray stray = exam;
        stray.insert(stray.indexOf(QByteArray("\xFF\xDB", 2)), QByteArray(3, '\0'));
        QTest::newRow("extraneous bytes before a marker") << stray << QByteArray() << 0 << 1;

        // Exif orientation, applied after the reduced decode.
        for (int o = 1; o <= 8; ++o)
            QTest::newRow(qPrintable(QStringLiteral("Exif orientation %1").arg(o))) << withExif(exam, exifTiff(o)) << QByteArray() << 0 << 1;
        QTest::newRow("Exif orientation 6, Motorola order") << withExif(exam, exifTiff(6, true)) << QByteArray() << 0 << 1;
        QTest::newRow("Exif orientation 8 at a quarter") << withExif(exam, exifTiff(8)) << QByteArray() << 120 << 4;
        QTest::newRow("Exif orientation 9 (none)") << withExif(exam, exifTiff(9)) << QByteArray() << 0 << 1;
        QTest::newRow("Exif after an XMP segment (not read)") << withExif(exam, exifTiff(6), true) << QByteArray() << 0 << 1;
        QTest::newRow("Exif cut within its IFD") << withExif(exam, exifTiff(6).left(24)) << QByteArray() << 0 << 1;

        // PNG: OpenCV's transformations (16 bits stripped to the high byte, alpha and tRNS dropped).
        const QByteArray png = encoded(img, ".png");
        QTest::newRow("PNG RGB") << png << QByteArray() << 0 << 1;
        QTest::newRow("PNG not reduced") << png << QByteArray() << 60 << 1;
        cv::Mat bgra;
        cv::cvtColor(img, bgra, cv::COLOR_BGR2BGRA);
        bgra.forEach<cv::Vec4b>([](cv::Vec4b& v, const int* at) { v[3] = uchar(at[1]); });
        QTest::newRow("PNG RGBA") << encoded(bgra, ".png") << QByteArray() << 0 << 1;
        cv::Mat deep;
        img.convertTo(deep, CV_16U, 257.3);
        QTest::newRow("PNG RGB 16 bits") << encoded(deep, ".png") << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey") << encoded(grey, ".png") << QByteArray() << 0 << 1;
        QTest::newRow("PNG Exif orientation 6") << png.left(33) + pngChunk("eXIf", exifTiff(6)) + png.mid(33) << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey 1 bit") << pngFrom(97, 61, PNG_COLOR_TYPE_GRAY, 1, false) << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey 2 bits") << pngFrom(97, 61, PNG_COLOR_TYPE_GRAY, 2, false) << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey 4 bits, interlaced") << pngFrom(97, 61, PNG_COLOR_TYPE_GRAY, 4, true) << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey 16 bits") << pngFrom(97, 61, PNG_COLOR_TYPE_GRAY, 16, false) << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey and alpha") << pngFrom(97, 61, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false) << QByteArray() << 0 << 1;
        QTest::newRow("PNG grey and alpha 16 bits, interlaced") << pngFrom(97, 61, PNG_COLOR_TYPE_GRAY_ALPHA, 16, true) << QByteArray() << 0 << 1;
        QTest::newRow("PNG palette 4 bits") << pngFrom(97, 61, PNG_COLOR_TYPE_PALETTE, 4, false) << QByteArray() << 0 << 1;
        QTest::newRow("PNG palette with tRNS") << pngFrom(97, 61, PNG_COLOR_TYPE_PALETTE, 8, false, QByteArray(100, char(77))) << QByteArray() << 0 << 1;
        QTest::newRow("PNG palette, interlaced") << pngFrom(97, 61, PNG_COLOR_TYPE_PALETTE, 8, true) << QByteArray() << 0 << 1;
        QTest::newRow("PNG RGB with tRNS") << pngFrom(97, 61, PNG_COLOR_TYPE_RGB, 8, false, QByteArray(1, '\0')) << QByteArray() << 0 << 1;
        QTest::newRow("PNG RGB, interlaced") << pngFrom(97, 61, PNG_COLOR_TYPE_RGB, 8, true) << QByteArray() << 0 << 1;
        QTest::newRow("PNG RGBA 16 bits, interlaced") << pngFrom(97, 61, PNG_COLOR_TYPE_RGB_ALPHA, 16, true) << QByteArray() << 0 << 1;
        QTest::newRow("PNG 1x1 interlaced") << pngFrom(1, 1, PNG_COLOR_TYPE_RGB, 8, true) << QByteArray() << 0 << 1;

        // BMP, odd widths for the row padding.
        QTest::newRow("BMP 24 bits") << encoded(img, ".bmp") << QByteArray() << 0 << 1;
        QTest::newRow("BMP grey palette") << encoded(grey, ".bmp") << QByteArray() << 0 << 1;
        QTest::newRow("BMP 24 bits, top-down") << bmpFrom(37, 23, 24, 0, 0, 0, 0, -1, true) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 1 bit") << bmpFrom(37, 23, 1) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 4 bits") << bmpFrom(37, 23, 4) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 8 bits") << bmpFrom(37, 23, 8) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 8 bits, 10 colours") << bmpFrom(37, 23, 8, 0, 0, 0, 0, 10) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 8 bits, top-down") << bmpFrom(37, 23, 8, 0, 0, 0, 0, -1, true) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 16 bits") << bmpFrom(37, 23, 16) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 16 bits 5-5-5 fields") << bmpFrom(37, 23, 16, 3, 0x7C00, 0x3E0, 0x1F) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 16 bits 5-6-5 fields") << bmpFrom(37, 23, 16, 3, 0xF800, 0x7E0, 0x1F) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 32 bits") << bmpFrom(37, 23, 32) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 32 bits, fields") << bmpFrom(37, 23, 32, 3, 0xFF0000, 0xFF00, 0xFF) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 24 bits, header of 124 bytes") << bmpFrom(37, 23, 24, 0, 0, 0, 0, -1, false, 124) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 8 bits, OS/2 header") << bmpFrom(37, 23, 8, 0, 0, 0, 0, -1, false, 12) << QByteArray() << 0 << 1;
        QTest::newRow("BMP 24 bits, OS/2 header") << bmpFrom(37, 23, 24, 0, 0, 0, 0, -1, false, 12) << QByteArray() << 0 << 1;
        // imdecode looks for the masks after a header of any size; they are read from the header
        // here, so such a file gives what the same pixels with a 40-byte header give.
        QTest::newRow("BMP 5-6-5 fields, header of 124 bytes") << bmpFrom(37, 23, 16, 3, 0xF800, 0x7E0, 0x1F, -1, false, 124)
            << bmpFrom(37, 23, 16, 3, 0xF800, 0x7E0, 0x1F) << 0 << 1;
    }

    void decodeMatchesOpenCV()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, reference);
        QFETCH(int, keepShortSide);
        QFETCH(int, reduction);
        cv::Mat ours;
        QString error;
        int reduced = 0;
        QVERIFY2(VQImage::Decode(bytes, 40000000, ours, error, keepShortSide, &reduced), qPrintable(error));
        QCOMPARE(reduced, reduction);
        const QByteArray& ref = reference.isEmpty() ? bytes : reference;
        const int flags = reduction == 8 ? cv::IMREAD_REDUCED_COLOR_8 : reduction == 4 ? cv::IMREAD_REDUCED_COLOR_4
                        : reduction == 2 ? cv::IMREAD_REDUCED_COLOR_2 : cv::IMREAD_COLOR;
        const cv::Mat theirs = cv::imdecode(cv::Mat(1, ref.size(), CV_8U, const_cast<char*>(ref.constData())), flags);
        QVERIFY(!theirs.empty());
        QCOMPARE(ours.type(), CV_8UC3);
        QCOMPARE(ours.cols, theirs.cols);
        QCOMPARE(ours.rows, theirs.rows);
        QCOMPARE(cv::norm(ours, theirs, cv::NORM_INF), 0.0);
    }

    // Files the libraries or the BMP reader refuse: false, no image, and why.
    void decodeErrors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("cause");
        QTest::newRow("BMP run-length 8") << bmpFrom(37, 23, 8, 1) << "unsupported BMP compression (run-length)";
        QTest::newRow("BMP run-length 4") << bmpFrom(37, 23, 4, 2) << "unsupported BMP compression (run-length)";
        QTest::newRow("BMP compression 4") << bmpFrom(37, 23, 24, 4) << "unsupported BMP compression 4";
        QTest::newRow("BMP 2 bits") << bmpFrom(37, 23, 2) << "unsupported BMP compression 0 at 2 bits";
        QTest::newRow("BMP 4-4-4 fields") << bmpFrom(37, 23, 16, 3, 0xF00, 0xF0, 0xF) << "unsupported BMP bit fields";
        QTest::newRow("BMP palette of 300") << bmpFrom(37, 23, 8, 0, 0, 0, 0, 300) << "BMP palette of 300 colours";
        QTest::newRow("BMP header of 20 bytes") << bmpFrom(37, 23, 24, 0, 0, 0, 0, -1, false, 20) << "unsupported BMP header of 20 bytes";
        QByteArray noPalette = bmpFrom(4, 4, 8).right(16);
        noPalette.prepend(bmpFrom(4, 4, 24).left(54));
        putLe(noPalette, 28, 8, 2);
        QTest::newRow("BMP palette past the end") << noPalette << "truncated BMP palette";
        QByteArray farPixels = bmpFrom(37, 23, 24);
        putLe(farPixels, 10, 0x7FFFFFF0u, 4);
        QTest::newRow("BMP pixels past the end") << farPixels << "truncated";

        const QByteArray png = encoded(loadSample(QStringLiteral("face_astronaut.jpg")), ".png");
        QByteArray badCrc = png;
        const int idat = badCrc.indexOf("IDAT");
        badCrc[idat + 100] = char(badCrc[idat + 100] ^ 0x01);
        QTest::newRow("PNG data chunk with a wrong CRC") << badCrc << "image decoder failed: IDAT: CRC error";
        QByteArray ihdr = png.mid(16, 13);
        ihdr[8] = 3; // bit depth
        QTest::newRow("PNG of 3 bits") << png.left(8) + pngChunk("IHDR", ihdr) + png.mid(33) << "image decoder failed";
        const int len = int(qFromBigEndian<quint32>(png.constData() + idat - 4));
        QTest::newRow("PNG data that inflates wrong") << png.left(idat - 4) + pngChunk("IDAT", QByteArray(len, char(0x55))) + png.mid(idat + 8 + len)
                                                      << "image decoder failed";
        QByteArray badEnd = png;
        badEnd[badEnd.size() - 1] = char(badEnd[badEnd.size() - 1] ^ 0x01);
        QTest::newRow("PNG end chunk with a wrong CRC") << badEnd << "image decoder failed: IEND: CRC error";

        const QByteArray jpeg = readAll(samplePath(QStringLiteral("face_astronaut.jpg")));
        const int sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
        QTest::newRow("JPEG tables, frame and no scan") << jpeg.left(sos) + QByteArray("\xFF\xD9", 2) << "image decoder failed";
        QByteArray badTable = jpeg;
        badTable[badTable.indexOf(QByteArray("\xFF\xDB", 2)) + 4] = char(0x05);
        QTest::newRow("JPEG quantisation table 5") << badTable << "image decoder failed: Bogus DQT index 5";
    }

    void decodeErrors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, cause);
        cv::Mat m(2, 2, CV_8UC3);
        QString error;
        QVERIFY(!VQImage::Decode(bytes, 40000000, m, error));
        QVERIFY(m.empty());
        QVERIFY2(error.contains(cause), qPrintable(error));
    }

    void pixelLimitSetting()
    {
        setSetting(QStringLiteral("maxPixels"), 512 * 512 - 1);
        const Measured over = measure(samplePath(QStringLiteral("face_astronaut.jpg")));
        setSetting(QStringLiteral("maxPixels"), 512 * 512);
        const Measured at = measure(samplePath(QStringLiteral("face_astronaut.jpg")));
        setSetting(QStringLiteral("maxPixels"), QVariant());
        QVERIFY(!over.ok);
        QCOMPARE(over.faces, -1);
        QVERIFY(at.ok);
        QCOMPARE(at.faces, 1);
    }

    void modelTrouble_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("logged");
        QTest::newRow("model missing") << "fr_feature.onnx:missing" << "is missing";
        QTest::newRow("model truncated") << "fr_detect.onnx:truncated" << "is damaged";
        QTest::newRow("model replaced by text") << "fr_landmark.onnx:text" << "is damaged";
    }

    void modelTrouble()
    {
        QFETCH(QString, broken);
        QFETCH(QString, logged);
        VQFaceAnalysis probe;
        QVERIFY(VQ_AnalyseImageFile(samplePath(QStringLiteral("face_hopper.jpg")), probe, false));

        // A copy of the working model folder with one file spoiled.
        QTemporaryDir dir;
        const QString source = modelSource();
        for (const char* f : {"fr_detect.onnx", "fr_landmark.onnx", "fr_feature.onnx", "fr_pose.onnx", "fr_liveness.onnx"})
            QVERIFY2(QFile::copy(QDir(source).filePath(QLatin1String(f)), dir.filePath(QLatin1String(f))), qPrintable(source));
        const QString file = broken.section(':', 0, 0), how = broken.section(':', 1);
        const QString target = dir.filePath(file);
        if (how == "missing")
            QVERIFY(QFile::remove(target));
        else if (how == "truncated")
            QVERIFY(writeFile(target, readAll(target).left(1000)));
        else
            QVERIFY(writeFile(target, "not a model"));

        setSetting(QStringLiteral("modelDir"), dir.path());
        ST_ImgQUlityData d = recordFor(samplePath(QStringLiteral("face_hopper.jpg")));
        const bool ok = VQ_DetectFaceQuality(d);
        VQFaceAnalysis a;
        const bool analysed = VQ_AnalyseImageFile(samplePath(QStringLiteral("face_hopper.jpg")), a, false);
        VQFaceComparison c;
        const bool compared = VQ_CompareImagesDetailed(readAll(samplePath(QStringLiteral("face_hopper.jpg"))),
                                                       readAll(samplePath(QStringLiteral("face_hopper.jpg"))), c);
        float score = 1;
        const bool cmp = VQ_PerformFaceComparison(samplePath(QStringLiteral("face_hopper.jpg")),
                                                  samplePath(QStringLiteral("face_hopper.jpg")), score);
        setSetting(QStringLiteral("modelDir"), QVariant());

        QVERIFY(!ok);
        QCOMPARE(d.iDetectFaceNum, -1);
        QCOMPARE(d.dQuality, -1.0);
        QVERIFY(!cmp);
        QCOMPARE(score, 1.0f);
        // The engine's fault, not the photo's.
        QVERIFY(!analysed && !compared);
        QCOMPARE(a.failure, VQFaceFailure::EngineFault);
        QCOMPARE(c.failure, VQFaceFailure::EngineFault);
        QCOMPARE(c.photo, 0);
        const QString log = logText();
        QVERIFY2(log.contains(file) && log.contains(logged), qPrintable(log.right(600)));
        // Back on the working folder.
        QCOMPARE(measure(samplePath(QStringLiteral("face_hopper.jpg"))).faces, 1);
    }

    // A host process may end as soon as its first call returns, also when that call ended before it
    // needed all the models it had begun to load: nothing of the call may still be running then.
    void firstCallEndsEarly_data()
    {
        QTest::addColumn<QByteArray>("photo");
        QTest::addColumn<QByteArray>("printed");
        QTest::newRow("photo refused") << QByteArray("SOURCES.md") << QByteArray("faces -1");
        QTest::newRow("no face") << QByteArray("noface_coffee.jpg") << QByteArray("faces 0");
    }

    void firstCallEndsEarly()
    {
        QFETCH(QByteArray, photo);
        QFETCH(QByteArray, printed);
        for (int run = 0; run < 3; ++run) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DVZ_ENGINE_FIRST_CALL"), QString::fromLatin1(photo));
            p.setProcessEnvironment(env);
            p.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(p.waitForFinished(60000));
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            QCOMPARE(p.exitCode(), 0);
            QCOMPARE(p.readAllStandardOutput().trimmed(), printed);
        }
    }

    // With the cache as it is by default, smaller than the photos compared (features stored, taken and
    // dropped by the threads at once) and without it.
    void concurrentCallsMatchSerial_data()
    {
        QTest::addColumn<QVariant>("cacheEntries");
        QTest::newRow("default cache") << QVariant();
        QTest::newRow("cache of 2") << QVariant(2);
        QTest::newRow("no cache") << QVariant(0);
    }

    void concurrentCallsMatchSerial()
    {
        QFETCH(QVariant, cacheEntries);
        setSetting(QStringLiteral("featureCacheEntries"), cacheEntries);
        const QStringList files = {QStringLiteral("exam_640x480_two_faces.jpg"), QStringLiteral("face_astronaut.jpg"),
                                   QStringLiteral("animal_cat.jpg"), QStringLiteral("face_cameraman.jpg")};
        QVector<Measured> serial;
        QVector<float> serialScores;
        for (const QString& f : files) {
            serial << measure(samplePath(f));
            float s = -1;
            VQ_PerformFaceComparison(samplePath(QStringLiteral("face_hopper.jpg")), samplePath(f), s);
            serialScores << s;
        }

        const int threads = 4;
        QVector<QVector<Measured>> got(threads);
        QVector<QVector<float>> gotScores(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < files.size(); ++i) {
                    const QString& f = files[(i + t) % files.size()]; // each thread in its own order
                    got[t] << measure(samplePath(f));
                    float s = -1;
                    VQ_PerformFaceComparison(samplePath(QStringLiteral("face_hopper.jpg")), samplePath(f), s);
                    gotScores[t] << s;
                }
            });
        }
        for (std::thread& th : pool)
            th.join();
        setSetting(QStringLiteral("featureCacheEntries"), QVariant());
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < files.size(); ++i) {
                const int k = (i + t) % files.size();
                QVERIFY2(got[t][i] == serial[k], qPrintable(files[k]));
                QCOMPARE(gotScores[t][i], serialScores[k]);
            }
    }
};

// The child of firstCallEndsEarly: one detection of a sample, as a fresh host process makes it, then
// the process ends.
static int firstCall(const QByteArray& photo)
{
    ST_ImgQUlityData d = recordFor(samplePath(QString::fromLocal8Bit(photo)));
    VQ_DetectFaceQuality(d);
    std::printf("faces %d\n", d.iDetectFaceNum);
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray child = qgetenv("DVZ_ENGINE_FIRST_CALL");
    if (!child.isEmpty())
        return firstCall(child);
    TestEngine tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_engine.moc"
