#include "imagedecode_p.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which uses FILE and size_t
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace VQImage
{
namespace
{

inline quint32 be16(const uchar* p) { return (quint32(p[0]) << 8) | p[1]; }
inline quint32 be32(const uchar* p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }
inline quint32 le16(const uchar* p) { return quint32(p[0]) | (quint32(p[1]) << 8); }
inline quint32 le32(const uchar* p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); }

// ---- Decode memory ------------------------------------------------------------------------------

// What one decode may hold, whether the caller takes a reduced image, and the process' share.
struct Budget
{
    qint64 perPhoto = kMaxDecodeBytes;
    qint64 inFlight = kMaxDecodeBytesInFlight;
    bool mayReduce = false;
};

inline qint64 reduced(qint64 side, int d) { return (side + d - 1) / d; }

QString overBudget(const Header& h, qint64 need, qint64 limit, const char* what)
{
    const auto mib = [](qint64 b) { return QString::number((b + (1 << 20) - 1) >> 20); };
    return QStringLiteral("image of %1x%2 pixels%3 needs %4 MiB to decode, above the limit of %5 MiB")
        .arg(h.width).arg(h.height).arg(QString::fromLatin1(what)).arg(mib(need)).arg(mib(limit));
}

// Decodes take their estimated memory in turn (first come, first served): one waits while the
// others hold so much that its share would pass the process' limit, unless nothing is held.
class DecodeGate
{
public:
    void Acquire(qint64 need, qint64 limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const quint64 ticket = m_next++;
        m_wake.wait(lock, [&] { return ticket == m_serving && (limit <= 0 || m_held == 0 || m_held + need <= limit); });
        ++m_serving;
        m_held += need;
        m_peak = std::max(m_peak, m_held);
        m_wake.notify_all();
    }
    void Release(qint64 need)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held -= need;
        m_wake.notify_all();
    }
    qint64 Peak(bool reset)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const qint64 peak = m_peak;
        if (reset)
            m_peak = m_held;
        return peak;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    qint64 m_held = 0, m_peak = 0;
    quint64 m_next = 0, m_serving = 0;
};

DecodeGate& gate()
{
    static DecodeGate g;
    return g;
}

// A share this large was taken mostly in blocks below the C library's mapping threshold (libjpeg's
// coefficients come a component at a time); freed, they would stay with the thread's heap, and a
// heap per decoding thread would keep as much again. They are handed back when the decode ends.
const qint64 kTrimAfter = qint64(16) << 20;

struct GateShare
{
    qint64 need;
    GateShare(qint64 n, qint64 limit) : need(n) { gate().Acquire(need, limit); }
    ~GateShare()
    {
        gate().Release(need);
#if defined(__GLIBC__)
        if (need >= kTrimAfter)
            malloc_trim(0);
#endif
    }
    GateShare(const GateShare&) = delete;
    GateShare& operator=(const GateShare&) = delete;
};

// Averages blocks of d x d pixels of BGR rows handed in one by one, top-down or bottom-up, into out
// (ceil(width / d) x ceil(height / d)); blocks at the right and bottom edges average what they hold.
class BlockReducer
{
public:
    BlockReducer(int width, int d, cv::Mat& out) : m_width(width), m_d(d), m_out(out), m_sum(size_t(out.cols) * 3, 0) {}
    void Add(int y, const uchar* row)
    {
        if (y / m_d != m_block) {
            Flush();
            m_block = y / m_d;
        }
        for (int x = 0; x < m_width; ++x) {
            quint32* s = &m_sum[size_t(x / m_d) * 3];
            s[0] += row[3 * x];
            s[1] += row[3 * x + 1];
            s[2] += row[3 * x + 2];
        }
        ++m_rows;
    }
    void Flush()
    {
        if (m_block < 0 || m_rows == 0)
            return;
        uchar* o = m_out.ptr<uchar>(m_block);
        for (int ox = 0; ox < m_out.cols; ++ox) {
            const quint32 n = quint32(std::min(m_d, m_width - ox * m_d) * m_rows);
            for (int c = 0; c < 3; ++c) {
                quint32& s = m_sum[size_t(ox) * 3 + c];
                o[ox * 3 + c] = uchar((s + n / 2) / n);
                s = 0;
            }
        }
        m_rows = 0;
    }

private:
    int m_width, m_d;
    cv::Mat& m_out;
    std::vector<quint32> m_sum;
    int m_block = -1, m_rows = 0;
};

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
        if (m == 0xE1)
            h.savedBytes += len;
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
            h.interlaced = len >= 13 && p[pos + 20] == 1;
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

