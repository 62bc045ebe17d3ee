#ifndef LIVESERIES_P_H
#define LIVESERIES_P_H

// The series analysis behind VQ_AnalyseLiveSeries and VQ_JudgeLiveChallenge: what one photo's face
// shows (head pose, eye and mouth opening), whether two photos are one picture under a planar
// transform, and how much a face moved across a series.

#include "vqimgprocess.h"

#include <opencv2/core.hpp>

#include <array>

namespace VQLive
{

// Every limit and threshold of the series analysis. The residual and motion thresholds were chosen
// on synthetic copies of the samples and on the tuning part of the liveness evaluation set, erring
// towards a live verdict: refusing a candidate who sits still costs more than missing a waved print,
// which the passive score and the comparison still face.
struct Limits
{
    // Work per call.
    static constexpr int kMaxPhotos = 16;          // live photos per series; more are refused
    static constexpr int kWorkShortSide = 720;     // photos are shrunk to at most this shorter side ...
    static constexpr int kWorkLongSide = 1280;      // ... and this longer side before anything is measured
    static constexpr int kMaxPlanarFits = 64;      // pixel alignments per call (pairs whose landmarks already disagree are not aligned)

    // Landmarks: the box placed again from the points this many times (side over the points' extent,
    // and how far above their centre its centre lies, as a share of the side), then mirror-averaged.
    static constexpr int kReboxRounds = 2;
    static constexpr float kBoxOverLandmarks = 1.2f;
    static constexpr float kBoxAboveLandmarks = 0.09f;

    // The face crop a pair is aligned in.
    static constexpr int kCropSide = 160;          // pixels
    static constexpr double kCropMargin = 1.3;     // crop side over the landmarks' extent
    // Landmarks of two photos that a homography maps within this share of the eye distance (RMS) are
    // worth aligning pixel by pixel; a live face that turned or spoke is far above.
    static constexpr double kLandmarkPlanarMax = 0.06;
    static constexpr double kMinOverlap = 0.6;     // share of the face that must be inside both photos after alignment

    // The residual after alignment: RMS grey-level difference inside the face, both crops blurred by
    // this sigma (pixels of the crop) and a gain and offset fitted; resampling and recompression change
    // single pixels, the camera's noise survives the blur only in part.
    static constexpr double kResidualBlur = 1.5;
    // A pair is one picture within the camera-noise level up to this residual (copies of the samples
    // moved, scaled, turned and recompressed at q75-91: 0.7 to 2.0) ...
    static constexpr double kCopyResidual = 2.5;
    // ... but it counts as a copy only when it also moved as a whole by this many eye distances
    // (landmarks' mean displacement in photo pixels): frames of a candidate sitting still are as close
    // as copies (the tuning part's still series: 0.5 to 1.3), yet he stays where he sits, while a print
    // waved in front of the camera moves, scales and turns.
    static constexpr double kPlanarMove = 0.15;
    // The registered photo's copies need no move: a live photo is taken on another day.
    static constexpr double kRegisteredResidual = 2.5;

    // Motion evidence: each cue is 0 up to its "still" level (what copies of one photo show from
    // landmark jitter) and 1 from its "moved" level, linear between; dMotion is the largest cue.
    static constexpr double kParallaxFlat = 0.02;   // nose off the face plane's homography, over the eye distance:
                                                    // up to here the landmarks of a flat picture jitter
    static constexpr double kParallaxStill = 0.035;
    static constexpr double kParallaxMoved = 0.08;
    static constexpr double kPoseStill = 5.0;       // largest yaw or pitch range of the series, degrees (counted as
                                                    // far as the parallax passes kParallaxFlat)
    static constexpr double kPoseMoved = 12.0;
    static constexpr double kEyeStill = 0.06;       // range of the eye opening
    static constexpr double kEyeMoved = 0.12;
    static constexpr double kMouthStill = 0.08;     // range of the mouth opening
    static constexpr double kMouthMoved = 0.18;
    // A series whose motion reaches this shows a live face: its planar pairs are a candidate sitting still.
    static constexpr double kLiveMotion = 0.5;

    // Challenge moves, against the baseline (the first photo with a face).
    static constexpr double kTurnDeg = 15.0;        // yaw change of a turn
    static constexpr double kNodDeg = 10.0;         // pitch change of a look up or down
    static constexpr double kBlinkShare = 0.6;      // eye opening at most this share of the baseline's ...
    static constexpr double kBlinkMax = 0.2;        // ... and at most this
    static constexpr double kMouthOpenGain = 0.2;   // mouth opening above the baseline's by this
};

using Landmarks = std::array<cv::Point2f, 68>;

// Head pose from a generic 3-D face fitted to the landmarks, the points centred and scaled first so
// that a shifted or rescaled photo gives the same angles and a turned one only another roll. Degrees:
// yaw negative when the candidate turns to his own left, pitch negative when he looks up, roll positive
// clockwise on the photo. false when the fit fails.
bool HeadPose(const Landmarks& lm, double& yaw, double& pitch, double& roll);
// Mean height over width of the two eyes' landmarks.
double EyeOpening(const Landmarks& lm);
// Inner lips' height over the mouth's width.
double MouthOpening(const Landmarks& lm);
// How far the nose lies off the homography that maps the face contour and eye corners of a onto b, over
// b's eye distance: a flat picture keeps the nose on it, a turning head does not.
double Parallax(const Landmarks& a, const Landmarks& b);
// RMS distance of b's landmarks from a's under the homography fitted to all of them, over b's eye
// distance; -1 when no orientation-keeping homography fits (a mirrored photo).
double LandmarkPlanarError(const Landmarks& a, const Landmarks& b);

// A photo's face as the pixel alignment uses it: a grey crop around the landmarks at kCropSide.
struct FaceCrop
{
    cv::Mat grey;           // CV_8U, kCropSide square
    cv::Mat valid;          // CV_8U, 255 where the crop lies inside the photo
    cv::Mat face;           // CV_8U, 255 inside the face (contour and brows), eroded
    Landmarks lm{};         // in crop pixels
};
// false when the face is too small or lies outside the photo.
bool MakeFaceCrop(const cv::Mat& grey, const Landmarks& lm, FaceCrop& crop);
// Aligns b onto a by a homography (from the landmarks, refined on the pixels); residual: RMS grey-level
// difference inside a's face, both blurred by kResidualBlur, after a gain and offset fit. false when the
// pair cannot be aligned.
bool PlanarResidual(const FaceCrop& a, const FaceCrop& b, double& residual);

} // namespace VQLive

#endif // LIVESERIES_P_H
