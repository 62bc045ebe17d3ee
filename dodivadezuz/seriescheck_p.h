#ifndef SERIESCHECK_P_H
#define SERIESCHECK_P_H

// The series check of the liveness threads' screening: a series whose photos are copies of one
// another, or of the registered photo, is refused before any liveness call. A camera never takes two
// identical frames, so this refuses no honest candidate.

#include "facecheckrecords.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace DvzSeries
{

// Names of the reasons, as the liveness details' "seriesCheck" value and the log line give them.
inline QString SameBytes() { return QStringLiteral("sameBytes"); }
inline QString SamePixels() { return QStringLiteral("samePixels"); }
inline QString RegisteredCopy() { return QStringLiteral("registeredCopy"); }
inline QString FlatCopy() { return QStringLiteral("flatCopy"); }

struct Finding
{
    QString strReason; // empty: nothing speaks against the series
    int iPhotoA = -1;  // the photos concerned: indexes into the live photos, -1 for the registered
    int iPhotoB = -1;  // photo (or none)
    bool IsCopy() const { return !strReason.isEmpty(); }
};

// [dodivadezuz] liveSeriesCheck, read at each check (default on).
bool IsOn();

// The local file an address or path names: a file:// URL's file, a plain path itself; empty for
// any other address (http(s) photos are not fetched).
QString LocalFileOf(const QString& strAddressOrPath);

// The registered photo's local file: its strLocalPath, else the file of its file:// address.
QString RegisteredFileOf(const ST_ImgFaceCheckPath& stRegistered);

// Checks the live photos (their strLocalPath: a local file or an address) and the registered photo:
// first the bytes, always (equal addresses, equal files, equal contents), then the engine's series
// analysis where the image library has it. bStrict: the in-exam form, one live photo judged against
// the registered photo only. Safe on many threads at once; bounded per photo.
Finding Check(const QList<ST_ImgFaceCheckPath>& listLive, const ST_ImgFaceCheckPath& stRegistered, bool bStrict);

// The refusal's liveness details: detectResult 2, detectTime, detectFileList and seriesCheck.
void WriteRefusal(QJsonObject& jsonLive, const Finding& f, const QString& strFileList);

// The refusal's log line, naming the reason and the photos by index.
QString LogText(const Finding& f);

} // namespace DvzSeries

#endif // SERIESCHECK_P_H
