// Placeholder until the face engine lands: nothing can be measured.
#include "vqimgprocess.h"
#include "vqfaceengine.h"

bool VQ_DetectFaceQuality(ST_ImgQUlityData&) { return false; }
bool VQ_PerformFaceComparison(const QString&, const QString&, float&) { return false; }

bool VQ_AnalyseImage(const QByteArray&, VQFaceAnalysis& out, bool)
{
    out = VQFaceAnalysis();
    out.error = QStringLiteral("face engine not built");
    return false;
}

bool VQ_AnalyseImageFile(const QString&, VQFaceAnalysis& out, bool)
{
    out = VQFaceAnalysis();
    out.error = QStringLiteral("face engine not built");
    return false;
}

bool VQ_CompareImages(const QByteArray&, const QByteArray&, float&) { return false; }
