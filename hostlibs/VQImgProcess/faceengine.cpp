// The face engine. Pre- and post-processing follow the documentation of the model package
// (faceplugin-face-recognition-js 0.0.1, lib/fr_*.js):
//   detector   1x3x240x320 RGB, (p-127)/128; outputs "scores" (4420x2) and "boxes" (4420x4, corner form, 0..1)
//   landmarks  1x1x64x64 grey of the square face box, p/256; 68 points relative to the box
//   embedding  1x3x112x112 RGB, (p-127)/128, aligned on five reference points; 512 values
//   head pose  1x3x224x224 RGB, ImageNet normalisation, box grown by a quarter; 3x66 bins of 3 degrees
//   liveness   1x3x128x128 RGB, raw 0..255, box grown 2.7 times; 3 classes
// Embeddings are compared by the cosine of their L2-normalised vectors.

#include "faceengine_p.h"
#include "faceimage_p.h"
#include "drawnface_p.h"
#include "finepattern_p.h"

#include "dvzlog_p.h"

#include <QDir>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace VQEngine
{

namespace
{
// The best detector score below the threshold that earns a photo without faces a mirrored pass.
const float kNearMiss = 0.3f;
// Candidates from this score up to the threshold get a second look, closer and with stretched
// contrast, and so do those found below kConfirmBelow: at most kMaxSecondLooks per photo, within the
// pass budget. The looked-at region is kLookSpan times the candidate's side.
const float kSecondLookFloor = 0.4f;
// In a washed-out photo the detector's scores are low all over: every pass stretches its region's grey
// levels, and near misses get a look from this score up (lower floors in other photos brought false
// faces: textures that the stretched look shows as one).
const float kWashedOutLookFloor = 0.15f;
const float kConfirmBelow = 0.8f;
const int kMaxSecondLooks = 3;
const double kLookSpan = 4.0;
// A photo whose whole view shows this many faces is a group photo: its other faces may be small and
// turned, so its tiles search for faces of kGroupScale times the usual smallest size (within the budget).
// An exam photo of one or two faces keeps its passes.
const int kGroupFaces = 3;
const double kGroupScale = 0.5;
// The landmark shortcut of the human-face test is for confident candidates only: a texture the detector
// takes weakly for a face always gets the embedding test.
const float kSureHumanConfidence = 0.9f;
// The liveness score of a face that looks drawn or painted (drawnface_p.h): under both services' pass marks.
const double kDrawnLiveness = 0.05;

// The index of the face with the largest box (the first of equals); 0 for none.
int LargestFace(const std::vector<Face>& faces)
{
    int largest = 0;
    for (int i = 1; i < int(faces.size()); ++i)
        if (faces[i].box.area() > faces[largest].box.area())
            largest = i;
    return largest;
}

// The same face: boxes that overlap by a third, or a box mostly inside the other.
bool Overlaps(const cv::Rect2f& a, const cv::Rect2f& b)
{
    double overMin = 0;
    return Iou(a, b, &overMin) > 0.3 || overMin > 0.6;
}

// The 1st..99th percentile of the grey levels of the canvas's photo part, stretched to the full range
// in all three channels, when they span less than most of it.
void StretchContrast(cv::Mat& canvasPart)
{
    cv::Mat grey;
    cv::cvtColor(canvasPart, grey, cv::COLOR_BGR2GRAY);
    const GreyLevels g = MeasureGreyLevels(grey);
    const int lo = g.lo, hi = g.hi;
    if (hi - lo < 16 || hi - lo > 200)
        return; // flat (nothing to find) or already spread
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v)
        lut.at<uchar>(v) = cv::saturate_cast<uchar>(255.0 * (v - lo) / double(hi - lo));
    cv::LUT(canvasPart, lut, canvasPart);
}
} // namespace

Engine::Engine(ModelSet& models) : m_models(models) {}

Engine::~Engine()
{
    Settle();
}

void Engine::Settle()
{
    for (std::future<cv::dnn::Net>& f : m_ahead)
        if (f.valid())
            f.wait();
}

