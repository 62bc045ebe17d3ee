#ifndef FACEENGINE_P_H
#define FACEENGINE_P_H

// The face engine on OpenCV DNN: detection, landmarks, embeddings, quality, pose and liveness.
// An Engine holds one set of networks and serves one call at a time; a Lease (modelset_p.h) hands
// it out from the model set's pool.

#include "modelset_p.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <array>
#include <future>
#include <initializer_list>
#include <vector>

namespace VQEngine
{

// One detected face in original pixels.
struct Face
{
    cv::Rect2f box;                    // square box, as the landmark model expects
    float confidence = 0;
    std::array<cv::Point2f, 68> landmarks{}; // measured for large faces and the largest one
    bool haveLandmarks = false;
    std::vector<float> feature;        // 512-d embedding, L2-normalised
    float featureNorm = -1;            // its length before normalisation
};

struct Measures
{
    int width = 0, height = 0;
    std::vector<Face> faces;           // human faces, most confident first
    int largest = -1;                  // index of the largest face
    double quality = -1, sharpness = -1, exposure = -1, faceSizePx = -1;
    double yaw = 0, pitch = 0, roll = 0;
    double liveness = -1;
    int detectorPasses = 0;
};

// One detector pass: a region of the photo (it may reach beyond the photo's edges, which are padded).
struct DetectorPass
{
    cv::Rect region;
    bool cutInnerEdges; // drop candidates cut by an edge of the region that lies inside the photo
};
// The passes of a photo of this size: the whole view, then overlapping tiles for smaller faces, at most
// cfg.maxDetectorPasses in all.
std::vector<DetectorPass> PlanPasses(const cv::Size& size, const Config& cfg);

// The photo as the detector and landmark model see it: a photo too dark, too bright or too flat gets
// its grey levels stretched and a gamma towards mid-grey; a well-exposed one is returned as it is.
// washedOut: the photo has no dark tones left (see Engine::Detect).
cv::Mat ForDetection(const cv::Mat& bgr, bool* washedOut = nullptr);

class Engine
{
public:
    // The networks are parsed on first use: every method may throw ModelError.
    explicit Engine(ModelSet& models);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Human faces of the image, most confident first; largestOnly: only the largest human face (the
    // faces smaller than it are not checked). washedOut: as ForDetection found it; the detector's
    // scores are low all over such a photo, so every pass stretches its region's grey levels and
    // fainter near misses get a second look.
    std::vector<Face> Detect(const cv::Mat& bgr, const Config& cfg, int* passes = nullptr, bool largestOnly = false,
                             bool washedOut = false);
    // mirrorDisagreement: how far the model's points on the mirrored view fall from the mirror images
    // of its points on the view, as a share of the box's side (small on a human face).
    void Landmarks(const cv::Mat& bgr, Face& face, double* mirrorDisagreement = nullptr);
    // mirrorAveraged: the mean embedding of the face and its mirror image (comparison), reusing an
    // embedding the face already has.
    void Feature(const cv::Mat& bgr, Face& face, bool mirrorAveraged = false);
    void Pose(const cv::Mat& bgr, const Face& face, double& yaw, double& pitch, double& roll);
    double Liveness(const cv::Mat& bgr, const Face& face);
    // Detection plus the measures of the largest face. toPhoto: photo pixels per pixel of bgr; boxes,
    // sizes and the size part of the quality are given in the photo's pixels.
    void Measure(const cv::Mat& bgr, const Config& cfg, bool withPose, bool withLiveness, Measures& m, double toPhoto = 1);
    // Reads and parses these networks on their own threads while the caller goes on; the first use
    // of each takes it over (and a ModelError found there is thrown there).
    void PrepareAhead(std::initializer_list<int> models);
    // Waits for the parsing PrepareAhead started.
    void Settle();

private:
    struct Candidate
    {
        cv::Rect2f box;
        float confidence;
    };
    void measureLargest(const cv::Mat& bgr, bool withPose, bool withLiveness, Measures& m, double toPhoto);
    // One detector pass over region (in bgr's pixels; parts beyond the photo are grey). Candidates at
    // or above threshold go to out; with near, those from nearFloor up to the threshold go there. A
    // stretched pass spreads the region's grey levels over the full range first.
    void detectPass(const cv::Mat& bgr, const cv::Rect& region, bool cutInnerEdges, float threshold,
                    std::vector<Candidate>& out, float* best = nullptr, std::vector<Candidate>* nearMisses = nullptr,
                    float nearFloor = 1, bool stretched = false);
    // Near misses looked at again, closer: see Detect.
    void secondLooks(const cv::Mat& bgr, const Config& cfg, std::vector<Candidate>& nearMisses, int budget, int& used,
                     std::vector<Candidate>& cands);

    cv::dnn::Net& net(int i);
    cv::dnn::Net parse(int i);

    ModelSet& m_models;
    cv::dnn::Net m_nets[kModelCount]; // detector, landmarks, embedding, head pose, liveness
    std::future<cv::dnn::Net> m_ahead[kModelCount];
};

// Cosine of two L2-normalised embeddings.
double Cosine(const std::vector<float>& a, const std::vector<float>& b);
// The 0..100 similarity reported for a cosine.
float ScoreFromCosine(double cosine);

} // namespace VQEngine

#endif // FACEENGINE_P_H
