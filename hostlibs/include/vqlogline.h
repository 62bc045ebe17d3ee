#ifndef VQLOGLINE_H
#define VQLOGLINE_H

// The one log-line pattern of the project, "<source file>, line:<line>, <message>", written through
// the log sink of VQLog. Header-only, so the library and each service library share it without a
// further link dependency.

#include "vqlog.h"

#include <QString>

namespace VQLogLine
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
} // namespace VQLogLine

#endif // VQLOGLINE_H
