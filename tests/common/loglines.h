#ifndef DVZ_TEST_LOGLINES_H
#define DVZ_TEST_LOGLINES_H

// The log lines one source file of the library wrote, through the VQLog double.

#include "vqlog_double.h"

#include <QStringList>

namespace DvzTestKit
{
// "<level> <message>" for each line whose source file is strFile (a file name, as in the line).
inline QStringList LogLinesOf(const QString& strFile)
{
    QStringList out;
    for (const LogDouble::Record& r : LogDouble::Records())
        if (r.file().endsWith(strFile))
            out << QString::number(r.level) + QLatin1Char(' ') + r.message();
    return out;
}
} // namespace DvzTestKit

#endif // DVZ_TEST_LOGLINES_H
