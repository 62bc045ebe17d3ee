// Image analysis: face count and quality of a photo, similarity of the faces of two photos.
// Settings, group [imgprocess]: modelDir (folder of the ONNX models; default: $DVZ_MODEL_DIR,
// <application dir>/models, <application dir>/../share/dodivadezuz/models, then the cache that
// scripts/fetch-models.sh fills), maxPixels (default 40000000), maxFileBytes (default 100 MiB),
// detectThreshold (default 0.7), minFacePx (smallest face searched for, default 30),
// traceCandidates (log every detector candidate, default false).
// Every entry point catches everything: a failure is a false result, the -1 measures and a log line.

#include "vqimgprocess.h"
#include "vqfaceengine.h"

#include "faceengine_p.h"
#include "imagedecode_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace
{

bool readFile(const QString& path, qint64 maxBytes, QByteArray& bytes, QString& error)
{
    QFile f(path);
    // Only a regular file: a FIFO would block the open, a device would read without end.
    if (path.isEmpty() || !QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open image file %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    if (f.size() > maxBytes) {
        error = QStringLiteral("image file %1 is larger than %2 bytes").arg(QDir::toNativeSeparators(path)).arg(maxBytes);
        return false;
    }
    bytes = f.readAll();
    return true;
}

// Decodes and measures; false with error set on any failure.
bool measureBytes(const QByteArray& bytes, const VQEngine::Config& cfg, bool withPose, bool withLiveness,
                  VQEngine::Measures& m, QString& error)
{
    try {
        cv::Mat bgr;
        if (!VQImage::Decode(bytes, cfg.maxPixels, bgr, error))
            return false;
        VQEngine::Lease engine;
        if (!engine.Acquire(cfg, error))
            return false;
        engine->Measure(bgr, cfg, withPose, withLiveness, m);
        return true;
    } catch (const cv::Exception& e) {
        error = QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified());
    } catch (const std::exception& e) {
        error = QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        error = QStringLiteral("face engine failed");
    }
    return false;
}

// Embedding of the largest face; false with error set when there is none.
bool largestFaceFeature(const QByteArray& bytes, const VQEngine::Config& cfg, VQEngine::Lease& engine,
                        std::vector<float>& feature, QString& error)
{
    cv::Mat bgr;
    if (!VQImage::Decode(bytes, cfg.maxPixels, bgr, error))
        return false;
    std::vector<VQEngine::Face> faces = engine->Detect(bgr, cfg);
    if (faces.empty()) {
        error = QStringLiteral("no face found");
        return false;
    }
    size_t largest = 0;
    for (size_t i = 1; i < faces.size(); ++i)
        if (faces[i].box.area() > faces[largest].box.area())
            largest = i;
    VQEngine::Face& f = faces[largest];
    if (f.feature.empty())
        engine->Feature(bgr, f);
    feature = f.feature;
    return true;
}

bool compareBytes(const QByteArray& a, const QByteArray& b, const VQEngine::Config& cfg, float& score, QString& error)
{
    try {
        VQEngine::Lease engine;
        if (!engine.Acquire(cfg, error))
            return false;
        std::vector<float> fa, fb;
        if (!largestFaceFeature(a, cfg, engine, fa, error)) {
            error = QStringLiteral("first image: %1").arg(error);
            return false;
        }
        if (!largestFaceFeature(b, cfg, engine, fb, error)) {
            error = QStringLiteral("second image: %1").arg(error);
            return false;
        }
        score = VQEngine::ScoreFromCosine(VQEngine::Cosine(fa, fb));
        return true;
    } catch (const cv::Exception& e) {
        error = QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified());
    } catch (const std::exception& e) {
        error = QStringLiteral("face engine failed: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        error = QStringLiteral("face engine failed");
    }
    return false;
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
}

} // namespace

