// The liveness evaluation: the data set read from its manifest, attacks made from its photos, and every
// series and photo judged as the two liveness paths judge them.

#include "liveeval.h"

#include "attacks.h"
#include "vqfaceengine.h"
#include "vqimgprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#ifndef DVZ_SOURCE_DIR_DEFAULT
#define DVZ_SOURCE_DIR_DEFAULT "."
#endif

const char* const kTuning = "tuning";
const char* const kHeldOut = "heldout";

namespace
{

// Bounds on what the data set may make us read: a webcam frame is far below both.
const qint64 kMaxPhotoBytes = 20 * 1024 * 1024;
const int kMaxFramesPerSeries = 16;

bool ReadPhoto(const QString& path, QByteArray& bytes, QString& error)
{
    const QFileInfo fi(path);
    if (!fi.isFile()) {
        error = QStringLiteral("missing: %1").arg(path);
        return false;
    }
    if (fi.size() <= 0 || fi.size() > kMaxPhotoBytes) {
        error = QStringLiteral("empty or larger than %1 bytes: %2").arg(kMaxPhotoBytes).arg(path);
        return false;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    bytes = f.read(kMaxPhotoBytes);
    return true;
}

// frame_2 before frame_10.
bool NaturalLess(const QString& a, const QString& b)
{
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            const QString na = a.mid(i, ei - i), nb = b.mid(j, ej - j);
            const qlonglong va = na.toLongLong(), vb = nb.toLongLong();
            if (va != vb)
                return va < vb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

QString NormalSplit(QString s)
{
    s = s.trimmed().toLower().remove(QLatin1Char('-')).remove(QLatin1Char('_'));
    if (s == QLatin1String("heldout") || s == QLatin1String("test"))
        return QString::fromLatin1(kHeldOut);
    if (s == QLatin1String("tuning") || s == QLatin1String("tune"))
        return QString::fromLatin1(kTuning);
    return QString();
}

template <class F>
void ParallelFor(int n, int threads, F fn)
{
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < n;)
                fn(i);
        });
    for (std::thread& th : pool)
        th.join();
}

struct PhotoScore
{
    bool read = false;
    int faces = 0;
    double liveness = -1;
    double Counted() const { return read && faces > 0 && liveness >= 0 ? std::min(1.0, liveness) : 0.0; }
};

const char* FindingName(int finding)
{
    switch (finding) {
    case VQLS_SAME_BYTES: return "sameBytes";
    case VQLS_SAME_PIXELS: return "samePixels";
    case VQLS_REGISTERED_COPY: return "registeredCopy";
    case VQLS_FLAT_COPY: return "flatCopy";
    default: return "";
    }
}

// The screening both paths share: the library's own bytes check, then the engine's series analysis.
std::string SeriesScreen(const QList<QByteArray>& photos, const QByteArray& registered, bool strict, double* motion = nullptr,
                         std::string* detail = nullptr)
{
    for (int i = 0; i < photos.size(); ++i) {
        if (!registered.isEmpty() && photos[i] == registered)
            return "registeredBytes";
        for (int j = i + 1; j < photos.size(); ++j)
            if (photos[i] == photos[j])
                return "sameBytes";
    }
    ST_VQLiveSeriesData d;
    d.listEncoded = photos;
    d.baRegistered = registered;
    d.bStrict = strict;
    const bool ok = VQ_AnalyseLiveSeries(d);
    if (motion)
        *motion = d.dMotion;
    if (detail)
        *detail = d.strDetail.left(300).toStdString();
    return ok ? FindingName(d.iFinding) : "";
}

struct Scores
{
    QHash<QByteArray, int> index;
    std::vector<PhotoScore> scores;
    const PhotoScore& Of(const QByteArray& b) const { return scores[size_t(index.value(b))]; }
};

