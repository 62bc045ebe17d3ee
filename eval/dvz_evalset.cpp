// The engine's harder evaluation set as a Markdown report: the miscounted photos with the Haar
// cascade's count beside them, the totals by variant, the time of both on one thread, the false
// rejections and accepts at the pass mark 80, and the liveness score of the real photos across size
// and exposure. See eval/README.md.
//   dvz_evalset [--write FOLDER]   (DVZ_SOURCE_DIR: the source tree, default: the build's)

#include "evalset.h"

#include "groupcomposite.h"
#include "vqfaceengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    const QString src = EvalSourceDir();
    const QStringList args = app.arguments();
    const int w = args.indexOf(QStringLiteral("--write"));
    const QString writeDir = w > 0 && w + 1 < args.size() ? args[w + 1] : QString();

    std::vector<EvalPhoto> set;
    QString error;
    if (!BuildEvalSet(src, set, error)) {
        std::fprintf(stderr, "dvz_evalset: %s\n", qPrintable(error));
        return 2;
    }
    if (!writeDir.isEmpty()) {
        QDir().mkpath(writeDir);
        for (const EvalPhoto& it : set) {
            QString n = QString::fromStdString(it.name).replace(QStringLiteral(" / "), QStringLiteral("__")).replace(' ', '_');
            cv::imwrite(QDir(writeDir).filePath(n.replace(QStringLiteral(".jpg"), QString()) + QStringLiteral(".png")).toStdString(), it.image);
        }
    }

    EvalCounts c;
    if (!RunEvalCounts(set, c, error)) {
        std::fprintf(stderr, "dvz_evalset: %s\n", qPrintable(error));
        return 2;
    }
    std::printf("## Counts\n\n| photo / variant | known | engine | cascade |\n|---|---|---|---|\n");
    for (const std::string& row : c.wrongRows)
        std::printf("%s\n", row.c_str());
    std::printf("\n%d photos: engine miscounts %d (%d too few, %d too many), cascade %d; by variant:", c.photos, c.Miscounts(),
                c.tooFew, c.tooMany, c.cascadeWrong);
    for (const auto& kv : c.wrongByVariant)
        std::printf(" %s %d;", kv.first.c_str(), kv.second);
    std::printf("\ntime: engine %.0f ms, cascade %.0f ms, cascade over engine %.2fx (photos of %d faces or more %.2fx, the others %.2fx)\n",
                c.msEngine, c.msCascade, c.CascadeOverEngine(), kGroupPhotoFaces, c.CascadeOverEngineGroup(), c.CascadeOverEngineOther());

    const EvalPairs p = RunEvalPairs(set);
    for (const std::string& r : p.rejections)
        std::printf("false rejection: %s\n", r.c_str());
    std::printf("\n## Comparison at the pass mark 80\n\ngenuine pairs %d: false rejections %d (%.1f %%; %d for a photo without a found face), lowest score %.1f (%s)\n",
                p.genuine, p.falseRejects, p.FalseRejectPercent(), p.noFace, double(p.lowestGenuine), p.lowestName.c_str());
    std::printf("impostor pairs %d: false accepts %d (%.2f %%), highest score %.1f (%s)\n", p.impostor, p.falseAccepts,
                p.impostor ? 100.0 * p.falseAccepts / p.impostor : 0.0, double(p.highestImpostor), p.highestName.c_str());

    // Liveness of the real single-face photos across size and exposure.
    std::printf("\n## Liveness of real photos\n\n| photo | original | darkened | over-exposed | halved | 480 high | 512 high |\n|---|---|---|---|---|---|---|\n");
    for (const char* f : {"face_astronaut.jpg", "face_hopper.jpg", "face_cameraman.jpg", "exam_640x480_two_faces.jpg"}) {
        const cv::Mat m = cv::imread(QDir(src).filePath(QStringLiteral("samples/") + f).toStdString(), cv::IMREAD_COLOR);
        auto live = [](const cv::Mat& x) {
            VQFaceAnalysis a;
            return VQ_AnalyseImage(GroupCompositeJpeg(x), a, true) ? a.liveness : -1.0;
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
