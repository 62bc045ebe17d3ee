// Presentation attacks made from real photos: copies, a waved photo, recompressions, prints, screens,
// a cut-out and drawings, each photographed by a simulated camera.

#include "attacks.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <cmath>

namespace LiveAttack
{

namespace
{

// Larger sources are scaled down first: a webcam's frame, and bounded work per attack.
const int kMaxSide = 1280;

// Hand-held attack media: a little movement and a camera's noise, saved as a webcam saves its frames.
const double kHeldMove = 0.015, kHeldNoise = 2.0;
const int kHeldQLow = 85, kHeldQHigh = 92;

cv::Mat ToFloat(const cv::Mat& m)
{
    cv::Mat f;
    m.convertTo(f, CV_32FC3, 1.0 / 255.0);
    return f;
}

cv::Mat ToByte(const cv::Mat& f)
{
    cv::Mat m;
    f.convertTo(m, CV_8UC3, 255.0);
    return m;
}

cv::Mat Scene(const cv::Mat& background, const cv::Size& size, double blur)
{
    cv::Mat b;
    if (background.empty())
        b = cv::Mat(size, CV_8UC3, cv::Scalar(110, 120, 130));
    else
        cv::resize(background, b, size, 0, 0, cv::INTER_AREA);
    if (blur > 0)
        cv::GaussianBlur(b, b, cv::Size(0, 0), blur);
    return b;
}

// Lays `item` (with its own mask, 1 inside) onto `scene`, scaled by `scale`, turned by `degrees` and moved
// by (dx, dy) from the middle.
cv::Mat Place(const cv::Mat& scene, const cv::Mat& item, const cv::Mat& mask, double scale, double degrees, double dx, double dy)
{
    cv::Mat A = cv::getRotationMatrix2D(cv::Point2f(item.cols / 2.f, item.rows / 2.f), degrees, scale);
    A.at<double>(0, 2) += scene.cols / 2.0 - item.cols / 2.0 + dx;
    A.at<double>(1, 2) += scene.rows / 2.0 - item.rows / 2.0 + dy;
    cv::Mat warped, wmask;
    cv::warpAffine(item, warped, A, scene.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpAffine(mask, wmask, A, scene.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::Mat out = ToFloat(scene), w = ToFloat(warped), m3, inv;
    cv::Mat chans[] = {wmask, wmask, wmask};
    cv::merge(chans, 3, m3);
    cv::subtract(cv::Scalar::all(1.0), m3, inv);
    out = out.mul(inv) + w.mul(m3);
    return ToByte(out);
}

// Ink dots of a printer's screen, one angle per ink, each dot as large as the ink's share; f holds the
// photo's colours in 0..1.
cv::Mat Halftone(const cv::Mat& f, cv::RNG& rng)
{
    const double period = rng.uniform(3.0, 4.5);
    const double angles[3] = {0.0, 75.0, 15.0}; // yellow, magenta, cyan screens over B, G, R
    cv::Mat out(f.size(), CV_32FC3);
    double c[3], s[3];
    for (int k = 0; k < 3; ++k) {
        c[k] = std::cos(angles[k] * CV_PI / 180);
        s[k] = std::sin(angles[k] * CV_PI / 180);
    }
    const double w = 2 * CV_PI / period;
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x) {
            const cv::Vec3f p = f.at<cv::Vec3f>(y, x);
            cv::Vec3f& o = out.at<cv::Vec3f>(y, x);
            for (int k = 0; k < 3; ++k) {
                const double u = x * c[k] + y * s[k], v = -x * s[k] + y * c[k];
                const double t = 0.5 + 0.25 * (std::cos(w * u) + std::cos(w * v));
                o[k] = (1.0 - p[k]) > t ? 0.08f : 0.92f;
            }
        }
    return out;
}

cv::Mat SoftNoise(const cv::Size& size, cv::RNG& rng, double sigmaPx)
{
    cv::Mat n(size, CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(n, n, cv::Size(0, 0), sigmaPx);
    cv::Scalar mean, dev;
    cv::meanStdDev(n, mean, dev);
    return (n - mean[0]) / std::max(1e-6, dev[0]);
}

cv::Mat Gray3(const cv::Mat& grey)
{
    cv::Mat o;
    cv::cvtColor(grey, o, cv::COLOR_GRAY2BGR);
    return o;
}

QList<QByteArray> Held(const cv::Mat& scene, cv::RNG& rng)
{
    QList<QByteArray> out;
    for (int i = 0; i < kSeriesPhotos; ++i)
        out.append(Capture(scene, rng, kHeldMove, kHeldNoise, kHeldQLow, kHeldQHigh));
    return out;
}

} // namespace

const std::vector<Type>& Types()
{
    static const std::vector<Type> types = {
        {"copy_registered", "the registered photo handed in as every live photo", true},
        {"copy_repeated", "one photo (saved once more) handed in five times", false},
        {"waved", "one photo under five small planar transforms (shift, scale, tilt, perspective), recompressed q60-92", false},
        {"recompressed", "one photo recompressed at q10, q17, q25, q32, q40", false},
        {"print_halftone", "paper print filling the view: gamma, warm cast, ink dots, blur", false},
        {"print_grain", "paper print filling the view: gamma, warm cast, paper grain, blur", false},
        {"print_border", "paper print held in a room, its white border in view", false},
        {"screen_moire", "screen filling the view: moire of the pixel grid, gamma, blue cast, glare", false},
        {"screen_bezel", "screen held in a room, its dark bezel in view", false},
        {"cutout", "the face cut out and pasted onto another background", false},
        {"drawing_line", "line drawing (pen lines on paper)", false},
        {"drawing_pencil", "pencil sketch", false},
        {"drawing_painting", "painting (edge-preserving stylisation)", false},
        {"drawing_cartoon", "cartoon (flat colours, dark outlines)", false},
    };
    return types;
}

const Type* FindType(const std::string& name)
{
    for (const Type& t : Types())
        if (name == t.name)
            return &t;
    return nullptr;
}

uint64_t SeedOf(const std::string& type, const std::string& sourceId)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (const std::string* s : {&type, &sourceId}) {
        for (unsigned char ch : *s)
            h = (h ^ ch) * 1099511628211ull;
        h = (h ^ 0xff) * 1099511628211ull;
    }
    return h;
}

QByteArray Jpeg(const cv::Mat& image, int quality)
{
    std::vector<uchar> buf;
    cv::imencode(".jpg", image, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

QByteArray Capture(const cv::Mat& scene, cv::RNG& rng, double move, double noise, int qLow, int qHigh)
{
    const double W = scene.cols, H = scene.rows;
    const cv::Point2f centre(float(W / 2), float(H / 2));
    const double s = 1.0 + rng.uniform(-move, move), a = rng.uniform(-move, move);
    const double dx = rng.uniform(-move, move) * W, dy = rng.uniform(-move, move) * H;
    const cv::Point2f from[4] = {{0, 0}, {float(W), 0}, {float(W), float(H)}, {0, float(H)}};
    cv::Point2f to[4];
    for (int i = 0; i < 4; ++i) {
        const double px = from[i].x - centre.x, py = from[i].y - centre.y;
        to[i].x = float(centre.x + s * (px * std::cos(a) - py * std::sin(a)) + dx + rng.uniform(-move, move) * W / 4);
        to[i].y = float(centre.y + s * (px * std::sin(a) + py * std::cos(a)) + dy + rng.uniform(-move, move) * H / 4);
    }
    cv::Mat out;
    cv::warpPerspective(scene, out, cv::getPerspectiveTransform(from, to), scene.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT101);
    if (noise > 0) {
        cv::Mat n(out.size(), CV_32FC3), f;
        rng.fill(n, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(noise));
        out.convertTo(f, CV_32FC3);
        f += n;
        f.convertTo(out, CV_8UC3);
    }
    return Jpeg(out, rng.uniform(qLow, qHigh + 1));
}

cv::Mat Print(const cv::Mat& photo, cv::RNG& rng, bool halftone, bool border, const cv::Mat& background)
{
    cv::Mat f = ToFloat(photo);
    // Paper darkens the mid tones, tints the whites and holds neither black nor white.
    cv::pow(f, rng.uniform(1.25, 1.7), f);
    cv::multiply(f, cv::Scalar(rng.uniform(0.82, 0.92), rng.uniform(0.93, 0.99), 1.0), f);
    f = f * 0.80 + cv::Scalar(0.08, 0.08, 0.08);
    if (halftone) {
        // Dots finer than the camera's pixels: screened at twice the size, then averaged down as a lens and
        // sensor average them, which leaves the screen's faint beat rather than the dots themselves.
        cv::Mat big;
        cv::resize(f, big, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
        cv::resize(Halftone(big, rng), f, f.size(), 0, 0, cv::INTER_AREA);
    } else {
        const cv::Mat fine = SoftNoise(f.size(), rng, 0.8) * 0.04, mottle = SoftNoise(f.size(), rng, 8.0) * 0.025;
        cv::Mat g = fine + mottle + 1.0, g3;
        cv::Mat chans[] = {g, g, g};
        cv::merge(chans, 3, g3);
        f = f.mul(g3);
    }
    cv::GaussianBlur(f, f, cv::Size(0, 0), rng.uniform(0.7, 1.3));
    cv::Mat print = ToByte(f);
    if (!border)
        return print;
    // The sheet: the print inside a white margin, lying a little turned in a room.
    const int margin = std::max(4, int(0.07 * std::max(print.cols, print.rows)));
    cv::Mat sheet(print.rows + 2 * margin, print.cols + 2 * margin, CV_8UC3, cv::Scalar(222, 232, 238));
    print.copyTo(sheet(cv::Rect(margin, margin, print.cols, print.rows)));
    const cv::Mat mask(sheet.size(), CV_32F, cv::Scalar(1));
    const double scale = rng.uniform(0.62, 0.72) * std::min(double(photo.cols) / sheet.cols, double(photo.rows) / sheet.rows);
    return Place(Scene(background, photo.size(), 2.0), sheet, mask, scale, rng.uniform(-4.0, 4.0),
                 rng.uniform(-0.04, 0.04) * photo.cols, rng.uniform(-0.04, 0.04) * photo.rows);
}

cv::Mat Screen(const cv::Mat& photo, cv::RNG& rng, bool bezel, const cv::Mat& background)
{
    cv::Mat f = ToFloat(photo);
    // A display: brighter mid tones, a blue cast, a raised black level.
    cv::pow(f, rng.uniform(0.75, 0.95), f);
    cv::multiply(f, cv::Scalar(1.06, 1.0, 0.93), f);
    f = f * 0.85 + cv::Scalar(0.06, 0.06, 0.06);
    // The camera samples the display's stripes of red, green and blue at a slightly different pitch: a fine
    // grid and the slow bands of its beat, both a little turned.
    const double pitch = rng.uniform(2.2, 3.4), gridTurn = rng.uniform(-0.14, 0.14);
    const double beat = rng.uniform(14.0, 40.0), beatTurn = rng.uniform(0.0, CV_PI);
    const double gridDepth = rng.uniform(0.10, 0.20), beatDepth = rng.uniform(0.05, 0.12);
    const double gx = std::cos(gridTurn), gy = std::sin(gridTurn), bx = std::cos(beatTurn), by = std::sin(beatTurn);
    // Glare: a soft bright patch where a lamp reflects.
    const double glareX = rng.uniform(0.2, 0.8) * f.cols, glareY = rng.uniform(0.1, 0.5) * f.rows;
    const double glareR = rng.uniform(0.25, 0.45) * std::max(f.cols, f.rows), glareDepth = rng.uniform(0.04, 0.10);
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x) {
            cv::Vec3f& p = f.at<cv::Vec3f>(y, x);
            const double u = x * gx + y * gy, band = 0.5 + 0.5 * std::cos(2 * CV_PI * (x * bx + y * by) / beat);
            const double d2 = ((x - glareX) * (x - glareX) + (y - glareY) * (y - glareY)) / (glareR * glareR);
            const double glare = glareDepth * std::exp(-d2);
            for (int k = 0; k < 3; ++k) {
                const double stripe = 0.5 + 0.5 * std::cos(2 * CV_PI * u / pitch + k * 2 * CV_PI / 3);
                p[k] = float(p[k] * (1.0 - gridDepth * stripe - beatDepth * band) + glare);
            }
        }
    cv::GaussianBlur(f, f, cv::Size(0, 0), 0.6);
    cv::Mat shown = ToByte(f);
    if (!bezel)
        return shown;
    const int rim = std::max(4, int(0.04 * std::max(shown.cols, shown.rows)));
    cv::Mat device(shown.rows + 2 * rim, shown.cols + 2 * rim, CV_8UC3, cv::Scalar(18, 18, 20));
    shown.copyTo(device(cv::Rect(rim, rim, shown.cols, shown.rows)));
    const cv::Mat mask(device.size(), CV_32F, cv::Scalar(1));
    const double scale = rng.uniform(0.70, 0.80) * std::min(double(photo.cols) / device.cols, double(photo.rows) / device.rows);
    return Place(Scene(background, photo.size(), 2.0), device, mask, scale, rng.uniform(-3.0, 3.0),
                 rng.uniform(-0.04, 0.04) * photo.cols, rng.uniform(-0.04, 0.04) * photo.rows);
}

cv::Mat CutOut(const cv::Mat& photo, const cv::Rect& face, const cv::Mat& background)
{
    cv::Point centre(photo.cols / 2, photo.rows / 2);
    cv::Size axes(int(photo.cols * 0.3), int(photo.rows * 0.4));
    if (!face.empty()) {
        // Hair and chin too: scissors go round the head, not the face's box.
        centre = cv::Point(face.x + face.width / 2, face.y + face.height / 2 - face.height / 10);
        axes = cv::Size(int(face.width * 0.8), int(face.height * 1.05));
    }
    cv::Mat mask(photo.size(), CV_32F, cv::Scalar(0));
    cv::ellipse(mask, centre, axes, 0, 0, 360, cv::Scalar(1), -1, cv::LINE_AA);
    cv::GaussianBlur(mask, mask, cv::Size(0, 0), 0.8);
    return Place(Scene(background, photo.size(), 0), photo, mask, 1.0, 0, 0, 0);
}

cv::Mat LineDrawing(const cv::Mat& photo)
{
    cv::Mat grey, lines;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.2);
    const int block = std::max(7, (std::max(photo.cols, photo.rows) / 60) | 1);
    cv::adaptiveThreshold(grey, lines, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, block, 6);
    cv::GaussianBlur(lines, lines, cv::Size(0, 0), 0.6);
    cv::Mat out = ToFloat(Gray3(lines));
    cv::multiply(out, cv::Scalar(0.95, 0.97, 0.98), out); // paper, not pure white
    return ToByte(out);
}

cv::Mat PencilSketch(const cv::Mat& photo)
{
    cv::Mat grey, colour;
    cv::pencilSketch(photo, grey, colour, 60, 0.07f, 0.04f);
    return Gray3(grey);
}

cv::Mat Painting(const cv::Mat& photo)
{
    cv::Mat out;
    cv::stylization(photo, out, 60, 0.45f);
    return out;
}

cv::Mat Cartoon(const cv::Mat& photo)
{
    cv::Mat small, flat;
    cv::resize(photo, small, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    for (int i = 0; i < 5; ++i) {
        cv::Mat t;
        cv::bilateralFilter(small, t, 9, 60, 7);
        small = t;
    }
    cv::resize(small, flat, photo.size(), 0, 0, cv::INTER_LINEAR);
    flat.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
        for (int k = 0; k < 3; ++k)
            p[k] = uchar(std::min(255, (p[k] / 48) * 48 + 24));
    });
    cv::Mat grey, edges;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    cv::medianBlur(grey, grey, 7);
    cv::adaptiveThreshold(grey, edges, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 9, 2);
    cv::Mat out(photo.size(), CV_8UC3, cv::Scalar(20, 20, 20));
    flat.copyTo(out, edges);
    return out;
}

QList<QByteArray> MakeSeries(const std::string& type, const Source& srcIn, const cv::Mat& background, uint64_t seed)
{
    if (srcIn.image.empty() || srcIn.image.type() != CV_8UC3 || !FindType(type))
        return {};
    cv::Mat image = srcIn.image;
    cv::Rect face = srcIn.face;
    const int side = std::max(image.cols, image.rows);
    if (side > kMaxSide) {
        const double s = double(kMaxSide) / side;
        cv::resize(srcIn.image, image, cv::Size(), s, s, cv::INTER_AREA);
        face = cv::Rect(int(face.x * s), int(face.y * s), int(face.width * s), int(face.height * s));
    }
    cv::RNG rng(seed);
    QList<QByteArray> out;
    if (type == "copy_registered") {
        for (int i = 0; i < kSeriesPhotos; ++i)
            out.append(srcIn.encoded.isEmpty() ? Jpeg(image, 92) : srcIn.encoded);
    } else if (type == "copy_repeated") {
        const QByteArray once = Jpeg(image, 90);
        for (int i = 0; i < kSeriesPhotos; ++i)
            out.append(once);
    } else if (type == "waved") {
        for (int i = 0; i < kSeriesPhotos; ++i)
            out.append(Capture(image, rng, 0.05, 0, 60, 92));
    } else if (type == "recompressed") {
        for (int q : {10, 17, 25, 32, 40})
            out.append(Jpeg(image, q));
    } else if (type == "print_halftone") {
        out = Held(Print(image, rng, true, false, background), rng);
    } else if (type == "print_grain") {
        out = Held(Print(image, rng, false, false, background), rng);
    } else if (type == "print_border") {
        const bool halftone = rng.uniform(0, 2) == 1;
        out = Held(Print(image, rng, halftone, true, background), rng);
    } else if (type == "screen_moire") {
        out = Held(Screen(image, rng, false, background), rng);
    } else if (type == "screen_bezel") {
        out = Held(Screen(image, rng, true, background), rng);
    } else if (type == "cutout") {
        out = Held(CutOut(image, face, background), rng);
    } else if (type == "drawing_line") {
        out = Held(LineDrawing(image), rng);
    } else if (type == "drawing_pencil") {
        out = Held(PencilSketch(image), rng);
    } else if (type == "drawing_painting") {
        out = Held(Painting(image), rng);
    } else if (type == "drawing_cartoon") {
        out = Held(Cartoon(image), rng);
    }
    return out;
}

} // namespace LiveAttack
