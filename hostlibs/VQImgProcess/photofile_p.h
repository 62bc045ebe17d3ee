#ifndef PHOTOFILE_P_H
#define PHOTOFILE_P_H

// Reading a photo's file for the engine's calls: a regular file only, no larger than the limit.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace VQImage
{

// false with strError set when path names no readable regular file or one above maxBytes.
inline bool ReadPhotoFile(const QString& path, qint64 maxBytes, QByteArray& bytes, QString& strError)
{
    QFile f(path);
    // Only a regular file: a FIFO would block the open, a device would read without end.
    if (path.isEmpty() || !QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        strError = QStringLiteral("cannot open image file %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    if (f.size() > maxBytes) {
        strError = QStringLiteral("image file %1 is larger than %2 bytes").arg(QDir::toNativeSeparators(path)).arg(maxBytes);
        return false;
    }
    bytes = f.readAll();
    return true;
}

} // namespace VQImage

#endif // PHOTOFILE_P_H
