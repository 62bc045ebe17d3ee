#include "fcoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QMap>

#include <functional>

namespace
{
const int kMaxJobs = 64;

bool ParseInt(const QString& text, int lo, int hi, int& out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool ParseFraction(const QString& text, double& out)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !(v >= 0.0 && v <= 1.0))
        return false;
    out = v;
    return true;
}

int CompServiceByName(const QString& name)
{
    if (name == QLatin1String("local"))
        return FcLocal;
    if (name == QLatin1String("baidu"))
        return FcBaidu;
    if (name == QLatin1String("tencent"))
        return FcTencent;
    return -1;
}

FcCommand CommandByName(const QString& name)
{
    if (name == QLatin1String("detect"))
        return FcCommand::Detect;
    if (name == QLatin1String("compare"))
        return FcCommand::Compare;
    if (name == QLatin1String("liveness"))
        return FcCommand::Liveness;
    if (name == QLatin1String("exam-liveness"))
        return FcCommand::ExamLiveness;
    if (name == QLatin1String("identify"))
        return FcCommand::Identify;
    if (name == QLatin1String("codes"))
        return FcCommand::Codes;
    if (name == QLatin1String("store"))
        return FcCommand::Store;
    if (name == QLatin1String("gallery"))
        return FcCommand::Gallery;
    return FcCommand::None;
}
} // namespace

QString FcCommandName(FcCommand c)
{
    switch (c) {
    case FcCommand::Detect: return QStringLiteral("detect");
    case FcCommand::Compare: return QStringLiteral("compare");
    case FcCommand::Liveness: return QStringLiteral("liveness");
    case FcCommand::ExamLiveness: return QStringLiteral("exam-liveness");
    case FcCommand::Identify: return QStringLiteral("identify");
    case FcCommand::Codes: return QStringLiteral("codes");
    case FcCommand::Store: return QStringLiteral("store");
    case FcCommand::Gallery: return QStringLiteral("gallery");
    case FcCommand::None: break;
    }
    return QString();
}

int FcChallengeMove(const QString& name)
{
    static const QStringList moves = {QStringLiteral("left"), QStringLiteral("right"), QStringLiteral("up"),
                                      QStringLiteral("down"), QStringLiteral("blink"), QStringLiteral("mouth")};
    return moves.indexOf(name) + 1; // left 1 ... mouth 6, as VQLM_TURN_LEFT ... VQLM_OPEN_MOUTH
}

QString FcServiceName(int iService)
{
    switch (iService) {
    case FcBaidu: return QStringLiteral("baidu");
    case FcTencent: return QStringLiteral("tencent");
    case FcLocal: return QStringLiteral("local");
    }
    return QString::number(iService);
}

