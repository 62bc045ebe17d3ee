// Compiled for 32-bit Windows (i686-w64-mingw32-g++): the VQBaidu records keep their fixed layouts.
#include "vqbaidu.h"

#include <cstddef>

static_assert(sizeof(void*) == 4, "compile this check for a 32-bit target");

static_assert(sizeof(ST_BaiduFaceData) == 72, "ST_BaiduFaceData size");
static_assert(offsetof(ST_BaiduFaceData, pImage) == 0, "pImage");
static_assert(offsetof(ST_BaiduFaceData, iImageIsUrl) == 4, "iImageIsUrl");
static_assert(offsetof(ST_BaiduFaceData, pFaceField) == 8, "pFaceField");
static_assert(offsetof(ST_BaiduFaceData, iMaxFaceNum) == 12, "offset 12");
static_assert(offsetof(ST_BaiduFaceData, dMaxBlur) == 16, "offset 16");
static_assert(offsetof(ST_BaiduFaceData, dMaxOcclusionEye) == 24, "offset 24");
static_assert(offsetof(ST_BaiduFaceData, dMaxOcclusionNose) == 32, "offset 32");
static_assert(offsetof(ST_BaiduFaceData, dMaxOcclusionMouth) == 40, "offset 40");
static_assert(offsetof(ST_BaiduFaceData, iMinIllumination) == 48, "offset 48");
static_assert(offsetof(ST_BaiduFaceData, dMaxOcclusionCheek) == 56, "offset 56");
static_assert(offsetof(ST_BaiduFaceData, iMinFaceSize) == 64, "offset 64");
static_assert(offsetof(ST_BaiduFaceData, iMaxAngle) == 68, "offset 68");

static_assert(sizeof(ST_BaiduFaceCompRst) == 24, "ST_BaiduFaceCompRst size");
static_assert(offsetof(ST_BaiduFaceCompRst, iErrCode) == 0, "iErrCode");
static_assert(offsetof(ST_BaiduFaceCompRst, bKeepReply) == 4, "bKeepReply");
static_assert(offsetof(ST_BaiduFaceCompRst, pReply) == 8, "pReply");
static_assert(offsetof(ST_BaiduFaceCompRst, dScore) == 16, "dScore");

static_assert(sizeof(ST_BaiduFaceLiveRst) == 48, "ST_BaiduFaceLiveRst size");
static_assert(offsetof(ST_BaiduFaceLiveRst, iErrCode) == 0, "iErrCode");
static_assert(offsetof(ST_BaiduFaceLiveRst, bKeepReply) == 4, "bKeepReply");
static_assert(offsetof(ST_BaiduFaceLiveRst, pReply) == 8, "pReply");
static_assert(offsetof(ST_BaiduFaceLiveRst, dScore) == 16, "dScore");
static_assert(offsetof(ST_BaiduFaceLiveRst, iImgIndex) == 24, "iImgIndex");
static_assert(offsetof(ST_BaiduFaceLiveRst, dScore2) == 32, "dScore2");
static_assert(offsetof(ST_BaiduFaceLiveRst, iFaceNum) == 40, "offset 40");
static_assert(offsetof(ST_BaiduFaceLiveRst, iQualityErr) == 44, "iQualityErr");

// The default values from offset 12 on are part of the contract.
int main()
{
    ST_BaiduFaceData d;
    return (d.iMaxFaceNum == 1 && d.iMinIllumination == 80 && d.iMinFaceSize == 40 && d.iMaxAngle == 20) ? 0 : 1;
}
