// The passive liveness score against drawn and painted faces made from the sample photos and against
// screens' fine patterns laid over them, and real photos with their darker, blurred, recompressed,
// smaller and enlarged copies on the live side of the pass mark; the drawn-face measures on boxes the
// engine may hand them.

#include "drawnface_p.h"
#include "vqfaceengine.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <cmath>
#include <functional>

namespace
{

// The lower of the two services' pass marks (Baidu's rule; Tencent's answer uses 0.5).
const double kPassMark = 0.4;
// A real photo's row holds this far above the pass mark.
const double kMargin = 0.1;
// The score a drawn face or one under a screen's pattern is given (faceengine.cpp).
const double kDrawnScore = 0.05;

cv::Mat loadSample(const QString& name)
{
    const QString path = QDir(QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"))).filePath(QStringLiteral("samples/") + name);
    return cv::imread(path.toStdString(), cv::IMREAD_COLOR);
}

QByteArray encoded(const cv::Mat& m)
{
    std::vector<uchar> buf;
    cv::imencode(".png", m, buf);
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

using Make = std::function<cv::Mat(const cv::Mat&)>;

cv::Mat scaled(const cv::Mat& m, double f)
{
    cv::Mat out;
    cv::resize(m, out, cv::Size(), f, f, cv::INTER_AREA);
    return out;
}

cv::Mat jpeg(const cv::Mat& m, int quality)
{
    std::vector<uchar> buf;
    cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(buf, cv::IMREAD_COLOR);
}

// Black edges on white paper.
cv::Mat lineDrawing(const cv::Mat& m, int thickness)
{
    cv::Mat grey, edges, out;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.5);
    cv::Canny(grey, edges, 30, 70);
    if (thickness > 1)
        cv::dilate(edges, edges, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(thickness, thickness)));
    cv::cvtColor(255 - edges, out, cv::COLOR_GRAY2BGR);
    return out;
}

// Ink: the photo thresholded against its neighbourhood.
cv::Mat inkDrawing(const cv::Mat& m)
{
    cv::Mat grey, ink, out;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    cv::medianBlur(grey, grey, 5);
    cv::adaptiveThreshold(grey, ink, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 9, 5);
    cv::cvtColor(ink, out, cv::COLOR_GRAY2BGR);
    return out;
}

// A cartoon: smoothed by bilateral filtering, levels colours per channel, dark outlines.
cv::Mat cartoon(const cv::Mat& m, int levels)
{
    cv::Mat smooth = m.clone();
    for (int i = 0; i < 5; ++i) {
        cv::Mat next;
        cv::bilateralFilter(smooth, next, 9, 40, 7);
        smooth = next;
    }
    const int step = 256 / levels;
    smooth.forEach<cv::Vec3b>([step](cv::Vec3b& p, const int*) {
        for (int k = 0; k < 3; ++k)
            p[k] = cv::saturate_cast<uchar>(p[k] / step * step + step / 2);
    });
    cv::Mat grey, outline, outline3;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    cv::medianBlur(grey, grey, 7);
    cv::adaptiveThreshold(grey, outline, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 9, 3);
    cv::cvtColor(outline, outline3, cv::COLOR_GRAY2BGR);
    cv::bitwise_and(smooth, outline3, smooth);
    return smooth;
}

cv::Mat painting(const cv::Mat& m)
{
    cv::Mat out;
    cv::stylization(m, out, 60, 0.45f);
    return out;
}

// A screen as a camera sees it: stripes of `pitch` pixels turned by `turn` radians darken the photo by up
// to `depth`; with `subpixels` the red, green and blue stripes are a third of a period apart (the grey
// levels then nearly cancel), with `beat` slow bands of that period add the moire of the grid's beat.
cv::Mat screenGrid(const cv::Mat& m, double pitch, double turn, double depth, bool subpixels, double beat)
{
    cv::Mat f;
    m.convertTo(f, CV_32FC3);
    const double c = std::cos(turn), s = std::sin(turn);
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x) {
            cv::Vec3f& p = f.at<cv::Vec3f>(y, x);
            const double u = x * c + y * s;
            const double band = beat > 0 ? 0.04 * (0.5 + 0.5 * std::cos(2 * CV_PI * (x * s - y * c) / beat)) : 0;
            for (int k = 0; k < 3; ++k) {
                const double stripe = 0.5 + 0.5 * std::cos(2 * CV_PI * u / pitch + (subpixels ? k * 2 * CV_PI / 3 : 0));
                p[k] = float(p[k] * (1.0 - depth * stripe - band));
            }
        }
    cv::Mat out;
    f.convertTo(out, CV_8UC3);
    return out;
}

