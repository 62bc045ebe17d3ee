// Group photos put together from single-face photos, for the evaluation set and the engine's tests:
// each face cut at twice its box and pasted with a soft elliptical edge onto a blurred background.
#pragma once

#include "vqfaceengine.h"

#include <QByteArray>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

inline QByteArray GroupCompositeJpeg(const cv::Mat& m, int quality = 92)
{
    std::vector<uchar> buf;
    cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

// The largest face's box of a sample, found by the engine itself on the unchanged photo.
inline cv::Rect GroupCompositeFaceBox(const cv::Mat& m)
{
    VQFaceAnalysis a;
    if (!VQ_AnalyseImage(GroupCompositeJpeg(m), a, false) || a.faces.isEmpty())
        return cv::Rect();
    VQFaceBox best = a.faces[0];
    for (const VQFaceBox& b : a.faces)
        if (b.w > best.w)
            best = b;
    return cv::Rect(int(best.x), int(best.y), int(best.w), int(best.h));
}

// A group composite: each face pasted with a soft elliptical edge at the given box side onto the
// blurred background, in a row or a grid.
inline cv::Mat GroupComposite(const cv::Mat& background, const cv::Size& size, const std::vector<std::pair<cv::Mat, int>>& faces)
{
    cv::Mat canvas;
    cv::resize(background, canvas, size, 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), 6);
    const int cols = int(std::ceil(std::sqrt(double(faces.size()) * size.width / size.height)));
    const int rows = int((faces.size() + cols - 1) / cols);
    for (size_t i = 0; i < faces.size(); ++i) {
        const cv::Mat& src = faces[i].first;
        const cv::Rect box = GroupCompositeFaceBox(src);
        if (box.empty())
            continue;
        const double s = double(faces[i].second) / box.height;
        const cv::Rect crop = cv::Rect(box.x - box.width / 2, box.y - box.height / 2, box.width * 2, box.height * 2)
                              & cv::Rect(0, 0, src.cols, src.rows);
        cv::Mat part;
        cv::resize(src(crop), part, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        const int cx = int((i % cols + 0.5) * size.width / cols), cy = int((i / cols + 0.5) * size.height / rows);
        const cv::Rect at = cv::Rect(cx - part.cols / 2, cy - part.rows / 2, part.cols, part.rows) & cv::Rect(0, 0, size.width, size.height);
        cv::Mat mask(part.size(), CV_32F, cv::Scalar(0));
        cv::ellipse(mask, cv::Point(part.cols / 2, part.rows / 2), cv::Size(part.cols * 9 / 20, part.rows * 9 / 20), 0, 0, 360, cv::Scalar(1), -1);
        cv::GaussianBlur(mask, mask, cv::Size(0, 0), std::max(1.0, part.cols / 20.0));
        for (int y = 0; y < at.height; ++y)
            for (int x = 0; x < at.width; ++x) {
                const int px = x + at.x - (cx - part.cols / 2), py = y + at.y - (cy - part.rows / 2);
                const float w = mask.at<float>(py, px);
                cv::Vec3b& d = canvas.at<cv::Vec3b>(y + at.y, x + at.x);
                const cv::Vec3b& p = part.at<cv::Vec3b>(py, px);
                for (int c = 0; c < 3; ++c)
                    d[c] = cv::saturate_cast<uchar>(d[c] * (1 - w) + p[c] * w);
            }
    }
    return canvas;
}

