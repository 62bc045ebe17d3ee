// The engine's harder evaluation set (eval/README.md): the photos, and the measures taken on them, for
// dvz_evalset's report and the evaluation benchmark.
#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

struct EvalPhoto
{
    std::string name;   // "sample / variant"
    cv::Mat image;
    int faces = 0;      // known count
    std::string person; // who the largest face shows ("" for none)
    bool original = false; // an unchanged single-person sample photo, a comparison's registered side
    QByteArray jpeg;    // the photo as the engine gets it (JPEG q95)
};

// The source tree: DVZ_SOURCE_DIR, else the one the programs were built from.
QString EvalSourceDir();

// The 100 photos, built from DIR/samples; false with the reason when a sample cannot be read.
bool BuildEvalSet(const QString& sourceDir, std::vector<EvalPhoto>& set, QString& error);

// A photo of this many known faces or more is a group photo in the split of the times.
const int kGroupPhotoFaces = 3;
struct EvalCounts
{
    int photos = 0, tooFew = 0, tooMany = 0;
    int cascadeWrong = -1; // -1 without the cascade file
    double msEngine = 0, msCascade = 0;
    double msEngineGroup = 0, msCascadeGroup = 0; // of them, the photos of kGroupPhotoFaces known faces or more
    std::vector<std::string> wrongRows; // "| photo / variant | known | **engine** | cascade |"
    std::map<std::string, int> wrongByVariant;
    int Miscounts() const { return tooFew + tooMany; }
    static double Ratio(double cascade, double engine) { return engine > 0 ? cascade / engine : 0; }
    double CascadeOverEngine() const { return Ratio(msCascade, msEngine); }
    double CascadeOverEngineGroup() const { return Ratio(msCascadeGroup, msEngineGroup); }
    double CascadeOverEngineOther() const { return Ratio(msCascade - msCascadeGroup, msEngine - msEngineGroup); }
};

// Counts every photo, timing the engine as the detection check calls it (from a file of the JPEG bytes:
// count and quality, no head pose) and, when its file is installed, OpenCV's stock Haar cascade on the
// same bytes, decoded, grey and equalised, both on this thread. False with the reason when the file
// cannot be written.
bool RunEvalCounts(const std::vector<EvalPhoto>& set, EvalCounts& counts, QString& error);

struct EvalPairs
{
    int genuine = 0, impostor = 0, falseRejects = 0, falseAccepts = 0, noFace = 0;
    float lowestGenuine = 101, highestImpostor = -1;
    std::string lowestName, highestName;
    std::vector<std::string> rejections; // "pair: score or error"
    double FalseRejectPercent() const { return genuine ? 100.0 * falseRejects / genuine : 0; }
};

// Every photo of a known person against every single-face original: genuine pairs of the same person,
// impostor pairs of the other two, at the pass mark 80.
EvalPairs RunEvalPairs(const std::vector<EvalPhoto>& set);
