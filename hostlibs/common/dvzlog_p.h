#ifndef DVZLOG_P_H
#define DVZLOG_P_H

// The one log-line family of the library and our service libraries, with named levels (syslog
// numbering): each line "<source file>, line:<line>, <message>" through VQLog's sink.

#include "vqlogline.h"

#define DVZ_LOG(level, msg) VQLogLine::Write(VQLOGLINE_FILE(), __LINE__, (level), (msg))
#define DVZ_LOG_ERROR(msg) DVZ_LOG(3, msg)
#define DVZ_LOG_INFO(msg) DVZ_LOG(6, msg)
#define DVZ_LOG_DEBUG(msg) DVZ_LOG(7, msg)

#endif // DVZLOG_P_H
