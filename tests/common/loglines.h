#ifndef DVZ_TEST_LOGLINES_H
#define DVZ_TEST_LOGLINES_H

// The log lines one source file of the library wrote, through the VQLog double.

#include "vqlog_double.h"

#include <QStringList>

namespace DvzTestKit
{
// "<level><separator><message>" for each line whose source file is one of files (file names, as in
// the lines), in the order they were written.
inline QStringList LogLinesOf(const QStringList& files, QChar separator)
{
    QStringList out;
    for (const LogDouble::Record& r : LogDouble::Records()) {
        const QString file = r.file();
        for (const QString& f : files) {
            if (file.endsWith(f)) {
                out << QString::number(r.level) + separator + r.message();
                break;
            }
        }
    }
    return out;
}

// "<level> <message>" for each line whose source file is strFile.
inline QStringList LogLinesOf(const QString& strFile)
{
    return LogLinesOf(QStringList{strFile}, QLatin1Char(' '));
}
} // namespace DvzTestKit

#endif // DVZ_TEST_LOGLINES_H
