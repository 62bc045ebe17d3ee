// The liveness evaluation as a Markdown report: per attack type the share of attacks accepted, and the
// share of real frame series refused, for the tuning and the held-out part apart. See eval/liveness/README.md.
//   dvz_liveeval [--write FOLDER] [--threads N] [--source-registered]
//   (DVZ_LIVENESS_DATA: the data set, default ~/.cache/dodivadezuz/liveness-data; DVZ_SOURCE_DIR: the source tree)
// Exit status 3 when the data set is missing: the report then covers the sample faces only.

#include "attacks.h"
#include "liveeval.h"

#include <QCoreApplication>
#include <QStringList>

#include <opencv2/core/utility.hpp>

#include <cstdio>
#include <string>

namespace
{

std::string Share(int part, int whole)
{
    if (whole == 0 || part < 0)
        return "–";
    char b[64];
    std::snprintf(b, sizeof b, "%d / %d (%.1f %%)", part, whole, Percent(part, whole));
    return b;
}

std::string Reasons(const std::map<std::string, int>& by)
{
    std::string s;
    for (const auto& kv : by)
        s += (s.empty() ? "" : ", ") + kv.first + " " + std::to_string(kv.second);
    return s.empty() ? "–" : s;
}

std::string Med(const std::vector<double>& v)
{
    if (v.empty())
        return "–";
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", Median(v));
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    const QStringList args = app.arguments();
    LiveEvalOptions options;
    const int w = args.indexOf(QStringLiteral("--write"));
    if (w > 0 && w + 1 < args.size())
        options.writeDir = args[w + 1];
    const int t = args.indexOf(QStringLiteral("--threads"));
    if (t > 0 && t + 1 < args.size())
        options.threads = args[t + 1].toInt();
    options.sourceRegistered = args.contains(QStringLiteral("--source-registered"));

    const QString src = LiveSourceDir();
    LiveDataSet set;
    QString dataError, error;
    const bool haveData = LoadLiveData(LiveDataDir(), set, dataError);
    if (!haveData)
        set = LiveDataSet();
    if (!AddSampleFaces(src, set, error)) {
        std::fprintf(stderr, "dvz_liveeval: %s\n", qPrintable(error));
        return 2;
    }
    LiveEvalResult r;
    if (!RunLiveEval(set, AttackBackground(src), options, r, error)) {
        std::fprintf(stderr, "dvz_liveeval: %s\n", qPrintable(error));
        return 2;
    }

    std::printf("# Liveness evaluation\n\n");
    if (haveData) {
        int series[2] = {0, 0}, photos[2] = {0, 0};
        for (const LiveItem& it : set.items)
            if (it.source != "samples")
                ++(it.kind == "series" ? series : photos)[it.split == kHeldOut ? 1 : 0];
        std::printf("Data set `%s`: %d real series and %d real photos in the tuning part, %d and %d held out; "
                    "with the three sample faces (tuning). People: %d tuning, %d held out.\n",
                    qPrintable(set.root), series[0], photos[0], series[1], photos[1], int(r.tuning.subjects.size()),
                    int(r.heldout.subjects.size()));
    } else {
        std::printf("**No liveness data set** (%s). Only the three sample faces (tuning part) are used: no real series "
                    "is judged and the held-out part is empty.\n",
                    qPrintable(dataError));
    }
    std::printf("\nAttacks made from %d real photos (tuning %d, held-out %d; at most %d per person), %d distinct photos "
                "scored, %.0f s on %d threads or fewer. The engine's series analysis %s.\n",
                r.tuning.sources + r.heldout.sources, r.tuning.sources, r.heldout.sources, options.maxSourcesPerSubject,
                r.photosJudged, r.seconds, options.threads > 0 ? options.threads : 4,
                r.seriesAnalysisFindsCopies ? "refused at least one planar copy" : "refused no attack (it found nothing)");
    std::printf("\nSeries (pre-exam check, Baidu path): refused when two photos have the same bytes or one has the "
                "registered photo's, when the engine's series analysis finds copies, or when the weakest photo's "
                "passive score is not above %.1f (no face: 0). Single photo (Tencent path): refused when it has the "
                "registered photo's bytes or its passive score is under %.1f (no face: refused).\n",
                kSeriesPassMark, kPhotoPassMark);

    std::printf("\n## Attacks accepted (APCER) per type\n\n"
                "Series of %d photos against another photo of the person as the registered photo (none where the set "
                "has none); \"reg. = source\": the same series against their own source photo%s. Photos: every photo of "
                "the series judged alone.\n\n",
                LiveAttack::kSeriesPhotos, options.sourceRegistered ? "" : " (not judged in this run: --source-registered)");
    std::printf("| attack | tuning: series accepted | reg. = source | held-out: series accepted | reg. = source | "
                "tuning: photos accepted | held-out: photos accepted | median weakest (tuning / held-out) | refused by (tuning; held-out) |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    const AttackTally none;
    auto tally = [&](const LivePart& p, const char* type) -> const AttackTally& {
        const auto it = p.attacks.find(type);
        return it == p.attacks.end() ? none : it->second;
    };
    double worst[2] = {-1, -1};
    std::string worstType[2];
    for (const LiveAttack::Type& ty : LiveAttack::Types()) {
        const AttackTally& a = tally(r.tuning, ty.name);
        const AttackTally& b = tally(r.heldout, ty.name);
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s / %s | %s; %s |\n", ty.name, Share(a.accepted, a.series).c_str(),
                    Share(a.acceptedRegSource, a.series).c_str(), Share(b.accepted, b.series).c_str(),
                    Share(b.acceptedRegSource, b.series).c_str(), Share(a.photosAccepted, a.photos).c_str(),
                    Share(b.photosAccepted, b.photos).c_str(), Med(a.weakest).c_str(), Med(b.weakest).c_str(),
                    Reasons(a.refusedBy).c_str(), Reasons(b.refusedBy).c_str());
        const AttackTally* parts[2] = {&a, &b};
        for (int k = 0; k < 2; ++k)
            if (parts[k]->series > 0 && Percent(parts[k]->accepted, parts[k]->series) > worst[k]) {
                worst[k] = Percent(parts[k]->accepted, parts[k]->series);
                worstType[k] = ty.name;
            }
    }
    std::printf("\nThe most successful attack type (series): tuning %s, held-out %s.\n",
                worst[0] < 0 ? "–" : (worstType[0] + " " + QString::number(worst[0], 'f', 1).toStdString() + " %").c_str(),
                worst[1] < 0 ? "–" : (worstType[1] + " " + QString::number(worst[1], 'f', 1).toStdString() + " %").c_str());
    std::printf("\nAccepted series, by source photo:\n\n");
    for (const char* split : {kTuning, kHeldOut})
        for (const auto& kv : r.Part(split).attacks) {
            if (kv.second.acceptedSources.empty())
                continue;
            std::string list;
            for (const std::string& s : kv.second.acceptedSources)
                list += (list.empty() ? "" : ", ") + s;
            std::printf("- %s, %s: %s\n", split, kv.first.c_str(), list.c_str());
        }
    std::printf("\nAttack types:\n\n");
    for (const LiveAttack::Type& ty : LiveAttack::Types())
        std::printf("- `%s`: %s\n", ty.name, ty.what);

    std::printf("\n## Real series refused (BPCER)\n\n"
                "Each real series against a registered photo of the same person from another video where the set has one, "
                "else from outside the series in the same video, else none. Photos alone: every real frame and photo, "
                "Tencent path.\n\n"
                "| part | real series refused | refused by | of them barely moving (still, slight) | registered: same video / none | "
                "median weakest | real photos refused alone |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const char* split : {kTuning, kHeldOut}) {
        const RealTally& re = r.Part(split).real;
        std::printf("| %s | %s | %s | %s | %d / %d | %s | %s |\n", split, Share(re.refused, re.series).c_str(), Reasons(re.refusedBy).c_str(),
                    Share(re.stillRefused, re.still).c_str(), re.registeredSameVideo, re.withoutRegistered, Med(re.weakest).c_str(),
                    Share(re.photosRefused, re.photos).c_str());
    }
    std::printf("\nEvery real series (manifest's motion in brackets; motion: the series analysis' measure):\n");
    for (const char* split : {kTuning, kHeldOut})
        for (const std::string& row : r.Part(split).real.rows)
            std::printf("\n- %s: %s", split, row.c_str());
    std::printf("\n\n## What the set cannot show\n\n"
                "- Real attacks: every attack is synthesised from a real photo; a real print, screen or mask in front of a "
                "real camera (its optics, exposure, hand shake, a changing background) is not in the set, nor are 3-D masks, "
                "video replays of a moving face, or deepfakes.\n"
                "- The people: %d in the tuning part, %d held out; neither the faces of many ages, skin tones and "
                "lighting of a real exam population nor its webcams.\n"
                "- The comparison that follows a passed liveness check (the judged photo against the registered one) "
                "is not judged here; the registered photo serves only the copy checks.\n"
                "- A real service's answers: both paths are judged with the local engine, as the offline face service judges.\n"
                "- Rates below one in a few dozen: the counts are small; a share of 0 %% of n series says no more than "
                "\"under about 3/n\".\n",
                int(r.tuning.subjects.size()), int(r.heldout.subjects.size()));
    if (!r.notes.isEmpty()) {
        std::printf("\n## Notes\n\n");
        for (const QString& n : r.notes)
            std::printf("- %s\n", qPrintable(n));
    }
    return haveData ? 0 : 3;
}
