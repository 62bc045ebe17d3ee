/*
 * Turns an 8-bit OpenCV image into JPEG, PNG or BMP bytes and, on request, saves them to disk.
 * WriteFile picks the format from the file name, has Encode fill a byte array and opens the target
 * only after that succeeded. Encode checks the image, then hands it to one writer per format. The
 * JPEG and PNG writers share a job struct with the library callbacks; Encode owns it, so the error
 * text and the handles to release outlive a longjmp out of the writer.
 */
#include "imageencode_p.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which uses FILE and size_t
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace VQImage
{
namespace
{

// The libraries report errors by longjmp: the functions that arm setjmp own no C++ object, the
// caller holds the image and the output.

struct JpegError
{
    // Must stay the first member: jpegErrorExit casts the jpeg_error_mgr pointer it gets back to
    // the whole JpegError.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr c)
{
    JpegError* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    // libjpeg does not expect error_exit to return, so control goes back to the setjmp in
    // jpegWrite.
    longjmp(e->jump, 1);
}
void jpegEmitMessage(j_common_ptr, int) {}

struct JpegOut
{
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char* buffer;
    unsigned long size;
};

bool jpegWrite(JpegOut* job, const cv::Mat& img, int quality)
{
    jpeg_compress_struct* c = &job->cinfo;
    c->err = jpeg_std_error(&job->err.pub);
    // The overrides come after jpeg_std_error, which fills in every callback and would undo them.
    job->err.pub.error_exit = jpegErrorExit;
    job->err.pub.emit_message = jpegEmitMessage;
    // Armed before jpeg_create_compress, since that call can already report an error.
    if (setjmp(job->err.jump))
        return false;
    jpeg_create_compress(c);
    // Buffer and size come in as null and 0, so libjpeg allocates the output itself; the final
    // pointer and length are stored by jpeg_finish_compress.
    jpeg_mem_dest(c, &job->buffer, &job->size);
    c->image_width = JDIMENSION(img.cols);
    c->image_height = JDIMENSION(img.rows);
    c->input_components = img.channels();
    c->in_color_space = img.channels() == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // The defaults depend on in_color_space, so it is set before this call; the quality comes
    // after, as the defaults would reset it.
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    jpeg_start_compress(c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. Rows are fetched one by
    // one, so the image need not be continuous.
    while (c->next_scanline < c->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.ptr<uchar>(int(c->next_scanline)));
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return true;
}

struct PngOut
{
    png_structp png;
    png_infop info;
    QByteArray* out;
    char message[200];
};

void pngError(png_structp png, png_const_charp msg)
{
    PngOut* job = static_cast<PngOut*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", msg);
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}
void pngWriteData(png_structp png, png_bytep data, png_size_t n)
{
    PngOut* job = static_cast<PngOut*>(png_get_io_ptr(png));
    job->out->append(reinterpret_cast<const char*>(data), int(n));
}
void pngFlush(png_structp) {}

bool pngWrite(PngOut* job, const cv::Mat& img, png_bytep* rows)
{
    if (setjmp(png_jmpbuf(job->png)))
        return false;
    png_set_write_fn(job->png, job, pngWriteData, pngFlush);
    png_set_compression_level(job->png, 3);
    png_set_IHDR(job->png, job->info, png_uint_32(img.cols), png_uint_32(img.rows), 8,
                 img.channels() == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    // OpenCV stores blue first and PNG red first; libpng swaps them while writing the rows.
    if (img.channels() == 3)
        png_set_bgr(job->png);
    png_write_image(job->png, rows);
    png_write_end(job->png, job->info);
    return true;
}

// Writes the low 16 bits, low byte first on any host; put32 relies on the higher bits being
// dropped. 0x12345678 through put32 gives 78 56 34 12.
void put16(uchar* p, quint32 v)
{
    p[0] = uchar(v);
    p[1] = uchar(v >> 8);
}
void put32(uchar* p, quint32 v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// 24 bits a pixel, rows bottom-up and padded to four bytes, after the 14-byte file header and the
// 40-byte information header.
void bmpWrite(const cv::Mat& img, QByteArray& out)
{
    // Rounds the row up to a multiple of four: 5 pixels are 15 bytes, 15 + 3 = 18, and clearing
    // the low two bits gives 16.
    const quint32 pitch = (quint32(img.cols) * 3 + 3) & ~3u;
    const quint32 offBits = 14 + 40;
    // Fields not set below stay zero, among them the compression field, where zero means
    // uncompressed.
    uchar h[offBits] = {};
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, offBits + pitch * quint32(img.rows));
    put32(h + 10, offBits);
    put32(h + 14, 40);
    put32(h + 18, quint32(img.cols));
    // A positive height declares the rows bottom-up, which the row loop below has to match.
    put32(h + 22, quint32(img.rows));
    put16(h + 26, 1);  // planes
    put16(h + 28, 24); // bits a pixel
    put32(h + 34, pitch * quint32(img.rows));
    put32(h + 38, 2835); // 72 dpi
    put32(h + 42, 2835);
    out = QByteArray(int(offBits + pitch * quint32(img.rows)), '\0');
    uchar* p = reinterpret_cast<uchar*>(out.data());
    memcpy(p, h, offBits);
    for (int y = 0; y < img.rows; ++y) {
        const uchar* s = img.ptr<uchar>(y);
        // The top image row goes last: with 2 rows and a pitch of 16, row 0 starts at 54 + 16 = 70
        // and row 1 at 54.
        uchar* d = p + offBits + size_t(img.rows - 1 - y) * pitch;
        if (img.channels() == 3) {
            memcpy(d, s, size_t(img.cols) * 3);
        } else {
            for (int x = 0; x < img.cols; ++x)
                d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
        }
    }
}

} // namespace

Format FormatForName(const QString& strName)
{
    // Only the part after the last dot counts: "a.png.JPG" is a JPEG, and a name without a dot is
    // Unknown.
    const QString suffix = QFileInfo(strName).suffix().toLower();
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("jpe"))
        return Format::Jpeg;
    if (suffix == QLatin1String("png"))
        return Format::Png;
    if (suffix == QLatin1String("bmp") || suffix == QLatin1String("dib"))
        return Format::Bmp;
    return Format::Unknown;
}

bool Encode(const cv::Mat& bgr, Format format, QByteArray& out, QString& strError, int quality)
{
    out.clear();
    if (bgr.empty() || bgr.depth() != CV_8U || (bgr.channels() != 3 && bgr.channels() != 1)) {
        strError = QStringLiteral("no 8-bit image to encode");
        return false;
    }
    // A side the formats' headers cannot hold (JPEG 65500, BMP's and PNG's signed 32 bits) or a BMP
    // over 2 GiB is refused before anything is allocated.
    if (bgr.cols > 65500 || bgr.rows > 65500) {
        strError = QStringLiteral("image of %1x%2 pixels is too large to encode").arg(bgr.cols).arg(bgr.rows);
        return false;
    }
    const cv::Mat img = bgr.isContinuous() || format != Format::Png ? bgr : bgr.clone();
    switch (format) {
    case Format::Jpeg: {
        JpegOut job;
        // Zeroed so that jpeg_destroy_compress finds a null memory manager, and does nothing, if
        // creation failed early.
        memset(&job, 0, sizeof job);
        const bool ok = jpegWrite(&job, img, std::max(1, std::min(100, quality)));
        if (ok)
            out = QByteArray(reinterpret_cast<const char*>(job.buffer), int(job.size));
        else
            strError = QStringLiteral("JPEG encoder failed: %1").arg(QString::fromLatin1(job.err.message));
        jpeg_destroy_compress(&job.cinfo);
        free(job.buffer);
        return ok;
    }
    case Format::Png: {
        PngOut job;
        memset(&job, 0, sizeof job);
        job.out = &out;
        job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
        job.info = job.png ? png_create_info_struct(job.png) : nullptr;
        // Held here rather than in pngWrite, where a longjmp would skip the vector's destructor.
        std::vector<png_bytep> rows(size_t(img.rows));
        for (int y = 0; y < img.rows; ++y)
            rows[size_t(y)] = const_cast<png_bytep>(img.ptr<uchar>(y));
        // A failed create call leaves info null, and pngWrite is then not entered.
        const bool ok = job.info && pngWrite(&job, img, rows.data());
        png_destroy_write_struct(&job.png, &job.info);
        if (!ok) {
            // pngWriteData may have appended part of a file before the error.
            out.clear();
            strError = QStringLiteral("PNG encoder failed: %1").arg(QString::fromLatin1(job.message));
        }
        return ok;
    }
    case Format::Bmp:
        if (qint64(img.cols) * 3 * img.rows > (qint64(1) << 31) - 4096) {
            strError = QStringLiteral("image of %1x%2 pixels is too large for a BMP").arg(img.cols).arg(img.rows);
            return false;
        }
        bmpWrite(img, out);
        return true;
    default:
        strError = QStringLiteral("no encoder for this format (JPEG, PNG and BMP are written)");
        return false;
    }
}

bool WriteFile(const cv::Mat& bgr, const QString& strPath, QString& strError, int quality)
{
    const Format format = FormatForName(strPath);
    if (format == Format::Unknown) {
        strError = QStringLiteral("cannot write %1: name it .jpg, .jpeg, .png or .bmp").arg(strPath);
        return false;
    }
    QByteArray bytes;
    QString why;
    if (!Encode(bgr, format, bytes, why, quality)) {
        strError = QStringLiteral("cannot write %1: %2").arg(strPath, why);
        return false;
    }
    QSaveFile f(strPath);
    // The target is replaced only by commit; if an earlier step fails, an existing file keeps its
    // content.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        strError = QStringLiteral("cannot write %1: %2").arg(strPath, f.errorString());
        return false;
    }
    return true;
}

} // namespace VQImage
