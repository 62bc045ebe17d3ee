// The engine's harder evaluation set: variants of the sample photos (darkened, over-exposed, blurred,
// JPEG q20, rotated 15 degrees, mirrored, halved, downscaled) and two group composites of small faces;
// the counts against the known counts and the cascade's, and the comparisons at the pass mark 80.

#include "evalset.h"

#include "groupcomposite.h"
#include "vqfaceengine.h"
#include "vqimgprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <functional>
#include <utility>

#ifndef DVZ_SOURCE_DIR_DEFAULT
#define DVZ_SOURCE_DIR_DEFAULT "."
#endif
#ifndef DVZ_HAAR_CASCADE
#define DVZ_HAAR_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
#endif

namespace
{

cv::Mat decodeJpeg(const cv::Mat& m, int quality)
{
    const QByteArray b = GroupCompositeJpeg(m, quality);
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

QString EvalSourceDir()
{
    const QString env = QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"));
    return env.isEmpty() ? QStringLiteral(DVZ_SOURCE_DIR_DEFAULT) : env;
}

bool BuildEvalSet(const QString& src, std::vector<EvalPhoto>& set, QString& error)
{
    auto load = [&](const char* name) { return cv::imread(QDir(src).filePath(QStringLiteral("samples/") + name).toStdString(), cv::IMREAD_COLOR); };
    struct Sample { const char* file; int faces; const char* person; };
    const Sample samples[] = {
        {"face_astronaut.jpg", 1, "astronaut"}, {"face_astronaut_derived.jpg", 1, "astronaut"},
        {"face_hopper.jpg", 1, "hopper"},       {"face_cameraman.jpg", 1, "cameraman"},
        {"animal_cat.jpg", 0, ""},              {"animal_raccoon.jpg", 0, ""},
        {"noface_coffee.jpg", 0, ""},           {"exam_640x480_two_faces.jpg", 2, "hopper"},
        {"group_12_faces_and_cat.jpg", 12, "hopper"},
    };
    std::vector<EvalPhoto> items;
    for (const Sample& s : samples) {
        const cv::Mat m = load(s.file);
        if (m.empty()) {
            error = QStringLiteral("cannot read samples/%1 (set DVZ_SOURCE_DIR)").arg(QString::fromLatin1(s.file));
            return false;
        }
        items.push_back({s.file, m, s.faces, s.person, true, {}});
    }
    // Two group composites of small faces: 1920x1080 with faces of 60 to 200 px, and a 1280x720 one of
    // 40 to 85 px; the largest face of each is Hopper's.
    const cv::Mat astro = load("face_astronaut.jpg"), hopper = load("face_hopper.jpg"), camera = load("face_cameraman.jpg");
    cv::Mat astroM, cameraM;
    cv::flip(astro, astroM, 1);
    cv::flip(camera, cameraM, 1);
    const cv::Mat coffee = load("noface_coffee.jpg");
    items.push_back({"group_1920_six_faces", GroupComposite(coffee, cv::Size(1920, 1080), {{astro, 60}, {camera, 70}, {astroM, 85}, {cameraM, 120}, {astro, 160}, {hopper, 200}}), 6, "hopper", false, {}});
    items.push_back({"group_1280_five_small_faces", GroupComposite(coffee, cv::Size(1280, 720), {{astro, 40}, {cameraM, 55}, {astroM, 65}, {camera, 75}, {hopper, 85}}), 5, "hopper", false, {}});

    // Every photo in every variant.
    set.clear();
    for (const EvalPhoto& it : items)
        for (const Variant& v : variants()) {
            if (v.first == "640 wide" && it.image.cols <= 640)
                continue;
            // The small composite is not halved: its faces would be 20-42 px, under the 30 px searched for
            // in a photo that is not a group photo, and the set is kept as its earlier figures measured it.
            if (it.name == "group_1280_five_small_faces" && (v.first == "halved" || v.first == "640 wide"))
                continue;
            const cv::Mat image = v.second(it.image);
            set.push_back({it.name + " / " + v.first, image, it.faces, it.person, v.first == "original" && it.original, GroupCompositeJpeg(image, 95)});
        }
    return true;
}

bool RunEvalCounts(const std::vector<EvalPhoto>& set, EvalCounts& counts, QString& error)
{
    counts = EvalCounts();
    counts.photos = int(set.size());
    cv::CascadeClassifier cascade;
    if (cascade.load(DVZ_HAAR_CASCADE))
        counts.cascadeWrong = 0;
    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString photoFile = tmp.filePath(QStringLiteral("photo.jpg"));
    for (const EvalPhoto& it : set) {
        QFile f(photoFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(it.jpeg) != it.jpeg.size()) {
            error = QStringLiteral("cannot write %1").arg(photoFile);
            return false;
        }
        f.close();
        ST_ImgQUlityData d;
        d.strLocalPath = photoFile;
        d.iDetectFaceNum = -1;
        QElapsedTimer t;
        t.start();
        VQ_DetectFaceQuality(d);
        const double msEngine = msSince(t);
        counts.msEngine += msEngine;
        if (it.faces >= kGroupPhotoFaces)
            counts.msEngineGroup += msEngine;
        int haar = -1;
        if (counts.cascadeWrong >= 0) {
            t.restart();
            const cv::Mat bgr = cv::imdecode(cv::Mat(1, it.jpeg.size(), CV_8U, const_cast<char*>(it.jpeg.constData())), cv::IMREAD_COLOR);
            cv::Mat grey;
            cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
            cv::equalizeHist(grey, grey);
            std::vector<cv::Rect> found;
            cascade.detectMultiScale(grey, found);
            const double msCascade = msSince(t);
            counts.msCascade += msCascade;
            if (it.faces >= kGroupPhotoFaces)
                counts.msCascadeGroup += msCascade;
            haar = int(found.size());
            counts.cascadeWrong += haar != it.faces;
        }
        const int n = d.iDetectFaceNum;
        counts.tooFew += n < it.faces;
        counts.tooMany += n > it.faces;
        if (n != it.faces) {
            ++counts.wrongByVariant[it.name.substr(it.name.find(" / ") + 3)];
            counts.wrongRows.push_back("| " + it.name + " | " + std::to_string(it.faces) + " | **" + std::to_string(n) + "** | " + std::to_string(haar) + " |");
        }
    }
    return true;
}

EvalPairs RunEvalPairs(const std::vector<EvalPhoto>& set)
{
    EvalPairs p;
    for (size_t i = 0; i < set.size(); ++i) {
        if (set[i].person.empty())
            continue;
        for (size_t j = 0; j < set.size(); ++j) {
            if (!set[j].original || set[j].faces != 1 || j == i)
                continue;
            const bool same = set[i].person == set[j].person;
            VQFaceComparison c;
            const bool ok = VQ_CompareImagesDetailed(set[j].jpeg, set[i].jpeg, c);
            const std::string name = set[j].name + " vs " + set[i].name;
            if (same) {
                ++p.genuine;
                if (!ok || c.score < 80) {
                    ++p.falseRejects;
                    p.noFace += !ok && c.failure == VQFaceFailure::NoFace;
                    p.rejections.push_back(name + ": " + (ok ? QString::number(double(c.score), 'f', 1) : c.error).toStdString());
                }
                if (ok && c.score < p.lowestGenuine) {
                    p.lowestGenuine = c.score;
                    p.lowestName = name;
                }
            } else if (ok) {
                ++p.impostor;
                p.falseAccepts += c.score >= 80;
                if (c.score > p.highestImpostor) {
                    p.highestImpostor = c.score;
                    p.highestName = name;
                }
            }
        }
    }
    return p;
}
