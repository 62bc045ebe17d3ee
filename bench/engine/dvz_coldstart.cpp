// The cold-start child of bench_engine's ColdStart: a process that links what a host links for a
// detection (Qt Core and VQImgProcess), makes one detection of the photo given and prints the
// call's milliseconds. Exit code 0 when the photo was measured.
//   dvz_coldstart PHOTO

#include "vqimgprocess.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: dvz_coldstart PHOTO\n");
        return 2;
    }
    ST_ImgQUlityData d;
    d.strLocalPath = QString::fromLocal8Bit(argv[1]);
    d.iDetectFaceNum = -1;
    const auto t0 = std::chrono::steady_clock::now();
    VQ_DetectFaceQuality(d);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f\n", ms);
    return d.iDetectFaceNum >= 0 ? 0 : 1;
}