namespace
{
// One option of the command line: its names, the value it takes (empty: a switch), its help line and
// what it does with the value (false: the value is not of the form valueForm says).
struct FcOptionSpec
{
    QStringList names;
    QString valueName;
    QString help;
    std::function<bool(const QString&)> apply;
    QString valueForm;
};

std::vector<FcOptionSpec> OptionSpecs(FcOptions& opt, bool& serviceGiven)
{
    auto text = [](QString& field) {
        return [&field](const QString& v) { field = v; return !v.isEmpty(); };
    };
    auto flag = [](bool& field, bool value) {
        return [&field, value](const QString&) { field = value; return true; };
    };
    const QString fraction = QStringLiteral("a number from 0 to 1");
    return {
        {{QStringLiteral("service")}, QStringLiteral("local|baidu|tencent"),
         QStringLiteral("comparison service (compare: local; liveness commands: tencent)"),
         [&](const QString& v) {
             serviceGiven = true;
             opt.compService = CompServiceByName(v);
             return opt.compService >= 0;
         },
         QStringLiteral("local, baidu or tencent")},
        {{QStringLiteral("live-service")}, QStringLiteral("baidu|tencent"), QStringLiteral("liveness service (baidu)"),
         [&](const QString& v) {
             const int s = CompServiceByName(v);
             if (s != FcBaidu && s != FcTencent)
                 return false;
             opt.liveService = s;
             return true;
         },
         QStringLiteral("baidu or tencent")},
        {{QStringLiteral("pass-mark")}, QStringLiteral("X"),
         QStringLiteral("comparison pass mark, 0..1 (0.8: a score above 80 passes)"),
         [&](const QString& v) { return ParseFraction(v, opt.passMark); }, fraction},
        {{QStringLiteral("live-pass-mark")}, QStringLiteral("X"), QStringLiteral("liveness pass mark, 0..1 (0.4)"),
         [&](const QString& v) { return ParseFraction(v, opt.livePassMark); }, fraction},
        {{QStringLiteral("live-pass-mark2")}, QStringLiteral("X"),
         QStringLiteral("second Baidu liveness pass mark, 0..1 (0.1)"),
         [&](const QString& v) { return ParseFraction(v, opt.livePassMark2); }, fraction},
        {{QStringLiteral("no-liveness-step")}, QString(), QStringLiteral("liveness commands: screen and compare only"),
         flag(opt.liveStep, false), QString()},
        {{QStringLiteral("challenge")}, QStringLiteral("MOVES"),
         QStringLiteral("liveness: the moves the photos were taken for, in order, judged before the check "
                        "(left,right,up,down,blink,mouth)"),
         [&](const QString& v) {
             opt.challenge.clear();
             for (const QString& m : v.split(QLatin1Char(','))) {
                 const QString move = m.trimmed().toLower();
                 if (FcChallengeMove(move) == 0)
                     return false;
                 opt.challenge << move;
             }
             return !opt.challenge.isEmpty();
         },
         QStringLiteral("moves separated by commas, each left, right, up, down, blink or mouth")},
        {{QStringLiteral("time-limit")}, QStringLiteral("SECS"), QStringLiteral("time limit of a check (10)"),
         [&](const QString& v) { return ParseInt(v, 0, 24 * 3600, opt.limitSecs); },
         QStringLiteral("whole seconds from 0 to 86400")},
        {{QStringLiteral("retry-interval")}, QStringLiteral("MS"), QStringLiteral("pause between attempts (1000)"),
         [&](const QString& v) { return ParseInt(v, 0, 600000, opt.retryMs); },
         QStringLiteral("whole milliseconds from 0 to 600000")},
        {{QStringLiteral("faces")}, QStringLiteral("N"),
         QStringLiteral("face count of the live photo, 0..1000 (measured when not given)"),
         [&](const QString& v) {
             int n = 0;
             if (!ParseInt(v, 0, 1000, n))
                 return false;
             opt.faces = n;
             return true;
         },
         QStringLiteral("a whole number from 0 to 1000")},
        {{QStringLiteral("registered")}, QStringLiteral("R"), QStringLiteral("liveness commands: the registered photo"),
         text(opt.registered), QString()},
        {{QStringLiteral("config")}, QStringLiteral("FILE"),
         QStringLiteral("settings file (else DODIVADEZUZ_CONFIG, else dodivadezuz.ini beside the program)"),
         text(opt.config), QString()},
        {{QStringLiteral("json")}, QString(), QStringLiteral("print the whole result record as one JSON object"),
         flag(opt.json, true), QString()},
        {{QStringLiteral("annotate")}, QStringLiteral("OUT.jpg"),
         QStringLiteral("detect: write the photo with the faces and quality drawn on it (.jpg, .jpeg, .png or .bmp)"),
         text(opt.annotate), QString()},
        {{QStringLiteral("no-keep")}, QString(),
         QStringLiteral("delete the photo copies the check put into the local store"), flag(opt.noKeep, true), QString()},
        {{QStringLiteral("batch")}, QStringLiteral("PAIRS.csv|FOLDER"),
         QStringLiteral("many checks, one JSON line each, then a summary line"), text(opt.batch), QString()},
        {{QStringLiteral("jobs")}, QStringLiteral("N"), QStringLiteral("checks run at the same time in a batch (2)"),
         [&](const QString& v) { return ParseInt(v, 1, kMaxJobs, opt.jobs); },
         QStringLiteral("a whole number from 1 to %1").arg(kMaxJobs)},
        {{QStringLiteral("output")}, QStringLiteral("FILE"),
         QStringLiteral("batch: write the lines to FILE instead of stdout"), text(opt.output), QString()},
        {{QStringLiteral("csv")}, QString(), QStringLiteral("batch: one CSV row per check instead of JSON lines"),
         flag(opt.csv, true), QString()},
        {{QStringLiteral("report")}, QStringLiteral("FILE.html"),
         QStringLiteral("batch, identify: also write one self-contained page of the results"), text(opt.report), QString()},
        {{QStringLiteral("gallery")}, QStringLiteral("FOLDER"),
         QStringLiteral("identify: one photo per known person, the file name naming him"), text(opt.gallery), QString()},
        {{QStringLiteral("gallery-index")}, QStringLiteral("FILE"),
         QStringLiteral("identify, gallery update: the gallery's index (default: in the user's cache folder)"),
         text(opt.galleryIndex), QString()},
        {{QStringLiteral("top")}, QStringLiteral("N"), QStringLiteral("identify: best matches shown (3)"),
         [&](const QString& v) { return ParseInt(v, 1, 100, opt.top); },
         QStringLiteral("a whole number from 1 to 100")},
        {{QStringLiteral("prune")}, QString(), QStringLiteral("store: delete the stored photo copies"),
         flag(opt.prune, true), QString()},
        {{QStringLiteral("list")}, QString(), QStringLiteral("store: list the stored photo copies"),
         flag(opt.list, true), QString()},
        {{QStringLiteral("older-than")}, QStringLiteral("DAYS"),
         QStringLiteral("store --prune: only copies older than DAYS days"),
         [&](const QString& v) {
             int n = 0;
             if (!ParseInt(v, 0, 36500, n))
                 return false;
             opt.olderThanDays = n;
             return true;
         },
         QStringLiteral("whole days from 0 to 36500")},
        {{QStringLiteral("h"), QStringLiteral("help")}, QString(), QStringLiteral("this help, with the codes explained"),
         flag(opt.help, true), QString()},
        {{QStringLiteral("version")}, QString(), QStringLiteral("the program's version"), flag(opt.version, true),
         QString()},
    };
}

void AddOptions(QCommandLineParser& parser, const std::vector<FcOptionSpec>& specs)
{
    parser.setApplicationDescription(QStringLiteral(
        "  facecheck detect PHOTO [--annotate OUT.jpg]\n"
        "  facecheck detect --batch FOLDER [--jobs N] [--output FILE] [--csv] [--report FILE.html]\n"
        "  facecheck compare REGISTERED LIVE [--faces N]\n"
        "  facecheck compare --batch PAIRS.csv [--jobs N] [--output FILE] [--csv] [--report FILE.html]\n"
        "  facecheck liveness PHOTO... --registered R [--challenge left,right,blink]\n"
        "  facecheck exam-liveness CURRENT --registered R [--faces N]\n"
        "  facecheck identify PHOTO --gallery FOLDER [--top N] [--gallery-index FILE] [--report FILE.html]\n"
        "  facecheck identify --batch FOLDER --gallery FOLDER [--jobs N] [--output FILE] [--csv] [--report FILE.html]\n"
        "  facecheck gallery update FOLDER [--gallery-index FILE]\n"
        "  facecheck store [--list | --prune [--older-than DAYS]]\n"
        "  facecheck codes"));
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("detect, compare, liveness, exam-liveness, identify, gallery, store or codes"),
                                 QStringLiteral("COMMAND [ARGUMENT...]"));
    for (const FcOptionSpec& spec : specs)
        parser.addOption(QCommandLineOption(spec.names, spec.help, spec.valueName));
}

