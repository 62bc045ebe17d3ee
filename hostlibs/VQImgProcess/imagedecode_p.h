#ifndef IMAGEDECODE_P_H
#define IMAGEDECODE_P_H

// Careful decoding of untrusted image bytes: the container is walked before the decoder sees it,
// so an oversized, truncated, foreign or oddly shaped file, or one with more segments or chunks than
// any camera or editor writes, is refused without allocating its pixels.

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

namespace VQImage
{

enum class Format { Unknown, Jpeg, Png, Bmp };

// Shapes no camera makes, and what decoding and warping handle (OpenCV's remap stops below 32768).
const qint64 kMaxSide = 16384;
const double kMaxAspect = 10.0;      // longer side over shorter side
// Container walk: JPEG segments (markers with a length, scans included) and scans, PNG chunks.
const int kMaxJpegSegments = 1000;   // libjpeg's marker handling grows with the square of the count
const int kMaxJpegScans = 64;        // every progressive scan is a pass over the whole image
const int kMaxPngChunks = 256;       // chunks other than IDAT
const int kMaxPngDataChunks = 65536; // IDAT chunks (encoders split the data into chunks of 8 KiB or more)
// Decode memory: what one decode may hold at once (the output, a progressive or multi-scan JPEG's
// coefficients, the libraries' rows), and what all the process' decodes together may hold.
const qint64 kMaxDecodeBytes = qint64(128) << 20;
const qint64 kMaxDecodeBytesInFlight = qint64(256) << 20;
// The PNG or BMP image a caller that takes a reduced one keeps after the decode: at most this (about
// 5.5 MP), as a JPEG at the engine's working scale stays within it (the engine holds the image and its
// working copies while it analyses it).
const qint64 kMaxReducedOutputBytes = qint64(16) << 20;

struct Header
{
    Format format = Format::Unknown;
    qint64 width = 0;
    qint64 height = 0;
    bool complete = false; // the container ends where it should (EOI, IEND, pixel array present)
    QString excess;        // why the container walk stopped early (too many segments or chunks), else empty
    qint64 savedBytes = 0; // JPEG: bytes of the APP1 segments the decoder keeps (Exif is read from them)
    bool interlaced = false; // PNG: Adam7
};

// Reads the format, the declared size and whether the file is complete; false when the bytes are
// no JPEG, PNG or BMP at all.
bool ReadHeader(const QByteArray& bytes, Header& header);

// Decodes into an 8-bit BGR image (JPEG by libjpeg, PNG by libpng, BMP here), turned upright by its
// Exif orientation, with the pixels OpenCV's imdecode gives for IMREAD_COLOR. false with strError set
// when the bytes are empty, foreign, truncated, above maxPixels, of a refused shape, with too many
// segments or chunks, of a kind not decoded (run-length BMP), or the decoder fails.
// Every failure is the image's: nothing here depends on the models or the engine.
// keepShortSide > 0: a JPEG whose shorter side holds keepShortSide at a half, a quarter or an eighth
// is decoded at that scale (in the decoder's DCT, far cheaper than decoding whole and shrinking);
// *reduction is then 2, 4 or 8, else 1.
// Memory: a decode needing more than maxDecodeBytes at its scale, or a PNG or BMP whose image would
// pass kMaxReducedOutputBytes, is, when the caller takes a reduced image (reduction given), decoded
// smaller until it fits (a JPEG in the DCT, a PNG or BMP by averaging blocks of pixels row by row, an
// interlaced PNG pass by pass), else refused; what cannot shrink (a progressive or multi-scan JPEG's
// coefficients) over the limit is refused. Decodes of the process wait in turn while the others hold
// more than maxDecodeBytesInFlight (0: no wait), so many heavy photos at once are decoded a few at a
// time instead of all together.
bool Decode(const QByteArray& bytes, qint64 maxPixels, cv::Mat& bgr, QString& strError, int keepShortSide = 0,
            int* reduction = nullptr, qint64 maxDecodeBytes = kMaxDecodeBytes,
            qint64 maxDecodeBytesInFlight = kMaxDecodeBytesInFlight);

// The most decode memory the process' decodes held together, by their estimates, since the last reset
// (for tests and measurements).
qint64 DecodeBytesPeak(bool reset = false);

} // namespace VQImage

#endif // IMAGEDECODE_P_H
