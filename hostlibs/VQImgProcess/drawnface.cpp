#include "drawnface_p.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace VQEngine
{

namespace
{

// OpenCV builds its 8-bit Lab tables at the first conversion behind a plain flag: two threads making
// the first conversion at once both build them, one set is lost and a thread may read a half-built
// table. The tables are built here once, before any thread converts.
void BuildLabTables()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::Mat lab;
        cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
    });
}

} // namespace

DrawnMeasures MeasureDrawn(const cv::Mat& bgr, const cv::Rect2f& box)
{
    DrawnMeasures m;
    if (bgr.empty() || bgr.type() != CV_8UC3)
        return m;
    const cv::Rect r = cv::Rect(box) & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (std::min(r.width, r.height) < DrawnLimits::kMinSide)
        return m;
    // Reduced, never enlarged: enlarging would smooth a small face into flat fills.
    cv::Mat face;
    const int longer = std::max(r.width, r.height);
    if (longer > DrawnLimits::kSide) {
        const double s = double(DrawnLimits::kSide) / longer;
        cv::resize(bgr(r), face, cv::Size(std::max(1, int(r.width * s)), std::max(1, int(r.height * s))), 0, 0, cv::INTER_AREA);
    } else {
        face = bgr(r).clone();
    }
    const int n = int(face.total());
    cv::Mat grey;
    cv::cvtColor(face, grey, cv::COLOR_BGR2GRAY);

    int hist[256] = {0};
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* p = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++hist[p[x]];
    }
    auto percentile = [&](double q) {
        const int want = int(q * n);
        int seen = 0;
        for (int v = 0; v < 256; ++v)
            if ((seen += hist[v]) > want)
                return v;
        return 255;
    };
    m.greyRange = percentile(0.98) - percentile(0.02);
    int paper = 0;
    for (int v = DrawnLimits::kPaperLevel + 1; v < 256; ++v)
        paper += hist[v];
    m.paperShare = double(paper) / n;

    // Shading: a photographed face is mostly soft gradients between its edges; a drawing is lines on
    // an even ground.
    cv::Mat gx, gy, mag;
    cv::Sobel(grey, gx, CV_32F, 1, 0);
    cv::Sobel(grey, gy, CV_32F, 0, 1);
    cv::magnitude(gx, gy, mag);
    std::vector<float> g(mag.begin<float>(), mag.end<float>());
    std::nth_element(g.begin(), g.begin() + (g.size() * 99) / 100, g.end());
    const float p99 = g[(g.size() * 99) / 100];
    int shading = 0;
    if (p99 > 0)
        for (float v : g)
            shading += v > 0.04f * p99 && v < 0.25f * p99;
    m.shadingShare = double(shading) / n;

    // Painted: strokes darker than what surrounds them, and fills that hardly vary (clipped pixels left out).
    cv::Mat closed;
    cv::morphologyEx(grey, closed, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
    const cv::Mat hat = closed - grey;
    m.outlineShare = double(cv::countNonZero(hat > DrawnLimits::kOutlineDepth * std::max(1, m.greyRange))) / n;
    cv::Mat hi, lo;
    cv::dilate(grey, hi, cv::Mat());
    cv::erode(grey, lo, cv::Mat());
    const cv::Mat span = hi - lo;
    m.evenShare = double(cv::countNonZero((span <= std::max(2.0, DrawnLimits::kEvenSpan * m.greyRange)) & (grey <= 250) & (grey >= 5))) / n;

    cv::Mat lab;
    BuildLabTables();
    cv::cvtColor(face, lab, cv::COLOR_BGR2Lab);
    const cv::Scalar mean = cv::mean(lab);
    m.chroma = std::hypot(mean[1] - 128, mean[2] - 128);

    // Flat fills: exact colours, leaving out clipped white and black (paper, outlines, burnt-out skin).
    std::unordered_map<int, int> colours;
    colours.reserve(size_t(n));
    int counted = 0;
    for (int y = 0; y < face.rows; ++y) {
        const cv::Vec3b* p = face.ptr<cv::Vec3b>(y);
        for (int x = 0; x < face.cols; ++x) {
            const cv::Vec3b c = p[x];
            const int lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
            if (lo >= 250 || hi <= 5)
                continue;
            ++colours[c[0] << 16 | c[1] << 8 | c[2]];
            ++counted;
        }
    }
    if (counted > 0) {
        std::vector<int> counts;
        counts.reserve(colours.size());
        for (const auto& kv : colours)
            counts.push_back(kv.second);
        const size_t top = std::min<size_t>(16, counts.size());
        std::partial_sort(counts.begin(), counts.begin() + top, counts.end(), std::greater<int>());
        int sum = 0;
        for (size_t i = 0; i < top; ++i)
            sum += counts[i];
        m.flatColourShare = double(sum) / counted;
    }
    m.judged = true;
    return m;
}

DrawnKind JudgeDrawn(const DrawnMeasures& m)
{
    if (!m.judged)
        return DrawnKind::None;
    if (m.paperShare >= DrawnLimits::kPaperShare && m.shadingShare < DrawnLimits::kShadingBelow &&
        m.chroma < DrawnLimits::kInkChromaBelow)
        return DrawnKind::InkOnPaper;
    if (m.greyRange >= DrawnLimits::kFlatMinRange && m.flatColourShare >= DrawnLimits::kFlatColourShare)
        return DrawnKind::FlatColours;
    if (m.greyRange >= DrawnLimits::kFlatMinRange && m.outlineShare + m.evenShare >= DrawnLimits::kPaintedShare)
        return DrawnKind::Painted;
    return DrawnKind::None;
}

const char* DrawnKindName(DrawnKind k)
{
    switch (k) {
    case DrawnKind::InkOnPaper:
        return "ink on paper";
    case DrawnKind::FlatColours:
        return "flat colours";
    case DrawnKind::Painted:
        return "painted";
    case DrawnKind::None:
        break;
    }
    return "none";
}

} // namespace VQEngine
