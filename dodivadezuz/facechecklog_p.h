#ifndef FACECHECKLOG_P_H
#define FACECHECKLOG_P_H

// The one log-line pattern of the library: "<source file>, line:<line>, <message>".

#include "vqlogline.h"

#define FC_LOG(level, msg) VQLogLine::Write(VQLOGLINE_FILE(), __LINE__, (level), (msg))
#define FC_LOG_INFO(msg) FC_LOG(6, msg)
#define FC_LOG_DEBUG(msg) FC_LOG(7, msg)
#define FC_LOG_ERROR(msg) FC_LOG(3, msg)

#endif // FACECHECKLOG_P_H