// ---- Decoders ------------------------------------------------------------------------------------
// Each gives what OpenCV's imdecode gave for IMREAD_COLOR (and its reduced JPEG scales), on the same
// libjpeg and libpng, so that nothing measured on a photo moves. The libraries report errors by
// longjmp: the functions that arm setjmp are plain C style, with every C++ object (the image, its
// rows) owned by their callers, so a jump skips no destructor.

// The orientation tag (0x0112) of IFD0 in TIFF-structured Exif data, read as OpenCV does: the byte
// order from the first two bytes ("II" little-endian, anything else big-endian), the tag mark 42,
// the first IFD, its entries in order until one reads past the end; 0 when absent.
int exifOrientation(const uchar* d, qint64 n)
{
    const bool intel = n > 1 && d[0] == d[1] && d[0] == 'I';
    auto u16 = [&](qint64 at, quint32& v) {
        if (at < 0 || at + 1 >= n)
            return false;
        v = intel ? le16(d + at) : be16(d + at);
        return true;
    };
    auto u32 = [&](qint64 at, quint32& v) {
        if (at < 0 || at + 3 >= n)
            return false;
        v = intel ? le32(d + at) : be32(d + at);
        return true;
    };
    quint32 mark = 0, ifd = 0, entries = 0;
    if (!u16(2, mark) || mark != 0x2A || !u32(4, ifd) || !u16(ifd, entries))
        return 0;
    qint64 at = qint64(ifd) + 2;
    for (quint32 i = 0; i < entries; ++i, at += 12) { // at most 65535 entries of 12 bytes
        quint32 tag = 0, value = 0;
        if (!u16(at, tag))
            return 0;
        if (tag == 0x0112)
            return u16(at + 8, value) ? int(value) : 0;
    }
    return 0;
}

// Turns the decoded rows upright for Exif orientations 2 to 8, as imdecode does unless told not to.
void applyOrientation(int orientation, cv::Mat& img)
{
    switch (orientation) {
    case 2: cv::flip(img, img, 1); break;
    case 3: cv::flip(img, img, -1); break;
    case 4: cv::flip(img, img, 0); break;
    case 5: cv::transpose(img, img); break;
    case 6: cv::transpose(img, img); cv::flip(img, img, 1); break;
    case 7: cv::transpose(img, img); cv::flip(img, img, -1); break;
    case 8: cv::transpose(img, img); cv::flip(img, img, 0); break;
    default: break; // 1, absent or out of range: as stored
    }
}

// JPEG through libjpeg, as OpenCV drives it: its default DCT and fancy upsampling, BGR out of the
// library (grey expanded there), CMYK and YCCK out as CMYK and converted here; data that runs out
// before the end marker suspends the source, which fails the decode.
struct JpegError
{
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegJob
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_source_mgr src;
};

void jpegErrorExit(j_common_ptr c)
{
    JpegError* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    longjmp(e->jump, 1);
}
void jpegEmitMessage(j_common_ptr, int) {} // warnings (corrupt data) do not stop the decode
void jpegInitSource(j_decompress_ptr) {}
boolean jpegFillInput(j_decompress_ptr) { return FALSE; } // no more data: suspend
void jpegSkipInput(j_decompress_ptr c, long count)
{
    jpeg_source_mgr* s = c->src;
    if (count <= 0)
        return;
    if (size_t(count) > s->bytes_in_buffer) {
        s->next_input_byte += s->bytes_in_buffer;
        s->bytes_in_buffer = 0;
    } else {
        s->next_input_byte += count;
        s->bytes_in_buffer -= size_t(count);
    }
}
void jpegTermSource(j_decompress_ptr) {}

