// The engine's image helpers: crops, the alignment transform, the tone curve for dark photos, the plan of
// detector passes and the score of a comparison.

#include "faceengine_p.h"
#include "faceimage_p.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace VQEngine
{

cv::Rect ClampRect(const cv::Rect& r, const cv::Size& s) { return r & cv::Rect(0, 0, s.width, s.height); }

cv::Rect CropAround(const cv::Rect2f& box, double scale, const cv::Size& img)
{
    scale = std::min({scale, (img.height - 1) / double(box.height), (img.width - 1) / double(box.width)});
    const double w = box.width * scale, h = box.height * scale;
    double x1 = box.x + box.width / 2 - w / 2, y1 = box.y + box.height / 2 - h / 2;
    double x2 = x1 + w, y2 = y1 + h;
    if (x1 < 0) { x2 -= x1; x1 = 0; }
    if (y1 < 0) { y2 -= y1; y1 = 0; }
    if (x2 > img.width - 1) { x1 -= x2 - img.width + 1; x2 = img.width - 1; }
    if (y2 > img.height - 1) { y1 -= y2 - img.height + 1; y2 = img.height - 1; }
    return ClampRect(cv::Rect(int(std::max(0.0, x1)), int(std::max(0.0, y1)), std::max(1, int(x2 - x1)), std::max(1, int(y2 - y1))), img);
}

std::vector<float> Softmax(const float* v, int n)
{
    std::vector<float> out(n);
    const float mx = *std::max_element(v, v + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        out[i] = std::exp(v[i] - mx);
        sum += out[i];
    }
    for (float& x : out)
        x = float(x / sum);
    return out;
}

cv::Mat Similarity(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst)
{
    const int n = int(src.size());
    cv::Point2d ms(0, 0), md(0, 0);
    for (int i = 0; i < n; ++i) {
        ms += cv::Point2d(src[i]);
        md += cv::Point2d(dst[i]);
    }
    ms *= 1.0 / n;
    md *= 1.0 / n;
    double a = 0, b = 0, var = 0;
    for (int i = 0; i < n; ++i) {
        const cv::Point2d s = cv::Point2d(src[i]) - ms, d = cv::Point2d(dst[i]) - md;
        a += s.x * d.x + s.y * d.y;
        b += s.x * d.y - s.y * d.x;
        var += s.x * s.x + s.y * s.y;
    }
    if (var <= 1e-9)
        var = 1e-9;
    a /= var;
    b /= var;
    cv::Mat m = (cv::Mat_<double>(2, 3) << a, -b, 0, b, a, 0);
    m.at<double>(0, 2) = md.x - (a * ms.x - b * ms.y);
    m.at<double>(1, 2) = md.y - (b * ms.x + a * ms.y);
    return m;
}

std::vector<cv::Point2f> FivePoints(const std::array<cv::Point2f, 68>& p)
{
    return {(p[37] + p[38] + p[40] + p[41]) * 0.25f, (p[43] + p[44] + p[46] + p[47]) * 0.25f, p[30],
            (p[48] + p[60]) * 0.5f, (p[54] + p[64]) * 0.5f};
}

const std::vector<cv::Point2f> kReference = {
    {38.29459953f, 51.69630051f}, {73.53179932f, 51.50139999f}, {56.02519989f, 71.73660278f},
    {41.54930115f, 92.3655014f}, {70.72990036f, 92.20410156f}};

GreyLevels MeasureGreyLevels(const cv::Mat& grey)
{
    int hist[256] = {};
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* row = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++hist[row[x]];
    }
    const double n = double(grey.total());
    GreyLevels g;
    double acc = 0, sum = 0;
    for (int v = 0; v < 256; ++v)
        sum += double(v) * hist[v];
    for (; g.lo < 255 && (acc += hist[g.lo]) < 0.01 * n; ++g.lo) {}
    acc = 0;
    for (; g.hi > 0 && (acc += hist[g.hi]) < 0.01 * n; --g.hi) {}
    g.mean = sum / std::max(1.0, n);
    return g;
}

double Iou(const cv::Rect2f& a, const cv::Rect2f& b, double* overMin)
{
    const double inter = (a & b).area();
    const double u = a.area() + b.area() - inter;
    if (overMin)
        *overMin = inter / std::max(1e-6, double(std::min(a.area(), b.area())));
    return u > 0 ? inter / u : 0;
}

namespace
{

// A photo whose darkest percent is lighter than this has no dark tones left: it is washed out (the
// camera's exposure or a haze lifted every level). On the evaluation set, the darkest percent of every
// other photo is at 37 or under, that of the over-exposed ones at 70 or over.
const int kWashedOutFloor = 64;

// A tone curve for a photo too dark or too flat for the detector: the 1st..99th percentile
// of its grey levels stretched to the full range, with a gamma that takes the mean to mid-grey. A
// well-exposed photo is left as it is (false).
bool toneCurve(const GreyLevels& g, cv::Mat& lut)
{
    const int lo = g.lo, hi = g.hi;
    const double mean = g.mean;
    // Bright photos are left alone: what over-exposure clipped is gone, and a curve that darkens
    // them cost more faces than it found on the evaluation set.
    if (mean > 100 || (mean >= 70 && hi - lo >= 140) || hi - lo < 16)
        return false;
    const double m = std::max(0.05, std::min(0.95, (mean - lo) / double(hi - lo)));
    const double gamma = std::max(0.4, std::min(1.0, std::log(0.45) / std::log(m)));
    lut.create(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const double t = std::max(0.0, std::min(1.0, (v - lo) / double(hi - lo)));
        lut.at<uchar>(v) = cv::saturate_cast<uchar>(255.0 * std::pow(t, gamma));
    }
    return true;
}

} // namespace