cv::dnn::Net Engine::parse(int i)
{
    const std::vector<uchar>& bytes = m_models.Bytes(i);
    cv::dnn::Net n;
    try {
        n = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const cv::Exception& e) {
        throw ModelError(QStringLiteral("face model %1 in %2 cannot be loaded: %3")
                             .arg(QLatin1String(ModelName(i)), QDir::toNativeSeparators(m_models.dir),
                                  QString::fromLocal8Bit(e.what()).simplified()));
    }
    if (n.empty())
        throw ModelError(QStringLiteral("face model %1 in %2 cannot be loaded")
                             .arg(QLatin1String(ModelName(i)), QDir::toNativeSeparators(m_models.dir)));
    return n;
}

cv::dnn::Net& Engine::net(int i)
{
    if (m_nets[i].empty())
        m_nets[i] = m_ahead[i].valid() ? m_ahead[i].get() : parse(i); // get() passes on a ModelError
    return m_nets[i];
}

void Engine::PrepareAhead(std::initializer_list<int> models)
{
    for (int i : models) {
        if (!m_nets[i].empty() || m_ahead[i].valid())
            continue;
        try {
            m_ahead[i] = std::async(std::launch::async, [this, i] { return parse(i); });
        } catch (...) {
            // no thread to be had: net() parses it when it is needed
        }
    }
}