SeriesVerdict JudgeSeries(const QList<QByteArray>& photos, const QByteArray& registered, const Scores& s)
{
    SeriesVerdict v;
    double weakest = 1;
    bool faceless = false;
    for (const QByteArray& p : photos) {
        const PhotoScore& ps = s.Of(p);
        if (ps.Counted() < weakest) {
            weakest = ps.Counted();
            faceless = !(ps.read && ps.faces > 0 && ps.liveness >= 0);
        }
    }
    v.weakest = photos.isEmpty() ? 0 : weakest;
    v.refusedBy = SeriesScreen(photos, registered, false, &v.motion, &v.detail);
    if (v.refusedBy.empty() && !(v.weakest > kSeriesPassMark))
        v.refusedBy = faceless ? "noFace" : "passive";
    return v;
}

// One photo as the Tencent path judges it: its passive score at or above kPhotoPassMark, after the
// library's bytes check against the registered photo.
std::string JudgePhoto(const QByteArray& photo, const QByteArray& registered, const Scores& s)
{
    if (!registered.isEmpty() && photo == registered)
        return "registeredBytes";
    const PhotoScore& ps = s.Of(photo);
    if (!(ps.read && ps.faces > 0 && ps.liveness >= 0))
        return "noFace";
    return ps.Counted() >= kPhotoPassMark ? std::string() : "passive";
}

// The registered photo of an item's subject, in the same part: from another video first (a single photo,
// else the middle frame of a series), else from another series or a photo of the same video; empty when
// the set has none. sameVideo tells which.
QByteArray RegisteredFor(const std::vector<LiveItem>& items, size_t i, bool* sameVideo = nullptr)
{
    const LiveItem& it = items[i];
    for (bool otherVideo : {true, false})
        for (const char* kind : {"photo", "series"})
            for (size_t j = 0; j < items.size(); ++j) {
                const LiveItem& o = items[j];
                if (j == i || o.kind != kind || o.subject != it.subject || o.split != it.split || o.photos.isEmpty())
                    continue;
                if (otherVideo == (o.video == it.video))
                    continue;
                if (sameVideo)
                    *sameVideo = !otherVideo;
                return o.photos[o.photos.size() / 2];
            }
    return QByteArray();
}

cv::Rect LargestFace(const QByteArray& bytes)
{
    VQFaceAnalysis a;
    if (!VQ_AnalyseImage(bytes, a, false) || a.faces.isEmpty())
        return cv::Rect();
    VQFaceBox best = a.faces[0];
    for (const VQFaceBox& b : a.faces)
        if (b.w * b.h > best.w * best.h)
            best = b;
    return cv::Rect(int(best.x), int(best.y), int(best.w), int(best.h));
}

QString FileSafe(const std::string& s)
{
    QString o = QString::fromStdString(s);
    for (QChar& c : o)
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_'))
            c = QLatin1Char('_');
    return o;
}

struct AttackSeries
{
    std::string split, type, source;
    QList<QByteArray> photos;
    QByteArray regOther, regSource;
    SeriesVerdict first, second;
};

} // namespace

QString LiveDataDir()
{
    const QString env = QString::fromLocal8Bit(qgetenv("DVZ_LIVENESS_DATA"));
    if (!env.isEmpty())
        return env;
    QString cache = QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME"));
    if (cache.isEmpty())
        cache = QDir::homePath() + QStringLiteral("/.cache");
    return cache + QStringLiteral("/dodivadezuz/liveness-data");
}

QString LiveSourceDir()
{
    const QString env = QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"));
    return env.isEmpty() ? QStringLiteral(DVZ_SOURCE_DIR_DEFAULT) : env;
}

