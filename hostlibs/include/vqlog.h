#ifndef VQLOG_H
#define VQLOG_H

// Log sink of the log library VQLog.

#include <QString>
#include <QtCore/qglobal.h>

#if defined(VQLOG_LIBRARY)
#  define VQLOG_EXPORT Q_DECL_EXPORT
#else
#  define VQLOG_EXPORT Q_DECL_IMPORT
#endif

class QVQLogFilePrivate;

class VQLOG_EXPORT QVQLogFile
{
public:
    // The process-wide sink; may be null.
    static QVQLogFile* GetInstance();

    // Writes one line of text at a level (syslog numbering: 3 error, 6 info, 7 debug).
    // Safe for concurrent calls. The result is 0 when the line was written.
    int WriteLogCString(const QString& strText, int iLevel);

private:
    QVQLogFile();
    ~QVQLogFile();
    QVQLogFile(const QVQLogFile&) = delete;
    QVQLogFile& operator=(const QVQLogFile&) = delete;

    QVQLogFilePrivate* d;
};

#endif // VQLOG_H
