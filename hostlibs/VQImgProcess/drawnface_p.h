#ifndef DRAWNFACE_P_H
#define DRAWNFACE_P_H

// Is the face in a photo drawn or painted rather than photographed? The liveness model takes line
// drawings and cartoons for live faces; these measures of the face box tell them apart by what a
// camera's picture of skin has and a drawing lacks: shading that runs through mid-level gradients,
// a tone that is not the paper's white, colours that are not a handful of flat fills, and no dark
// outlines drawn round even areas.

#include <opencv2/core.hpp>

namespace VQEngine
{

// The limits of the drawn-face rules, in one place: set on the sample photos, their dark, bright,
// blurred, recompressed and small copies, drawings made from them, and the tuning part of the liveness
// evaluation set with the same copies (never on its held-out part); figures in docs/liveness-passive.md.
struct DrawnLimits
{
    // The face box is looked at with this side at most (area-reduced), and not at all below kMinSide.
    static constexpr int kSide = 96;
    static constexpr int kMinSide = 24;
    // Ink on paper: this share of the face at paper white (grey level above kPaperLevel) ...
    static constexpr int kPaperLevel = 230;
    static constexpr double kPaperShare = 0.35;
    // ... while under this share of its pixels has the mid-level gradients of shading ...
    static constexpr double kShadingBelow = 0.25;
    // ... and the face is without colour (mean chroma in Lab units); an over-exposed colour photo keeps some.
    static constexpr double kInkChromaBelow = 4.0;
    // Flat fills: the 16 commonest colours cover this share of the face's unclipped pixels ...
    static constexpr double kFlatColourShare = 0.40;
    // ... in a face whose grey levels span this much (2nd to 98th percentile): a very dark or flat
    // photo has few levels to begin with and is not judged.
    static constexpr int kFlatMinRange = 100;
    // Painted: dark strokes around even fills. A stroke is a pixel this share of the grey range darker
    // than its 5x5 closing; an even pixel's 3x3 neighbourhood spans at most kEvenSpan of the range (2
    // levels at least). The two shares together reach kPaintedShare in a painting (same range rule);
    // the narrowest limit: real frames reach 0.16 (a talking webcam frame at JPEG q20), paintings 0.19.
    static constexpr double kOutlineDepth = 0.25;
    static constexpr double kEvenSpan = 0.015;
    static constexpr double kPaintedShare = 0.175;
};

struct DrawnMeasures
{
    bool judged = false;        // the face box was large enough to look at
    double paperShare = 0;      // share of the face at paper white
    double shadingShare = 0;    // share of pixels with gradients of 4 % to 25 % of the 99th percentile
    double chroma = 0;          // mean chroma (distance of the Lab mean from grey)
    double flatColourShare = 0; // share of unclipped pixels in the 16 commonest colours
    int greyRange = 0;          // 98th minus 2nd percentile of the grey levels
    double outlineShare = 0;    // share of pixels on dark strokes (closing minus the face, above kOutlineDepth)
    double evenShare = 0;       // share of pixels whose 3x3 neighbourhood spans at most kEvenSpan of the range
};

// The measures of the face in box (photo pixels; the part inside bgr is used). Bounded work whatever
// the photo: the box is reduced to DrawnLimits::kSide first.
DrawnMeasures MeasureDrawn(const cv::Mat& bgr, const cv::Rect2f& box);

enum class DrawnKind { None, InkOnPaper, FlatColours, Painted };
DrawnKind JudgeDrawn(const DrawnMeasures& m);
const char* DrawnKindName(DrawnKind k);

} // namespace VQEngine

#endif // DRAWNFACE_P_H
