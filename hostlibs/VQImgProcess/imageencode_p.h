#ifndef IMAGEENCODE_P_H
#define IMAGEENCODE_P_H

// Writing 8-bit BGR images as JPEG (libjpeg), PNG (libpng) or BMP (24 bits, bottom-up, written here),
// the formats the decoder reads, for the tools that save annotated pictures.

#include "imagedecode_p.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

namespace VQImage
{

// The format a file name's suffix asks for (.jpg .jpeg .jpe, .png, .bmp .dib, any case); Unknown else.
Format FormatForName(const QString& strName);

// Encodes bgr (CV_8UC3, or CV_8UC1 grey) in the format given; quality is JPEG's (1..100).
// false with strError set when the image is empty, of another type, or the encoder fails.
bool Encode(const cv::Mat& bgr, Format format, QByteArray& out, QString& strError, int quality = 95);

// Encodes in the format the file's suffix names and writes the file (through a temporary file in
// its folder, renamed over it once complete).
bool WriteFile(const cv::Mat& bgr, const QString& strPath, QString& strError, int quality = 95);

} // namespace VQImage

#endif // IMAGEENCODE_P_H