cv::Mat enlarged(const cv::Mat& m, double f, int interpolation)
{
    cv::Mat out;
    cv::resize(m, out, cv::Size(), f, f, interpolation);
    return out;
}

cv::Mat identity(const cv::Mat& m)
{
    return m.clone();
}

} // namespace

Q_DECLARE_METATYPE(Make)
Q_DECLARE_METATYPE(cv::Rect2f)

class TestPassive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!loadSample(QStringLiteral("face_astronaut.jpg")).empty(), "samples/ not found (DVZ_SOURCE_DIR)");
        QFile::remove(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")));
        VQFaceAnalysis a;
        QVERIFY2(VQ_AnalyseImage(encoded(loadSample(QStringLiteral("face_astronaut.jpg"))), a, true),
                 qPrintable(QStringLiteral("face engine unusable (run scripts/fetch-models.sh): ") + a.error));
    }

    // Each row: a photo made from a sample, and the side of the pass mark its largest face must score on.
    // The drawings are the ones the liveness model itself takes for live faces (0.6 to 1.0).
    void passMarkSide_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Make>("make");
        QTest::addColumn<bool>("live");

        QTest::newRow("line drawing") << "face_hopper.jpg" << Make([](const cv::Mat& m) { return lineDrawing(m, 1); }) << false;
        QTest::newRow("line drawing, thick, exam photo") << "exam_640x480_two_faces.jpg" << Make([](const cv::Mat& m) { return lineDrawing(m, 3); }) << false;
        QTest::newRow("line drawing, half size") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { return scaled(lineDrawing(m, 3), 0.5); }) << false;
        QTest::newRow("line drawing, recompressed") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { return jpeg(lineDrawing(m, 2), 85); }) << false;
        QTest::newRow("ink drawing") << "face_astronaut.jpg" << Make(inkDrawing) << false;
        QTest::newRow("cartoon") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { return cartoon(m, 6); }) << false;
        QTest::newRow("cartoon, small dark copy") << "face_astronaut_derived.jpg" << Make([](const cv::Mat& m) { return cartoon(m, 6); }) << false;
        QTest::newRow("painting") << "face_hopper.jpg" << Make(painting) << false;
        QTest::newRow("painting, exam photo") << "exam_640x480_two_faces.jpg" << Make(painting) << false;

        // Screens: the model sees the face area-reduced, where these patterns are averaged away (it scores
        // them live); the photo's own pixels show them.
        QTest::newRow("screen grid") << "face_hopper.jpg" << Make([](const cv::Mat& m) { return screenGrid(m, 2.6, 0.08, 0.12, false, 0); }) << false;
        QTest::newRow("screen subpixels, recompressed") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { return jpeg(screenGrid(m, 3.2, -0.1, 0.15, true, 0), 90); }) << false;
        QTest::newRow("screen moire, exam photo") << "exam_640x480_two_faces.jpg" << Make([](const cv::Mat& m) { return jpeg(screenGrid(m, 2.3, 0.12, 0.15, true, 24), 88); }) << false;
        QTest::newRow("faint grating, 6 %") << "face_hopper.jpg" << Make([](const cv::Mat& m) { return screenGrid(m, 4.5, 0.3, 0.06, false, 0); }) << false;

        QTest::newRow("portrait") << "face_hopper.jpg" << Make(identity) << true;
        QTest::newRow("second portrait") << "face_astronaut.jpg" << Make(identity) << true;
        QTest::newRow("small, turned, dark copy") << "face_astronaut_derived.jpg" << Make(identity) << true;
        QTest::newRow("exam camera") << "exam_640x480_two_faces.jpg" << Make(identity) << true;
        QTest::newRow("portrait, dark") << "face_hopper.jpg" << Make([](const cv::Mat& m) { cv::Mat o; m.convertTo(o, -1, 0.35); return o; }) << true;
        QTest::newRow("portrait, brightened") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { cv::Mat o; m.convertTo(o, -1, 1.3, 30); return o; }) << true;
        QTest::newRow("portrait, blurred") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { cv::Mat o; cv::GaussianBlur(m, o, cv::Size(0, 0), 2); return o; }) << true;
        QTest::newRow("portrait, JPEG q20") << "face_hopper.jpg" << Make([](const cv::Mat& m) { return jpeg(m, 20); }) << true;
        QTest::newRow("portrait, JPEG q10") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { return jpeg(m, 10); }) << true;
        QTest::newRow("portrait, half size") << "face_hopper.jpg" << Make([](const cv::Mat& m) { return scaled(m, 0.5); }) << true;
        QTest::newRow("portrait, face of 33 px") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { return scaled(m, 0.3); }) << true;
        // Enlarged copies repeat their interpolation weights every few pixels: a grid, but not a screen's.
        QTest::newRow("portrait, enlarged 3/2") << "face_hopper.jpg" << Make([](const cv::Mat& m) { return enlarged(m, 1.5, cv::INTER_LINEAR); }) << true;
        QTest::newRow("exam camera, enlarged 2x") << "exam_640x480_two_faces.jpg" << Make([](const cv::Mat& m) { return enlarged(m, 2.0, cv::INTER_CUBIC); }) << true;
        QTest::newRow("portrait, sharpened") << "face_astronaut.jpg" << Make([](const cv::Mat& m) { cv::Mat b, o; cv::GaussianBlur(m, b, cv::Size(0, 0), 1.5); cv::addWeighted(m, 2.0, b, -1.0, 0, o); return o; }) << true;
        QTest::newRow("exam camera, half size") << "exam_640x480_two_faces.jpg" << Make([](const cv::Mat& m) { return scaled(m, 0.5); }) << true;
    }

    void passMarkSide()
    {
        QFETCH(QString, file);
        QFETCH(Make, make);
        QFETCH(bool, live);
        const cv::Mat photo = make(loadSample(file));
        VQFaceAnalysis a;
        QVERIFY2(VQ_AnalyseImage(encoded(photo), a, true), qPrintable(a.error));
        QVERIFY2(!a.faces.isEmpty(), "no face found: the row shows nothing");
        if (live)
            QVERIFY2(a.liveness >= kPassMark + kMargin, qPrintable(QStringLiteral("real photo scored %1").arg(a.liveness)));
        else
            QVERIFY2(a.liveness >= 0 && a.liveness <= kDrawnScore, qPrintable(QStringLiteral("spoof scored %1").arg(a.liveness)));
    }

    // The measures take whatever box the engine hands them: outside or across the photo's edge, too
    // small to judge, a photo of another pixel type.
    void measuresOnAnyBox_data()
    {
        QTest::addColumn<cv::Rect2f>("box");
        QTest::addColumn<bool>("judged");
        QTest::newRow("inside") << cv::Rect2f(100, 80, 200, 200) << true;
        QTest::newRow("across the right edge") << cv::Rect2f(400, 80, 300, 300) << true;
        QTest::newRow("wholly outside") << cv::Rect2f(900, 900, 100, 100) << false;
        QTest::newRow("negative corner") << cv::Rect2f(-500, -500, 520, 520) << false;
        QTest::newRow("too small to judge") << cv::Rect2f(100, 100, 20, 20) << false;
        QTest::newRow("empty") << cv::Rect2f(100, 100, 0, 0) << false;
    }

    void measuresOnAnyBox()
    {
        QFETCH(cv::Rect2f, box);
        QFETCH(bool, judged);
        const cv::Mat photo = loadSample(QStringLiteral("face_hopper.jpg"));
        const VQEngine::DrawnMeasures m = VQEngine::MeasureDrawn(photo, box);
        QCOMPARE(m.judged, judged);
        if (!judged)
            QCOMPARE(VQEngine::JudgeDrawn(m), VQEngine::DrawnKind::None);
        else
            QVERIFY(m.paperShare >= 0 && m.paperShare <= 1 && m.shadingShare >= 0 && m.shadingShare <= 1);
        cv::Mat grey;
        cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
        QVERIFY(!VQEngine::MeasureDrawn(grey, box).judged);
        QVERIFY(!VQEngine::MeasureDrawn(cv::Mat(), box).judged);
    }
};

QTEST_GUILESS_MAIN(TestPassive)
#include "tst_passive.moc"