cv::Mat ForDetection(const cv::Mat& bgr, bool* washedOut)
{
    if (washedOut)
        *washedOut = false;
    if (bgr.empty())
        return bgr;
    // The photo's grey levels, from a 160-px thumbnail: it costs little.
    cv::Mat thumb, grey;
    const double f = std::min(1.0, 160.0 / std::max(bgr.cols, bgr.rows));
    cv::resize(bgr, thumb, cv::Size(), f, f, cv::INTER_AREA);
    cv::cvtColor(thumb, grey, cv::COLOR_BGR2GRAY);
    const GreyLevels g = MeasureGreyLevels(grey);
    if (washedOut)
        *washedOut = g.lo >= kWashedOutFloor;
    cv::Mat lut, out;
    if (!toneCurve(g, lut))
        return bgr;
    cv::LUT(bgr, lut, out);
    return out;
}

std::vector<DetectorPass> PlanPasses(const cv::Size& size, const Config& cfg)
{
    const int W = size.width, H = size.height;
    std::vector<DetectorPass> plan;
    if (W <= 0 || H <= 0)
        return plan;
    // The whole photo, padded to the detector's 4:3 so that faces keep their shape.
    const int regionW = std::max(W, int(std::ceil(H * 4.0 / 3.0)));
    const int regionH = int(std::ceil(regionW * 3.0 / 4.0));
    const double s0 = double(kDetW) / regionW;
    const int budget = std::max(1, cfg.maxDetectorPasses);

    // Finer passes on overlapping tiles until faces of the smallest size reach about 12 detector pixels.
    // Over the budget, the smallest face grows until the plan fits: whatever the shape, a photo costs
    // at most the budget's passes.
    double minFace = std::max(cfg.minFacePx, cfg.minFaceFraction * std::min(W, H));
    for (int attempt = 0; attempt < 64; ++attempt, minFace *= 1.25) {
        plan.assign(1, DetectorPass{cv::Rect(0, 0, regionW, regionH), false});
        const double sNeed = std::min(1.0, 12.0 / minFace);
        if (s0 >= sNeed * 0.8 * (1 - 1e-6))
            return plan; // the whole view shows the smallest face at 10 detector pixels or more
        const int levels = int(std::ceil(std::log(sNeed / s0) / std::log(2.5)));
        const double step = std::pow(sNeed / s0, 1.0 / levels);
        const double overlap = 0.2;
        bool over = false;
        for (int k = 1; k <= levels && !over; ++k) {
            const double want = s0 * std::pow(step, k);
            const double tileW0 = kDetW / want;
            // Fewest tiles per row that keep the tile scale within 15% of the wanted one; a photo
            // narrower than a tile gets one tile padded beyond its edge.
            int nx = 1;
            while (W / (nx - overlap * (nx - 1)) > tileW0 / 0.85)
                ++nx;
            const double tileW = std::max(tileW0 * 0.85, std::min<double>(W / (nx - overlap * (nx - 1)), tileW0 / 0.85));
            const double tileH = tileW * 3.0 / 4.0;
            int ny = 1;
            while (ny * tileH - (ny - 1) * overlap * tileH < H)
                ++ny;
            if (nx == 1 && ny == 1)
                continue; // the whole view again
            if (double(nx) * ny + double(plan.size()) > budget) {
                over = true;
                break;
            }
            const double stepX = nx > 1 ? (W - tileW) / (nx - 1) : 0;
            const double stepY = ny > 1 ? (H - tileH) / (ny - 1) : 0;
            for (int iy = 0; iy < ny; ++iy)
                for (int ix = 0; ix < nx; ++ix)
                    plan.push_back({cv::Rect(int(ix * stepX), int(iy * stepY), int(std::ceil(tileW)), int(std::ceil(tileH))), true});
        }
        if (!over)
            return plan;
    }
    plan.resize(1); // not reached with the shapes that decoding lets through: the whole view alone
    return plan;
}

double Cosine(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.empty() || a.size() != b.size())
        return 0;
    double dot = 0;
    for (size_t i = 0; i < a.size(); ++i)
        dot += double(a[i]) * b[i];
    return dot;
}

float ScoreFromCosine(double c)
{
    // Piecewise linear through (-1, 0), (0, 20), (kPass, 80), (1, 100).
    const double kPass = 0.5;
    double s;
    if (c <= 0)
        s = 20.0 * (c + 1.0);
    else if (c <= kPass)
        s = 20.0 + 60.0 * c / kPass;
    else
        s = 80.0 + 20.0 * (c - kPass) / (1.0 - kPass);
    return float(std::max(0.0, std::min(100.0, s)));
}

} // namespace VQEngine
