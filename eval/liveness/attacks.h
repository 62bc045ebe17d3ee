// Presentation attacks made from real photos for the liveness evaluation (eval/liveness/README.md): one
// series of photos per attack type and source photo, as a camera in front of the attack would take them.
// Deterministic: every random draw comes from the seed.
#pragma once

#include <QByteArray>
#include <QList>

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LiveAttack
{

// Photos in one attack series, as many as the pre-exam check takes.
const int kSeriesPhotos = 5;

struct Type
{
    const char* name;  // letters, digits and '_' only (it names a benchmark counter)
    const char* what;  // one line for the report
    bool registeredIsSource; // the attack IS the registered photo, whichever registered photo a run chooses
};

// Every attack type, in report order.
const std::vector<Type>& Types();
const Type* FindType(const std::string& name);

struct Source
{
    cv::Mat image;      // the real photo, 8-bit BGR
    QByteArray encoded; // its bytes as the data set holds them
    cv::Rect face;      // its largest face (empty: none found; the cut-out then takes the middle)
};

// The series of one attack type made from src; background is another scene, seen around a print, a screen
// or a cut-out. Empty when the type is unknown or the source has no pixels.
QList<QByteArray> MakeSeries(const std::string& type, const Source& src, const cv::Mat& background, uint64_t seed);

// A seed from the names of the attack and its source, so that a series does not change when others are added.
uint64_t SeedOf(const std::string& type, const std::string& sourceId);

QByteArray Jpeg(const cv::Mat& image, int quality);

// What the camera sees before it takes the photo, one function per medium (BGR, the source's size).
cv::Mat Print(const cv::Mat& photo, cv::RNG& rng, bool halftone, bool border, const cv::Mat& background);
cv::Mat Screen(const cv::Mat& photo, cv::RNG& rng, bool bezel, const cv::Mat& background);
cv::Mat CutOut(const cv::Mat& photo, const cv::Rect& face, const cv::Mat& background);
cv::Mat LineDrawing(const cv::Mat& photo);
cv::Mat PencilSketch(const cv::Mat& photo);
cv::Mat Painting(const cv::Mat& photo);
cv::Mat Cartoon(const cv::Mat& photo);

// One photo of a scene by a hand-held or moved camera: a random planar transform (shift, scale and tilt
// up to `move` of the frame, perspective a quarter of that), sensor noise of sigma `noise` grey levels,
// then JPEG at a random quality from qLow to qHigh.
QByteArray Capture(const cv::Mat& scene, cv::RNG& rng, double move, double noise, int qLow, int qHigh);

} // namespace LiveAttack
