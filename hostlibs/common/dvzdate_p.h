#ifndef DVZDATE_P_H
#define DVZDATE_P_H

// Dates for signatures and log lines, put together from the date's fields. Qt 5 formats a date (with
// a format string or in the ISO form alike) through its calendar registry, and with a format string
// through the system locale: it fills both on first use without a lock, so concurrent first calls on
// check threads could get an empty text or crash, and a locale with other digits would change them.
// The fields (QDate::year() and the like) need neither.

#include <QByteArray>
#include <QDateTime>

#include <cstdio>

namespace DvzDate
{
// "yyyy-MM-dd".
inline QByteArray IsoDate(const QDate& d)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year(), d.month(), d.day());
    return QByteArray(buf);
}

// "yyyyMMddThhmmssZ" of a time in UTC.
inline QByteArray CompactUtc(const QDateTime& when)
{
    const QDateTime utc = when.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                  t.second());
    return QByteArray(buf);
}

// "yyyy-MM-dd hh:mm:ss.zzz" of a local time.
inline QByteArray LocalStamp(const QDateTime& when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.year(), d.month(), d.day(), t.hour(),
                  t.minute(), t.second(), t.msec());
    return QByteArray(buf);
}
} // namespace DvzDate

#endif // DVZDATE_P_H
