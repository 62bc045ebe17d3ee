#include "finepattern_p.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace VQEngine
{

namespace
{

// The peak ratio of one plane (CV_32F, even sides) whose coding blocks are blockPeriod pixels.
double planePeak(cv::Mat plane, int blockPeriod)
{
    // A high-pass first, so that the face's shading does not leak into the neighbourhoods, then a window
    // against the edges' own frequencies.
    cv::Mat low;
    cv::GaussianBlur(plane, low, cv::Size(0, 0), 2);
    plane -= low;
    cv::Mat window;
    cv::createHanningWindow(window, plane.size(), CV_32F);
    plane = plane.mul(window);
    cv::Mat spectrum;
    cv::dft(plane, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::Mat parts[2];
    cv::split(spectrum, parts);
    cv::Mat mag;
    cv::magnitude(parts[0], parts[1], mag);

    const int w = mag.cols, h = mag.rows;
    // Within 1.5 bins of a multiple of 1/period cycle per pixel on both axes: the grids that coding and
    // resampling leave in any photo. JPEG's blocks are 8 pixels (16 in colour planes subsampled by 2); a
    // photo enlarged by 3/2, 4/3, 5/3 or 5/4 repeats its interpolation weights every 3, 4 or 5 pixels.
    auto onGrid = [](double fu, double fv, int w, int h, int period) {
        auto near = [period](double f, int n) {
            const double k = f * period;
            return std::fabs(k - std::round(k)) * n / period < 1.5;
        };
        return near(fu, w) && near(fv, h);
    };
    auto onCodingGrid = [&](double fu, double fv) {
        return onGrid(fu, fv, w, h, blockPeriod) || onGrid(fu, fv, w, h, 3) || onGrid(fu, fv, w, h, 5);
    };
    double best = 0;
    std::vector<float> around;
    around.reserve(80);
    for (int v = 0; v < h; ++v)
        for (int u = 0; u <= w / 2; ++u) { // the other half mirrors this one
            const double fu = double(u) / w, fv = double(v <= h / 2 ? v : v - h) / h;
            if (std::hypot(fu, fv) < FinePatternLimits::kMinFrequency || onCodingGrid(fu, fv))
                continue;
            const float m = mag.at<float>(v, u);
            if (m <= best * 1e-3) // cheap reject: a ratio above best needs some magnitude
                continue;
            // The median of the 9x9 neighbourhood without the peak's own 3x3.
            around.clear();
            for (int dv = -4; dv <= 4; ++dv)
                for (int du = -4; du <= 4; ++du) {
                    const int uu = u + du;
                    if ((std::abs(dv) <= 1 && std::abs(du) <= 1) || uu < 0 || uu >= w)
                        continue;
                    around.push_back(mag.at<float>((v + dv + h) % h, uu));
                }
            std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
            best = std::max(best, m / (double(around[around.size() / 2]) + 1e-3));
        }
    return best;
}

} // namespace

double FinePatternPeak(const cv::Mat& bgr, const cv::Rect2f& box)
{
    if (bgr.empty() || bgr.type() != CV_8UC3 || !(box.width > 0) || !(box.height > 0))
        return 0;
    const double want = std::min<double>(FinePatternLimits::kSide, std::min(box.width, box.height) * FinePatternLimits::kBoxShare);
    if (!(want >= FinePatternLimits::kMinSide))
        return 0;
    const double cx = box.x + box.width / 2.0, cy = box.y + box.height / 2.0;
    cv::Rect r(int(std::floor(cx - want / 2)), int(std::floor(cy - want / 2)), int(want), int(want));
    r &= cv::Rect(0, 0, bgr.cols, bgr.rows);
    r.width &= ~1;
    r.height &= ~1;
    if (std::min(r.width, r.height) < FinePatternLimits::kMinSide)
        return 0;
    cv::Mat f;
    bgr(r).convertTo(f, CV_32FC3);
    cv::Mat ch[3];
    cv::split(f, ch); // b, g, r
    const cv::Mat grey = 0.114f * ch[0] + 0.587f * ch[1] + 0.299f * ch[2];
    const cv::Mat redGreen = ch[2] - ch[1];
    const cv::Mat blueYellow = ch[0] - 0.5f * (ch[1] + ch[2]);
    return std::max({planePeak(grey, 8), planePeak(redGreen, 16), planePeak(blueYellow, 16)});
}

} // namespace VQEngine
