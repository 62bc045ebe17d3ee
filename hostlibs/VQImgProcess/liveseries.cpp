// Series analysis of liveness photos: copies, planar copies and the motion of a live face; the
// challenge of moves judged on such a series. Every photo is read, decoded and shrunk within the
// engine's limits; one engine is leased per call. Both entry points catch everything.

#include "vqimgprocess.h"

#include "faceengine_p.h"
#include "imagedecode_p.h"
#include "liveseries_p.h"
#include "photofile_p.h"

#include "dvzlog_p.h"
#include "dvzsha256_p.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using VQLive::Limits;

namespace
{

struct Photo
{
    QByteArray bytes;
    QByteArray digest;   // of the bytes
    QByteArray pixels;   // digest of the decoded pixels and their size
    cv::Mat work;        // BGR at the working resolution
    double toPhoto = 1;  // photo pixels per working pixel
    VQLive::Landmarks lm{};
    bool haveCrop = false;
    VQLive::FaceCrop crop;
    ST_VQLiveFrame frame;
};

// What the analysis concluded, in the terms of ST_VQLiveSeriesData.
struct Outcome
{
    bool ok = true;
    int finding = VQLS_NONE;
    int a = -1, b = -1;
    double motion = -1;
    double planar = -1;
    QVector<ST_VQLiveFrame> frames;
    QString detail;