void Engine::detectPass(const cv::Mat& bgr, const cv::Rect& region, bool cutInnerEdges, float threshold,
                        std::vector<Candidate>& out, float* best, std::vector<Candidate>* nearMisses, float nearFloor,
                        bool stretched)
{
    const double s = double(kDetW) / region.width;
    cv::Mat canvas(kDetH, kDetW, CV_8UC3, cv::Scalar(127, 127, 127));
    const cv::Rect inside = ClampRect(region, bgr.size());
    if (inside.empty())
        return;
    const int dx = int(std::lround((inside.x - region.x) * s)), dy = int(std::lround((inside.y - region.y) * s));
    const int dw = std::min(kDetW - dx, std::max(1, int(std::lround(inside.width * s))));
    const int dh = std::min(kDetH - dy, std::max(1, int(std::lround(inside.height * s))));
    if (dw <= 0 || dh <= 0)
        return;
    cv::Mat part = canvas(cv::Rect(dx, dy, dw, dh));
    cv::resize(bgr(inside), part, cv::Size(dw, dh), 0, 0, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    if (stretched)
        StretchContrast(part);

    const cv::Mat blob = cv::dnn::blobFromImage(canvas, 1.0 / 128, cv::Size(), cv::Scalar(127, 127, 127), true, false);
    net(kDetect).setInput(blob);
    std::vector<cv::Mat> outs;
    net(kDetect).forward(outs, std::vector<cv::String>{"scores", "boxes"});
    const int n = int(outs[0].total() / 2);
    const float* sc = outs[0].ptr<float>();
    const float* bx = outs[1].ptr<float>();

    std::vector<cv::Rect2d> rects, nearRects;
    std::vector<float> confs, nearConfs;
    const double edge = 2.0;
    for (int i = 0; i < n; ++i) {
        const float c = sc[2 * i + 1];
        if (best)
            *best = std::max(*best, c);
        const bool isNear = nearMisses && c >= nearFloor && c < threshold;
        if (c < threshold && !isNear)
            continue;
        const double x1 = bx[4 * i] * kDetW, y1 = bx[4 * i + 1] * kDetH, x2 = bx[4 * i + 2] * kDetW, y2 = bx[4 * i + 3] * kDetH;
        if (x2 <= x1 || y2 <= y1)
            continue;
        if (cutInnerEdges) {
            // A face cut by an edge of the tile inside the image is found whole in a neighbour or a coarser pass.
            const bool left = x1 < edge && region.x > 0, top = y1 < edge && region.y > 0;
            const bool right = x2 > kDetW - edge && region.x + region.width < bgr.cols;
            const bool bottom = y2 > kDetH - edge && region.y + region.height < bgr.rows;
            if (left || top || right || bottom)
                continue;
        }
        (isNear ? nearRects : rects).emplace_back(x1, y1, x2 - x1, y2 - y1);
        (isNear ? nearConfs : confs).push_back(c);
    }
    auto keepBoxes = [&](const std::vector<cv::Rect2d>& rs, const std::vector<float>& cs, float floor, std::vector<Candidate>& to) {
        std::vector<int> keep;
        cv::dnn::NMSBoxes(rs, cs, floor, 0.3f, keep);
        for (int k : keep) {
            const cv::Rect2d& r = rs[size_t(k)];
            // Square box of the box's height, as the landmark model was trained on.
            const double cx = region.x + (r.x + r.width / 2) / s, cy = region.y + (r.y + r.height / 2) / s;
            const double side = r.height / s;
            to.push_back({cv::Rect2f(float(cx - side / 2), float(cy - side / 2), float(side), float(side)), cs[size_t(k)]});
        }
    };
    keepBoxes(rects, confs, threshold, out);
    if (nearMisses && !nearRects.empty())
        keepBoxes(nearRects, nearConfs, nearFloor, *nearMisses);
}

// A second look: a region kLookSpan times the candidate's side, where it fills a quarter of the detector's
// view, with the region's contrast stretched. A face the detector nearly missed (small, blurred, washed
// out or turned) counts when the look finds it at the threshold; a face found only just above the
// threshold counts only when the look finds it again, which drops textures that resemble a face at one
// scale (a blurred cup). The most confident candidates are looked at first, at most kMaxSecondLooks and
// within the pass budget; a candidate above the threshold that gets no look keeps its count.
void Engine::secondLooks(const cv::Mat& bgr, const Config& cfg, std::vector<Candidate>& nearMisses, int budget, int& used,
                         std::vector<Candidate>& cands)
{
    struct Look
    {
        Candidate c;
        bool above;
    };
    std::vector<Look> toLook;
    std::vector<Candidate> sure;
    for (const Candidate& c : cands)
        if (c.confidence >= kConfirmBelow)
            sure.push_back(c);
    for (const Candidate& c : cands)
        if (c.confidence < kConfirmBelow)
            toLook.push_back({c, true});
    for (const Candidate& c : nearMisses)
        toLook.push_back({c, false});
    if (toLook.empty())
        return;
    std::stable_sort(toLook.begin(), toLook.end(), [](const Look& a, const Look& b) { return a.c.confidence > b.c.confidence; });
    cands = std::move(sure);
    std::vector<cv::Rect2f> looked;
    int looks = 0;
    for (const Look& l : toLook) {
        const Candidate& n = l.c;
        bool covered = false;
        for (const Candidate& c : cands)
            covered = covered || Overlaps(n.box, c.box);
        for (const cv::Rect2f& b : looked)
            covered = covered || Overlaps(n.box, b);
        if (covered)
            continue;
        if (looks >= kMaxSecondLooks || used >= budget) {
            if (l.above)
                cands.push_back(n);
            continue;
        }
        looked.push_back(n.box);
        const double w = kLookSpan * n.box.width, h = w * kDetH / kDetW;
        const cv::Point2f c(n.box.x + n.box.width / 2, n.box.y + n.box.height / 2);
        const cv::Rect region(int(std::lround(c.x - w / 2)), int(std::lround(c.y - h / 2)), std::max(1, int(std::lround(w))),
                              std::max(1, int(std::lround(h))));
        std::vector<Candidate> found;
        detectPass(bgr, region, false, cfg.detectThreshold, found, nullptr, nullptr, 1, true);
        ++used;
        ++looks;
        // Found again means a box of about the candidate's place and size: a larger box around it, which
        // the stretched view can show in a textured background, is not the same face.
        const Candidate* bestMatch = nullptr;
        for (const Candidate& f : found)
            if (Iou(f.box, n.box) > 0.3 && (!bestMatch || f.confidence > bestMatch->confidence))
                bestMatch = &f;
        if (cfg.traceCandidates)
            DVZ_LOG_DEBUG(QStringLiteral("second look at x=%1 y=%2 side=%3 confidence=%4: %5")
                              .arg(double(n.box.x), 0, 'f', 0).arg(double(n.box.y), 0, 'f', 0).arg(double(n.box.height), 0, 'f', 0)
                              .arg(double(n.confidence), 0, 'f', 3)
                              .arg(bestMatch ? QStringLiteral("found at %1").arg(double(bestMatch->confidence), 0, 'f', 3)
                                             : QStringLiteral("not found")));
        if (bestMatch)
            cands.push_back(*bestMatch);
    }
}

std::vector<Face> Engine::Detect(const cv::Mat& bgr, const Config& cfg, int* passes, bool largestOnly, bool washedOut)
{
    PrepareAhead({kLandmark, kFeature}); // what a detection needs after the detector
    std::vector<Candidate> cands;
    std::vector<DetectorPass> plan = PlanPasses(bgr.size(), cfg);
    if (plan.empty()) {
        if (passes)
            *passes = 0;
        return {}; // an empty image: nothing to search
    }
    float best = 0;
    std::vector<Candidate> nearMisses;
    const float lookFloor = washedOut ? kWashedOutLookFloor : kSecondLookFloor;
    if (cfg.traceCandidates && washedOut)
        DVZ_LOG_DEBUG(QStringLiteral("washed-out photo: every pass stretched, second looks from a score of %1").arg(double(lookFloor)));
    detectPass(bgr, plan.front().region, plan.front().cutInnerEdges, cfg.detectThreshold, cands, &best, &nearMisses, lookFloor, washedOut);
    const bool groupPhoto = !largestOnly && int(cands.size()) >= kGroupFaces; // a comparison wants the largest face only
    if (groupPhoto) {
        Config finer = cfg;
        finer.minFacePx *= kGroupScale;
        finer.minFaceFraction *= kGroupScale;
        std::vector<DetectorPass> finerPlan = PlanPasses(bgr.size(), finer);
        if (cfg.traceCandidates)
            DVZ_LOG_DEBUG(QStringLiteral("group photo: %1 faces in the whole view, %2 passes instead of %3").arg(cands.size()).arg(finerPlan.size()).arg(plan.size()));
        if (finerPlan.size() > plan.size())
            plan = std::move(finerPlan);
    }
    for (size_t i = 1; i < plan.size(); ++i)
        detectPass(bgr, plan[i].region, plan[i].cutInnerEdges, cfg.detectThreshold, cands, &best, &nearMisses, lookFloor, washedOut);
    int used = int(plan.size());
    secondLooks(bgr, cfg, nearMisses, cfg.maxDetectorPasses, used, cands);
    // Nothing found but a near miss: the whole view once more, mirrored, within the pass budget. The
    // detector finds some faces turned strongly to one side only when they are turned to the other.
    if (cfg.traceCandidates)
        DVZ_LOG_DEBUG(QStringLiteral("best detector score %1").arg(double(best), 0, 'f', 3));
    if (cands.empty() && best >= kNearMiss && used < cfg.maxDetectorPasses) {
        cv::Mat mirrored;
        cv::flip(bgr, mirrored, 1);
        std::vector<Candidate> found;
        detectPass(mirrored, plan.front().region, false, cfg.detectThreshold, found);
        for (Candidate& c : found) {
            c.box.x = float(bgr.cols) - c.box.x - c.box.width;
            cands.push_back(c);
        }
        ++used;
    }
    if (passes)
        *passes = used;

    // One box per face over all passes: the most confident wins; a box mostly inside a kept one is a part of it.
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.confidence > b.confidence; });
    std::vector<Face> faces;
    for (const Candidate& c : cands) {
        bool dup = false;
        for (const Face& f : faces) {
            if (Overlaps(c.box, f.box)) {
                dup = true;
                break;
            }
        }
        if (dup)
            continue;
        Face f;
        f.box = c.box;
        f.confidence = c.confidence;
        faces.push_back(f);
    }

    // A detector alone also finds animal faces: a face large enough to show detail must also give
    // an embedding as long as a human face's (measured: animals and tiny faces 1.4-1.8, clear faces above 2.1),
    // unless its landmarks show it plainly (cfg.sureHumanDisagreement).
    if (largestOnly) // the largest human face is the first human one by size, largest first
        std::stable_sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.box.area() > b.box.area(); });
    // The largest candidate gets the embedding test, unless the photo is a group photo: it is the face a
    // check's quality and a comparison concern, and an exam photo of one or two faces costs what it did.
    // The other faces, and every face of a group photo, where the count is the point, may be spared it.
    const int largest = LargestFace(faces);
    std::vector<Face> human;
    for (int i = 0; i < int(faces.size()); ++i) {
        Face& f = faces[i];
        bool keep = true;
        double disagreement = -1;
        if (f.box.height >= cfg.normCheckPx) {
            // The landmarks first, with the mirrored view (a fraction of an embedding's cost): a confident
            // candidate whose points agree with the mirror image's is a human face without the embedding.
            const bool shortcut = (i != largest || groupPhoto) && !largestOnly && cfg.sureHumanDisagreement > 0 && f.confidence >= kSureHumanConfidence;
            if (shortcut) {
                Landmarks(bgr, f, &disagreement);
                net(kFeature); // a missing or damaged embedding model fails the call all the same
            }
            if (!shortcut || disagreement > cfg.sureHumanDisagreement) {
                Feature(bgr, f);
                keep = f.featureNorm >= cfg.minFeatureNorm;
            }
        }
        if (cfg.traceCandidates)
            DVZ_LOG_DEBUG(QStringLiteral("face candidate x=%1 y=%2 side=%3 confidence=%4 mirror disagreement=%7 embedding length=%5: %6")
                              .arg(double(f.box.x), 0, 'f', 0).arg(double(f.box.y), 0, 'f', 0).arg(double(f.box.height), 0, 'f', 0)
                              .arg(double(f.confidence), 0, 'f', 3).arg(double(f.featureNorm), 0, 'f', 2)
                              .arg(keep ? QStringLiteral("human") : QStringLiteral("rejected")).arg(disagreement, 0, 'f', 4));
        if (keep)
            human.push_back(std::move(f));
        if (largestOnly && !human.empty())
            break;
    }
    return human;
}