// Reads the header and sets the output: scale 1/denom, BGR or CMYK. job is zeroed by the caller,
// who destroys it (jpeg_destroy_decompress) whatever this returns.
bool jpegOpen(JpegJob* job, const uchar* data, size_t size, int denom)
{
    job->cinfo.err = jpeg_std_error(&job->err.pub);
    job->err.pub.error_exit = jpegErrorExit;
    job->err.pub.emit_message = jpegEmitMessage;
    if (setjmp(job->err.jump))
        return false;
    jpeg_create_decompress(&job->cinfo);
    job->src.next_input_byte = data;
    job->src.bytes_in_buffer = size;
    job->src.init_source = jpegInitSource;
    job->src.fill_input_buffer = jpegFillInput;
    job->src.skip_input_data = jpegSkipInput;
    job->src.resync_to_restart = jpeg_resync_to_restart;
    job->src.term_source = jpegTermSource;
    job->cinfo.src = &job->src;
    jpeg_save_markers(&job->cinfo, JPEG_APP0 + 1, 0xFFFF); // Exif (its size is bounded by the file's)
    if (jpeg_read_header(&job->cinfo, TRUE) != JPEG_HEADER_OK) {
        strcpy(job->err.message, "JPEG data ends in the header");
        return false;
    }
    job->cinfo.scale_num = 1;
    job->cinfo.scale_denom = unsigned(denom);
    job->cinfo.out_color_space = job->cinfo.num_components == 4 ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_calc_output_dimensions(&job->cinfo);
    return true;
}

// Sets a smaller output scale on an opened job.
bool jpegRescale(JpegJob* job, int denom)
{
    if (setjmp(job->err.jump))
        return false;
    job->cinfo.scale_denom = unsigned(denom);
    jpeg_calc_output_dimensions(&job->cinfo);
    return true;
}

// Decodes the rows into out (output_height rows of output_width BGR pixels, step bytes apart).
bool jpegRead(JpegJob* job, uchar* out, size_t step)
{
    j_decompress_ptr c = &job->cinfo;
    if (setjmp(job->err.jump))
        return false;
    if (!jpeg_start_decompress(c) || c->output_components != (c->out_color_space == JCS_CMYK ? 4 : 3)) {
        strcpy(job->err.message, "JPEG data ends before the image");
        return false;
    }
    const JDIMENSION w = c->output_width;
    JSAMPARRAY cmyk = c->out_color_space == JCS_CMYK ? (*c->mem->alloc_sarray)(j_common_ptr(c), JPOOL_IMAGE, w * 4, 1) : nullptr;
    for (JDIMENSION y = 0; y < c->output_height; ++y) {
        uchar* row = out + y * step;
        if (jpeg_read_scanlines(c, cmyk ? cmyk : &row, 1) != 1) {
            strcpy(job->err.message, "JPEG data ends within the image");
            return false;
        }
        if (cmyk) {
            // Inverted (Adobe) CMYK, as OpenCV converts it: channel = k - (255 - channel) * k / 256.
            const uchar* s = cmyk[0];
            for (JDIMENSION x = 0; x < w; ++x, s += 4, row += 3) {
                const int k = s[3];
                row[2] = uchar(k - ((255 - s[0]) * k >> 8));
                row[1] = uchar(k - ((255 - s[1]) * k >> 8));
                row[0] = uchar(k - ((255 - s[2]) * k >> 8));
            }
        }
    }
    return true; // the trailing markers are left unread, as OpenCV ignores them
}

// The first APP1 segment libjpeg saw before the image, taken as Exif after its 6-byte name.
int jpegOrientation(const jpeg_decompress_struct& c)
{
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1)
            return m->data_length > 6 ? exifOrientation(m->data + 6, qint64(m->data_length) - 6) : 0;
    return 0;
}

// A progressive JPEG, or one whose components come in scans of their own, is decoded from the
// coefficients of the whole image, which libjpeg holds at full size whatever the output's scale; the
// rest is the output and the saved Exif (the library's rows are within the allowance).
const qint64 kLibraryAllowance = qint64(1) << 20;

