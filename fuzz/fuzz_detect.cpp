// Detection, quality measures and liveness on small decoded images: the engine's whole path for one
// photo. Needs the face models (scripts/fetch-models.sh); keep -max_len small so each run is quick.

#include "fuzzcommon.h"
#include "vqfaceengine.h"

#include <QFile>

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DvzFuzz::Setup(argc, argv);
    // Without the models every photo would fail early and the run would prove nothing.
    QFile f(QStringLiteral(DVZ_SAMPLES_DIR "/exam_640x480_two_faces.jpg"));
    VQFaceAnalysis a;
    if (!f.open(QIODevice::ReadOnly) || !VQ_AnalyseImage(f.readAll(), a, true) || a.faces.isEmpty()) {
        std::fprintf(stderr, "fuzz_detect: the engine does not judge the sample photo: %s\n", qPrintable(a.error));
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(pData), int(iSize));
    VQFaceAnalysis a;
    const bool bOk = VQ_AnalyseImage(bytes, a, true);
    DVZ_FUZZ_CHECK(bOk == a.error.isEmpty());
    if (!bOk)
        return 0;
    DVZ_FUZZ_CHECK(a.width > 0 && a.height > 0);
    for (const VQFaceBox& b : a.faces)
        DVZ_FUZZ_CHECK(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h) && b.w >= 0
                       && b.h >= 0);
    DVZ_FUZZ_CHECK(a.quality == -1 || (a.quality >= 0 && a.quality <= 100));
    DVZ_FUZZ_CHECK(a.liveness == -1 || (a.liveness >= 0 && a.liveness <= 1));
    return 0;
}
