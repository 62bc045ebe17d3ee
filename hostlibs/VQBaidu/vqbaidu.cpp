// Placeholder until the wrapper lands: every call fails.
#include "vqbaidu.h"

int VQ_BDVerifyFaceCompare(ST_BaiduFaceData*, int, ST_BaiduFaceCompRst&) { return VQBD_FAILED; }
int VQ_BDVerifyFaceLiveness(ST_BaiduFaceData*, int, ST_BaiduFaceLiveRst&) { return VQBD_FAILED; }
void VQ_BDFreeReply(char* pReply) { delete[] pReply; }
