#ifndef FCANNOTATE_H
#define FCANNOTATE_H

// Draws the face engine's findings on a copy of a photo: a box and its confidence per face, the
// quality measures of the largest face in a band at the top (that face's box in green, the others in
// orange), and a legend at the foot saying so.

#include <QJsonObject>
#include <QString>

// Writes the annotated photo to strOut; on failure returns false with strError naming the file.
// jsonFaces receives the boxes and measures that were drawn.
bool FcAnnotate(const QString& strPhoto, const QString& strOut, QJsonObject& jsonFaces, QString& strError);

// The photo as a JPEG whose longer side is at most iMaxSide, annotated or plain, for a report page.
bool FcPhotoJpeg(const QString& strPhoto, bool bAnnotate, int iMaxSide, QByteArray& jpeg, QString& strError);

// Whether the file's first bytes are those of an image format the engine reads.
bool FcLooksLikeImage(const QString& strPath);

// Why the file is no complete image the engine would read (not one of its formats, no size, truncated),
// found by walking its container; empty when it is one. The engine's limits are left to the engine.
QString FcImageProblem(const QString& strPath);

#endif // FCANNOTATE_H
