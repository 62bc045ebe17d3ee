// Placeholder until the wrapper lands: every call fails.
#include "vqtencent.h"

void VQ_InitTencentFaceApp(const QString&, const QString&, const QString&, bool) {}
EN_VQTenCent_RSLT VQ_TencentNewFaceComp(QString, QString&, double&) { return VQTC_FAILED; }
EN_VQTenCent_RSLT VQ_TencentLiveCHK(QString, QString&, double&) { return VQTC_FAILED; }