void Engine::Landmarks(const cv::Mat& bgr, Face& f, double* mirrorDisagreement)
{
    const cv::Rect crop = CropAround(f.box, 1.0, bgr.size());
    cv::Mat grey, small;
    cv::cvtColor(bgr(crop), grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, small, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
    net(kLandmark).setInput(cv::dnn::blobFromImage(small, 1.0 / 256));
    float v[2 * 68] = {}; // a copy: the next forward may reuse the output's memory
    const cv::Mat out = net(kLandmark).forward();
    std::copy_n(out.ptr<float>(), std::min<size_t>(out.total(), 2 * 68), v);
    for (int i = 0; i < 68; ++i)
        f.landmarks[i] = cv::Point2f(crop.x + v[2 * i] * crop.width, crop.y + v[2 * i + 1] * crop.height);
    f.haveLandmarks = true;
    if (!mirrorDisagreement)
        return;
    // The same view mirrored: on a human face the model puts each point where the mirror image of its
    // partner lies (the left eye's corner where the right eye's was); elsewhere it guesses, and the two
    // sets of points disagree. The mean distance, as a share of the box's side.
    static const int kMirrorOf[68] = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                      26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                      32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                      51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
    cv::Mat flipped;
    cv::flip(small, flipped, 1);
    net(kLandmark).setInput(cv::dnn::blobFromImage(flipped, 1.0 / 256));
    float m[2 * 68] = {};
    const cv::Mat outM = net(kLandmark).forward();
    std::copy_n(outM.ptr<float>(), std::min<size_t>(outM.total(), 2 * 68), m);
    double sum = 0;
    for (int i = 0; i < 68; ++i) {
        const int j = kMirrorOf[i];
        sum += std::hypot(double(1 - m[2 * j] - v[2 * i]), double(m[2 * j + 1] - v[2 * i + 1]));
    }
    *mirrorDisagreement = sum / 68;
}

namespace
{
// The L2-normalised embedding of an aligned face; *length: its length before normalisation.
std::vector<float> embed(cv::dnn::Net& net, const cv::Mat& aligned, double* length = nullptr)
{
    net.setInput(cv::dnn::blobFromImage(aligned, 1.0 / 128, cv::Size(), cv::Scalar(127, 127, 127), true, false));
    const cv::Mat out = net.forward();
    const float* v = out.ptr<float>();
    std::vector<float> e(v, v + out.total());
    double sum = 0;
    for (float x : e)
        sum += double(x) * x;
    const double norm = std::sqrt(sum);
    if (length)
        *length = norm;
    if (norm > 0)
        for (float& x : e)
            x = float(x / norm);
    return e;
}
} // namespace

void Engine::Feature(const cv::Mat& bgr, Face& f, bool mirrorAveraged)
{
    if (!f.haveLandmarks)
        Landmarks(bgr, f);
    cv::Mat aligned;
    cv::warpAffine(bgr, aligned, Similarity(FivePoints(f.landmarks), kReference), cv::Size(112, 112), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
    if (!mirrorAveraged || f.feature.empty()) { // the embedding of the human-face test is reused
        double norm = 0;
        f.feature = embed(net(kFeature), aligned, &norm);
        f.featureNorm = float(norm);
    }
    if (!mirrorAveraged)
        return;
    // The mean of the face and its mirror image: a mirrored photo of a face gives the same embedding,
    // and the noise of one alignment is halved.
    cv::Mat flipped;
    cv::flip(aligned, flipped, 1);
    const std::vector<float> other = embed(net(kFeature), flipped);
    double sum = 0;
    for (size_t i = 0; i < f.feature.size() && i < other.size(); ++i) {
        f.feature[i] += other[i];
        sum += double(f.feature[i]) * f.feature[i];
    }
    const double len = std::sqrt(sum);
    if (len > 0)
        for (float& x : f.feature)
            x = float(x / len);
}

void Engine::Pose(const cv::Mat& bgr, const Face& f, double& yaw, double& pitch, double& roll)
{
    const cv::Rect2f& b = f.box;
    const cv::Rect crop = ClampRect(cv::Rect(int(b.x - b.width / 4), int(b.y - b.height / 4), int(b.width * 1.5), int(b.height * 1.5)), bgr.size());
    cv::Mat rgb, in;
    cv::resize(bgr(crop), rgb, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(in, CV_32FC3, 1.0 / 255);
    cv::subtract(in, cv::Scalar(0.485, 0.456, 0.406), in);
    cv::divide(in, cv::Scalar(0.229, 0.224, 0.225), in);
    net(kPose).setInput(cv::dnn::blobFromImage(in));
    std::vector<cv::Mat> outs;
    net(kPose).forward(outs, std::vector<cv::String>{"output", "617", "618"});
    double angles[3];
    for (int k = 0; k < 3; ++k) {
        const std::vector<float> p = Softmax(outs[k].ptr<float>(), int(outs[k].total()));
        double e = 0;
        for (size_t i = 0; i < p.size(); ++i)
            e += p[i] * double(i);
        angles[k] = e * 3 - 99;
    }
    yaw = angles[0];
    pitch = angles[1];
    roll = angles[2];
}

double Engine::Liveness(const cv::Mat& bgr, const Face& f)
{
    // The model's view (the box grown 2.7 times) whatever the photo's size: the part beyond the
    // photo's edges repeats the edge instead of shrinking the view, and the view is reduced by area
    // averaging, so a photo at 480 or 512 px gives the same input. The averaging also removes a
    // screen's grid or moire finer than the view's pixels (a replay of the grey half profile scores
    // 0.76 here, 0.06 when sampled), but letting such detail through refused real webcam frames
    // (a talking frame of the evaluation set's tuning part fell from 0.83 to 0.29; see
    // docs/liveness-passive.md).
    const double side = f.box.height * 2.7;
    const double cx = f.box.x + f.box.width / 2.0, cy = f.box.y + f.box.height / 2.0;
    const double s = 128.0 / std::max(1.0, side);
    cv::Mat small;
    if (s < 1) {
        // Area-reduce the photo first, then cut the view: the same pixels for every photo size.
        cv::Mat reduced;
        cv::resize(bgr, reduced, cv::Size(), s, s, cv::INTER_AREA);
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 64 - cx * s, 0, 1, 64 - cy * s);
        cv::warpAffine(reduced, small, shift, cv::Size(128, 128), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    } else {
        const cv::Mat scale = (cv::Mat_<double>(2, 3) << s, 0, 64 - cx * s, 0, s, 64 - cy * s);
        cv::warpAffine(bgr, small, scale, cv::Size(128, 128), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    // Exposure: a face darker than a well-lit one is brought to mid-grey by a gamma on all three
    // channels, so that a dim room does not read as a spoof (brightening a bright face lowered the
    // score of real photos on the evaluation set, so bright faces are left alone).
    cv::Mat grey;
    cv::cvtColor(small(cv::Rect(40, 40, 48, 48)), grey, cv::COLOR_BGR2GRAY);
    const double mean = std::max(1.0, cv::mean(grey)[0]);
    if (mean < 90) {
        const double gamma = std::max(0.4, std::log(125.0 / 255) / std::log(mean / 255));
        cv::Mat lut(1, 256, CV_8U);
        for (int v = 0; v < 256; ++v)
            lut.at<uchar>(v) = cv::saturate_cast<uchar>(255.0 * std::pow(v / 255.0, gamma));
        cv::LUT(small, lut, small);
    }
    // The mean over the view and its mirror image: half the jitter of one view.
    double live = 0;
    for (int k = 0; k < 2; ++k) {
        if (k == 1)
            cv::flip(small, small, 1);
        net(kLiveness).setInput(cv::dnn::blobFromImage(small, 1.0, cv::Size(), cv::Scalar(), true, false));
        const cv::Mat out = net(kLiveness).forward();
        const std::vector<float> p = Softmax(out.ptr<float>(), int(out.total()));
        if (p.empty())
            return -1;
        live += p[0] / 2;
    }
    // The model takes drawn and painted faces for live ones: those are capped far below any pass mark.
    const DrawnKind drawn = JudgeDrawn(MeasureDrawn(bgr, f.box));
    if (drawn != DrawnKind::None && live > kDrawnLiveness) {
        DVZ_LOG_DEBUG(QStringLiteral("liveness: the face looks %1, score %2 capped at %3")
                      .arg(QLatin1String(DrawnKindName(drawn))).arg(live, 0, 'f', 3).arg(kDrawnLiveness));
        live = kDrawnLiveness;
    }
    // So is a face under a screen's pixel grid or moire (finepattern_p.h), which the view averages away.
    const double peak = live > kDrawnLiveness ? FinePatternPeak(bgr, f.box) : 0;
    if (peak >= FinePatternLimits::kPeakRatio) {
        DVZ_LOG_DEBUG(QStringLiteral("liveness: a fine pattern over the face (peak %1), score %2 capped at %3")
                      .arg(peak, 0, 'f', 1).arg(live, 0, 'f', 3).arg(kDrawnLiveness));
        live = kDrawnLiveness;
    }
    return live;
}

void Engine::Measure(const cv::Mat& bgr, const Config& cfg, bool withPose, bool withLiveness, Measures& m, double toPhoto)
{
    m = Measures();
    m.width = int(std::lround(bgr.cols * toPhoto));
    m.height = int(std::lround(bgr.rows * toPhoto));
    bool washedOut = false;
    const cv::Mat work = ForDetection(bgr, &washedOut);
    m.faces = Detect(work, cfg, &m.detectorPasses, false, washedOut);
    if (!m.faces.empty() && work.data != bgr.data) {
        // The landmarks from the toned photo; sharpness, exposure, pose and liveness from the photo itself.
        const int largest = LargestFace(m.faces);
        if (!m.faces[largest].haveLandmarks)
            Landmarks(work, m.faces[largest]);
    }
    measureLargest(bgr, withPose, withLiveness, m, toPhoto);
    if (toPhoto != 1)
        for (Face& f : m.faces) {
            f.box = cv::Rect2f(f.box.x * float(toPhoto), f.box.y * float(toPhoto), f.box.width * float(toPhoto), f.box.height * float(toPhoto));
            for (cv::Point2f& p : f.landmarks)
                p *= float(toPhoto);
        }
}

void Engine::measureLargest(const cv::Mat& bgr, bool withPose, bool withLiveness, Measures& m, double toPhoto)
{
    if (m.faces.empty())
        return;
    m.largest = LargestFace(m.faces);
    Face& f = m.faces[m.largest];
    if (!f.haveLandmarks)
        Landmarks(bgr, f);
    m.faceSizePx = f.box.height * toPhoto;

    // Sharpness and exposure on the aligned face, so that they do not depend on the photo's size.
    cv::Mat aligned, grey, lap;
    cv::warpAffine(bgr, aligned, Similarity(FivePoints(f.landmarks), kReference), cv::Size(112, 112), cv::INTER_AREA,
                   cv::BORDER_REPLICATE);
    cv::cvtColor(aligned, grey, cv::COLOR_BGR2GRAY);
    const cv::Mat inner = grey(cv::Rect(20, 24, 72, 80));
    cv::Laplacian(inner, lap, CV_32F);
    cv::Scalar mean, dev;
    cv::meanStdDev(lap, mean, dev);
    const double lapVar = dev[0] * dev[0];
    m.sharpness = 100.0 * (1.0 - std::exp(-lapVar / 150.0));
    m.exposure = cv::mean(inner)[0] / 2.55;

    // Head pose from the landmarks: roll from the eye line, yaw and pitch from where the nose tip sits.
    const std::vector<cv::Point2f> p5 = FivePoints(f.landmarks);
    const cv::Point2f eyeVec = p5[1] - p5[0];
    const double eyeDist = std::max(1e-3, double(std::hypot(eyeVec.x, eyeVec.y)));
    const double rollRad = std::atan2(eyeVec.y, eyeVec.x);
    const cv::Point2f eyeMid = (p5[0] + p5[1]) * 0.5f, mouthMid = (p5[3] + p5[4]) * 0.5f;
    auto rot = [&](const cv::Point2f& q) {
        const double x = q.x - eyeMid.x, y = q.y - eyeMid.y;
        return cv::Point2d(x * std::cos(-rollRad) - y * std::sin(-rollRad), x * std::sin(-rollRad) + y * std::cos(-rollRad));
    };
    const cv::Point2d nose = rot(p5[2]), mouth = rot(mouthMid);
    const double yawLm = std::asin(std::max(-1.0, std::min(1.0, 2.0 * nose.x / eyeDist))) * 180 / CV_PI;
    const double pitchRatio = mouth.y > 1e-3 ? nose.y / mouth.y : 0.5; // about 0.55 when frontal
    const double pitchLm = (0.55 - pitchRatio) * 150;
    m.roll = rollRad * 180 / CV_PI;
    m.yaw = yawLm;
    m.pitch = pitchLm;

    const double sharpScore = m.sharpness / 100.0;
    const double expScore = std::max(0.0, std::min(1.0, 1.0 - (std::fabs(m.exposure - 50) - 15) / 35));
    const double sizeScore = std::sqrt(std::max(0.0, std::min(1.0, (m.faceSizePx - 16) / (96.0 - 16))));
    const double turn = std::max(std::fabs(yawLm), std::fabs(pitchLm));
    const double poseScore = std::max(0.0, std::min(1.0, 1.0 - (turn - 15) / 45));
    m.quality = 100.0 * sharpScore * expScore * sizeScore * poseScore;

    if (withPose)
        Pose(bgr, f, m.yaw, m.pitch, m.roll);
    if (withLiveness)
        m.liveness = Liveness(bgr, f);
}


} // namespace VQEngine
