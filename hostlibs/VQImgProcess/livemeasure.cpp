// What one face shows and how two photos of it relate: head pose, eye and mouth opening, parallax,
// planar alignment and its residual against the camera-noise level.

#include "liveseries_p.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace VQLive
{

namespace
{

// A generic adult face, millimetres: x towards the photo's right on a frontal face, y down, z away
// from the camera, the inner eye corners at z = 0. Only points that a change of expression hardly
// moves: eye corners, the nose, the mouth corners.
struct ModelPoint
{
    int index;
    float x, y, z;
};
const ModelPoint kFaceModel[] = {
    {36, -45.0f, 1.0f, 10.0f}, {39, -15.0f, 2.0f, 0.0f}, {42, 15.0f, 2.0f, 0.0f}, {45, 45.0f, 1.0f, 10.0f}, // eye corners
    {27, 0.0f, -3.0f, -14.0f},                                                                           // between the eyes
    {30, 0.0f, 42.0f, -32.0f},                                                                           // nose tip
    {31, -13.0f, 48.0f, -10.0f}, {33, 0.0f, 52.0f, -20.0f}, {35, 13.0f, 48.0f, -10.0f},                  // under the nose
    {48, -26.0f, 75.0f, -6.0f}, {54, 26.0f, 75.0f, -6.0f},                                               // mouth corners
    {19, -28.0f, -27.0f, -4.0f}, {24, 28.0f, -27.0f, -4.0f},                                             // brows
    {8, 0.0f, 125.0f, -5.0f},                                                                            // chin
};
const int kModelPoints = int(sizeof(kFaceModel) / sizeof(kFaceModel[0]));
// Focal length of the virtual camera in units of the points' RMS radius: a face seen from about
// eight times its size, as a webcam sees the candidate.
const double kFocal = 8.0;

double dist(const cv::Point2f& a, const cv::Point2f& b) { return std::hypot(double(a.x - b.x), double(a.y - b.y)); }

cv::Point2f eyeCentre(const Landmarks& lm, int first)
{
    cv::Point2f c(0, 0);
    for (int i = first; i < first + 6; ++i)
        c += lm[i];
    return c * (1.0f / 6);
}

double eyeDistance(const Landmarks& lm) { return std::max(1e-3, dist(eyeCentre(lm, 36), eyeCentre(lm, 42))); }

bool headPose(const Landmarks& lm, double& yaw, double& pitch, double& roll)
{
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    cv::Point2f centre(0, 0);
    for (const ModelPoint& m : kFaceModel) {
        object.emplace_back(m.x, m.y, m.z);
        image.push_back(lm[m.index]);
        centre += lm[m.index];
    }
    centre *= 1.0f / kModelPoints;
    double radius = 0;
    for (const cv::Point2f& p : image)
        radius += std::pow(dist(p, centre), 2);
    radius = std::sqrt(radius / kModelPoints);
    if (!(radius > 1e-3))
        return false;
    // Centred on the points and scaled to their radius: the photo's position and scale are gone,
    // and a photo turned about the points' centre is the camera turned about its axis (roll only).
    for (cv::Point2f& p : image)
        p = (p - centre) * float(1.0 / radius);
    const cv::Matx33d camera(kFocal, 0, 0, 0, kFocal, 0, 0, 0, 1);
    cv::Mat rvec, tvec;
    if (!cv::solvePnP(object, image, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_SQPNP))
        return false;
    cv::solvePnPRefineLM(object, image, camera, cv::noArray(), rvec, tvec);
    if (tvec.at<double>(2) <= 0)
        return false; // the face behind the camera: no fit
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    // r = Rz(roll) * Ry(yaw) * Rx(pitch): a roll of the camera leaves the third row, hence yaw and pitch.
    yaw = std::asin(std::max(-1.0, std::min(1.0, -r(2, 0)))) * 180 / CV_PI;
    pitch = std::atan2(r(2, 1), r(2, 2)) * 180 / CV_PI;
    roll = std::atan2(r(1, 0), r(0, 0)) * 180 / CV_PI;
    return std::isfinite(yaw) && std::isfinite(pitch) && std::isfinite(roll);
}

double parallax(const Landmarks& a, const Landmarks& b)
{
    std::vector<cv::Point2f> pa, pb;
    for (int i = 0; i <= 16; ++i) {
        pa.push_back(a[i]);
        pb.push_back(b[i]);
    }
    for (int i : {36, 39, 42, 45}) {
        pa.push_back(a[i]);
        pb.push_back(b[i]);
    }
    const cv::Mat h = cv::findHomography(pa, pb, 0);
    if (h.empty())
        return 0;
    std::vector<cv::Point2f> nose(a.begin() + 27, a.begin() + 36), mapped;
    cv::perspectiveTransform(nose, mapped, h);
    double sum = 0;
    for (size_t i = 0; i < mapped.size(); ++i)
        sum += dist(mapped[i], b[27 + i]);
    const double v = sum / double(mapped.size()) / eyeDistance(b);
    return std::isfinite(v) ? v : 0;
}

double landmarkPlanarError(const Landmarks& a, const Landmarks& b)
{
    const std::vector<cv::Point2f> pa(a.begin(), a.end()), pb(b.begin(), b.end());
    const cv::Mat h = cv::findHomography(pa, pb, 0);
    if (h.empty())
        return -1;
    // A print can be moved and tilted but not mirrored: the map must keep the face's orientation.
    const double det = h.at<double>(0, 0) * h.at<double>(1, 1) - h.at<double>(0, 1) * h.at<double>(1, 0);
    if (!(det > 0))
        return -1;
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(pa, mapped, h);
    double sum = 0;
    for (size_t i = 0; i < mapped.size(); ++i)
        sum += std::pow(dist(mapped[i], pb[i]), 2);
    const double v = std::sqrt(sum / double(mapped.size())) / eyeDistance(b);
    return std::isfinite(v) ? v : -1;
}

bool makeFaceCrop(const cv::Mat& grey, const Landmarks& lm, FaceCrop& crop)
{
    const int side = Limits::kCropSide;
    float x0 = lm[0].x, x1 = x0, y0 = lm[0].y, y1 = y0;
    for (const cv::Point2f& p : lm) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    const double extent = std::max(x1 - x0, y1 - y0) * Limits::kCropMargin;
    if (!(extent >= 24) || !std::isfinite(extent))
        return false; // too small a face to say anything about its pixels
    const double k = side / extent;
    const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
    // Shrinking by area first keeps a large face's detail from aliasing; the crop is then a shift.
    cv::Mat scaled;
    const cv::Size scaledSize(std::max(1, int(std::lround(grey.cols * k))), std::max(1, int(std::lround(grey.rows * k))));
    cv::resize(grey, scaled, scaledSize, 0, 0, k < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const double kx = double(scaledSize.width) / grey.cols, ky = double(scaledSize.height) / grey.rows;
    const int ox = int(std::lround(cx * kx - side / 2.0)), oy = int(std::lround(cy * ky - side / 2.0));
    crop.grey = cv::Mat(side, side, CV_8U, cv::Scalar(0));
    crop.valid = cv::Mat(side, side, CV_8U, cv::Scalar(0));
    const cv::Rect want(ox, oy, side, side);
    const cv::Rect have = want & cv::Rect(0, 0, scaled.cols, scaled.rows);
    if (have.area() < side * side / 2)
        return false;
    scaled(have).copyTo(crop.grey(have - want.tl()));
    crop.valid(have - want.tl()).setTo(255);
    std::vector<cv::Point> hull, outline;
    for (int i = 0; i < 68; ++i) {
        crop.lm[i] = cv::Point2f(float(lm[i].x * kx - ox), float(lm[i].y * ky - oy));
        if (i <= 26)
            outline.emplace_back(int(std::lround(crop.lm[i].x)), int(std::lround(crop.lm[i].y)));
    }
    cv::convexHull(outline, hull);
    crop.face = cv::Mat(side, side, CV_8U, cv::Scalar(0));
    cv::fillConvexPoly(crop.face, hull, cv::Scalar(255));
    cv::erode(crop.face, crop.face, cv::Mat(), cv::Point(-1, -1), 2);
    crop.face &= crop.valid;
    if (cv::countNonZero(crop.face) < side * side / 8)
        return false;
    return true;
}

bool planarResidual(const FaceCrop& a, const FaceCrop& b, double& residual)
{
    residual = -1;
    const std::vector<cv::Point2f> pa(a.lm.begin(), a.lm.end()), pb(b.lm.begin(), b.lm.end());
    cv::Mat h = cv::findHomography(pa, pb, 0); // a's crop onto b's: the warp the alignment refines
    if (h.empty())
        return false;
    h.convertTo(h, CV_32F);
    const cv::TermCriteria until(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 1e-4);
    try {
        // Coarse then fine: half size first, where the landmarks' error of a few pixels is small.
        const cv::Matx33f down(0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1), up(2, 0, 0, 0, 2, 0, 0, 0, 1);
        cv::Mat ha, hb, fa;
        cv::resize(a.grey, ha, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        cv::resize(b.grey, hb, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        cv::resize(a.face, fa, ha.size(), 0, 0, cv::INTER_NEAREST);
        cv::Mat half = cv::Mat(down * cv::Matx33f(h) * up);
        cv::findTransformECC(ha, hb, half, cv::MOTION_HOMOGRAPHY, until, fa, 3);
        h = cv::Mat(up * cv::Matx33f(half) * down);
        cv::findTransformECC(a.grey, b.grey, h, cv::MOTION_HOMOGRAPHY, until, a.face, 3);
    } catch (const cv::Exception&) {
        return false; // the alignment did not converge: no planar pair
    }
    const cv::Size size(a.grey.cols, a.grey.rows);
    cv::Mat aligned, inside;
    cv::warpPerspective(b.grey, aligned, h, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::warpPerspective(b.valid, inside, h, size, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::erode(inside, inside, cv::Mat(), cv::Point(-1, -1), 1);
    cv::Mat region = inside & a.face;
    const int n = cv::countNonZero(region);
    if (n < Limits::kMinOverlap * cv::countNonZero(a.face))
        return false;
    // Compared a little blurred: resampling and recompression change single pixels, not the picture.
    cv::Mat ga, gb;
    cv::GaussianBlur(a.grey, ga, cv::Size(), Limits::kResidualBlur);
    cv::GaussianBlur(aligned, gb, cv::Size(), Limits::kResidualBlur);
    // Gain and offset by least squares: a print under other light, or an auto-exposure step.
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (int y = 0; y < size.height; ++y) {
        const uchar* r = region.ptr<uchar>(y);
        const uchar* pa8 = ga.ptr<uchar>(y);
        const uchar* pb8 = gb.ptr<uchar>(y);
        for (int x = 0; x < size.width; ++x) {
            if (!r[x])
                continue;
            const double u = pb8[x], v = pa8[x];
            sx += u;
            sy += v;
            sxx += u * u;
            sxy += u * v;
            syy += v * v;
        }
    }
    const double var = sxx - sx * sx / n;
    const double gain = var > 1e-6 ? (sxy - sx * sy / n) / var : 1.0;
    // The least-squares remainder, from the sums: sum (v - gain*u - offset)^2.
    const double rest = (syy - sy * sy / n) - gain * (sxy - sx * sy / n);
    residual = std::sqrt(std::max(0.0, rest) / n);
    return std::isfinite(residual);
}

} // namespace

double EyeOpening(const Landmarks& lm)
{
    auto eye = [&](int o) { // o: the outer corner; the points run round the eye from there
        const double w = std::max(1e-3, dist(lm[o], lm[o + 3]));
        return (dist(lm[o + 1], lm[o + 5]) + dist(lm[o + 2], lm[o + 4])) / (2 * w);
    };
    return (eye(36) + eye(42)) / 2;
}

double MouthOpening(const Landmarks& lm)
{
    const double w = std::max(1e-3, dist(lm[48], lm[54]));
    return (dist(lm[61], lm[67]) + dist(lm[62], lm[66]) + dist(lm[63], lm[65])) / (3 * w);
}

// OpenCV's solvers and fits throw on degenerate points (a face squeezed to a line): such a photo or
// pair has no measure, and the rest of the series is still analysed.
bool HeadPose(const Landmarks& lm, double& yaw, double& pitch, double& roll)
{
    try {
        return headPose(lm, yaw, pitch, roll);
    } catch (const cv::Exception&) {
        return false;
    }
}

double Parallax(const Landmarks& a, const Landmarks& b)
{
    try {
        return parallax(a, b);
    } catch (const cv::Exception&) {
        return 0;
    }
}

double LandmarkPlanarError(const Landmarks& a, const Landmarks& b)
{
    try {
        return landmarkPlanarError(a, b);
    } catch (const cv::Exception&) {
        return -1;
    }
}

bool MakeFaceCrop(const cv::Mat& grey, const Landmarks& lm, FaceCrop& crop)
{
    try {
        return makeFaceCrop(grey, lm, crop);
    } catch (const cv::Exception&) {
        return false;
    }
}

bool PlanarResidual(const FaceCrop& a, const FaceCrop& b, double& residual)
{
    residual = -1;
    try {
        return planarResidual(a, b, residual);
    } catch (const cv::Exception&) {
        residual = -1;
        return false;
    }
}

} // namespace VQLive
