#ifndef FACECHECKDETAIL_P_H
#define FACECHECKDETAIL_P_H

// The string forms of the values the threads write into the detail objects.

#include "facecheckrecords.h"

#include <QDateTime>
#include <QString>

#include <cstdio>

namespace FCDetailText
{
// A result code or service number in decimal.
inline QString Code(int iCode) { return QString::number(iCode); }
// A score as QString::arg formats a double by default (general format, six significant digits).
inline QString Score(double dScore) { return QStringLiteral("%1").arg(dScore); }
// The current local time in the results' form (FCTimeFormat), put together without parsing a format
// string at each call.
inline QString Now()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                  t.second());
    return QString::fromLatin1(buf);
}
} // namespace FCDetailText

#endif // FACECHECKDETAIL_P_H
