// The engine's careful decoding: the container walk of JPEG, PNG and BMP, and the decode call behind
// it. OpenCV's decoders themselves are not the subject; keep -max_len small.

#include "fuzzcommon.h"
#include "imagedecode_p.h"

#include <opencv2/core.hpp>

namespace
{
const qint64 kMaxPixels = 1 << 20;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DvzFuzz::Setup(argc, argv);
    cv::setNumThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(pData), int(iSize));
    VQImage::Header h;
    const bool bKnown = VQImage::ReadHeader(bytes, h);
    DVZ_FUZZ_CHECK(bKnown || h.format == VQImage::Format::Unknown || h.format == VQImage::Format::Png
                   || h.format == VQImage::Format::Bmp);

    cv::Mat bgr;
    QString strError;
    const bool bOk = VQImage::Decode(bytes, kMaxPixels, bgr, strError);
    DVZ_FUZZ_CHECK(bOk == strError.isEmpty() || bOk);
    if (bOk) {
        DVZ_FUZZ_CHECK(bKnown && h.complete);
        DVZ_FUZZ_CHECK(!bgr.empty() && bgr.type() == CV_8UC3);
        // What the walk let through is what was decoded: the pixel limit holds for the decoder too.
        DVZ_FUZZ_CHECK(qint64(bgr.total()) <= kMaxPixels);
    } else {
        DVZ_FUZZ_CHECK(bgr.empty() && !strError.isEmpty());
    }
    return 0;
}
