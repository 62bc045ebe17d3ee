// Image analysis: face count and quality of a photo, similarity of the faces of two photos.
// Settings, group [imgprocess]: modelDir (folder of the ONNX models; default: $DVZ_MODEL_DIR,
// <application dir>/models, <application dir>/../share/dodivadezuz/models, then the cache that
// scripts/fetch-models.sh fills), maxPixels (default 40000000), maxFileBytes (default 100 MiB),
// maxDecodeBytes (memory one photo's decode may hold, default 128 MiB), maxDecodeBytesInFlight (what
// all decodes of the process may hold together, default 256 MiB, 0: no limit),
// detectThreshold (default 0.7), minFacePx (smallest face searched for, default 30), minFaceFraction
// (smallest face as a share of the shorter side), maxDetectorPasses (default 8), traceCandidates
// (log every detector candidate, default false), featureCacheEntries (comparison features of recent
// photos kept, default 16, 0: none, at most 1024).
// Every entry point catches everything: a failure is a false result, the -1 measures and one log line
// naming the cause; a photo refused or unreadable is told apart from an engine fault (VQFaceFailure).

#include "vqimgprocess.h"
#include "vqfaceengine.h"

#include "faceengine_p.h"
#include "featurecache_p.h"
#include "imagedecode_p.h"
#include "photofile_p.h"

#include "dvzsha256_p.h"

