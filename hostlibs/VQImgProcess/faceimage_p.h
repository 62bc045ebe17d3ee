#ifndef FACEIMAGE_P_H
#define FACEIMAGE_P_H

// The engine's image helpers (faceimage.cpp).

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace VQEngine
{

const int kDetW = 320, kDetH = 240; // the detector's input

cv::Rect ClampRect(const cv::Rect& r, const cv::Size& s);
// A crop of side*scale around the box centre, shifted to stay inside the image where it fits.
cv::Rect CropAround(const cv::Rect2f& box, double scale, const cv::Size& img);
std::vector<float> Softmax(const float* v, int n);
// Least-squares similarity transform (rotation, uniform scale, shift) taking src onto dst.
cv::Mat Similarity(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst);
// Left eye, right eye, nose tip, left and right mouth corner from the 68 points.
std::vector<cv::Point2f> FivePoints(const std::array<cv::Point2f, 68>& p);
// The embedding model's five reference points in its 112x112 input.
extern const std::vector<cv::Point2f> kReference;
// Intersection over union; *overMin: the intersection over the smaller box.
double Iou(const cv::Rect2f& a, const cv::Rect2f& b, double* overMin = nullptr);

// The grey levels of an 8-bit one-channel image: its 1st and 99th percentile and its mean.
struct GreyLevels
{
    int lo = 0, hi = 255;
    double mean = 0;
};
GreyLevels MeasureGreyLevels(const cv::Mat& grey);

} // namespace VQEngine

#endif // FACEIMAGE_P_H
