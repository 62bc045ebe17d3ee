#ifndef FACECHECKDETAIL_P_H
#define FACECHECKDETAIL_P_H

// The string forms of the values the threads write into the detail objects.

#include "facecheckrecords.h"

#include <QDateTime>
#include <QString>

namespace FCDetailText
{
// A result code or service number in decimal.
inline QString Code(int iCode) { return QString::number(iCode); }
// A score as QString::arg formats a double by default (general format, six significant digits).
inline QString Score(double dScore) { return QStringLiteral("%1").arg(dScore); }
// The current local time in the results' form.
inline QString Now() { return QDateTime::currentDateTime().toString(FCTimeFormat()); }
} // namespace FCDetailText

#endif // FACECHECKDETAIL_P_H