#include "dvzlog_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace
{

// A failure: its kind, its text and the photo it concerns (comparison: 1 or 2).
struct Failure
{
    VQFaceFailure kind = VQFaceFailure::None;
    QString text;
    int photo = 0;
    bool Set(VQFaceFailure k, const QString& t)
    {
        kind = k;
        text = t;
        return false;
    }
};

bool readFile(const QString& path, qint64 maxBytes, QByteArray& bytes, Failure& fail)
{
    QString error;
    return VQImage::ReadPhotoFile(path, maxBytes, bytes, error) || fail.Set(VQFaceFailure::ImageRefused, error);
}

// Decodes at the working resolution: no finer than the smallest face searched for needs (a large
// JPEG at a half, a quarter or an eighth); *scale takes working pixels back to the photo's.
bool decode(const QByteArray& bytes, const VQEngine::Config& cfg, cv::Mat& bgr, Failure& fail, double* scale = nullptr)
{
    QString error;
    int reduction = 1;
    if (!VQImage::Decode(bytes, cfg.maxPixels, bgr, error, VQEngine::WorkingShortSide(cfg), &reduction, cfg.maxDecodeBytes,
                         cfg.maxDecodeBytesInFlight))
        return fail.Set(VQFaceFailure::ImageRefused, error);
    if (scale)
        *scale = reduction;
    return true;
}

// Runs fn, turning whatever it throws into an engine fault.
template <typename Fn>
bool guarded(Failure& fail, Fn fn)
{
    try {
        return fn();
    } catch (const VQEngine::ModelError& e) {
        return fail.Set(VQFaceFailure::EngineFault, e.Text());
    } catch (const cv::Exception& e) {
        return fail.Set(VQFaceFailure::EngineFault, QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified()));
    } catch (const std::exception& e) {
        return fail.Set(VQFaceFailure::EngineFault, QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        return fail.Set(VQFaceFailure::EngineFault, QStringLiteral("face engine failed"));
    }
}

bool acquire(VQEngine::Lease& engine, const VQEngine::Config& cfg, Failure& fail)
{
    QString error;
    if (engine.Acquire(cfg, error))
        return true;
    return fail.Set(VQFaceFailure::EngineFault, error);
}

// Decodes and measures; false with fail set on any failure.
bool measureBytes(const QByteArray& bytes, const VQEngine::Config& cfg, bool withPose, bool withLiveness,
                  VQEngine::Measures& m, Failure& fail)
{
    return guarded(fail, [&] {
        VQEngine::Lease engine;
        engine.Prepare(cfg); // a process's first call: the detector loads while the photo decodes
        cv::Mat bgr;
        double scale = 1;
        if (!decode(bytes, cfg, bgr, fail, &scale))
            return false;
        if (!acquire(engine, cfg, fail))
            return false;
        engine->Measure(bgr, cfg, withPose, withLiveness, m, scale);
        if (scale != 1) {
            // The photo's own size, as its header declares it (turned as the decoder turned it).
            VQImage::Header h;
            if (VQImage::ReadHeader(bytes, h)) {
                const bool turned = (h.width > h.height) != (bgr.cols > bgr.rows) && h.width != h.height;
                m.width = int(turned ? h.height : h.width);
                m.height = int(turned ? h.width : h.height);
            }
        }
        return true;
    });
}

// Embedding of the largest human face; false with fail set when there is none.
bool largestFaceFeature(const cv::Mat& bgr, const VQEngine::Config& cfg, VQEngine::Lease& engine,
                        std::vector<float>& feature, Failure& fail)
{
    bool washedOut = false;
    const cv::Mat work = VQEngine::ForDetection(bgr, &washedOut);
    std::vector<VQEngine::Face> faces = engine->Detect(work, cfg, nullptr, true, washedOut);
    if (faces.empty())
        return fail.Set(VQFaceFailure::NoFace, QStringLiteral("no face found"));
    VQEngine::Face& f = faces.front();
    engine->Feature(work, f, true);
    feature = f.feature;
    return true;
}

const char* ordinal(int photo) { return photo == 1 ? "first" : "second"; }

// Both photos are decoded before an engine is leased: a refused photo holds no engine. A photo whose
// feature is cached under the same bytes and settings is neither decoded nor detected again.
bool compareBytes(const QByteArray& a, const QByteArray& b, const VQEngine::Config& cfg, float& score, Failure& fail)
{
    const bool ok = guarded(fail, [&] {
        const QByteArray* photo[2] = {&a, &b};
        VQEngine::FeatureCache& cache = VQEngine::FeatureCache::Instance();
        const int entries = cfg.featureCacheEntries;
        QByteArray key[2];
        std::vector<float> feature[2];
        bool known[2] = {false, false};
        if (entries > 0) {
            const QByteArray setup = VQEngine::FeatureCache::Setup(cfg);
            for (int i = 0; i < 2; ++i) {
                key[i] = VQEngine::FeatureCache::KeyFor(*photo[i], setup);
                known[i] = cache.Find(key[i], entries, feature[i]);
                if (known[i])
                    DVZ_LOG_DEBUG(QStringLiteral("comparison feature of the %1 photo taken from the cache").arg(QLatin1String(ordinal(i + 1))));
            }
        } else {
            cache.Trim(0);
        }
        // What is to be computed; the same photo twice is computed once.
        const bool twin = entries > 0 && !known[1] && key[1] == key[0];
        const bool need[2] = {!known[0], !known[1] && !twin};
        cv::Mat img[2];
        for (int i = 0; i < 2; ++i) {
            fail.photo = i + 1;
            if (need[i] && !decode(*photo[i], cfg, img[i], fail))
                return false;
        }
        fail.photo = 0;
        if (need[0] || need[1]) {
            VQEngine::Lease engine;
            if (!acquire(engine, cfg, fail))
                return false;
            for (int i = 0; i < 2; ++i) {
                fail.photo = i + 1;
                if (need[i] && !largestFaceFeature(img[i], cfg, engine, feature[i], fail))
                    return false;
                if (need[i])
                    cache.Store(key[i], feature[i], entries);
            }
        }
        if (twin)
            feature[1] = feature[0];
        fail.photo = 0;
        score = VQEngine::ScoreFromCosine(VQEngine::Cosine(feature[0], feature[1]));
        return true;
    });
    if (!ok && fail.kind == VQFaceFailure::EngineFault)
        fail.photo = 0;
    if (!ok && fail.photo > 0)
        fail.text = QStringLiteral("%1 image: %2").arg(QLatin1String(ordinal(fail.photo)), fail.text);
    return ok;
}

void fillAnalysis(const VQEngine::Measures& m, VQFaceAnalysis& out)
{
    out.width = m.width;
    out.height = m.height;
    for (const VQEngine::Face& f : m.faces) {
        VQFaceBox b;
        b.x = f.box.x;
        b.y = f.box.y;
        b.w = f.box.width;
        b.h = f.box.height;
        b.confidence = f.confidence;
        out.faces.push_back(b);
    }
    out.quality = m.quality;
    out.sharpness = m.sharpness;
    out.exposure = m.exposure;
    out.faceSizePx = m.faceSizePx;
    out.yaw = m.yaw;
    out.pitch = m.pitch;
    out.roll = m.roll;
    out.liveness = m.liveness;
    out.detectorPasses = m.detectorPasses;
}

} // namespace

