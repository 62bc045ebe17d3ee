#ifndef FCANNOTATE_H
#define FCANNOTATE_H

// Draws the face engine's findings on a copy of a photo: a box and its confidence per face, and the
// quality measures in a band at the top.

#include <QJsonObject>
#include <QString>

// Writes the annotated photo to strOut; on failure returns false with strError naming the file.
// jsonFaces receives the boxes and measures that were drawn.
bool FcAnnotate(const QString& strPhoto, const QString& strOut, QJsonObject& jsonFaces, QString& strError);

// Whether the file's first bytes are those of an image format the engine reads.
bool FcLooksLikeImage(const QString& strPath);

#endif // FCANNOTATE_H
