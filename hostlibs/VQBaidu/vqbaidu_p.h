#ifndef VQBAIDU_P_H
#define VQBAIDU_P_H

// Test support of VQBaidu, not part of its public interface.

#include "vqbaidu.h"

// Forgets every cached access token, so the next call of any endpoint fetches a new one.
VQBAIDU_EXPORT void VQ_BDResetTokenCache();

#endif // VQBAIDU_P_H