qint64 jpegCoefficientBytes(const jpeg_decompress_struct& c)
{
    if (!c.progressive_mode && c.comps_in_scan >= c.num_components)
        return 0;
    qint64 bytes = 0;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& k = c.comp_info[i];
        const qint64 h = k.h_samp_factor > 0 ? k.h_samp_factor : 1, v = k.v_samp_factor > 0 ? k.v_samp_factor : 1;
        bytes += (qint64(k.width_in_blocks) + h - 1) / h * h * ((qint64(k.height_in_blocks) + v - 1) / v * v) * qint64(sizeof(JBLOCK));
    }
    return bytes;
}

bool decodeJpeg(const QByteArray& bytes, const Header& h, int& denom, const Budget& budget, cv::Mat& bgr, QString& strError)
{
    JpegJob job;
    memset(&job, 0, sizeof job);
    const uchar* data = reinterpret_cast<const uchar*>(bytes.constData());
    bool ok = jpegOpen(&job, data, size_t(bytes.size()), denom);
    // The frame libjpeg reads is the one the header walk checked (a second frame is an error there).
    if (ok && (qint64(job.cinfo.image_width) != h.width || qint64(job.cinfo.image_height) != h.height)) {
        strcpy(job.err.message, "JPEG frame differs from its header");
        ok = false;
    }
    qint64 need = 0, output = 0;
    if (ok) {
        const qint64 fixed = jpegCoefficientBytes(job.cinfo) + h.savedBytes + kLibraryAllowance;
        const int channels = job.cinfo.num_components == 4 ? 4 : 3;
        auto needAt = [&](int d) {
            output = reduced(h.width, d) * reduced(h.height, d) * 3;
            return fixed + output + reduced(h.width, d) * channels;
        };
        int d = denom;
        while (budget.mayReduce && d < 8 && needAt(d) > budget.perPhoto)
            d *= 2;
        need = needAt(d);
        if (need > budget.perPhoto) {
            jpeg_destroy_decompress(&job.cinfo);
            strError = overBudget(h, need, budget.perPhoto, fixed > kLibraryAllowance + h.savedBytes ? " (progressive or multi-scan JPEG)" : "");
            return false;
        }
        if (d != denom) {
            ok = jpegRescale(&job, d);
            denom = d;
        }
        // Whatever the estimate missed, the library refuses to hold more coefficients than the limit.
        // (long is 32 bits on Windows: a limit set above 2 GiB must not wrap.)
        job.cinfo.mem->max_memory_to_use = long(std::min<qint64>(budget.perPhoto - output, std::numeric_limits<long>::max()));
    }
    GateShare share(ok ? need : 0, budget.inFlight);
    if (ok) {
        try {
            bgr.create(int(job.cinfo.output_height), int(job.cinfo.output_width), CV_8UC3);
        } catch (...) {
            strcpy(job.err.message, "out of memory");
            ok = false;
        }
    }
    ok = ok && jpegRead(&job, bgr.data, bgr.step);
    if (!ok && job.err.pub.msg_code == JERR_NO_BACKING_STORE)
        strcpy(job.err.message, "JPEG needs more memory than its limit");
    const int orientation = ok ? jpegOrientation(job.cinfo) : 0;
    jpeg_destroy_decompress(&job.cinfo);
    if (!ok) {
        bgr.release();
        strError = QStringLiteral("image decoder failed: %1").arg(QString::fromLatin1(job.err.message));
        return false;
    }
    applyOrientation(orientation, bgr);
    return true;
}

// PNG through libpng with OpenCV's transformations: 16 bits stripped to the high byte, alpha
// (and tRNS) dropped, palette expanded, grey of 1, 2 and 4 bits scaled up, grey to three channels,
// RGB to BGR, interlacing undone; gamma and colour profiles are not applied.
struct PngJob
{
    png_structp png;
    png_infop info;
    const uchar* data;
    size_t size, pos;
    int passes;
    char message[200];
};

void pngError(png_structp png, png_const_charp msg)
{
    PngJob* job = static_cast<PngJob*>(png_get_error_ptr(png));
    strncpy(job->message, msg ? msg : "error", sizeof job->message - 1);
    job->message[sizeof job->message - 1] = 0;
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}
void pngReadData(png_structp png, png_bytep out, png_size_t count)
{
    PngJob* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (count > job->size - job->pos)
        png_error(png, "PNG data ends early");
    memcpy(out, job->data + job->pos, count);
    job->pos += count;
}

