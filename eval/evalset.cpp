// The engine's harder evaluation set: builds variants of the sample photos (darkened, over-exposed,
// blurred, JPEG q20, rotated 15 degrees, mirrored, halved, downscaled) and two group composites of
// small faces, then reports face counts against the known counts, the false rejection and acceptance
// rates at the pass mark 80, time against OpenCV's Haar cascade on one thread, and the spread of
// the liveness score of the real photos across size and exposure. See eval/README.md.
//   dvz_evalset [--write FOLDER]   (DVZ_SOURCE_DIR: the source tree, default: the build's)

#include "groupcomposite.h"
#include "vqfaceengine.h"
#include "vqimgprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef DVZ_SOURCE_DIR_DEFAULT
#define DVZ_SOURCE_DIR_DEFAULT "."
#endif
#ifndef DVZ_HAAR_CASCADE
#define DVZ_HAAR_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
#endif

namespace
{

struct Item
{
    std::string name;
    cv::Mat image;
    int faces;          // known count
    std::string person; // who the largest face shows ("" for none)
    bool original;      // an unchanged sample photo
};

QByteArray encode(const cv::Mat& m, int quality = 92)
{
    std::vector<uchar> buf;
    cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

cv::Mat decodeJpeg(const cv::Mat& m, int quality)
{
    const QByteArray b = encode(m, quality);
    return cv::imdecode(std::vector<uchar>(b.begin(), b.end()), cv::IMREAD_COLOR);
}

using Variant = std::pair<std::string, std::function<cv::Mat(const cv::Mat&)>>;

std::vector<Variant> variants()
{
    return {
        {"original", [](const cv::Mat& m) { return m.clone(); }},
        {"darkened", [](const cv::Mat& m) { cv::Mat o; m.convertTo(o, -1, 0.35, 0); return o; }},
        {"very dark", [](const cv::Mat& m) { cv::Mat o; m.convertTo(o, -1, 0.15, 0); return o; }},
        {"over-exposed", [](const cv::Mat& m) { cv::Mat o; m.convertTo(o, -1, 1.5, 70); return o; }},
        {"blurred 2", [](const cv::Mat& m) { cv::Mat o; cv::GaussianBlur(m, o, cv::Size(0, 0), 2.0); return o; }},
        {"jpeg q20", [](const cv::Mat& m) { return decodeJpeg(m, 20); }},
        {"rotated 15", [](const cv::Mat& m) {
             cv::Mat o;
             cv::warpAffine(m, o, cv::getRotationMatrix2D(cv::Point2f(m.cols / 2.f, m.rows / 2.f), 15, 1.0), m.size(),
                            cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
             return o;
         }},
        {"mirrored", [](const cv::Mat& m) { cv::Mat o; cv::flip(m, o, 1); return o; }},
        {"halved", [](const cv::Mat& m) { cv::Mat o; cv::resize(m, o, cv::Size(), 0.5, 0.5, cv::INTER_AREA); return o; }},
        {"640 wide", [](const cv::Mat& m) {
             if (m.cols <= 640)
                 return m.clone();
             cv::Mat o;
             cv::resize(m, o, cv::Size(), 640.0 / m.cols, 640.0 / m.cols, cv::INTER_AREA);
             return o;
         }},
    };
}

double msSince(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    QString src = QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"));
    if (src.isEmpty())
        src = QStringLiteral(DVZ_SOURCE_DIR_DEFAULT);
    const QStringList args = app.arguments();
    const int w = args.indexOf(QStringLiteral("--write"));
    const QString writeDir = w > 0 && w + 1 < args.size() ? args[w + 1] : QString();
    auto load = [&](const char* name) { return cv::imread(QDir(src).filePath(QStringLiteral("samples/") + name).toStdString(), cv::IMREAD_COLOR); };

    struct Sample { const char* file; int faces; const char* person; };
    const Sample samples[] = {
        {"face_astronaut.jpg", 1, "astronaut"}, {"face_astronaut_derived.jpg", 1, "astronaut"},
        {"face_hopper.jpg", 1, "hopper"},       {"face_cameraman.jpg", 1, "cameraman"},
        {"animal_cat.jpg", 0, ""},              {"animal_raccoon.jpg", 0, ""},
        {"noface_coffee.jpg", 0, ""},           {"exam_640x480_two_faces.jpg", 2, "hopper"},
        {"group_12_faces_and_cat.jpg", 12, "hopper"},
    };
    std::vector<std::pair<std::string, cv::Mat>> bases;
    std::vector<Item> items;
    for (const Sample& s : samples) {
        const cv::Mat m = load(s.file);
        if (m.empty()) {
            std::fprintf(stderr, "dvz_evalset: cannot read samples/%s (set DVZ_SOURCE_DIR)\n", s.file);
            return 2;
        }
        items.push_back({s.file, m, s.faces, s.person, true});
    }
    // Two group composites of small faces: 1920x1080 with faces of 60 to 200 px, and a 1280x720 one of
    // 40 to 85 px; the largest face of each is Hopper's.
    const cv::Mat astro = load("face_astronaut.jpg"), hopper = load("face_hopper.jpg"), camera = load("face_cameraman.jpg");
    cv::Mat astroM, cameraM;
    cv::flip(astro, astroM, 1);
    cv::flip(camera, cameraM, 1);
    const cv::Mat coffee = load("noface_coffee.jpg");
    items.push_back({"group_1920_six_faces", GroupComposite(coffee, cv::Size(1920, 1080), {{astro, 60}, {camera, 70}, {astroM, 85}, {cameraM, 120}, {astro, 160}, {hopper, 200}}), 6, "hopper", false});
    items.push_back({"group_1280_five_small_faces", GroupComposite(coffee, cv::Size(1280, 720), {{astro, 40}, {cameraM, 55}, {astroM, 65}, {camera, 75}, {hopper, 85}}), 5, "hopper", false});

    // Every photo in every variant.
    std::vector<Item> set;
    for (const Item& it : items)
        for (const Variant& v : variants()) {
            if (v.first == "640 wide" && it.image.cols <= 640)
                continue;
            // Halved, the small composite's faces fall below the smallest face searched for (30 px).
            if (it.name == "group_1280_five_small_faces" && (v.first == "halved" || v.first == "640 wide"))
                continue;
            set.push_back({it.name + " / " + v.first, v.second(it.image), it.faces, it.person, v.first == "original" && it.original});
        }
    if (!writeDir.isEmpty()) {
        QDir().mkpath(writeDir);
        for (const Item& it : set) {
            QString n = QString::fromStdString(it.name).replace(QStringLiteral(" / "), QStringLiteral("__")).replace(' ', '_');
            cv::imwrite(QDir(writeDir).filePath(n.replace(QStringLiteral(".jpg"), QString()) + QStringLiteral(".png")).toStdString(), it.image);
        }
    }

    // Counts and time, engine against the cascade.
    cv::CascadeClassifier cascade(DVZ_HAAR_CASCADE);
    int tooFew = 0, tooMany = 0, haarWrong = 0;
    double msOurs = 0, msHaar = 0;
    std::vector<QByteArray> encoded;
    std::map<std::string, int> wrongByVariant;
    std::printf("## Counts\n\n| photo / variant | known | engine | cascade |\n|---|---|---|---|\n");
    // Both timed on the JPEG file's bytes, decoding included: the engine as the detection check calls
    // it (count and quality, no head pose), the cascade with default parameters on the equalised grey photo.
    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        std::fprintf(stderr, "dvz_evalset: no temporary folder\n");
        return 2;
    }
    const QString photoFile = tmp.filePath(QStringLiteral("photo.jpg"));
    for (const Item& it : set) {
        encoded.push_back(encode(it.image, 95));
        QFile f(photoFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(encoded.back()) != encoded.back().size()) {
            std::fprintf(stderr, "dvz_evalset: cannot write %s\n", qPrintable(photoFile));
            return 2;
        }
        f.close();
        ST_ImgQUlityData d;
        d.strLocalPath = photoFile;
        d.iDetectFaceNum = -1;
        QElapsedTimer t;
        t.start();
        VQ_DetectFaceQuality(d);
        msOurs += msSince(t);
        int haar = -1;
        if (!cascade.empty()) {
            t.restart();
            const QByteArray& b = encoded.back();
            const cv::Mat bgr = cv::imdecode(cv::Mat(1, b.size(), CV_8U, const_cast<char*>(b.constData())), cv::IMREAD_COLOR);
            cv::Mat grey;
            cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
            cv::equalizeHist(grey, grey);
            std::vector<cv::Rect> found;
            cascade.detectMultiScale(grey, found);
            msHaar += msSince(t);
            haar = int(found.size());
            haarWrong += haar != it.faces;
        }
        const int n = d.iDetectFaceNum;
        if (n < it.faces)
            ++tooFew;
        if (n > it.faces)
            ++tooMany;
        if (n != it.faces) {
            ++wrongByVariant[it.name.substr(it.name.find(" / ") + 3)];
            std::printf("| %s | %d | **%d** | %d |\n", it.name.c_str(), it.faces, n, haar);
        }
    }
    std::printf("\n%zu photos: engine miscounts %d (%d too few, %d too many), cascade %d; by variant:", set.size(),
                tooFew + tooMany, tooFew, tooMany, haarWrong);
    for (const auto& kv : wrongByVariant)
        std::printf(" %s %d;", kv.first.c_str(), kv.second);
    std::printf("\ntime: engine %.0f ms, cascade %.0f ms, cascade over engine %.2fx\n", msOurs, msHaar, msOurs > 0 ? msHaar / msOurs : 0);

    // Comparison: every photo with a known person against every original of a single person.
    int genuine = 0, impostor = 0, falseReject = 0, falseAccept = 0, noFace = 0;
    float lowestGenuine = 101, highestImpostor = -1;
    std::string lowestName, highestName;
    for (size_t i = 0; i < set.size(); ++i) {
        if (set[i].person.empty())
            continue;
        for (size_t j = 0; j < set.size(); ++j) {
            if (!set[j].original || set[j].faces != 1 || j == i)
                continue;
            const bool same = set[i].person == set[j].person;
            VQFaceComparison c;
            const bool ok = VQ_CompareImagesDetailed(encoded[j], encoded[i], c);
            const std::string name = set[j].name + " vs " + set[i].name;
            if (same) {
                ++genuine;
                if (!ok || c.score < 80) {
                    ++falseReject;
                    noFace += !ok && c.failure == VQFaceFailure::NoFace;
                    std::printf("false rejection: %s: %s\n", name.c_str(), ok ? qPrintable(QString::number(double(c.score), 'f', 1)) : qPrintable(c.error));
                }
                if (ok && c.score < lowestGenuine) {
                    lowestGenuine = c.score;
                    lowestName = name;
                }
            } else if (ok) {
                ++impostor;
                falseAccept += c.score >= 80;
                if (c.score > highestImpostor) {
                    highestImpostor = c.score;
                    highestName = name;
                }
            }
        }
    }
    std::printf("\n## Comparison at the pass mark 80\n\ngenuine pairs %d: false rejections %d (%.1f %%; %d for a photo without a found face), lowest score %.1f (%s)\n",
                genuine, falseReject, genuine ? 100.0 * falseReject / genuine : 0.0, noFace, double(lowestGenuine), lowestName.c_str());
    std::printf("impostor pairs %d: false accepts %d (%.2f %%), highest score %.1f (%s)\n", impostor, falseAccept,
                impostor ? 100.0 * falseAccept / impostor : 0.0, double(highestImpostor), highestName.c_str());

    // Liveness of the real single-face photos across size and exposure.
    std::printf("\n## Liveness of real photos\n\n| photo | original | darkened | over-exposed | halved | 480 high | 512 high |\n|---|---|---|---|---|---|---|\n");
    for (const char* f : {"face_astronaut.jpg", "face_hopper.jpg", "face_cameraman.jpg", "exam_640x480_two_faces.jpg"}) {
        const cv::Mat m = load(f);
        auto live = [](const cv::Mat& x) {
            VQFaceAnalysis a;
            return VQ_AnalyseImage(encode(x), a, true) ? a.liveness : -1.0;
        };
        auto height = [&](int h) { cv::Mat o; cv::resize(m, o, cv::Size(), double(h) / m.rows, double(h) / m.rows, cv::INTER_AREA); return o; };
        cv::Mat dark, bright, half;
        m.convertTo(dark, -1, 0.35, 0);
        m.convertTo(bright, -1, 1.5, 70);
        cv::resize(m, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", f, live(m), live(dark), live(bright), live(half), live(height(480)), live(height(512)));
    }
    return 0;
}