    bool Fail(const QString& why, int photo = -1)
    {
        ok = false;
        finding = VQLS_UNREADABLE;
        a = photo;
        b = -1;
        detail = why;
        return false;
    }
    bool Found(int f, int pa, int pb, const QString& why)
    {
        finding = f;
        a = pa;
        b = pb;
        detail = why;
        return true;
    }
};

QString name(int i) { return i < 0 ? QStringLiteral("the registered photo") : QStringLiteral("photo[%1]").arg(i); }

double ramp(double v, double lo, double hi) { return std::max(0.0, std::min(1.0, (v - lo) / (hi - lo))); }

// Decodes within the engine's limits, records the pixels' digest and keeps a working copy no larger
// than the analysis needs.
bool decodePhoto(Photo& p, const VQEngine::Config& cfg, QString& error)
{
    cv::Mat bgr;
    int reduction = 1; // a photo too large to decode whole within its memory limit comes reduced
    if (!VQImage::Decode(p.bytes, cfg.maxPixels, bgr, error, 0, &reduction, cfg.maxDecodeBytes, cfg.maxDecodeBytesInFlight))
        return false;
    // The digest of the pixels' digest and the size: no copy of a large photo's pixels.
    if (!bgr.isContinuous())
        bgr = bgr.clone();
    QByteArray key = QByteArray::number(bgr.cols) + 'x' + QByteArray::number(bgr.rows) + ':';
    key += DvzSha256::Digest(reinterpret_cast<const char*>(bgr.data), qint64(bgr.total() * bgr.elemSize()));
    p.pixels = DvzSha256::Digest(key.constData(), key.size());
    const double k = std::min({1.0, double(Limits::kWorkShortSide) / std::min(bgr.cols, bgr.rows),
                               double(Limits::kWorkLongSide) / std::max(bgr.cols, bgr.rows)});
    p.toPhoto = reduction / k;
    if (k < 1)
        cv::resize(bgr, p.work, cv::Size(std::max(1, int(bgr.cols * k)), std::max(1, int(bgr.rows * k))), 0, 0, cv::INTER_AREA);
    else
        p.work = bgr;
    return true;
}

// The landmark model's points follow the detector's box and the face's tilt, which differ from copy to
// copy of one photo: the face is turned upright by its eye line, the box placed again from the points
// (as the detector places it on a face, measured on the samples), and the points of the view and of
// its mirror image are averaged, then turned back.
VQLive::Landmarks steadyLandmarks(VQEngine::Engine& engine, const cv::Mat& view, VQEngine::Face& f)
{
    static const int kMirrorOf[68] = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                      26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                      32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                      51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
    auto rebox = [](VQEngine::Face& face) {
        float x0 = face.landmarks[0].x, x1 = x0, y0 = face.landmarks[0].y, y1 = y0;
        for (const cv::Point2f& q : face.landmarks) {
            x0 = std::min(x0, q.x);
            x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y);
            y1 = std::max(y1, q.y);
        }
        const float side = Limits::kBoxOverLandmarks * std::max(x1 - x0, y1 - y0);
        const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2 - Limits::kBoxAboveLandmarks * side;
        face.box = cv::Rect2f(cx - side / 2, cy - side / 2, side, side);
    };
    auto centre = [](const VQEngine::Face& face, int first) {
        cv::Point2f c(0, 0);
        for (int i = first; i < first + 6; ++i)
            c += face.landmarks[i];
        return c * (1.0f / 6);
    };
    // Upright: the eye line level, turned about the face's centre, on a canvas around the face only.
    const cv::Point2f eyeL = centre(f, 36), eyeR = centre(f, 42);
    const double angle = std::atan2(double(eyeR.y - eyeL.y), double(eyeR.x - eyeL.x)) * 180 / CV_PI;
    rebox(f);
    const float side = f.box.width * 2;
    const cv::Point2f mid(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
    cv::Mat toUpright = cv::getRotationMatrix2D(mid, angle, 1.0);
    toUpright.at<double>(0, 2) += side / 2 - mid.x;
    toUpright.at<double>(1, 2) += side / 2 - mid.y;
    cv::Mat upright;
    const int canvas = std::max(8, int(std::lround(side)));
    cv::warpAffine(view, upright, toUpright, cv::Size(canvas, canvas), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat back;
    cv::invertAffineTransform(toUpright, back);
    auto apply = [](const cv::Mat& m, const cv::Point2f& q) {
        return cv::Point2f(float(m.at<double>(0, 0) * q.x + m.at<double>(0, 1) * q.y + m.at<double>(0, 2)),
                           float(m.at<double>(1, 0) * q.x + m.at<double>(1, 1) * q.y + m.at<double>(1, 2)));
    };
    for (cv::Point2f& q : f.landmarks)
        q = apply(toUpright, q);
    for (int k = 0; k < Limits::kReboxRounds; ++k) {
        rebox(f);
        engine.Landmarks(upright, f);
    }
    VQEngine::Face m = f;
    cv::Mat flipped;
    cv::flip(upright, flipped, 1);
    m.box.x = float(upright.cols) - f.box.x - f.box.width;
    engine.Landmarks(flipped, m);
    VQLive::Landmarks lm;
    for (int i = 0; i < 68; ++i) {
        const cv::Point2f& q = m.landmarks[kMirrorOf[i]];
        lm[i] = apply(back, (f.landmarks[i] + cv::Point2f(float(upright.cols) - q.x, q.y)) * 0.5f);
    }
    return lm;
}

// The largest face's landmarks, its frame measures and its crop.
void measurePhoto(Photo& p, VQEngine::Engine& engine, const VQEngine::Config& cfg)
{
    bool washedOut = false;
    const cv::Mat view = VQEngine::ForDetection(p.work, &washedOut);
    std::vector<VQEngine::Face> faces = engine.Detect(view, cfg, nullptr, true, washedOut);
    if (faces.empty())
        return;
    VQEngine::Face& f = faces.front();
    if (!f.haveLandmarks)
        engine.Landmarks(view, f);
    p.lm = steadyLandmarks(engine, view, f);
    ST_VQLiveFrame& fr = p.frame;
    fr.bFace = true;
    if (!VQLive::HeadPose(p.lm, fr.dYaw, fr.dPitch, fr.dRoll))
        fr.dYaw = fr.dPitch = fr.dRoll = 0;
    fr.dEyeOpen = VQLive::EyeOpening(p.lm);
    fr.dMouthOpen = VQLive::MouthOpening(p.lm);
    cv::Mat grey;
    cv::cvtColor(p.work, grey, cv::COLOR_BGR2GRAY);
    p.haveCrop = VQLive::MakeFaceCrop(grey, p.lm, p.crop);
}

// Evidence of a live, three-dimensional face across the photos with a face: 0..1, -1 with fewer than two.
double motionOf(const std::vector<Photo>& photos, QString& cues)
{
    std::vector<int> withFace;
    for (int i = 0; i < int(photos.size()); ++i)
        if (photos[i].frame.bFace)
            withFace.push_back(i);
    if (withFace.size() < 2)
        return -1;
    double yaw[2] = {1e9, -1e9}, pitch[2] = {1e9, -1e9}, eye[2] = {1e9, -1e9}, mouth[2] = {1e9, -1e9};
    auto span = [](double* r, double v) {
        r[0] = std::min(r[0], v);
        r[1] = std::max(r[1], v);
    };
    double parallax = 0;
    for (size_t u = 0; u < withFace.size(); ++u) {
        const Photo& p = photos[withFace[u]];
        span(yaw, p.frame.dYaw);
        span(pitch, p.frame.dPitch);
        span(eye, p.frame.dEyeOpen);
        span(mouth, p.frame.dMouthOpen);
        for (size_t v = u + 1; v < withFace.size(); ++v)
            parallax = std::max(parallax, VQLive::Parallax(p.lm, photos[withFace[v]].lm));
    }
    const double pose = std::max(yaw[1] - yaw[0], pitch[1] - pitch[0]);
    // A flat picture tilted towards the camera seems to turn as well, but keeps every point on one
    // homography: a change of pose counts as far as the nose leaves the face's plane too.
    const double ev[4] = {ramp(parallax, Limits::kParallaxStill, Limits::kParallaxMoved),
                          ramp(pose, Limits::kPoseStill, Limits::kPoseMoved) * ramp(parallax, Limits::kParallaxFlat, Limits::kParallaxStill),
                          ramp(eye[1] - eye[0], Limits::kEyeStill, Limits::kEyeMoved),
                          ramp(mouth[1] - mouth[0], Limits::kMouthStill, Limits::kMouthMoved)};
    cues = QStringLiteral("parallax %1, pose range %2 deg, eye range %3, mouth range %4")
               .arg(parallax, 0, 'f', 3).arg(pose, 0, 'f', 1).arg(eye[1] - eye[0], 0, 'f', 3).arg(mouth[1] - mouth[0], 0, 'f', 3);
    return *std::max_element(ev, ev + 4);
}

// How far the face moved as a whole from photo a to photo b: the landmarks' mean displacement in the
// photos' own pixels, over a's eye distance. A camera's frames share one size, so a copy scaled with
// its whole photo moves too.
double wholeMove(const Photo& a, const Photo& b)
{
    double sum = 0;
    for (int i = 0; i < 68; ++i) {
        const cv::Point2f d = b.lm[i] * float(b.toPhoto) - a.lm[i] * float(a.toPhoto);
        sum += std::hypot(double(d.x), double(d.y));
    }
    cv::Point2f l(0, 0), r(0, 0);
    for (int i = 36; i < 42; ++i) {
        l += a.lm[i];
        r += a.lm[i + 6];
    }
    const double eyes = std::hypot(double(l.x - r.x), double(l.y - r.y)) / 6 * a.toPhoto;
    return sum / 68 / std::max(1e-3, eyes);
}

struct Input
{
    QStringList paths;
    QList<QByteArray> encoded;
    QString registeredPath;
    QByteArray registered;
    bool strict = false;
};

bool readPhoto(const QString& path, const QByteArray& encoded, bool fromPath, const VQEngine::Config& cfg, Photo& p, QString& error)
{
    if (fromPath)
        return VQImage::ReadPhotoFile(path, cfg.maxFileBytes, p.bytes, error);
    if (encoded.size() > cfg.maxFileBytes) {
        error = QStringLiteral("image of %1 bytes, larger than %2").arg(encoded.size()).arg(cfg.maxFileBytes);
        return false;
    }
    p.bytes = encoded;
    return true;
}

bool analyse(const Input& in, Outcome& out)
{
    const VQEngine::Config cfg = VQEngine::ReadConfig();
    const bool fromPaths = !in.paths.isEmpty();
    const int n = fromPaths ? in.paths.size() : in.encoded.size();
    if (n == 0)
        return out.Fail(QStringLiteral("no live photo given"));
    if (n > Limits::kMaxPhotos)
        return out.Fail(QStringLiteral("%1 live photos, at most %2 are analysed").arg(n).arg(Limits::kMaxPhotos));
    out.frames = QVector<ST_VQLiveFrame>(n);
    std::vector<Photo> photos(n);
    Photo reg;
    const bool haveReg = !in.registeredPath.isEmpty() || !in.registered.isEmpty();
    QString error;
    for (int i = 0; i < n; ++i) {
        if (!readPhoto(fromPaths ? in.paths[i] : QString(), fromPaths ? QByteArray() : in.encoded[i], fromPaths, cfg, photos[i], error))
            return out.Fail(QStringLiteral("%1: %2").arg(name(i), error), i);
        photos[i].digest = DvzSha256::Digest(photos[i].bytes.constData(), photos[i].bytes.size());
    }
    if (haveReg) {
        if (!readPhoto(in.registeredPath, in.registered, !in.registeredPath.isEmpty(), cfg, reg, error))
            return out.Fail(QStringLiteral("%1: %2").arg(name(-1), error));
        reg.digest = DvzSha256::Digest(reg.bytes.constData(), reg.bytes.size());
    }

    // Copies by their bytes, then by their pixels: certain, and no face is needed. The registered photo
    // handed in says more than a repeated photo, and is told first.
    for (int i = 0; haveReg && i < n; ++i)
        if (photos[i].digest == reg.digest)
            return out.Found(VQLS_REGISTERED_COPY, i, -1, QStringLiteral("%1 is the registered photo's file").arg(name(i)));
    if (!in.strict)
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (photos[i].digest == photos[j].digest)
                    return out.Found(VQLS_SAME_BYTES, i, j, QStringLiteral("%1 and %2 are the same file").arg(name(i), name(j)));
    for (int i = 0; i < n; ++i) {
        if (!decodePhoto(photos[i], cfg, error))
            return out.Fail(QStringLiteral("%1: %2").arg(name(i), error), i);
        photos[i].bytes.clear();
    }
    if (haveReg) {
        if (!decodePhoto(reg, cfg, error))
            return out.Fail(QStringLiteral("%1: %2").arg(name(-1), error));
        reg.bytes.clear();
    }
    for (int i = 0; haveReg && i < n; ++i)
        if (photos[i].pixels == reg.pixels)
            return out.Found(VQLS_REGISTERED_COPY, i, -1, QStringLiteral("%1 has the registered photo's pixels").arg(name(i)));
    if (!in.strict)
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (photos[i].pixels == photos[j].pixels)
                    return out.Found(VQLS_SAME_PIXELS, i, j, QStringLiteral("%1 and %2 have the same pixels").arg(name(i), name(j)));

    // The faces.
    {
        VQEngine::Lease engine;
        if (!engine.Acquire(cfg, error))
            return out.Fail(QStringLiteral("face engine unusable: %1").arg(error));
        for (int i = 0; i < n; ++i) {
            measurePhoto(photos[i], *engine.operator->(), cfg);
            photos[i].work.release();
            out.frames[i] = photos[i].frame;
        }
        if (haveReg) {
            measurePhoto(reg, *engine.operator->(), cfg);
            reg.work.release();
        }
    }

    // Planar pairs: the registered photo against each live one, then the live pairs whose landmarks
    // already lie on one homography, most promising first, within the budget.
    struct Fit
    {
        int a = -1, b = -1;
        double residual = 1e9, move = 0;
    };
    int fits = 0;
    Fit reg1, moved; // the registered photo's closest live photo; the closest live pair that moved
    auto fit = [&](const Photo& a, const Photo& b, double& residual) {
        ++fits;
        if (!VQLive::PlanarResidual(a.crop, b.crop, residual))
            return false;
        if (out.planar < 0 || residual < out.planar)
            out.planar = residual;
        return true;
    };
    if (haveReg && reg.haveCrop)
        for (int i = 0; i < n; ++i) {
            double residual = 0;
            if (photos[i].haveCrop && VQLive::LandmarkPlanarError(reg.lm, photos[i].lm) >= 0 && fit(reg, photos[i], residual)
                && residual < reg1.residual)
                reg1 = {-1, i, residual, 0};
        }
    if (!in.strict) {
        std::vector<std::pair<double, std::pair<int, int>>> pairs;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                if (!photos[i].haveCrop || !photos[j].haveCrop)
                    continue;
                // A pair that did not move as a whole is no copy whatever its residual: not aligned.
                if (wholeMove(photos[i], photos[j]) < Limits::kPlanarMove)
                    continue;
                const double e = VQLive::LandmarkPlanarError(photos[i].lm, photos[j].lm);
                if (e >= 0 && e <= Limits::kLandmarkPlanarMax)
                    pairs.push_back({e, {i, j}});
            }
        std::sort(pairs.begin(), pairs.end());
        for (const auto& pr : pairs) {
            if (fits >= Limits::kMaxPlanarFits)
                break;
            const int i = pr.second.first, j = pr.second.second;
            double residual = 0;
            if (!fit(photos[i], photos[j], residual))
                continue;
            const Fit f{i, j, residual, wholeMove(photos[i], photos[j])};
            if (residual < moved.residual)
                moved = f;
        }
    }

    QString cues;
    out.motion = in.strict ? -1 : motionOf(photos, cues);
    const QString measures = QStringLiteral("motion %1 (%2), smallest planar residual %3")
                                 .arg(out.motion, 0, 'f', 2).arg(cues.isEmpty() ? QStringLiteral("no cues") : cues)
                                 .arg(out.planar, 0, 'f', 2);
    if (reg1.b >= 0 && reg1.residual <= Limits::kRegisteredResidual)
        return out.Found(VQLS_REGISTERED_COPY, reg1.b, -1,
                         QStringLiteral("%1 is the registered photo under a planar transform (residual %2); %3")
                             .arg(name(reg1.b)).arg(reg1.residual, 0, 'f', 2).arg(measures));
    if (moved.a >= 0 && moved.residual <= Limits::kCopyResidual && out.motion < Limits::kLiveMotion)
        return out.Found(VQLS_FLAT_COPY, moved.a, moved.b,
                         QStringLiteral("%1 and %2 are one picture moved as a whole (by %3 eye distances, residual %4) "
                                        "and the series shows no live motion; %5")
                             .arg(name(moved.a), name(moved.b)).arg(moved.move, 0, 'f', 2).arg(moved.residual, 0, 'f', 2).arg(measures));
    QString near;
    if (moved.a >= 0)
        near = QStringLiteral("; closest pair that moved %1 and %2: residual %3, moved by %4 eye distances")
                   .arg(name(moved.a), name(moved.b)).arg(moved.residual, 0, 'f', 2).arg(moved.move, 0, 'f', 2);
    if (reg1.b >= 0)
        near += QStringLiteral("; registered photo and %1: residual %2").arg(name(reg1.b)).arg(reg1.residual, 0, 'f', 2);
    return out.Found(VQLS_NONE, -1, -1, QStringLiteral("no copies; %1%2").arg(measures, near));
}

// Runs analyse, turning whatever it throws into a failed outcome.
void guardedAnalyse(const Input& in, Outcome& out)
{
    try {
        analyse(in, out);
        return;
    } catch (const VQEngine::ModelError& e) {
        out.Fail(e.Text());
    } catch (const cv::Exception& e) {
        out.Fail(QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified()));
    } catch (const std::exception& e) {
        out.Fail(QStringLiteral("series analysis failed: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        out.Fail(QStringLiteral("series analysis failed"));
    }
    out.motion = -1;
    out.planar = -1;
}

const char* moveName(int m)
{
    switch (m) {
    case VQLM_TURN_LEFT: return "turn left";
    case VQLM_TURN_RIGHT: return "turn right";
    case VQLM_LOOK_UP: return "look up";
    case VQLM_LOOK_DOWN: return "look down";
    case VQLM_BLINK: return "blink";
    case VQLM_OPEN_MOUTH: return "open mouth";
    default: return nullptr;
    }
}

// Whether frame f shows move m against the baseline frame.
bool shows(int m, const ST_VQLiveFrame& base, const ST_VQLiveFrame& f)
{
    if (!f.bFace)
        return false;
    switch (m) {
    case VQLM_TURN_LEFT: return f.dYaw <= base.dYaw - Limits::kTurnDeg;
    case VQLM_TURN_RIGHT: return f.dYaw >= base.dYaw + Limits::kTurnDeg;
    case VQLM_LOOK_UP: return f.dPitch <= base.dPitch - Limits::kNodDeg;
    case VQLM_LOOK_DOWN: return f.dPitch >= base.dPitch + Limits::kNodDeg;
    case VQLM_BLINK: return f.dEyeOpen <= base.dEyeOpen * Limits::kBlinkShare && f.dEyeOpen <= Limits::kBlinkMax;
    case VQLM_OPEN_MOUTH: return f.dMouthOpen >= base.dMouthOpen + Limits::kMouthOpenGain;
    default: return false;
    }
}

} // namespace

bool VQ_AnalyseLiveSeries(ST_VQLiveSeriesData& stData)
{
    if (stData.iStructSize != int(sizeof(ST_VQLiveSeriesData)))
        return false;
    Outcome out;
    try {
        Input in;
        in.paths = stData.listLocalPaths;
        in.encoded = stData.listEncoded;
        in.registeredPath = stData.strRegisteredPath;
        in.registered = stData.baRegistered;
        in.strict = stData.bStrict;
        guardedAnalyse(in, out);
        stData.iFinding = out.finding;
        stData.iPhotoA = out.a;
        stData.iPhotoB = out.b;
        stData.dMotion = out.motion;
        stData.dPlanarResidual = out.planar;
        stData.vecFrames = out.frames;
        stData.strDetail = out.detail;
        const int photos = in.paths.isEmpty() ? in.encoded.size() : in.paths.size();
        DVZ_LOG_INFO(QStringLiteral("live series of %1 photos%2: %3")
                         .arg(photos).arg(in.registeredPath.isEmpty() && in.registered.isEmpty() ? QString() : QStringLiteral(" and the registered photo"))
                         .arg(out.detail));
    } catch (...) {
        stData.iFinding = VQLS_UNREADABLE;
        stData.strDetail = QStringLiteral("series analysis failed");
        return false;
    }
    return out.ok;
}

bool VQ_JudgeLiveChallenge(ST_VQLiveChallengeData& stData)
{
    if (stData.iStructSize != int(sizeof(ST_VQLiveChallengeData)))
        return false;
    stData.bPassed = false;
    stData.iMovesSeen = 0;
    stData.vecMovePhoto.clear();
    try {
        for (int m : stData.vecMoves)
            if (!moveName(m)) {
                stData.strDetail = QStringLiteral("unknown move %1").arg(m);
                DVZ_LOG_INFO(QStringLiteral("live challenge not judged: %1").arg(stData.strDetail));
                return false;
            }
        Input in;
        in.paths = stData.listLocalPaths;
        in.encoded = stData.listEncoded;
        Outcome out;
        guardedAnalyse(in, out);
        stData.vecFrames = out.frames;
        if (!out.ok) {
            stData.strDetail = out.detail;
            DVZ_LOG_INFO(QStringLiteral("live challenge not judged: %1").arg(out.detail));
            return false;
        }
        int base = -1;
        for (int i = 0; i < out.frames.size() && base < 0; ++i)
            if (out.frames[i].bFace)
                base = i;
        QString why;
        if (stData.vecMoves.isEmpty())
            why = QStringLiteral("no moves asked for");
        else if (base < 0)
            why = QStringLiteral("no face in any photo");
        int after = base;
        for (int k = 0; why.isEmpty() && k < stData.vecMoves.size(); ++k) {
            const int m = stData.vecMoves[k];
            int seen = -1;
            for (int i = after + 1; i < out.frames.size() && seen < 0; ++i)
                if (shows(m, out.frames[base], out.frames[i]))
                    seen = i;
            if (seen < 0) {
                why = after == base ? QStringLiteral("move %1 (%2) not seen after the baseline photo[%3]").arg(k).arg(QLatin1String(moveName(m))).arg(base)
                                    : QStringLiteral("move %1 (%2) not seen after photo[%3], which showed the move before")
                                          .arg(k).arg(QLatin1String(moveName(m))).arg(after);
                break;
            }
            stData.vecMovePhoto.append(seen);
            ++stData.iMovesSeen;
            after = seen;
        }
        // Copies fail the challenge whatever moves they seem to show (copies by bytes or pixels end the
        // analysis before any face is measured).
        if (out.finding != VQLS_NONE)
            why = QStringLiteral("the series holds copies: %1").arg(out.detail);
        stData.bPassed = why.isEmpty();
        stData.strDetail = stData.bPassed ? QStringLiteral("every move seen in order; %1").arg(out.detail) : why;
        DVZ_LOG_INFO(QStringLiteral("live challenge of %1 moves on %2 photos: %3")
                         .arg(stData.vecMoves.size()).arg(out.frames.size()).arg(stData.strDetail));
    } catch (...) {
        stData.bPassed = false;
        stData.strDetail = QStringLiteral("challenge judging failed");
        return false;
    }
    return true;
}