// Reads up to the image data and sets the transformations; job is zeroed by the caller, who frees
// its structures (png_destroy_read_struct) whatever this returns.
// passesApart: an interlaced image's passes come as the small images they are, unexpanded.
bool pngOpen(PngJob* job, png_uint_32 maxSide, bool passesApart)
{
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, pngError, pngWarning);
    if (!job->png || !(job->info = png_create_info_struct(job->png))) {
        strcpy(job->message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(job->png)))
        return false;
    png_set_read_fn(job->png, job, pngReadData);
    png_set_user_limits(job->png, maxSide, maxSide);
    // Compressed chunks that change no pixel are skipped unread, so their inflation costs nothing.
    static const png_byte kSkipped[] = "iCCP\0zTXt\0iTXt";
    png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 3);
    png_read_info(job->png, job->info);
    const int depth = png_get_bit_depth(job->png, job->info);
    const int type = png_get_color_type(job->png, job->info);
    if (depth == 16)
        png_set_strip_16(job->png);
    png_set_strip_alpha(job->png);
    if (type == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(job->png);
    if ((type & PNG_COLOR_MASK_COLOR) == 0 && depth < 8)
        png_set_expand_gray_1_2_4_to_8(job->png);
    if (type & PNG_COLOR_MASK_COLOR)
        png_set_bgr(job->png);
    else
        png_set_gray_to_rgb(job->png);
    job->passes = passesApart ? 1 : png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);
    if (png_get_channels(job->png, job->info) != 3 || png_get_bit_depth(job->png, job->info) != 8) {
        strcpy(job->message, "PNG of an unexpected layout");
        return false;
    }
    return true;
}

// Decodes the rows (every pass of an interlaced image) into out, then reads to the end chunk.
bool pngRead(PngJob* job, uchar* out, size_t step, int height)
{
    if (setjmp(png_jmpbuf(job->png)))
        return false;
    for (int pass = 0; pass < job->passes; ++pass)
        for (int y = 0; y < height; ++y)
            png_read_row(job->png, out + size_t(y) * step, nullptr);
    png_read_end(job->png, nullptr); // as OpenCV: damage after the image data fails the decode
    return true;
}

// Decodes the rows of a non-interlaced image one at a time into row, each averaged into the reducer.
bool pngReadReduced(PngJob* job, uchar* row, BlockReducer* reducer, int height)
{
    if (setjmp(png_jmpbuf(job->png)))
        return false;
    for (int y = 0; y < height; ++y) {
        png_read_row(job->png, row, nullptr);
        reducer->Add(y, row);
    }
    reducer->Flush();
    png_read_end(job->png, nullptr);
    return true;
}

// Decodes the seven passes of an interlaced image, each pass's rows (of its own width) into row, every
// pixel summed into its block of sums (ceil(width / d) per row, three channels).
bool pngReadPasses(PngJob* job, uchar* row, quint16* sums, int width, int height, int d)
{
    if (setjmp(png_jmpbuf(job->png)))
        return false;
    const int ow = (width + d - 1) / d;
    for (int pass = 0; pass < 7; ++pass) {
        const int cols = int(PNG_PASS_COLS(png_uint_32(width), pass)), rows = int(PNG_PASS_ROWS(png_uint_32(height), pass));
        if (cols == 0 || rows == 0)
            continue; // libpng skips empty passes
        for (int j = 0; j < rows; ++j) {
            png_read_row(job->png, row, nullptr);
            quint16* line = sums + size_t(int(PNG_ROW_FROM_PASS_ROW(png_uint_32(j), pass)) / d) * size_t(ow) * 3;
            for (int i = 0; i < cols; ++i) {
                quint16* s = line + size_t(int(PNG_COL_FROM_PASS_COL(png_uint_32(i), pass)) / d) * 3;
                s[0] = quint16(s[0] + row[3 * i]);
                s[1] = quint16(s[1] + row[3 * i + 1]);
                s[2] = quint16(s[2] + row[3 * i + 2]);
            }
        }
    }
    png_read_end(job->png, nullptr);
    return true;
}

