// The Tencent wrapper's request check and reply handling (CompareFace, DetectLiveFace), through the
// real transport with libcurl replaced by a queued reply.
//
// Input: parts separated by a line "--". Part 0: a first line "compare" or "live", then the
// request text (the JSON request of a comparison, the photo address of a liveness check). Part 1:
// the reply as the curl stand-in reads it (a status line, "200" or "!28", then the body).

#include "curlstub.h"
#include "fuzzcommon.h"
#include "vqtencent.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DvzFuzz::Setup(argc, argv, "[tencent]\nmaxReplyBytes=65536\n");
    VQ_InitTencentFaceApp(QStringLiteral("1250000000"), QStringLiteral("AKIDfuzz"), QStringLiteral("fuzzsecretkey"), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    const QList<QByteArray> parts = DvzFuzz::Parts(pData, iSize);
    QList<CurlStub::Reply> replies;
    for (int i = 1; i < parts.size() && i <= 2; ++i)
        replies.append(CurlStub::FromPart(parts.at(i)));
    CurlStub::Queue(replies);

    QByteArray request;
    const QByteArray call = DvzFuzz::FirstLine(parts.first(), &request).trimmed();
    QString strReply;
    double dScore = -1;
    const EN_VQTenCent_RSLT r = call.startsWith("live")
        ? VQ_TencentLiveCHK(QString::fromUtf8(request), strReply, dScore)
        : VQ_TencentNewFaceComp(QString::fromUtf8(request), strReply, dScore);
    DVZ_FUZZ_CHECK(r <= VQTC_OK && r >= VQTC_UNAVAILABLE);
    if (r == VQTC_OK)
        DVZ_FUZZ_CHECK(std::isfinite(dScore) && dScore >= 0 && dScore <= 100);
    DVZ_FUZZ_CHECK(CurlStub::Transfers() <= 1);
    return 0;
}
