// The liveness evaluation (eval/liveness/README.md): real frame series and photos from the liveness data
// set, attacks made from them (attacks.h), and the verdicts of the two liveness paths on both, counted per
// attack type and per part (tuning, held-out). It only measures: nothing here is tuned on either part.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

// One item of the data set: a real frame series or a real photo.
struct LiveItem
{
    std::string kind;    // "series" or "photo"
    std::string id, source, licence, subject;
    std::string split;   // kTuning or kHeldOut
    std::string video;   // the video a series was taken from (its id when the manifest does not say)
    std::string motion;  // how the person moves in a series, as the manifest says ("still", "talking", ...)
    QList<QByteArray> photos; // the frames in order, or the one photo
};

extern const char* const kTuning;
extern const char* const kHeldOut;

struct LiveDataSet
{
    QString root;      // the data folder, empty when none was read
    std::vector<LiveItem> items;
    QStringList notes; // what was left out, and why
};

// DVZ_LIVENESS_DATA, else ${XDG_CACHE_HOME:-$HOME/.cache}/dodivadezuz/liveness-data.
QString LiveDataDir();
// The source tree: DVZ_SOURCE_DIR, else the one the programs were built from.
QString LiveSourceDir();

// Reads root/manifest.tsv and every file it lists. False with the reason when there is no manifest, a
// listed file is missing or unreadable, or it lists no real frame series.
bool LoadLiveData(const QString& root, LiveDataSet& set, QString& error);
// Adds the single-face photos of DIR/samples (three people) to the tuning part.
bool AddSampleFaces(const QString& sourceDir, LiveDataSet& set, QString& error);
// The scene seen around a print, a screen or a cut-out (samples/noface_coffee.jpg).
cv::Mat AttackBackground(const QString& sourceDir);

// The two paths' pass marks: the Baidu rule's default (weakest photo above it) and the face service's
// Tencent answer (the photo at or above it).
const double kSeriesPassMark = 0.4;
const double kPhotoPassMark = 0.5;

struct AttackTally
{
    int series = 0;
    int accepted = 0;          // registered photo: another photo of the subject, or none
    int acceptedRegSource = -1; // registered photo: the attack's own source photo (-1: not judged)
    int photos = 0, photosAccepted = 0; // each photo alone, as the Tencent path judges it
    std::map<std::string, int> refusedBy; // why, in the first run: sameBytes, registeredCopy, samePixels, flatCopy, noFace, passive
    std::vector<double> weakest;          // each series' weakest passive score
    std::vector<std::string> acceptedSources;
};

struct RealTally
{
    int series = 0, refused = 0, withoutRegistered = 0;
    int registeredSameVideo = 0;       // registered photo from the same video (outside the series)
    int still = 0, stillRefused = 0;   // series whose person barely moves (manifest: still or slight)
    int photos = 0, photosRefused = 0; // each frame and photo alone, Tencent path
    std::map<std::string, int> refusedBy;
    std::vector<double> weakest;
    std::vector<std::string> refusedRows; // "id: why (weakest 0.31)"
    std::vector<std::string> rows;        // every series: "id (motion): verdict, weakest, motion measure"
};

struct LivePart
{
    std::map<std::string, AttackTally> attacks; // by attack type
    RealTally real;
    int sources = 0;                  // real photos the attacks were made from
    std::set<std::string> subjects;   // people in this part
};

struct LiveEvalResult
{
    LivePart tuning, heldout;
    int photosJudged = 0;        // distinct photos given a passive score
    bool seriesAnalysisFindsCopies = false; // the engine's series analysis refused a planar copy in a control
    double seconds = 0;
    QStringList notes;
    const LivePart& Part(const std::string& split) const { return split == kHeldOut ? heldout : tuning; }
};

struct LiveEvalOptions
{
    int threads = 0;                 // 0: up to 4, as the machine has
    int maxSourcesPerSubject = 6;    // attack sources per person (photos and series in turn), so that no one person outweighs the others
    bool sourceRegistered = false;   // also judge every attack against its own source photo as the registered one
    QString writeDir;                // when set, every attack photo is saved there
};

// The verdict on one series (empty: accepted) and its weakest passive score, as the pre-exam check with the
// Baidu path gives it: the library's bytes check, the engine's series analysis with the registered photo,
// then every photo's passive score above kSeriesPassMark (a photo without a face counts 0).
struct SeriesVerdict
{
    std::string refusedBy;
    double weakest = 0;
    double motion = -1;  // the series analysis' motion measure (-1: not measured)
    std::string detail;  // the series analysis' line
};

bool RunLiveEval(const LiveDataSet& set, const cv::Mat& background, const LiveEvalOptions& options, LiveEvalResult& result,
                 QString& error);

double Percent(int part, int whole);
double Median(std::vector<double> v);
