// Placeholder until the face engine lands: nothing can be measured.
#include "vqimgprocess.h"

bool VQ_DetectFaceQuality(ST_ImgQUlityData&) { return false; }
bool VQ_PerformFaceComparison(const QString&, const QString&, float&) { return false; }