bool VQ_DetectFaceQuality(ST_ImgQUlityData& stData)
{
    stData.dQuality = -1.0;
    stData.iDetectFaceNum = -1;
    stData.iQualityExt1 = -1;
    stData.iQualityExt2 = -1;
    stData.dMultiFaceScore = -1.0;
    QString error;
    QByteArray bytes;
    VQEngine::Measures m;
    bool ok = false;
    try {
        const VQEngine::Config cfg = VQEngine::ReadConfig();
        ok = readFile(stData.strLocalPath, cfg.maxFileBytes, bytes, error) && measureBytes(bytes, cfg, false, false, m, error);
    } catch (...) {
        ok = false;
        error = QStringLiteral("face engine failed");
    }
    if (!ok) {
        VQE_LOG(6, QStringLiteral("face quality of %1 not measured: %2").arg(QDir::toNativeSeparators(stData.strLocalPath), error));
        return false;
    }
    stData.iDetectFaceNum = int(m.faces.size());
    stData.dMultiFaceScore = m.faces.size() >= 2 ? double(m.faces[1].confidence) : 0.0;
    if (m.largest >= 0) {
        stData.dQuality = m.quality;
        stData.iQualityExt1 = int(std::lround(m.sharpness));
        stData.iQualityExt2 = int(std::lround(m.exposure));
    }
    VQE_LOG(6, QStringLiteral("face quality of %1: faces %2, quality %3, sharpness %4, exposure %5, second face %6")
                   .arg(QDir::toNativeSeparators(stData.strLocalPath)).arg(stData.iDetectFaceNum)
                   .arg(stData.dQuality, 0, 'f', 1).arg(stData.iQualityExt1).arg(stData.iQualityExt2)
                   .arg(stData.dMultiFaceScore, 0, 'f', 3));
    return true;
}

bool VQ_PerformFaceComparison(const QString& strImgA, const QString& strImgB, float& fScore)
{
    QString error;
    bool ok = false;
    float score = 0;
    try {
        const VQEngine::Config cfg = VQEngine::ReadConfig();
        QByteArray a, b;
        ok = readFile(strImgA, cfg.maxFileBytes, a, error) && readFile(strImgB, cfg.maxFileBytes, b, error)
             && compareBytes(a, b, cfg, score, error);
    } catch (...) {
        ok = false;
        error = QStringLiteral("face engine failed");
    }
    if (!ok) {
        VQE_LOG(6, QStringLiteral("face comparison of %1 and %2 failed: %3")
                       .arg(QDir::toNativeSeparators(strImgA), QDir::toNativeSeparators(strImgB), error));
        return false;
    }
    fScore = score;
    VQE_LOG(6, QStringLiteral("face comparison of %1 and %2: similarity %3")
                   .arg(QDir::toNativeSeparators(strImgA), QDir::toNativeSeparators(strImgB)).arg(double(score), 0, 'f', 2));
    return true;
}

bool VQ_AnalyseImage(const QByteArray& encoded, VQFaceAnalysis& out, bool withLiveness)
{
    out = VQFaceAnalysis();
    VQEngine::Measures m;
    QString error;
    bool ok = false;
    try {
        ok = measureBytes(encoded, VQEngine::ReadConfig(), true, withLiveness, m, error);
    } catch (...) {
        error = QStringLiteral("face engine failed");
    }
    if (!ok) {
        out.error = error;
        VQE_LOG(6, QStringLiteral("image analysis failed: %1").arg(error));
        return false;
    }
    try {
        fillAnalysis(m, out);
    } catch (...) {
        out = VQFaceAnalysis();
        out.error = QStringLiteral("out of memory");
        return false;
    }
    return true;
}

bool VQ_AnalyseImageFile(const QString& path, VQFaceAnalysis& out, bool withLiveness)
{
    out = VQFaceAnalysis();
    QByteArray bytes;
    QString error;
    bool ok = false;
    try {
        ok = readFile(path, VQEngine::ReadConfig().maxFileBytes, bytes, error);
    } catch (...) {
        error = QStringLiteral("cannot read image file");
    }
    if (!ok) {
        out.error = error;
        VQE_LOG(6, QStringLiteral("image analysis failed: %1").arg(error));
        return false;
    }
    return VQ_AnalyseImage(bytes, out, withLiveness);
}

bool VQ_CompareImages(const QByteArray& a, const QByteArray& b, float& score)
{
    QString error;
    float s = 0;
    bool ok = false;
    try {
        ok = compareBytes(a, b, VQEngine::ReadConfig(), s, error);
    } catch (...) {
        error = QStringLiteral("face engine failed");
    }
    if (!ok) {
        VQE_LOG(6, QStringLiteral("face comparison failed: %1").arg(error));
        return false;
    }
    score = s;
    return true;
}
