#ifndef FINEPATTERN_P_H
#define FINEPATTERN_P_H

// A fine periodic pattern over a face: a screen's pixel grid or the moire a camera makes of it. The
// liveness model sees the face area-reduced, where such a pattern is averaged away; here the middle of
// the face box is looked at in the photo's own pixels for one spectral peak that stands far above its
// neighbourhood, which a face's skin, hair and the camera's noise do not make.

#include <opencv2/core.hpp>

namespace VQEngine
{

// The limits of the fine-pattern test, in one place (set on the sample photos and their copies, gratings
// laid over them, and the tuning part of the liveness evaluation set; figures in docs/liveness-passive.md).
struct FinePatternLimits
{
    // The middle of the face box, this share of its side, at most kSide pixels square (cut, never
    // resized: resizing is what removes the pattern); smaller than kMinSide is not looked at.
    static constexpr double kBoxShare = 0.8;
    static constexpr int kSide = 128;
    static constexpr int kMinSide = 32;
    // Frequencies from this many cycles per pixel up (periods under 8 pixels): coarser ones are a
    // face's own features.
    static constexpr double kMinFrequency = 0.12;
    // A peak this many times the median of its neighbourhood is a pattern. On the tuning data the real
    // frames and photos reach 5.6, their dark, bright, blurred, recompressed (q10 to q50), smaller,
    // enlarged, sharpened and noisier copies 9.3 (8.3 among those the model scores live); one webcam frame
    // enlarged twice again reached 14.3 where the model already refuses it (0.21). Screens synthesised
    // from the tuning sources reach 3.9 to 18.5 (a camera's blur and recompression take the finest
    // grids away); gratings of 6 % contrast laid over a photo come out far above the limit.
    static constexpr double kPeakRatio = 12.0;
};

// The strongest peak's ratio to its neighbourhood over the grey levels and two colour-opponent planes
// (a sub-pixel pattern may cancel in grey); 0 when the box is too small or outside the photo. The grids
// of JPEG's blocks and of an enlarged photo's interpolation are left out. Bounded work: at most a
// 128x128 transform per plane.
double FinePatternPeak(const cv::Mat& bgr, const cv::Rect2f& box);

} // namespace VQEngine

#endif // FINEPATTERN_P_H
