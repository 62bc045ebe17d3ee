#ifndef FCIDENTIFY_H
#define FCIDENTIFY_H

// Who is in a photo: every face of it searched for in the gallery (fcgallery.h) of one photo per
// known person, each file named after the person ("Grace Hopper.jpg").

#include "fcoptions.h"

#include <QJsonObject>
#include <QStringList>

class QThread;

// Main thread, before any identification: brings the gallery's index up to date and prepares the
// search. False with strError when the folder holds no usable photo; notes name the photos left out
// and why, and names given twice.
bool FcLoadGallery(const QString& strFolder, const QString& strIndex, QString& strError, QStringList& notes);

// One identification on a thread of its own; read its result after the thread has finished.
QThread* FcIdentifyStart(const QString& strPhoto, const FcOptions& opt);
void FcIdentifyCancel(QThread* t);
// "faceCount", "faces" (one row per face, left to right: "box", "identified" (the person, or null),
// "score", "matches" best first, at most --top), "identified" (the names found, ", "-joined, or
// null), "identifiedCount", "matches" (the best-matched face's), "passed" (a face was identified),
// "gallery" (FcGallery::Summary); or "error".
QJsonObject FcIdentifyResult(QThread* t);

// The text of an identify record, its first line "<what>: <names or unknown>".
QString FcIdentifyText(const QJsonObject& rec, const QString& what);

#endif // FCIDENTIFY_H
