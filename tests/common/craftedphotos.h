#ifndef DVZ_TEST_CRAFTEDPHOTOS_H
#define DVZ_TEST_CRAFTEDPHOTOS_H

// Photos written in memory with libjpeg and libpng, row by row, in the forms a camera or a hostile
// client sends: large, progressive JPEGs of many scans, a scan per component, interlaced or 16-bit
// PNGs. The program links JPEG::JPEG and PNG::PNG (and OpenCV's core for RowsOf).
//
//   const QByteArray jpeg = DvzTestKit::JpegOf(7744, 5164, DvzTestKit::RowsOf(bgr), DvzTestKit::JpegScans::Progressive64);
//   const QByteArray png = DvzTestKit::PngOf(3000, 2000, DvzTestKit::ZeroRows(3000), true);

#include <QByteArray>

#include <opencv2/core.hpp>

#include <cstdio> // before jpeglib.h
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace DvzTestKit
{
// Fills row y of the picture: its pixels left to right, each as B, G, R (and A), in the writer's sample
// size.
using RowFn = std::function<void(int y, uchar* row)>;

// Rows of zeros, width pixels of bytesPerPixel bytes each.
inline RowFn ZeroRows(int width, int bytesPerPixel = 3)
{
    return [width, bytesPerPixel](int, uchar* row) { memset(row, 0, size_t(width) * size_t(bytesPerPixel)); };
}

// The rows of an 8-bit BGR picture.
inline RowFn RowsOf(const cv::Mat& bgr)
{
    return [bgr](int y, uchar* row) { memcpy(row, bgr.ptr<uchar>(y), size_t(bgr.cols) * 3); };
}

enum class JpegScans { Baseline, Progressive, Progressive64, PerComponent };

// A YCbCr JPEG of 8-bit BGR rows with luma sampled hSamp x vSamp times the chroma, its scans as asked:
// one interleaved scan, libjpeg's progressive script, a progressive script of 64 scans (DC, then the
// AC bands of luma in 31 scans and of each chroma in 16), or one sequential scan per component.
inline QByteArray JpegOf(int width, int height, const RowFn& rows, JpegScans scans, int hSamp = 2, int vSamp = 2,
                         int quality = 85)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.comp_info[0].h_samp_factor = hSamp;
    c.comp_info[0].v_samp_factor = vSamp;
    std::vector<jpeg_scan_info> script;
    auto scan = [&](std::initializer_list<int> comps, int ss, int se) {
        jpeg_scan_info s{};
        s.comps_in_scan = int(comps.size());
        int i = 0;
        for (int k : comps)
            s.component_index[i++] = k;
        s.Ss = ss;
        s.Se = se;
        script.push_back(s);
    };
    if (scans == JpegScans::Progressive) {
        jpeg_simple_progression(&c);
    } else if (scans == JpegScans::Progressive64) {
        scan({0, 1, 2}, 0, 0);
        const int bands[3] = {31, 16, 16};
        for (int k = 0; k < 3; ++k)
            for (int b = 0; b < bands[k]; ++b)
                scan({k}, 1 + 63 * b / bands[k], 63 * (b + 1) / bands[k]);
    } else if (scans == JpegScans::PerComponent) {
        for (int k = 0; k < 3; ++k)
            scan({k}, 0, 63);
    }
    if (!script.empty()) {
        c.scan_info = script.data();
        c.num_scans = int(script.size());
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uchar> row(size_t(width) * 3);
    while (c.next_scanline < c.image_height) {
        rows(int(c.next_scanline), row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const QByteArray bytes(reinterpret_cast<const char*>(out), int(size));
    free(out);
    return bytes;
}

// How a PNG is written: its samples' bits (8 or 16, big-endian), whether it has alpha, Adam7 or not,
// and zlib's level.
struct PngForm
{
    int bitDepth = 8;
    bool alpha = false;
    bool interlaced = false;
    int compression = 1;
};

namespace CraftedPhotosDetail
{
inline void PngAppend(png_structp png, png_bytep data, png_size_t n)
{
    static_cast<QByteArray*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), int(n));
}
inline void PngFlush(png_structp) {}
} // namespace CraftedPhotosDetail

// An RGB or RGBA PNG of BGR(A) rows, as form says; empty when libpng fails.
inline QByteArray PngOf(int width, int height, const RowFn& rows, const PngForm& form)
{
    QByteArray bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return QByteArray();
    }
    png_set_write_fn(png, &bytes, CraftedPhotosDetail::PngAppend, CraftedPhotosDetail::PngFlush);
    png_set_compression_level(png, form.compression);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), form.bitDepth,
                 form.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    std::vector<uchar> row(size_t(width) * (form.alpha ? 4 : 3) * size_t(form.bitDepth / 8));
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) {
            rows(y, row.data());
            png_write_row(png, row.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// An 8-bit RGB PNG of BGR rows at zlib's level 1, Adam7 when interlaced.
inline QByteArray PngOf(int width, int height, const RowFn& rows, bool interlaced = false)
{
    PngForm form;
    form.interlaced = interlaced;
    return PngOf(width, height, rows, form);
}
} // namespace DvzTestKit

#endif // DVZ_TEST_CRAFTEDPHOTOS_H
