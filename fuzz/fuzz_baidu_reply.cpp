// The Baidu wrapper's reply handling: token replies, match and faceverify replies, the resend after
// a refused token, through the real transport with libcurl replaced by queued replies.
//
// Input: parts separated by a line "--". Part 0 picks the call: "match", or "verify N" (N photos,
// 1 to 3). Every further part is one reply in the order the wrapper asks for them (first the token),
// as the curl stand-in reads it: a status line ("200", or "!28" for a failed transfer), then the body.

#include "curlstub.h"
#include "fuzzcommon.h"
#include "vqbaidu.h"
#include "baidutoken_p.h"

#include <QMutexLocker>

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // A small reply limit, so that the transport's limit is reached as well.
    DvzFuzz::Setup(argc, argv, "[baidu]\nmaxReplyBytes=65536\ntotalTimeoutMs=60000\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    const QList<QByteArray> parts = DvzFuzz::Parts(pData, iSize);
    QList<CurlStub::Reply> replies;
    for (int i = 1; i < parts.size() && i <= 6; ++i)
        replies.append(CurlStub::FromPart(parts.at(i)));
    CurlStub::Queue(replies);
    {
        QMutexLocker lock(&BaiduToken::CacheMutex());
        BaiduToken::Cache().clear();
    }

    const QByteArray call = DvzFuzz::FirstLine(parts.first()).trimmed();
    ST_BaiduFaceData images[3];
    const char* const kUrls[3] = {"http://127.0.0.1:9/a.jpg", "http://127.0.0.1:9/b.jpg", "http://127.0.0.1:9/c.jpg"};
    for (int i = 0; i < 3; ++i) {
        images[i].pImage = kUrls[i];
        images[i].iImageIsUrl = 1;
        images[i].pFaceField = "quality";
    }

    if (call.startsWith("match")) {
        ST_BaiduFaceCompRst rst;
        rst.bKeepReply = true;
        const int r = VQ_BDVerifyFaceCompare(images, 2, rst);
        DVZ_FUZZ_CHECK(r == VQBD_OK || r == VQBD_FAILED || r == VQBD_BUSY || r == VQBD_REJECTED);
        if (r == VQBD_OK)
            DVZ_FUZZ_CHECK(std::isfinite(rst.dScore) && rst.dScore >= 0 && rst.dScore <= 100);
        VQ_BDFreeReply(rst.pReply);
    } else {
        const int iCount = qBound(1, call.mid(call.indexOf(' ') + 1).toInt(), 3);
        ST_BaiduFaceLiveRst rst;
        rst.bKeepReply = true;
        const int r = VQ_BDVerifyFaceLiveness(images, iCount, rst);
        DVZ_FUZZ_CHECK(r == VQBD_OK || r == VQBD_FAILED || r == VQBD_BUSY || r == VQBD_REJECTED || r == VQBD_LIVE_OTHER);
        DVZ_FUZZ_CHECK(rst.iQualityErr >= 0 && rst.iQualityErr <= 10);
        if (r == VQBD_OK) {
            DVZ_FUZZ_CHECK(std::isfinite(rst.dScore) && rst.dScore >= 0 && rst.dScore <= 1);
            DVZ_FUZZ_CHECK(std::isfinite(rst.dScore2) && rst.dScore2 >= 0 && rst.dScore2 <= 1);
            DVZ_FUZZ_CHECK(rst.iImgIndex >= -1 && rst.iImgIndex < iCount);
        }
        VQ_BDFreeReply(rst.pReply);
    }
    // One token request and one call, each at most twice.
    DVZ_FUZZ_CHECK(CurlStub::Transfers() <= 4);
    return 0;
}