bool VQ_CheckFaceModels(QString& strError)
{
    strError.clear();
    try {
        strError = VQEngine::CheckDetectionModels(VQEngine::ReadConfig());
    } catch (...) {
        strError = QStringLiteral("face engine failed while reading its models");
    }
    if (!strError.isEmpty())
        DVZ_LOG_ERROR(QStringLiteral("face engine cannot detect: %1").arg(strError));
    return strError.isEmpty();
}

bool VQ_DetectFaceQuality(ST_ImgQUlityData& stData)
{
    stData.dQuality = -1.0;
    stData.iDetectFaceNum = -1;
    stData.iQualityExt1 = -1;
    stData.iQualityExt2 = -1;
    stData.dMultiFaceScore = -1.0;
    Failure fail;
    QByteArray bytes;
    VQEngine::Measures m;
    const bool ok = guarded(fail, [&] {
        const VQEngine::Config cfg = VQEngine::ReadConfig();
        return readFile(stData.strLocalPath, cfg.maxFileBytes, bytes, fail) && measureBytes(bytes, cfg, false, false, m, fail);
    });
    if (!ok) {
        DVZ_LOG_INFO(QStringLiteral("face quality of %1 not measured: %2").arg(QDir::toNativeSeparators(stData.strLocalPath), fail.text));
        return false;
    }
    stData.iDetectFaceNum = int(m.faces.size());
    stData.dMultiFaceScore = m.faces.size() >= 2 ? double(m.faces[1].confidence) : 0.0;
    if (m.largest >= 0) {
        stData.dQuality = m.quality;
        stData.iQualityExt1 = int(std::lround(m.sharpness));
        stData.iQualityExt2 = int(std::lround(m.exposure));
    }
    DVZ_LOG_INFO(QStringLiteral("face quality of %1: faces %2, quality %3, sharpness %4, exposure %5, second face %6")
                     .arg(QDir::toNativeSeparators(stData.strLocalPath)).arg(stData.iDetectFaceNum)
                     .arg(stData.dQuality, 0, 'f', 1).arg(stData.iQualityExt1).arg(stData.iQualityExt2)
                     .arg(stData.dMultiFaceScore, 0, 'f', 3));
    return true;
}

bool VQ_PerformFaceComparison(const QString& strImgA, const QString& strImgB, float& fScore)
{
    Failure fail;
    float score = 0;
    const bool ok = guarded(fail, [&] {
        const VQEngine::Config cfg = VQEngine::ReadConfig();
        QByteArray a, b;
        fail.photo = 1;
        if (!readFile(strImgA, cfg.maxFileBytes, a, fail))
            return false;
        fail.photo = 2;
        if (!readFile(strImgB, cfg.maxFileBytes, b, fail))
            return false;
        fail.photo = 0;
        return compareBytes(a, b, cfg, score, fail);
    });
    if (!ok) {
        // Names the photo at fault, by order and by path, when it is one of them.
        const QString which = fail.kind == VQFaceFailure::NoFace
                                  ? QStringLiteral(" (no face in the %1 photo, %2)")
                                        .arg(QLatin1String(ordinal(fail.photo)),
                                             QDir::toNativeSeparators(fail.photo == 1 ? strImgA : strImgB))
                                  : QString();
        DVZ_LOG_INFO(QStringLiteral("face comparison of %1 and %2 failed: %3%4")
                         .arg(QDir::toNativeSeparators(strImgA), QDir::toNativeSeparators(strImgB), fail.text, which));
        return false;
    }
    fScore = score;
    DVZ_LOG_INFO(QStringLiteral("face comparison of %1 and %2: similarity %3")
                     .arg(QDir::toNativeSeparators(strImgA), QDir::toNativeSeparators(strImgB)).arg(double(score), 0, 'f', 2));
    return true;
}

