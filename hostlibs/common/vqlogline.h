#ifndef VQLOGLINE_H
#define VQLOGLINE_H

// The one log-line pattern of the project, "<source file>, line:<line>, <message>", written through
// the log sink of VQLog. Header-only, so the library and each service library share it without a
// further link dependency.

#include "vqlog.h"

#include <QString>

namespace VQLogLine
{
// strFile: the source file's name as the line shows it.
inline void Write(const QString& strFile, int iLine, int iLevel, const QString& strMsg)
{
    QVQLogFile* pLog = QVQLogFile::GetInstance();
    if (!pLog)
        return;
    // Put together piece by piece: a "%1" inside the path or the message stays as it is.
    QString strLine;
    strLine.reserve(strFile.size() + strMsg.size() + 20);
    strLine.append(strFile).append(QLatin1String(", line:")).append(QString::number(iLine)).append(QLatin1String(", ")).append(strMsg);
    pLog->WriteLogCString(strLine, iLevel);
}
inline void Write(const char* pszFile, int iLine, int iLevel, const QString& strMsg)
{
    Write(QString::fromLocal8Bit(pszFile), iLine, iLevel, strMsg);
}
} // namespace VQLogLine

// The source file's name converted once per place that logs, not at every line.
// Never destroyed, like the log sink: a check thread may still log while the process shuts down.
#define VQLOGLINE_FILE() ([]() -> const QString& { static const QString* s = new QString(QString::fromLocal8Bit(__FILE__)); return *s; }())

#endif // VQLOGLINE_H