bool LoadLiveData(const QString& root, LiveDataSet& set, QString& error)
{
    const QDir dir(root);
    QFile f(dir.filePath(QStringLiteral("manifest.tsv")));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("no liveness data set: %1 is missing (run scripts/fetch-liveness-data.sh, or set DVZ_LIVENESS_DATA)")
                    .arg(f.fileName());
        return false;
    }
    set.root = root;
    // Columns by the header's names when it has one, else in the order kind, id, source, licence, subject, split.
    QMap<QString, int> col{{QStringLiteral("kind"), 0}, {QStringLiteral("id"), 1},      {QStringLiteral("source"), 2},
                           {QStringLiteral("licence"), 3}, {QStringLiteral("subject"), 4}, {QStringLiteral("split"), 5}};
    QTextStream in(&f);
    in.setCodec("UTF-8");
    bool first = true;
    int lineNo = 0, series = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        ++lineNo;
        if (line.trimmed().isEmpty())
            continue;
        QStringList fields = line.split(QLatin1Char('\t'));
        if (first) {
            first = false;
            QStringList names;
            for (const QString& n : fields)
                names << n.trimmed().toLower().remove(QLatin1Char('#')).trimmed();
            if (names.contains(QStringLiteral("kind")) && names.contains(QStringLiteral("id"))) {
                col.clear();
                for (int i = 0; i < names.size(); ++i)
                    col.insert(names[i] == QLatin1String("license") ? QStringLiteral("licence") : names[i], i);
                continue;
            }
        }
        if (line.startsWith(QLatin1Char('#')))
            continue;
        auto field = [&](const char* name) {
            const int i = col.value(QLatin1String(name), -1);
            return i >= 0 && i < fields.size() ? fields[i].trimmed() : QString();
        };
        LiveItem it;
        it.kind = field("kind").toLower().toStdString();
        it.id = field("id").toStdString();
        it.source = (field("source").isEmpty() ? field("source_package") : field("source")).toStdString();
        it.licence = field("licence").toStdString();
        it.subject = field("subject").toStdString();
        it.split = NormalSplit(field("split")).toStdString();
        it.video = (field("video").isEmpty() ? field("source_file") : field("video")).toStdString();
        it.motion = field("motion").toStdString();
        if ((it.kind != "series" && it.kind != "photo") || it.id.empty() || it.subject.empty() || it.split.empty()) {
            set.notes << QStringLiteral("manifest line %1 left out: kind, id, subject or split missing or unknown").arg(lineNo);
            continue;
        }
        if (it.video.empty())
            it.video = it.id;
        // The files: a path column (a folder of frames, a file, or files separated by commas), else the
        // layout series/<id>/ and photos/<id>.jpg.
        QStringList files;
        QString path = field("path");
        if (path.isEmpty())
            path = field("file");
        if (path.contains(QLatin1Char(','))) {
            for (const QString& p : path.split(QLatin1Char(','), Qt::SkipEmptyParts))
                files << dir.filePath(p.trimmed());
        } else {
            QString p = path.isEmpty() ? QString() : dir.filePath(path);
            if (p.isEmpty()) {
                const QString id = QString::fromStdString(it.id);
                if (it.kind == "series")
                    p = dir.filePath(QStringLiteral("series/") + id);
                else
                    for (const char* ext : {".jpg", ".png", ".jpeg", ""})
                        if (QFileInfo(dir.filePath(QStringLiteral("photos/") + id + QLatin1String(ext))).isFile()) {
                            p = dir.filePath(QStringLiteral("photos/") + id + QLatin1String(ext));
                            break;
                        }
            }
            if (QFileInfo(p).isDir()) {
                QStringList names = QDir(p).entryList({QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.png")}, QDir::Files);
                std::sort(names.begin(), names.end(), NaturalLess);
                for (const QString& n : names)
                    files << QDir(p).filePath(n);
            } else if (!p.isEmpty()) {
                files << p;
            }
        }
        if (files.isEmpty()) {
            error = QStringLiteral("manifest line %1 (%2): no files found").arg(lineNo).arg(QString::fromStdString(it.id));
            return false;
        }
        if (it.kind == "series" && files.size() > kMaxFramesPerSeries) {
            set.notes << QStringLiteral("%1: the first %2 of %3 frames used").arg(QString::fromStdString(it.id)).arg(kMaxFramesPerSeries).arg(files.size());
            files = files.mid(0, kMaxFramesPerSeries);
        }
        if (it.kind == "photo" && files.size() > 1)
            files = files.mid(0, 1);
        for (const QString& file : files) {
            QByteArray b;
            if (!ReadPhoto(file, b, error))
                return false;
            it.photos << b;
        }
        if (it.kind == "series") {
            if (it.photos.size() < 2) {
                set.notes << QStringLiteral("%1: a series of one frame, left out").arg(QString::fromStdString(it.id));
                continue;
            }
            ++series;
        }
        set.items.push_back(it);
    }
    if (series == 0) {
        error = QStringLiteral("the liveness data set in %1 lists no real frame series").arg(root);
        return false;
    }
    return true;
}