bool VQ_AnalyseImage(const QByteArray& encoded, VQFaceAnalysis& out, bool withLiveness)
{
    out = VQFaceAnalysis();
    VQEngine::Measures m;
    Failure fail;
    const bool ok = guarded(fail, [&] {
        return measureBytes(encoded, VQEngine::ReadConfig(), true, withLiveness, m, fail)
               && guarded(fail, [&] { fillAnalysis(m, out); return true; });
    });
    if (!ok) {
        out = VQFaceAnalysis();
        out.error = fail.text;
        out.failure = fail.kind;
        DVZ_LOG_INFO(QStringLiteral("image analysis failed: %1").arg(fail.text));
        return false;
    }
    return true;
}

bool VQ_AnalyseImageFile(const QString& path, VQFaceAnalysis& out, bool withLiveness)
{
    out = VQFaceAnalysis();
    QByteArray bytes;
    Failure fail;
    const bool ok = guarded(fail, [&] { return readFile(path, VQEngine::ReadConfig().maxFileBytes, bytes, fail); });
    if (!ok) {
        out.error = fail.text;
        out.failure = fail.kind;
        DVZ_LOG_INFO(QStringLiteral("image analysis failed: %1").arg(fail.text));
        return false;
    }
    return VQ_AnalyseImage(bytes, out, withLiveness);
}

bool VQ_CompareImagesDetailed(const QByteArray& a, const QByteArray& b, VQFaceComparison& out)
{
    out = VQFaceComparison();
    Failure fail;
    float s = 0;
    const bool ok = guarded(fail, [&] { return compareBytes(a, b, VQEngine::ReadConfig(), s, fail); });
    if (!ok) {
        out.failure = fail.kind;
        out.photo = fail.photo;
        out.error = fail.text;
        DVZ_LOG_INFO(QStringLiteral("face comparison failed: %1").arg(fail.text));
        return false;
    }
    out.score = s;
    return true;
}

bool VQ_CompareImages(const QByteArray& a, const QByteArray& b, float& score)
{
    VQFaceComparison c;
    if (!VQ_CompareImagesDetailed(a, b, c))
        return false;
    score = c.score;
    return true;
}

bool VQ_EmbedFaces(const QByteArray& encoded, VQFaceEmbeddings& out)
{
    out = VQFaceEmbeddings();
    Failure fail;
    const bool ok = guarded(fail, [&] {
        const VQEngine::Config cfg = VQEngine::ReadConfig();
        VQEngine::Lease engine;
        engine.Prepare(cfg);
        cv::Mat bgr;
        double scale = 1;
        if (!decode(encoded, cfg, bgr, fail, &scale))
            return false;
        if (!acquire(engine, cfg, fail))
            return false;
        bool washedOut = false;
        const cv::Mat work = VQEngine::ForDetection(bgr, &washedOut);
        std::vector<VQEngine::Face> faces = engine->Detect(work, cfg, nullptr, false, washedOut);
        out.width = int(std::lround(bgr.cols * scale));
        out.height = int(std::lround(bgr.rows * scale));
        for (VQEngine::Face& f : faces) {
            engine->Feature(work, f, true);
            VQFaceEmbedding e;
            e.box.x = float(f.box.x * scale);
            e.box.y = float(f.box.y * scale);
            e.box.w = float(f.box.width * scale);
            e.box.h = float(f.box.height * scale);
            e.box.confidence = f.confidence;
            e.feature = QVector<float>(f.feature.begin(), f.feature.end());
            out.faces.push_back(e);
        }
        return true;
    });
    if (!ok) {
        out = VQFaceEmbeddings();
        out.error = fail.text;
        out.failure = fail.kind;
        DVZ_LOG_INFO(QStringLiteral("face embedding failed: %1").arg(fail.text));
        return false;
    }
    return true;
}

QString VQ_EmbeddingVersion()
{
    try {
        const QByteArray setup = VQEngine::FeatureCache::Setup(VQEngine::ReadConfig());
        return QString::fromLatin1(DvzSha256::Hex(setup).left(16));
    } catch (...) {
        return QString();
    }
}

float VQ_ScoreFromCosine(double cosine)
{
    return VQEngine::ScoreFromCosine(cosine);
}
