#ifndef FCIDENTIFY_H
#define FCIDENTIFY_H

// Who is in a photo: its face compared by the local engine with a gallery of one photo per known
// person, each file named after the person ("Grace Hopper.jpg"). The gallery is read once.

#include "fcoptions.h"

#include <QJsonObject>
#include <QStringList>

class QThread;

// Main thread, before any identification: reads and measures the gallery. False with strError when
// the folder holds no usable photo; notes name the photos left out and why.
bool FcLoadGallery(const QString& strFolder, QString& strError, QStringList& notes);

// One identification on a thread of its own; read its result after the thread has finished.
QThread* FcIdentifyStart(const QString& strPhoto, const FcOptions& opt);
void FcIdentifyCancel(QThread* t);
// "matches" (best first, at most --top), "identified" (the person, or null), "passed"; or "error".
QJsonObject FcIdentifyResult(QThread* t);

#endif // FCIDENTIFY_H
