// The engine's model set: configuration, the checked model files and the pool of engines.

#include "modelset_p.h"
#include "faceengine_p.h"

#include "dodivadezuz_settings.h"
#include "dvzlog_p.h"
#include "dvzsha256_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace VQEngine
{

namespace
{

struct ModelFile
{
    const char* name;
    const char* sha256;
};

// The model files this engine's processing is written for.
const ModelFile kModels[] = {
    {"fr_detect.onnx", "6c0256ccd3164f844736a401faf936ec2930764a87ae39442180887d0c5c8854"},
    {"fr_landmark.onnx", "f10b0ba1d2a8a099adefede1ebf3733e44fe370715e7303dbeb7f59c02142258"},
    {"fr_feature.onnx", "87aacdfe57510db2af90c0251df680e8eec88f122ee94712121d09bcaaaf3581"},
    {"fr_pose.onnx", "72d032ec941b7153bf8d3f2c03a4c165453cc7e63d479041ec7c6ef087e5839d"},
    {"fr_liveness.onnx", "afa783b7e902fdfcf323a7240cac2a1c580c25314ea4161129dc1b0d100dc32d"},
};

// Far above the largest model file (about 5 MB).
const qint64 kMaxModelBytes = qint64(256) << 20;

QStringList modelDirCandidates()
{
    QStringList dirs;
    const QByteArray env = qgetenv("DVZ_MODEL_DIR");
    if (!env.isEmpty())
        dirs << QString::fromLocal8Bit(env);
    const QString app = DvzSettings::ApplicationDir();
    if (!app.isEmpty()) {
        dirs << QDir(app).filePath(QStringLiteral("models"))
             << QDir::cleanPath(app + QStringLiteral("/../share/dodivadezuz/models"));
    }
    const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
    const QString cache = xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.cache") : QString::fromLocal8Bit(xdg);
    dirs << cache + QStringLiteral("/dodivadezuz/models");
    return dirs;
}

} // namespace

const char* ModelName(int i) { return i >= 0 && i < kModelCount ? kModels[i].name : ""; }

int WorkingShortSide(const Config& cfg)
{
    return cfg.minFaceFraction > 0 ? int(std::ceil(cfg.minFacePx / cfg.minFaceFraction)) : 0;
}

Config ReadConfig()
{
    Config c;
    auto s = DvzSettings::Open(QStringLiteral("imgprocess"));
    const QString dir = s->value(QStringLiteral("modelDir")).toString();
    if (!dir.isEmpty()) {
        c.modelDir = dir;
    } else {
        for (const QString& d : modelDirCandidates()) {
            if (QFileInfo::exists(QDir(d).filePath(QString::fromLatin1(kModels[kDetect].name)))) {
                c.modelDir = d;
                break;
            }
        }
    }
    bool ok = false;
    const qint64 maxPixels = s->value(QStringLiteral("maxPixels"), c.maxPixels).toLongLong(&ok);
    if (ok && maxPixels > 0)
        c.maxPixels = std::min<qint64>(maxPixels, qint64(1) << 30); // the decoder's own ceiling
    const qint64 maxBytes = s->value(QStringLiteral("maxFileBytes"), c.maxFileBytes).toLongLong(&ok);
    if (ok && maxBytes > 0)
        c.maxFileBytes = maxBytes;
    const qint64 decodeBytes = s->value(QStringLiteral("maxDecodeBytes"), c.maxDecodeBytes).toLongLong(&ok);
    if (ok && decodeBytes > 0)
        c.maxDecodeBytes = std::max<qint64>(decodeBytes, qint64(1) << 20);
    const qint64 inFlight = s->value(QStringLiteral("maxDecodeBytesInFlight"), c.maxDecodeBytesInFlight).toLongLong(&ok);
    if (ok && inFlight >= 0)
        c.maxDecodeBytesInFlight = inFlight;
    const double thr = s->value(QStringLiteral("detectThreshold"), c.detectThreshold).toDouble(&ok);
    if (ok && thr > 0 && thr < 1)
        c.detectThreshold = float(thr);
    const double minFace = s->value(QStringLiteral("minFacePx"), c.minFacePx).toDouble(&ok);
    if (ok && minFace >= 8)
        c.minFacePx = minFace;
    const double minNorm = s->value(QStringLiteral("minFeatureNorm"), c.minFeatureNorm).toDouble(&ok);
    if (ok && minNorm >= 0)
        c.minFeatureNorm = minNorm;
    const double normPx = s->value(QStringLiteral("normCheckPx"), c.normCheckPx).toDouble(&ok);
    if (ok && normPx >= 0)
        c.normCheckPx = normPx;
    const double sure = s->value(QStringLiteral("sureHumanDisagreement"), c.sureHumanDisagreement).toDouble(&ok);
    if (ok && sure >= 0 && sure <= 1)
        c.sureHumanDisagreement = sure;
    const double minFaceFraction = s->value(QStringLiteral("minFaceFraction"), c.minFaceFraction).toDouble(&ok);
    if (ok && minFaceFraction >= 0 && minFaceFraction <= 0.5)
        c.minFaceFraction = minFaceFraction;
    const int maxPasses = s->value(QStringLiteral("maxDetectorPasses"), c.maxDetectorPasses).toInt(&ok);
    if (ok && maxPasses >= 1)
        c.maxDetectorPasses = std::min(maxPasses, 256);
    const int threads = s->value(QStringLiteral("threads"), c.threads).toInt(&ok);
    if (ok && threads >= 0)
        c.threads = std::min(threads, 64);
    c.traceCandidates = s->value(QStringLiteral("traceCandidates"), false).toBool();
    const int cacheEntries = s->value(QStringLiteral("featureCacheEntries"), c.featureCacheEntries).toInt(&ok);
    if (ok && cacheEntries >= 0)
        c.featureCacheEntries = std::min(cacheEntries, 1024);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Models and leases.

QString ModelSet::KeyFor(const QString& dir)
{
    QString k = dir;
    for (const ModelFile& m : kModels) {
        const QFileInfo fi(QDir(dir).filePath(QString::fromLatin1(m.name)));
        k += QStringLiteral("|%1:%2").arg(fi.size()).arg(fi.exists() ? fi.lastModified().toMSecsSinceEpoch() : -1);
    }
    return k;
}

ModelSet::~ModelSet()
{
    pool.clear(); // the engines before the model bytes they were parsed from
}

const std::vector<uchar>& ModelSet::Bytes(int i)
{
    File& file = m_files[i];
    std::lock_guard<std::mutex> lock(file.mutex);
    if (!file.read) {
        load(i);
        file.read = true;
        if (!file.error.isEmpty())
            DVZ_LOG_ERROR(file.error);
    }
    if (!file.error.isEmpty())
        throw ModelError(file.error);
    return file.bytes;
}

void ModelSet::load(int i) noexcept
{
    try {
        loadFile(i);
    } catch (...) {
        m_files[i].bytes.clear();
        m_files[i].error = QStringLiteral("face model %1 cannot be read").arg(QString::fromLatin1(kModels[i].name));
    }
}

void ModelSet::loadFile(int i)
{
    const QString path = QDir(dir).filePath(QString::fromLatin1(kModels[i].name));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        m_files[i].error = QStringLiteral("face model %1 is missing in %2 (run scripts/fetch-models.sh, or set [imgprocess] modelDir in %3)")
                         .arg(QString::fromLatin1(kModels[i].name), QDir::toNativeSeparators(dir),
                              QDir::toNativeSeparators(QFileInfo(DvzSettings::FilePath()).absoluteFilePath()));
        return;
    }
    // Read straight into the buffer the networks are parsed from; a file that shrank meanwhile fails
    // the checksum, and one far larger than any model is not read at all.
    const QString damaged = QStringLiteral("face model %1 is damaged (checksum mismatch)").arg(QDir::toNativeSeparators(path));
    const qint64 size = f.size();
    if (size < 0 || size > kMaxModelBytes) {
        m_files[i].error = damaged;
        return;
    }
    std::vector<uchar>& bytes = m_files[i].bytes;
    bytes.resize(size_t(size));
    const qint64 got = size > 0 ? f.read(reinterpret_cast<char*>(bytes.data()), size) : 0;
    bytes.resize(size_t(std::max<qint64>(got, 0)));
    if (DvzSha256::Hex(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != kModels[i].sha256) {
        std::vector<uchar>().swap(bytes);
        m_files[i].error = damaged;
    }
}

namespace
{
std::mutex g_modelsMutex;
// Never destroyed: engines may still be in use while the process exits.
std::shared_ptr<ModelSet>* g_models = new std::shared_ptr<ModelSet>();

std::shared_ptr<ModelSet> modelsFor(const QString& dir)
{
    const QString key = ModelSet::KeyFor(dir);
    std::lock_guard<std::mutex> lock(g_modelsMutex);
    std::shared_ptr<ModelSet>& cur = *g_models;
    if (!cur || cur->key != key) {
        auto set = std::make_shared<ModelSet>();
        set->dir = dir;
        set->key = key;
        DVZ_LOG_INFO(QStringLiteral("face models taken from %1").arg(QDir::toNativeSeparators(dir)));
        cur = set;
    }
    return cur;
}

// OpenCV's own worker threads, set once per process on the first engine call ([imgprocess] threads).
void applyThreadPolicy(int threads)
{
    static std::once_flag s_once;
    std::call_once(s_once, [threads] {
        if (threads > 0)
            cv::setNumThreads(threads);
    });
}
} // namespace

QString NoModelFolder()
{
    QStringList dirs;
    for (const QString& d : modelDirCandidates())
        dirs << QDir::toNativeSeparators(d);
    return QStringLiteral("no face models found: no %1 in %2 (run scripts/fetch-models.sh, or set [imgprocess] modelDir in %3)")
        .arg(QString::fromLatin1(kModels[kDetect].name), dirs.join(QStringLiteral(", ")),
             QDir::toNativeSeparators(QFileInfo(DvzSettings::FilePath()).absoluteFilePath()));
}

QString CheckDetectionModels(const Config& cfg)
{
    if (cfg.modelDir.isEmpty())
        return NoModelFolder();
    QStringList missing;
    for (int i : {kDetect, kLandmark, kFeature})
        if (!QFileInfo(QDir(cfg.modelDir).filePath(QString::fromLatin1(kModels[i].name))).isFile())
            missing << QString::fromLatin1(kModels[i].name);
    if (!missing.isEmpty())
        return QStringLiteral("face model%1 %2 %3 missing in %4 (run scripts/fetch-models.sh, or set [imgprocess] modelDir in %5)")
            .arg(missing.size() > 1 ? QStringLiteral("s") : QString(), missing.join(QStringLiteral(", ")),
                 missing.size() > 1 ? QStringLiteral("are") : QStringLiteral("is"), QDir::toNativeSeparators(cfg.modelDir),
                 QDir::toNativeSeparators(QFileInfo(DvzSettings::FilePath()).absoluteFilePath()));
    std::shared_ptr<ModelSet> models = modelsFor(cfg.modelDir);
    QStringList problems;
    for (int i : {kDetect, kLandmark, kFeature}) {
        try {
            models->Bytes(i);
        } catch (const ModelError& e) {
            problems << e.Text();
        }
    }
    return problems.join(QStringLiteral("; "));
}

Lease::Lease() = default;

Lease::~Lease()
{
    if (m_engine && m_models) {
        m_engine->Settle(); // no parsing left running when the call returns (or the host exits)
        std::lock_guard<std::mutex> lock(m_models->poolMutex);
        m_models->pool.push_back(std::move(m_engine));
    }
}

bool Lease::Acquire(const Config& cfg, QString& strError)
{
    if (m_engine)
        return true;
    if (cfg.modelDir.isEmpty()) {
        strError = NoModelFolder();
        static std::atomic<bool> s_logged(false);
        if (!s_logged.exchange(true))
            DVZ_LOG_ERROR(strError);
        return false;
    }
    applyThreadPolicy(cfg.threads);
    std::shared_ptr<ModelSet> models = modelsFor(cfg.modelDir);
    {
        std::lock_guard<std::mutex> lock(models->poolMutex);
        if (!models->pool.empty()) {
            m_engine = std::move(models->pool.back());
            models->pool.pop_back();
        }
    }
    if (!m_engine)
        m_engine.reset(new Engine(*models)); // the networks are parsed on their first use
    m_models = models;
    return true;
}

void Lease::Prepare(const Config& cfg)
{
    static std::atomic<bool> s_prepared(false);
    if (m_engine || cfg.modelDir.isEmpty() || s_prepared.exchange(true))
        return;
    QString error;
    if (Acquire(cfg, error))
        m_engine->PrepareAhead({kDetect, kFeature}); // the largest two; the landmarks when the detection starts
}

} // namespace VQEngine
