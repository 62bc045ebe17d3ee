#ifndef FACECHECKLOG_P_H
#define FACECHECKLOG_P_H

// The one log-line pattern of the library: "<source file>, line:<line>, <message>".

#include "vqlog.h"

#include <QString>

namespace FaceCheckLog
{
inline void Write(const char* pszFile, int iLine, int iLevel, const QString& strMsg)
{
    QVQLogFile* pLog = QVQLogFile::GetInstance();
    if (!pLog)
        return;
    // One multi-argument arg(): a "%1" inside the path or the message stays as it is.
    pLog->WriteLogCString(QString::fromLocal8Bit("%1, line:%2, %3")
                              .arg(QString::fromLocal8Bit(pszFile), QString::number(iLine), strMsg),
                          iLevel);
}
} // namespace FaceCheckLog

#define FC_LOG(level, msg) FaceCheckLog::Write(__FILE__, __LINE__, (level), (msg))
#define FC_LOG_INFO(msg) FC_LOG(6, msg)
#define FC_LOG_DEBUG(msg) FC_LOG(7, msg)
#define FC_LOG_ERROR(msg) FC_LOG(3, msg)

#endif // FACECHECKLOG_P_H