QString Dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}
} // namespace

QString FcUsage()
{
    FcOptions opt;
    bool serviceGiven = false;
    QCommandLineParser parser;
    AddOptions(parser, OptionSpecs(opt, serviceGiven));
    return parser.helpText()
           + QStringLiteral("\n"
                            "Exit status: 0 passed, 1 checked and not passed (or the check could not run),\n"
                            "             2 bad usage or unreadable input, 130 interrupted\n"
                            "\n");
}

FcParseResult FcParseArgs(const QStringList& args, FcOptions& opt)
{
    FcParseResult res;
    auto fail = [&res](const QString& why) {
        res.ok = false;
        res.error = why;
        return res;
    };

    bool serviceGiven = false;
    const std::vector<FcOptionSpec> specs = OptionSpecs(opt, serviceGiven);
    QHash<QString, const FcOptionSpec*> byName;
    for (const FcOptionSpec& spec : specs) {
        for (const QString& n : spec.names)
            byName.insert(n, &spec);
    }
    QCommandLineParser parser;
    AddOptions(parser, specs);
    if (!parser.parse(QStringList{QStringLiteral("facecheck")} + args)) {
        if (!parser.unknownOptionNames().isEmpty())
            return fail(QStringLiteral("unknown option %1").arg(Dashed(parser.unknownOptionNames().first())));
        // The parser takes the next argument as an option's value whatever it is: only a last
        // argument can lack one.
        const QString last = args.isEmpty() ? QString() : args.last();
        const FcOptionSpec* spec = last.startsWith(QLatin1String("--")) ? byName.value(last.mid(2)) : nullptr;
        if (spec && !spec->valueName.isEmpty())
            return fail(QStringLiteral("option %1 needs a value").arg(last));
        return fail(parser.errorText());
    }

    // Each occurrence in the order given; a repeated option's last value holds.
    QStringList given; // options seen, for the per-command check
    QHash<QString, int> seen;
    for (const QString& name : parser.optionNames()) {
        const FcOptionSpec* spec = byName.value(name);
        const QString dashed = QStringLiteral("--") + spec->names.last();
        QString value;
        if (!spec->valueName.isEmpty()) {
            const int at = seen[name]++;
            value = parser.values(name).value(at);
        }
        if (!spec->apply(value)) {
            return fail(spec->valueForm.isEmpty()
                            ? QStringLiteral("option %1 needs a value").arg(dashed)
                            : QStringLiteral("option %1 takes %2, not '%3'").arg(dashed, spec->valueForm, value));
        }
        if (dashed != QLatin1String("--help") && dashed != QLatin1String("--version"))
            given << dashed;
    }
    QStringList positional = parser.positionalArguments();

    if (opt.help || opt.version)
        return res;
    if (positional.isEmpty())
        return fail(QStringLiteral("no command given (detect, compare, liveness, exam-liveness, identify, gallery, store or codes)"));
    const QString commandName = positional.takeFirst();
    opt.command = CommandByName(commandName);
    if (opt.command == FcCommand::None)
        return fail(QStringLiteral("unknown command '%1' (detect, compare, liveness, exam-liveness, identify, gallery, store or codes)").arg(commandName));

    // Options that a command does not take.
    QStringList allowed = {QStringLiteral("--config"), QStringLiteral("--json"), QStringLiteral("--no-keep")};
    const QStringList batchOptions = {QStringLiteral("--batch"), QStringLiteral("--jobs"), QStringLiteral("--output"),
                                      QStringLiteral("--csv"), QStringLiteral("--report")};
    switch (opt.command) {
    case FcCommand::Detect:
        allowed << QStringLiteral("--annotate") << batchOptions;
        break;
    case FcCommand::Compare:
        allowed << QStringLiteral("--service") << QStringLiteral("--pass-mark") << QStringLiteral("--time-limit")
                << QStringLiteral("--retry-interval") << QStringLiteral("--faces") << batchOptions;
        break;
    case FcCommand::Identify:
        allowed = QStringList{QStringLiteral("--config"), QStringLiteral("--json"), QStringLiteral("--gallery"),
                              QStringLiteral("--pass-mark"), QStringLiteral("--top"), QStringLiteral("--batch"),
                              QStringLiteral("--gallery-index"),
                              QStringLiteral("--jobs"), QStringLiteral("--output"), QStringLiteral("--csv"),
                              QStringLiteral("--report")};
        break;
    case FcCommand::Store:
        allowed = QStringList{QStringLiteral("--config"), QStringLiteral("--json"), QStringLiteral("--prune"),
                              QStringLiteral("--older-than"), QStringLiteral("--list")};
        break;
    case FcCommand::Gallery:
        allowed = QStringList{QStringLiteral("--config"), QStringLiteral("--json"), QStringLiteral("--gallery-index")};
        break;
    case FcCommand::Codes:
        allowed = QStringList{QStringLiteral("--config")};
        break;
    case FcCommand::Liveness:
    case FcCommand::ExamLiveness:
        allowed << QStringLiteral("--service") << QStringLiteral("--live-service") << QStringLiteral("--pass-mark")
                << QStringLiteral("--live-pass-mark") << QStringLiteral("--live-pass-mark2")
                << QStringLiteral("--no-liveness-step") << QStringLiteral("--time-limit")
                << QStringLiteral("--retry-interval") << QStringLiteral("--registered");
        if (opt.command == FcCommand::ExamLiveness)
            allowed << QStringLiteral("--faces");
        else
            allowed << QStringLiteral("--challenge");
        break;
    case FcCommand::None:
        break;
    }
    for (const QString& g : given) {
        if (!allowed.contains(g))
            return fail(QStringLiteral("option %1 does not apply to %2").arg(g, FcCommandName(opt.command)));
    }
    if (!opt.output.isEmpty() && opt.batch.isEmpty())
        return fail(QStringLiteral("option --output needs --batch"));
    if (given.contains(QStringLiteral("--jobs")) && opt.batch.isEmpty())
        return fail(QStringLiteral("option --jobs needs --batch"));
    if (!opt.batch.isEmpty() && !opt.annotate.isEmpty())
        return fail(QStringLiteral("option --annotate takes a single photo, not --batch"));
    if (opt.csv && opt.batch.isEmpty())
        return fail(QStringLiteral("option --csv needs --batch"));
    if (!opt.report.isEmpty() && opt.batch.isEmpty() && opt.command != FcCommand::Identify)
        return fail(QStringLiteral("option --report needs --batch"));
    if (opt.csv && opt.json)
        return fail(QStringLiteral("options --csv and --json exclude each other"));
    if (opt.list && opt.prune)
        return fail(QStringLiteral("options --list and --prune exclude each other"));
    if (opt.olderThanDays && !opt.prune)
        return fail(QStringLiteral("option --older-than needs --prune"));
    if (!opt.report.isEmpty() && !opt.report.endsWith(QLatin1String(".html"), Qt::CaseInsensitive)
        && !opt.report.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive))
        return fail(QStringLiteral("option --report writes an HTML page: name it FILE.html, not '%1'").arg(opt.report));
    if (!opt.annotate.isEmpty()) {
        static const QStringList kinds = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("bmp")};
        const QString suffix = opt.annotate.section(QLatin1Char('.'), -1).toLower();
        if (!opt.annotate.contains(QLatin1Char('.')) || !kinds.contains(suffix))
            return fail(QStringLiteral("option --annotate writes a picture: name it OUT.jpg, .jpeg, .png or .bmp, not '%1'")
                            .arg(opt.annotate));
    }

    // The liveness threads compare through the cloud services; Tencent is the records' default.
    if (!serviceGiven && (opt.command == FcCommand::Liveness || opt.command == FcCommand::ExamLiveness))
        opt.compService = FcTencent;

    switch (opt.command) {
    case FcCommand::Detect:
        if (!opt.batch.isEmpty()) {
            if (!positional.isEmpty())
                return fail(QStringLiteral("detect --batch takes a folder, not also '%1'").arg(positional.first()));
        } else if (positional.size() != 1) {
            return fail(positional.isEmpty() ? QStringLiteral("detect needs one PHOTO")
                                             : QStringLiteral("detect takes one PHOTO, not %1").arg(positional.size()));
        }
        opt.photos = positional;
        break;
    case FcCommand::Compare:
        if (!opt.batch.isEmpty()) {
            if (!positional.isEmpty())
                return fail(QStringLiteral("compare --batch takes a pairs file, not also '%1'").arg(positional.first()));
            if (opt.faces)
                return fail(QStringLiteral("option --faces does not apply to compare --batch (use a faces column)"));
        } else if (positional.size() != 2) {
            return fail(QStringLiteral("compare needs REGISTERED and LIVE photos, got %1 argument(s)").arg(positional.size()));
        } else {
            opt.registered = positional.at(0);
            opt.photos = QStringList{positional.at(1)};
        }
        break;
    case FcCommand::Liveness:
        if (positional.isEmpty())
            return fail(QStringLiteral("liveness needs at least one PHOTO"));
        if (opt.registered.isEmpty())
            return fail(QStringLiteral("liveness needs --registered R"));
        opt.photos = positional;
        break;
    case FcCommand::ExamLiveness:
        if (positional.size() != 1)
            return fail(QStringLiteral("exam-liveness takes one CURRENT photo, got %1").arg(positional.size()));
        if (opt.registered.isEmpty())
            return fail(QStringLiteral("exam-liveness needs --registered R"));
        opt.photos = positional;
        break;
    case FcCommand::Identify:
        if (opt.gallery.isEmpty())
            return fail(QStringLiteral("identify needs --gallery FOLDER"));
        if (!opt.batch.isEmpty()) {
            if (!positional.isEmpty())
                return fail(QStringLiteral("identify --batch takes a folder, not also '%1'").arg(positional.first()));
        } else if (positional.size() != 1) {
            return fail(QStringLiteral("identify takes one PHOTO, got %1").arg(positional.size()));
        }
        opt.photos = positional;
        break;
    case FcCommand::Gallery:
        if (positional.value(0) != QLatin1String("update") || positional.size() != 2)
            return fail(QStringLiteral("gallery takes: update FOLDER"));
        opt.gallery = positional.at(1);
        break;
    case FcCommand::Codes:
    case FcCommand::Store:
        if (!positional.isEmpty())
            return fail(QStringLiteral("%1 takes no argument, not '%2'").arg(FcCommandName(opt.command), positional.first()));
        break;
    case FcCommand::None:
        break;
    }
    return res;
}