// The eXIf chunk before the image data, as OpenCV reads it.
int pngOrientation(const PngJob& job)
{
    png_uint_32 size = 0;
    png_bytep exif = nullptr;
    if (png_get_valid(job.png, job.info, PNG_INFO_eXIf) && png_get_eXIf_1(job.png, job.info, &size, &exif) && exif)
        return exifOrientation(exif, size);
    return 0;
}

// The full-size image, or its blocks' averages and one row with the sums of a block row (of the
// whole image, 16 bits a sum, for an interlaced one); libpng's own two rows (of at most eight bytes
// a pixel) and the inflater within the allowance.
qint64 rowsNeed(const Header& h, int d, bool passes)
{
    const qint64 output = reduced(h.width, d) * reduced(h.height, d) * 3;
    if (d == 1)
        return output + kLibraryAllowance;
    return output + h.width * 3 + (passes ? output * 2 : reduced(h.width, d) * 12) + kLibraryAllowance;
}

// The scale a PNG or BMP is decoded at: whole while it fits, else the engine's reduction (keepD) or
// more; 0 when even an eighth does not fit.
int rowsScale(const Header& h, int keepD, bool passes, const Budget& budget, qint64 extra, qint64& need)
{
    const auto output = [&](int d) { return reduced(h.width, d) * reduced(h.height, d) * 3; };
    need = rowsNeed(h, 1, passes) + extra;
    if (need <= budget.perPhoto && (!budget.mayReduce || output(1) <= kMaxReducedOutputBytes))
        return 1;
    if (!budget.mayReduce)
        return 0;
    int d = std::max(keepD, 2);
    while (((need = rowsNeed(h, d, passes) + extra) > budget.perPhoto || output(d) > kMaxReducedOutputBytes) && d < 8)
        d *= 2;
    return need <= budget.perPhoto ? d : 0;
}

bool decodePng(const QByteArray& bytes, const Header& h, qint64 maxPixels, int& d, const Budget& budget, cv::Mat& bgr,
               QString& strError)
{
    PngJob job;
    memset(&job, 0, sizeof job);
    job.data = reinterpret_cast<const uchar*>(bytes.constData());
    job.size = size_t(bytes.size());
    // The scale is settled on the header before libpng is set up, as an interlaced image read reduced
    // takes its passes apart.
    qint64 need = 0;
    const int scale = rowsScale(h, d, h.interlaced, budget, 2 * (h.width * 8 + 1), need);
    if (scale == 0) {
        strError = overBudget(h, need, budget.perPhoto, "");
        return false;
    }
    d = scale;
    const bool passes = h.interlaced && d > 1;
    bool ok = pngOpen(&job, png_uint_32(std::min(maxPixels, kMaxSide)), passes);
    if (ok && (qint64(png_get_image_width(job.png, job.info)) != h.width || qint64(png_get_image_height(job.png, job.info)) != h.height
               || (png_get_interlace_type(job.png, job.info) != PNG_INTERLACE_NONE) != h.interlaced)) {
        strcpy(job.message, "PNG size differs from its header");
        ok = false;
    }
    GateShare share(ok ? need : 0, budget.inFlight);
    std::vector<uchar> row;
    std::vector<quint16> sums;
    if (ok) {
        try {
            bgr.create(int(reduced(h.height, d)), int(reduced(h.width, d)), CV_8UC3);
            if (d > 1)
                row.resize(size_t(h.width) * 3);
            if (passes)
                sums.assign(bgr.total() * 3, 0);
        } catch (...) {
            strcpy(job.message, "out of memory");
            ok = false;
        }
    }
    int orientation = 0;
    if (ok) {
        orientation = pngOrientation(job);
        if (d == 1) {
            ok = pngRead(&job, bgr.data, bgr.step, bgr.rows);
        } else if (!passes) {
            BlockReducer reducer(int(h.width), d, bgr);
            ok = pngReadReduced(&job, row.data(), &reducer, int(h.height));
        } else if ((ok = pngReadPasses(&job, row.data(), sums.data(), int(h.width), int(h.height), d))) {
            for (int y = 0; y < bgr.rows; ++y) {
                uchar* o = bgr.ptr<uchar>(y);
                const quint16* s = sums.data() + size_t(y) * size_t(bgr.cols) * 3;
                const int rows = int(std::min<qint64>(d, h.height - qint64(y) * d));
                for (int x = 0; x < bgr.cols * 3; ++x) {
                    const int n = int(std::min<qint64>(d, h.width - qint64(x / 3) * d)) * rows;
                    o[x] = uchar((s[x] + n / 2) / n);
                }
            }
        }
    }
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    if (!ok) {
        bgr.release();
        strError = QStringLiteral("image decoder failed: %1").arg(QString::fromLatin1(job.message));
        return false;
    }
    applyOrientation(orientation, bgr);
    return true;
}

