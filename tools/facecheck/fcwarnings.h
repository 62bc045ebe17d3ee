#ifndef FCWARNINGS_H
#define FCWARNINGS_H

// What a compare record's verdict does not say: the score is that of the largest face of each photo, so
// a photo showing several faces is named (the verdict stays the library's).

#include <QJsonObject>
#include <QStringList>

// The live photo's faces (measured, or --faces / the pairs file's column) from the record; with
// registeredFile, also that photo's faces, counted by the local engine.
QStringList FcCompareWarnings(const QJsonObject& rec, const QString& registeredFile = QString());

#endif // FCWARNINGS_H