bool AddSampleFaces(const QString& sourceDir, LiveDataSet& set, QString& error)
{
    struct Sample { const char* file; const char* subject; const char* licence; };
    const Sample samples[] = {
        {"face_astronaut.jpg", "samples-astronaut", "public domain"},
        {"face_hopper.jpg", "samples-hopper", "public domain"},
        {"face_cameraman.jpg", "samples-cameraman", "CC0"},
    };
    for (const Sample& s : samples) {
        LiveItem it;
        it.kind = "photo";
        it.id = std::string("samples/") + s.file;
        it.video = it.id;
        it.source = "samples";
        it.licence = s.licence;
        it.subject = s.subject;
        it.split = kTuning;
        QByteArray b;
        if (!ReadPhoto(QDir(sourceDir).filePath(QStringLiteral("samples/") + QLatin1String(s.file)), b, error)) {
            error += QStringLiteral(" (set DVZ_SOURCE_DIR)");
            return false;
        }
        it.photos << b;
        set.items.push_back(it);
    }
    return true;
}

cv::Mat AttackBackground(const QString& sourceDir)
{
    return cv::imread(QDir(sourceDir).filePath(QStringLiteral("samples/noface_coffee.jpg")).toStdString(), cv::IMREAD_COLOR);
}

double Percent(int part, int whole)
{
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool RunLiveEval(const LiveDataSet& set, const cv::Mat& background, const LiveEvalOptions& options, LiveEvalResult& result,
                 QString& error)
{
    result = LiveEvalResult();
    QElapsedTimer timer;
    timer.start();
    const int threads = options.threads > 0 ? options.threads : int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    const std::vector<LiveItem>& items = set.items;

    // Attack sources: each person's single photos and the middle frames of his series, taken in turn.
    struct SourceRef { size_t item; int photo; std::string id; };
    std::vector<SourceRef> sources;
    std::map<std::string, std::vector<size_t>> photosOf, seriesOf;
    std::vector<std::string> subjects;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!photosOf.count(items[i].subject) && !seriesOf.count(items[i].subject))
            subjects.push_back(items[i].subject);
        (items[i].kind == "photo" ? photosOf : seriesOf)[items[i].subject].push_back(i);
    }
    for (const std::string& subject : subjects) {
        const std::vector<size_t>& ph = photosOf[subject];
        const std::vector<size_t>& se = seriesOf[subject];
        for (size_t k = 0, taken = 0; (k < ph.size() || k < se.size()) && int(taken) < options.maxSourcesPerSubject; ++k)
            for (const std::vector<size_t>* list : {&ph, &se}) {
                if (k >= list->size() || int(taken) >= options.maxSourcesPerSubject)
                    continue;
                const LiveItem& it = items[(*list)[k]];
                const int f = it.photos.size() / 2;
                sources.push_back({(*list)[k], f, it.kind == "series" ? "series/" + it.id + "#" + std::to_string(f) : "photo/" + it.id});
                ++taken;
            }
    }

    const std::vector<LiveAttack::Type>& types = LiveAttack::Types();
    std::vector<AttackSeries> attacks(sources.size() * types.size());
    std::vector<cv::Rect> faces(sources.size());
    std::vector<cv::Mat> images(sources.size());
    std::atomic<int> failures{0};
    ParallelFor(int(sources.size()), threads, [&](int s) {
        const QByteArray& b = items[sources[size_t(s)].item].photos[sources[size_t(s)].photo];
        try {
            images[size_t(s)] = cv::imdecode(std::vector<uchar>(b.begin(), b.end()), cv::IMREAD_COLOR);
        } catch (const std::exception&) {
            images[size_t(s)] = cv::Mat();
        }
        faces[size_t(s)] = LargestFace(b);
    });
    ParallelFor(int(attacks.size()), threads, [&](int n) {
        const size_t s = size_t(n) / types.size();
        const LiveAttack::Type& t = types[size_t(n) % types.size()];
        const SourceRef& ref = sources[s];
        const LiveItem& it = items[ref.item];
        AttackSeries& a = attacks[size_t(n)];
        a.split = it.split;
        a.type = t.name;
        a.source = ref.id;
        if (images[s].empty() || faces[s].empty())
            return; // no face found in the source: not an attack of this person
        a.regSource = it.photos[ref.photo];
        a.regOther = t.registeredIsSource ? a.regSource : RegisteredFor(items, ref.item);
        try {
            a.photos = LiveAttack::MakeSeries(t.name, {images[s], a.regSource, faces[s]}, background, LiveAttack::SeedOf(t.name, ref.id));
        } catch (const std::exception&) {
            a.photos.clear();
            ++failures;
        }
    });
    for (size_t s = 0; s < sources.size(); ++s)
        if (images[s].empty() || faces[s].empty())
            result.notes << QStringLiteral("%1: no face found, no attacks made from it").arg(QString::fromStdString(sources[s].id));
    if (failures > 0) {
        error = QStringLiteral("%1 attack series could not be made").arg(failures.load());
        return false;
    }
    if (!options.writeDir.isEmpty())
        for (const AttackSeries& a : attacks)
            for (int k = 0; k < a.photos.size(); ++k) {
                const QString d = QDir(options.writeDir).filePath(QString::fromStdString(a.split + "/" + a.type));
                QDir().mkpath(d);
                QFile out(QDir(d).filePath(FileSafe(a.source) + QStringLiteral("_%1.jpg").arg(k)));
                if (out.open(QIODevice::WriteOnly))
                    out.write(a.photos[k]);
            }

    const double madeAt = timer.nsecsElapsed() / 1e9;
    // Every distinct live photo is scored once.
    Scores scores;
    std::vector<QByteArray> unique;
    auto add = [&](const QByteArray& b) {
        if (!scores.index.contains(b)) {
            scores.index.insert(b, int(unique.size()));
            unique.push_back(b);
        }
    };
    for (const AttackSeries& a : attacks)
        for (const QByteArray& b : a.photos)
            add(b);
    for (const LiveItem& it : items)
        for (const QByteArray& b : it.photos)
            add(b);
    scores.scores.resize(unique.size());
    ParallelFor(int(unique.size()), threads, [&](int i) {
        VQFaceAnalysis an;
        PhotoScore& ps = scores.scores[size_t(i)];
        ps.read = VQ_AnalyseImage(unique[size_t(i)], an, true);
        ps.faces = an.faces.size();
        ps.liveness = an.liveness;
    });
    result.photosJudged = int(unique.size());
    const double scoredAt = timer.nsecsElapsed() / 1e9;

    // The series, each twice for the attacks (registered: another photo, then the source photo).
    ParallelFor(int(attacks.size()), threads, [&](int n) {
        AttackSeries& a = attacks[size_t(n)];
        if (a.photos.isEmpty())
            return;
        a.first = JudgeSeries(a.photos, a.regOther, scores);
        if (options.sourceRegistered)
            a.second = a.regSource == a.regOther ? a.first : JudgeSeries(a.photos, a.regSource, scores);
    });
    struct Single { std::string split, type; QByteArray photo, reg; std::string why; };
    std::vector<Single> singles;
    for (const AttackSeries& a : attacks)
        for (const QByteArray& p : a.photos)
            singles.push_back({a.split, a.type, p, a.regOther, {}});
    std::vector<QByteArray> realRegistered(items.size());
    std::vector<bool> realSameVideo(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        bool same = false;
        realRegistered[i] = RegisteredFor(items, i, &same);
        realSameVideo[i] = same && !realRegistered[i].isEmpty();
        for (const QByteArray& p : items[i].photos)
            singles.push_back({items[i].split, std::string(), p, realRegistered[i], {}});
    }
    ParallelFor(int(singles.size()), threads, [&](int n) { singles[size_t(n)].why = JudgePhoto(singles[size_t(n)].photo, singles[size_t(n)].reg, scores); });
    std::vector<SeriesVerdict> realVerdicts(items.size());
    ParallelFor(int(items.size()), threads, [&](int i) {
        if (items[size_t(i)].kind == "series")
            realVerdicts[size_t(i)] = JudgeSeries(items[size_t(i)].photos, realRegistered[size_t(i)], scores);
    });

    // The tallies.
    auto part = [&](const std::string& split) -> LivePart& { return split == kHeldOut ? result.heldout : result.tuning; };
    for (size_t s = 0; s < sources.size(); ++s)
        if (!images[s].empty() && !faces[s].empty())
            ++part(items[sources[s].item].split).sources;
    for (const LiveItem& it : items)
        part(it.split).subjects.insert(it.subject);
    for (const AttackSeries& a : attacks) {
        if (a.photos.isEmpty())
            continue;
        AttackTally& t = part(a.split).attacks[a.type];
        ++t.series;
        t.weakest.push_back(a.first.weakest);
        if (a.first.refusedBy.empty()) {
            ++t.accepted;
            t.acceptedSources.push_back(a.source);
        } else {
            ++t.refusedBy[a.first.refusedBy];
        }
        if (options.sourceRegistered)
            t.acceptedRegSource = std::max(0, t.acceptedRegSource) + (a.second.refusedBy.empty() ? 1 : 0);
        if (a.first.refusedBy == "samePixels" || a.first.refusedBy == "flatCopy" || a.second.refusedBy == "registeredCopy")
            result.seriesAnalysisFindsCopies = true;
    }
    for (const Single& s : singles) {
        if (s.type.empty()) {
            RealTally& r = part(s.split).real;
            ++r.photos;
            r.photosRefused += s.why.empty() ? 0 : 1;
        } else {
            AttackTally& t = part(s.split).attacks[s.type];
            ++t.photos;
            t.photosAccepted += s.why.empty() ? 1 : 0;
        }
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != "series")
            continue;
        RealTally& r = part(items[i].split).real;
        const SeriesVerdict& v = realVerdicts[i];
        ++r.series;
        r.weakest.push_back(v.weakest);
        if (realRegistered[i].isEmpty())
            ++r.withoutRegistered;
        if (realSameVideo[i])
            ++r.registeredSameVideo;
        const bool still = items[i].motion.find("still") != std::string::npos || items[i].motion.find("slight") != std::string::npos;
        r.still += still ? 1 : 0;
        const QString line = QStringLiteral("%1 (%2): %3, weakest passive %4, motion %5%6")
                                 .arg(QString::fromStdString(items[i].id), QString::fromStdString(items[i].motion.empty() ? "?" : items[i].motion),
                                      v.refusedBy.empty() ? QStringLiteral("accepted") : QStringLiteral("**refused: %1**").arg(QString::fromStdString(v.refusedBy)))
                                 .arg(v.weakest, 0, 'f', 2)
                                 .arg(v.motion, 0, 'f', 2)
                                 .arg(v.detail.empty() ? QString() : QStringLiteral(" (%1)").arg(QString::fromStdString(v.detail)));
        r.rows.push_back(line.toStdString());
        if (!v.refusedBy.empty()) {
            ++r.refused;
            r.stillRefused += still ? 1 : 0;
            ++r.refusedBy[v.refusedBy];
            r.refusedRows.push_back(line.toStdString());
        }
    }
    result.notes << set.notes;
    result.seconds = timer.nsecsElapsed() / 1e9;
    result.notes << QStringLiteral("time: attacks made in %1 s, photos scored in %2 s, series and photos judged in %3 s")
                        .arg(madeAt, 0, 'f', 1).arg(scoredAt - madeAt, 0, 'f', 1).arg(result.seconds - scoredAt, 0, 'f', 1);
    return true;
}
