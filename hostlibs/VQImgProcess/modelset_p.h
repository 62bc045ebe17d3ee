#ifndef MODELSET_P_H
#define MODELSET_P_H

// The engine's model set: the [imgprocess] configuration, the checked model files of one folder
// (read once per process, parsed once per pooled engine) and the leases that hand out pooled engines,
// so the models are parsed once per concurrent caller, not per call.

#include <QString>

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace VQEngine
{

// Settings group [imgprocess].
struct Config
{
    QString modelDir;                  // resolved folder of the model files (empty: none found)
    qint64 maxPixels = 40000000;       // decoded size limit
    qint64 maxFileBytes = 100 * 1024 * 1024;
    qint64 maxDecodeBytes = qint64(128) << 20;         // memory one photo's decode may hold
    qint64 maxDecodeBytesInFlight = qint64(256) << 20; // ... all decodes of the process together (0: no limit)
    float detectThreshold = 0.7f;      // detector confidence a candidate needs
    double minFacePx = 30;             // smallest face side searched for, in original pixels
    double minFaceFraction = 0.04;     // ... and at least this share of the photo's shorter side
    int maxDetectorPasses = 8;         // detector passes per photo, the whole view included
    double minFeatureNorm = 2.0;       // embedding length a large face needs to count as human
    double normCheckPx = 56;           // faces at least this large must pass the embedding-length test
    double sureHumanDisagreement = 0.012; // ... unless the landmarks of the face and of its mirror image agree
                                       // this well (mean distance over the box's side; 0: every face is tested)
    int threads = 1;                   // OpenCV worker threads of the process (0: OpenCV's default, one per core);
                                       // concurrent callers run side by side, each on its own thread
    bool traceCandidates = false;      // log every candidate with its measures (level 7)
    int featureCacheEntries = 16;      // comparison features of recent photos kept (0: none; at most 1024)
};

// A model file missing, damaged or unparsable, found when a call first needs it.
class ModelError : public std::runtime_error
{
public:
    explicit ModelError(const QString& text) : std::runtime_error("face model error"), m_text(text) {}
    const QString& Text() const { return m_text; }

private:
    QString m_text;
};

Config ReadConfig();
// The shorter side at which the smallest face searched for is still minFacePx: decoding needs no more
// (0: the photo's full resolution).
int WorkingShortSide(const Config& cfg);

// The models, in the order of Engine's networks.
enum ModelIndex { kDetect, kLandmark, kFeature, kPose, kLiveness, kModelCount };
const char* ModelName(int i);

// Why no model folder was found: the folders searched, and the setting that names one.
QString NoModelFolder();
// Reads and checks the models a detection needs (once per process, as the first call would);
// empty when all are there and intact, else each one's problem.
QString CheckDetectionModels(const Config& cfg);

class Engine;

// The model files of one folder: each file is read and checked on its first use, then parsed on its
// first use by each pooled engine. A detection needs the detector, landmark and embedding models;
// pose and liveness are read only by the calls that ask for them.
class ModelSet
{
public:
    QString dir;
    QString key;    // folder plus the size and time of every file: a changed file is read again

    std::mutex poolMutex;
    std::vector<std::unique_ptr<Engine>> pool;

    static QString KeyFor(const QString& dir);
    ~ModelSet();

    // The checked bytes of model i, read on the first call; throws ModelError when missing or
    // damaged. Each model has its own lock: reading one holds up no other.
    const std::vector<uchar>& Bytes(int i);

private:
    void load(int i) noexcept;
    void loadFile(int i);

    struct File
    {
        std::mutex mutex;
        bool read = false;
        QString error;
        std::vector<uchar> bytes;
    };
    File m_files[kModelCount];
};

// A pooled engine for the duration of one call; its work on other threads ends with the call.
class Lease
{
public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // false with strError set when no model folder is found (a missing or damaged model is found
    // when a call first needs it, as ModelError); true at once when an engine is held already.
    bool Acquire(const Config& cfg, QString& strError);
    // The first call of a process, as it starts: leases its engine at once and has the detector and
    // the embedding read and parsed on their own threads while the call decodes its photo. Later
    // calls do nothing here.
    void Prepare(const Config& cfg);
    Engine* operator->() const { return m_engine.get(); }

private:
    std::shared_ptr<ModelSet> m_models;
    std::unique_ptr<Engine> m_engine;
};

} // namespace VQEngine

#endif // MODELSET_P_H
