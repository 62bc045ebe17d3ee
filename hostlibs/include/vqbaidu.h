#ifndef VQBAIDU_H
#define VQBAIDU_H

// Baidu face-service wrapper VQBaidu. Depends on the C++ standard library only; the record layouts
// are fixed for 32-bit Windows (little-endian, natural alignment) and checked there.

#include <cstddef>

#if defined(_WIN32)
#  if defined(VQBAIDU_LIBRARY)
#    define VQBAIDU_EXPORT __declspec(dllexport)
#  else
#    define VQBAIDU_EXPORT __declspec(dllimport)
#  endif
#else
#  define VQBAIDU_EXPORT __attribute__((visibility("default")))
#endif

// Results of the VQBaidu calls.
enum EN_VQBaiduResult
{
    VQBD_OK = 0,          // the service judged the request
    VQBD_FAILED = 1,      // any other failure (transport, reply, configuration)
    VQBD_BUSY = 3,        // QPS or concurrency limit of the service
    VQBD_REJECTED = 7,    // request rejected (parameters, credentials, image)
    VQBD_LIVE_OTHER = 8   // liveness: a further error kind (no face in the photos, image not fetched)
};

// One image of a request (72 bytes on 32-bit Windows).
struct ST_BaiduFaceData
{
    const char* pImage;         // NUL-terminated UTF-8: an address, or a local file path
    int iImageIsUrl;            // 1: pImage is an address (image_type URL); 0: a local file sent as BASE64
    const char* pFaceField;     // face_field of the request, or null
    int iMaxFaceNum;            // faces examined per image
    double dMaxBlur;            // quality limits used to derive the quality code
    double dMaxOcclusionEye;
    double dMaxOcclusionNose;
    double dMaxOcclusionMouth;
    int iMinIllumination;
    double dMaxOcclusionCheek;
    int iMinFaceSize;           // pixels
    int iMaxAngle;              // degrees of yaw, pitch or roll

    ST_BaiduFaceData()
        : pImage(nullptr), iImageIsUrl(1), pFaceField(nullptr), iMaxFaceNum(1), dMaxBlur(0.3),
          dMaxOcclusionEye(0.4), dMaxOcclusionNose(0.4), dMaxOcclusionMouth(0.4), iMinIllumination(80),
          dMaxOcclusionCheek(0.4), iMinFaceSize(40), iMaxAngle(20)
    {
    }
};

// Reply of a comparison (24 bytes on 32-bit Windows).
struct ST_BaiduFaceCompRst
{
    int iErrCode;     // the service's error code
    bool bKeepReply;  // ask for the raw reply text in pReply
    char* pReply;     // raw reply, when asked for; release with VQ_BDFreeReply
    double dScore;    // similarity from 0 to 100

    ST_BaiduFaceCompRst() : iErrCode(1), bKeepReply(false), pReply(nullptr), dScore(0.0) {}
};

// Reply of a liveness call (48 bytes on 32-bit Windows).
struct ST_BaiduFaceLiveRst
{
    int iErrCode;     // the service's error code
    bool bKeepReply;  // ask for the raw reply text in pReply
    char* pReply;     // raw reply, when asked for; release with VQ_BDFreeReply
    double dScore;    // liveness score, 0 to 1
    int iImgIndex;    // index in the request of the photo the verdict is about
    double dScore2;   // second value of the reply (0 to 1): the face probability of the judged photo
    int iFaceNum;     // faces in the judged photo, -1 when unknown
    int iQualityErr;  // quality code: 0 none, 1 to 10 a quality finding of the judged photo (exposure, blur,
                      // eye, nose, mouth, cheek, chin occlusion, face too small, pose, incomplete face)

    ST_BaiduFaceLiveRst()
        : iErrCode(1), bKeepReply(false), pReply(nullptr), dScore(-1.0), iImgIndex(-1), dScore2(2.0),
          iFaceNum(-1), iQualityErr(0)
    {
    }
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(ST_BaiduFaceData) == 72, "ST_BaiduFaceData layout");
static_assert(sizeof(ST_BaiduFaceCompRst) == 24, "ST_BaiduFaceCompRst layout");
static_assert(sizeof(ST_BaiduFaceLiveRst) == 48, "ST_BaiduFaceLiveRst layout");
#endif

// Compares the faces of the two images (the standard photo first).
VQBAIDU_EXPORT int VQ_BDVerifyFaceCompare(ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceCompRst& stRst);

// Judges the liveness of the person on the photos.
VQBAIDU_EXPORT int VQ_BDVerifyFaceLiveness(ST_BaiduFaceData* pImages, int iCount, ST_BaiduFaceLiveRst& stRst);

// Releases a reply text handed out through pReply.
VQBAIDU_EXPORT void VQ_BDFreeReply(char* pReply);

#endif // VQBAIDU_H
