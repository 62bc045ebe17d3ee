#ifndef VQFACEENGINE_H
#define VQFACEENGINE_H

// The face engine behind VQ_DetectFaceQuality and VQ_PerformFaceComparison, for our own tools:
// detection with boxes, quality sub-measures, head pose, passive liveness and comparison of encoded images.

#include "vqimgprocess.h"   // for VQIMGPROCESS_EXPORT
#include <QByteArray>
#include <QString>
#include <QVector>

// Why a call failed: the photo's fault (answer with an image error) or the engine's (models, memory).
enum class VQFaceFailure {
    None,          // no failure
    ImageRefused,  // the photo is unreadable or refused before decoding (empty, foreign, truncated,
                   // above the size limits, a shape no camera makes, too many segments or chunks)
    NoFace,        // comparison only: a photo shows no face
    EngineFault    // models missing or damaged, or the engine itself failed
};

struct VQFaceBox { float x = 0, y = 0, w = 0, h = 0; float confidence = 0; }; // pixels of the original image

struct VQFaceAnalysis {
    int width = 0, height = 0;          // decoded image size
    QVector<VQFaceBox> faces;           // human faces, most confident first
    double quality = -1;                // 0..100 quality of the largest face (as VQ_DetectFaceQuality's dQuality)
    double sharpness = -1;              // 0..100
    double exposure = -1;               // 0..100, 50 = well exposed; low = dark, high = over-exposed
    double faceSizePx = -1;             // largest face's box side in pixels
    double yaw = 0, pitch = 0, roll = 0;// degrees, largest face
    double liveness = -1;               // 0..1 passive anti-spoofing score of the largest face (-1: not measured)
    int detectorPasses = 0;             // detector passes the photo took (bounded by [imgprocess] maxDetectorPasses)
    QString error;                      // why analysis failed (empty on success)
    VQFaceFailure failure = VQFaceFailure::None; // its kind (None on success)
};

struct VQFaceComparison {
    float score = -1;                   // 0..100 on success
    VQFaceFailure failure = VQFaceFailure::None;
    int photo = 0;                      // the photo the failure concerns: 1 or 2 (0: none, or the engine)
    QString error;                      // why the comparison failed (empty on success)
};

// Analyses an encoded image (JPEG/PNG/BMP bytes). false with error set when it cannot be decoded or a model is missing.
VQIMGPROCESS_EXPORT bool VQ_AnalyseImage(const QByteArray& encoded, VQFaceAnalysis& out, bool withLiveness);
VQIMGPROCESS_EXPORT bool VQ_AnalyseImageFile(const QString& path, VQFaceAnalysis& out, bool withLiveness);
// Similarity 0..100 of the largest faces of two encoded images (same mapping as VQ_PerformFaceComparison).
VQIMGPROCESS_EXPORT bool VQ_CompareImages(const QByteArray& a, const QByteArray& b, float& score);
// The same comparison, telling on failure which photo is at fault and why; one call, no second analysis.
VQIMGPROCESS_EXPORT bool VQ_CompareImagesDetailed(const QByteArray& a, const QByteArray& b, VQFaceComparison& out);

// Every human face of an encoded image with its comparison embedding (the one VQ_CompareImages uses:
// mirror-averaged, L2-normalised), for hosts that keep embeddings between runs.
struct VQFaceEmbedding { VQFaceBox box; QVector<float> feature; };
struct VQFaceEmbeddings {
    int width = 0, height = 0;          // the photo's size
    QVector<VQFaceEmbedding> faces;     // most confident first
    QString error;                      // why it failed (empty on success)
    VQFaceFailure failure = VQFaceFailure::None;
};
VQIMGPROCESS_EXPORT bool VQ_EmbedFaces(const QByteArray& encoded, VQFaceEmbeddings& out);
// What the embeddings depend on besides the photo (the model files and the detection settings), as a
// short hex digest: embeddings stored under another version are to be computed again.
VQIMGPROCESS_EXPORT QString VQ_EmbeddingVersion();
// The 0..100 similarity VQ_CompareImages reports for the cosine of two embeddings.
VQIMGPROCESS_EXPORT float VQ_ScoreFromCosine(double cosine);

#endif // VQFACEENGINE_H