// BMP, read here as OpenCV reads it: headers of 12 bytes (OS/2) or of 36 and more (Windows);
// palettes of 1, 4 and 8 bits, 16 bits as 5-5-5 (BI_RGB or those bit fields) or 5-6-5 (bit fields),
// 24 bits, 32 bits as B, G, R and a fourth byte (bit fields ignored); bottom-up or top-down.
// Run-length compressed files are refused. Every read is checked against the file's size.
bool decodeBmp(const QByteArray& bytes, const Header& header, int& scale, const Budget& budget, cv::Mat& bgr,
               QString& strError)
{
    const uchar* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 n = bytes.size();
    auto fail = [&](const QString& why) {
        bgr.release();
        strError = why;
        return false;
    };
    const qint64 dibSize = qint32(le32(p + 14));
    qint64 width = 0, height = 0, bpp = 0, paletteAt = 14 + dibSize, colours = 0, entry = 4;
    if (dibSize >= 36) {
        if (n < 50)
            return fail(QStringLiteral("truncated BMP header"));
        width = qint32(le32(p + 18));
        height = qint32(le32(p + 22));
        bpp = le16(p + 28);
        const qint64 compression = qint32(le32(p + 30));
        const qint64 used = qint32(le32(p + 46));
        if (compression == 1 || compression == 2)
            return fail(QStringLiteral("unsupported BMP compression (run-length)"));
        const bool plain = compression == 0 && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32);
        const bool fields = compression == 3 && (bpp == 16 || bpp == 32);
        if (!plain && !fields)
            return fail(QStringLiteral("unsupported BMP compression %1 at %2 bits").arg(compression).arg(bpp));
        if (bpp <= 8) {
            if (used < 0 || used > 256)
                return fail(QStringLiteral("BMP palette of %1 colours").arg(used));
            colours = used == 0 ? (qint64(1) << bpp) : used;
        } else if (bpp == 16 && fields) {
            // The masks follow a 40-byte header and sit at the same place within the longer ones.
            const qint64 at = dibSize >= 40 ? 54 : 14 + dibSize;
            if (at + 12 > n)
                return fail(QStringLiteral("truncated BMP header"));
            const quint32 r = le32(p + at), g = le32(p + at + 4), b = le32(p + at + 8);
            if (b == 0x1F && g == 0x3E0 && r == 0x7C00)
                bpp = 15;
            else if (!(b == 0x1F && g == 0x7E0 && r == 0xF800))
                return fail(QStringLiteral("unsupported BMP bit fields"));
        } else if (bpp == 16) {
            bpp = 15;
        }
    } else if (dibSize == 12) {
        width = le16(p + 18);
        height = le16(p + 20);
        bpp = le16(p + 24);
        if (le16(p + 22) != 1 || !(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32))
            return fail(QStringLiteral("unsupported BMP of %1 bits").arg(bpp));
        colours = bpp <= 8 ? (qint64(1) << bpp) : 0;
        entry = 3;
    } else {
        return fail(QStringLiteral("unsupported BMP header of %1 bytes").arg(dibSize));
    }
    if (width <= 0 || height == 0)
        return fail(QStringLiteral("image without a valid size"));
    const bool bottomUp = height > 0;
    height = std::abs(height);
    uchar palette[256][3] = {}; // B, G, R; entries past the palette's end are black
    if (colours > 0) {
        if (paletteAt < 0 || paletteAt + colours * entry > n)
            return fail(QStringLiteral("truncated BMP palette"));
        for (qint64 i = 0; i < colours; ++i)
            memcpy(palette[i], p + paletteAt + i * entry, 3);
    }
    const qint64 offBits = qint32(le32(p + 10));
    const qint64 pitch = ((width * (bpp == 15 ? 16 : bpp) + 7) / 8 + 3) & ~qint64(3);
    if (offBits < 0 || offBits > n || pitch * height > n - offBits)
        return fail(QStringLiteral("truncated BMP pixel data"));
    Header h = header;
    h.width = width;
    h.height = height;
    qint64 need = 0;
    scale = rowsScale(h, scale, true, budget, 0, need);
    if (scale == 0)
        return fail(overBudget(h, need, budget.perPhoto, ""));
    GateShare share(need, budget.inFlight);
    std::vector<uchar> line;
    try {
        bgr.create(int(reduced(height, scale)), int(reduced(width, scale)), CV_8UC3);
        if (scale > 1)
            line.resize(size_t(width) * 3);
    } catch (...) {
        return fail(QStringLiteral("image decoder failed: out of memory"));
    }
    BlockReducer reducer(int(width), scale, bgr);
    for (qint64 y = 0; y < height; ++y) {
        const uchar* s = p + offBits + y * pitch;
        const int at = int(bottomUp ? height - 1 - y : y);
        uchar* const row = scale > 1 ? line.data() : bgr.ptr<uchar>(at);
        uchar* d = row;
        for (qint64 x = 0; x < width; ++x, d += 3) {
            switch (bpp) {
            case 1: memcpy(d, palette[(s[x >> 3] >> (7 - (x & 7))) & 1], 3); break;
            case 4: memcpy(d, palette[(s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15], 3); break;
            case 8: memcpy(d, palette[s[x]], 3); break;
            case 15: {
                const quint32 t = le16(s + 2 * x);
                d[0] = uchar(t << 3);
                d[1] = uchar((t >> 2) & ~7u);
                d[2] = uchar((t >> 7) & ~7u);
                break;
            }
            case 16: {
                const quint32 t = le16(s + 2 * x);
                d[0] = uchar(t << 3);
                d[1] = uchar((t >> 3) & ~3u);
                d[2] = uchar((t >> 8) & ~7u);
                break;
            }
            case 24: memcpy(d, s + 3 * x, 3); break;
            default: memcpy(d, s + 4 * x, 3); break; // 32
            }
        }
        if (row == line.data())
            reducer.Add(at, row);
    }
    reducer.Flush();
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

qint64 DecodeBytesPeak(bool reset) { return gate().Peak(reset); }

bool Decode(const QByteArray& bytes, qint64 maxPixels, cv::Mat& bgr, QString& strError, int keepShortSide, int* reduction,
            qint64 maxDecodeBytes, qint64 maxDecodeBytesInFlight)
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
    // The engine's reduction: a JPEG is always decoded at it, a PNG or BMP only when whole is too much.
    int d = 1;
    if (keepShortSide > 0)
        while (d < 8 && std::min(h.width, h.height) / (2 * d) >= keepShortSide)
            d *= 2;
    Budget budget;
    budget.perPhoto = maxDecodeBytes > 0 ? maxDecodeBytes : kMaxDecodeBytes;
    budget.inFlight = maxDecodeBytesInFlight;
    budget.mayReduce = reduction != nullptr;
    bool ok = false;
    try {
        ok = h.format == Format::Jpeg  ? decodeJpeg(bytes, h, d, budget, bgr, strError)
           : h.format == Format::Png ? decodePng(bytes, h, maxPixels, d, budget, bgr, strError)
                                     : decodeBmp(bytes, h, d, budget, bgr, strError);
    } catch (const std::exception& e) { // cv::Exception included: the image's memory, turned upright
        strError = QStringLiteral("image decoder failed: %1").arg(QString::fromLocal8Bit(e.what()).simplified());
        ok = false;
    } catch (...) {
        strError = QStringLiteral("image decoder failed");
        ok = false;
    }
    if (!ok) {
        bgr.release();
        return false;
    }
    if (reduction)
        *reduction = d;
    return true;
}

} // namespace VQImage
