#include "imagedecode_p.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VQImage
{
namespace
{

inline quint32 be16(const uchar* p) { return (quint32(p[0]) << 8) | p[1]; }
inline quint32 be32(const uchar* p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }
inline quint32 le16(const uchar* p) { return quint32(p[0]) | (quint32(p[1]) << 8); }
inline quint32 le32(const uchar* p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); }

// Markers are walked segment by segment; entropy-coded data is skipped up to the next real marker
// (a 0xFF not followed by a stuffed 0x00 or a restart marker), so the EOI of an embedded thumbnail
// does not pass for the end of the image.
bool readJpeg(const uchar* p, qint64 n, Header& h)
{
    h.format = Format::Jpeg;
    qint64 pos = 2;
    int segments = 0, scans = 0;
    while (pos < n) {
        while (pos < n && p[pos] != 0xFF)
            ++pos; // extraneous bytes before a marker, which decoders skip as well
        if (pos >= n)
            break;
        while (pos < n && p[pos] == 0xFF)
            ++pos;
        if (pos >= n)
            break;
        const uchar m = p[pos++];
        if (m == 0xD9) {
            h.complete = true;
            break;
        }
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01)
            continue;
        if (++segments > kMaxJpegSegments) {
            h.excess = QStringLiteral("JPEG with more than %1 segments").arg(kMaxJpegSegments);
            break;
        }
        if (m == 0xDA && ++scans > kMaxJpegScans) {
            h.excess = QStringLiteral("JPEG with more than %1 scans").arg(kMaxJpegScans);
            break;
        }
        if (pos + 2 > n)
            break;
        const qint64 len = be16(p + pos);
        if (len < 2 || pos + len > n)
            break;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && len >= 7 && h.width == 0) {
            h.height = be16(p + pos + 3);
            h.width = be16(p + pos + 5);
        }
        pos += len;
        if (m == 0xDA) {
            while (pos + 1 < n) {
                if (p[pos] != 0xFF) {
                    ++pos;
                    continue;
                }
                const uchar next = p[pos + 1];
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7))
                    pos += 2;
                else if (next == 0xFF)
                    ++pos;
                else
                    break;
            }
            if (pos + 1 >= n)
                break;
        }
    }
    return true;
}

bool readPng(const uchar* p, qint64 n, Header& h)
{
    h.format = Format::Png;
    qint64 pos = 8;
    bool first = true;
    int chunks = 0, dataChunks = 0;
    while (pos + 8 <= n) {
        const qint64 len = be32(p + pos);
        const uchar* type = p + pos + 4;
        if (len > n - pos - 12)
            break;
        const bool data = memcmp(type, "IDAT", 4) == 0;
        if (data ? ++dataChunks > kMaxPngDataChunks : ++chunks > kMaxPngChunks) {
            h.excess = data ? QStringLiteral("PNG with more than %1 data chunks").arg(kMaxPngDataChunks)
                            : QStringLiteral("PNG with more than %1 chunks").arg(kMaxPngChunks);
            break;
        }
        if (first) {
            if (memcmp(type, "IHDR", 4) != 0 || len < 8)
                return false;
            h.width = be32(p + pos + 8);
            h.height = be32(p + pos + 12);
            first = false;
        }
        if (memcmp(type, "IEND", 4) == 0) {
            h.complete = true;
            break;
        }
        pos += 12 + len;
    }
    return !first;
}

bool readBmp(const uchar* p, qint64 n, Header& h)
{
    h.format = Format::Bmp;
    if (n < 26)
        return false;
    const qint64 offBits = le32(p + 10);
    const quint32 dibSize = le32(p + 14);
    qint64 bpp = 0;
    quint32 compression = 0;
    if (dibSize == 12) {
        h.width = le16(p + 18);
        h.height = le16(p + 20);
        bpp = le16(p + 24);
    } else {
        if (n < 34)
            return false;
        h.width = qint32(le32(p + 18));
        h.height = qint32(le32(p + 22));
        if (h.height < 0)
            h.height = -h.height; // top-down rows
        bpp = le16(p + 28);
        compression = le32(p + 30);
    }
    if (compression == 0 || compression == 3) {
        // In floating point: a hostile header may declare sizes whose product overflows.
        const double rowBytes = std::floor((double(h.width) * double(bpp) + 31) / 32) * 4;
        h.complete = h.width > 0 && h.height > 0 && bpp > 0 && double(offBits) + rowBytes * double(h.height) <= double(n);
    } else {
        h.complete = true; // run-length data: the decoder checks it
    }
    return true;
}

} // namespace

bool ReadHeader(const QByteArray& bytes, Header& h)
{
    h = Header();
    const uchar* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 n = bytes.size();
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF)
        return readJpeg(p, n, h);
    if (n >= 8 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0)
        return readPng(p, n, h);
    if (n >= 2 && p[0] == 'B' && p[1] == 'M')
        return readBmp(p, n, h);
    return false;
}

bool Decode(const QByteArray& bytes, qint64 maxPixels, cv::Mat& bgr, QString& strError, int keepShortSide, int* reduction)
{
    bgr.release();
    if (reduction)
        *reduction = 1;
    if (bytes.isEmpty()) {
        strError = QStringLiteral("empty image file");
        return false;
    }
    Header h;
    if (!ReadHeader(bytes, h)) {
        strError = QStringLiteral("not a JPEG, PNG or BMP image");
        return false;
    }
    if (!h.excess.isEmpty()) {
        strError = h.excess;
        return false;
    }
    if (h.width <= 0 || h.height <= 0) {
        strError = QStringLiteral("image without a valid size");
        return false;
    }
    if (h.width > maxPixels || h.height > maxPixels || h.width * h.height > maxPixels) {
        strError = QStringLiteral("image of %1x%2 pixels is above the limit of %3 pixels")
                       .arg(h.width).arg(h.height).arg(maxPixels);
        return false;
    }
    if (h.width > kMaxSide || h.height > kMaxSide) {
        strError = QStringLiteral("image of %1x%2 pixels has a side above %3 pixels").arg(h.width).arg(h.height).arg(kMaxSide);
        return false;
    }
    if (double(std::max(h.width, h.height)) > kMaxAspect * double(std::min(h.width, h.height))) {
        strError = QStringLiteral("image of %1x%2 pixels has one side more than %3 times the other")
                       .arg(h.width).arg(h.height).arg(kMaxAspect);
        return false;
    }
    if (!h.complete) {
        strError = QStringLiteral("truncated image file");
        return false;
    }
    int d = 1;
    if (h.format == Format::Jpeg && keepShortSide > 0)
        while (d < 8 && std::min(h.width, h.height) / (2 * d) >= keepShortSide)
            d *= 2;
    const int flags = d == 8 ? cv::IMREAD_REDUCED_COLOR_8 : d == 4 ? cv::IMREAD_REDUCED_COLOR_4
                    : d == 2 ? cv::IMREAD_REDUCED_COLOR_2 : cv::IMREAD_COLOR;
    try {
        const cv::Mat raw(1, bytes.size(), CV_8U, const_cast<char*>(bytes.constData()));
        bgr = cv::imdecode(raw, flags);
    } catch (const cv::Exception& e) {
        bgr.release();
        strError = QStringLiteral("image decoder failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified());
        return false;
    } catch (...) {
        bgr.release();
        strError = QStringLiteral("image decoder failed");
        return false;
    }
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        bgr.release();
        strError = QStringLiteral("image cannot be decoded");
        return false;
    }
    if (reduction)
        *reduction = d;
    return true;
}

} // namespace VQImage
