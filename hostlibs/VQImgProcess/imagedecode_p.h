#ifndef IMAGEDECODE_P_H
#define IMAGEDECODE_P_H

// Careful decoding of untrusted image bytes: the container is walked before the decoder sees it,
// so an oversized, truncated or foreign file is refused without allocating its pixels.

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

namespace VQImage
{

enum class Format { Unknown, Jpeg, Png, Bmp };

struct Header
{
    Format format = Format::Unknown;
    qint64 width = 0;
    qint64 height = 0;
    bool complete = false; // the container ends where it should (EOI, IEND, pixel array present)
};

// Reads the format, the declared size and whether the file is complete; false when the bytes are
// no JPEG, PNG or BMP at all.
bool ReadHeader(const QByteArray& bytes, Header& header);

// Decodes into an 8-bit BGR image. false with strError set when the bytes are empty, foreign,
// truncated, above maxPixels, or the decoder fails.
bool Decode(const QByteArray& bytes, qint64 maxPixels, cv::Mat& bgr, QString& strError);

} // namespace VQImage

#endif // IMAGEDECODE_P_H
