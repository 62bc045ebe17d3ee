#include "fcoptions.h"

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
    case FcCommand::None: break;
    }
    return QString();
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

QString FcUsage()
{
    return QStringLiteral(
        "usage:\n"
        "  facecheck detect PHOTO [--annotate OUT.jpg]\n"
        "  facecheck detect --batch FOLDER [--jobs N] [--output FILE] [--csv] [--report FILE.html]\n"
        "  facecheck compare REGISTERED LIVE [--faces N]\n"
        "  facecheck compare --batch PAIRS.csv [--jobs N] [--output FILE] [--csv] [--report FILE.html]\n"
        "  facecheck liveness PHOTO... --registered R\n"
        "  facecheck exam-liveness CURRENT --registered R [--faces N]\n"
        "  facecheck identify PHOTO --gallery FOLDER [--top N]\n"
        "  facecheck identify --batch FOLDER --gallery FOLDER [--jobs N] [--output FILE] [--csv]\n"
        "  facecheck store [--prune [--older-than DAYS]]\n"
        "  facecheck codes\n"
        "\n"
        "options:\n"
        "  --service local|baidu|tencent   comparison service (compare: local; liveness commands: tencent)\n"
        "  --live-service baidu|tencent    liveness service (baidu)\n"
        "  --pass-mark X                   comparison pass mark, 0..1 (0.8: a score above 80 passes)\n"
        "  --live-pass-mark X              liveness pass mark, 0..1 (0.4)\n"
        "  --live-pass-mark2 X             second Baidu liveness pass mark, 0..1 (0.1)\n"
        "  --no-liveness-step              liveness commands: screen and compare only\n"
        "  --time-limit SECS               time limit of a check (10)\n"
        "  --retry-interval MS             pause between attempts (1000)\n"
        "  --faces N                       face count of the live photo, 0..1000 (measured when not given)\n"
        "  --config FILE                   settings file (else DODIVADEZUZ_CONFIG, else dodivadezuz.ini\n"
        "                                  beside the program)\n"
        "  --json                          print the whole result record as one JSON object\n"
        "  --annotate OUT.jpg              detect: write the photo with the faces and quality drawn on it\n"
        "                                  (.jpg, .jpeg, .png or .bmp)\n"
        "  --no-keep                       delete the photo copies the check put into the local store\n"
        "  --batch PAIRS.csv|FOLDER        many checks, one JSON line each, then a summary line\n"
        "  --jobs N                        checks run at the same time in a batch (2)\n"
        "  --output FILE                   batch: write the lines to FILE instead of stdout\n"
        "  --csv                           batch: one CSV row per check instead of JSON lines\n"
        "  --report FILE.html              batch: also write one self-contained page of the results\n"
        "  --gallery FOLDER                identify: one photo per known person, the file name naming him\n"
        "  --top N                         identify: best matches shown (3)\n"
        "  --prune                         store: delete the stored photo copies\n"
        "  --older-than DAYS               store --prune: only copies older than DAYS days\n"
        "  -h, --help, --version\n"
        "\n"
        "exit status: 0 passed, 1 checked and not passed (or the check could not run),\n"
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
    QStringList positional;
    QStringList given; // options seen, for the per-command check

    using Handler = std::function<bool(const QString&)>;
    QMap<QString, Handler> valued;
    valued[QStringLiteral("--service")] = [&](const QString& v) {
        serviceGiven = true;
        opt.compService = CompServiceByName(v);
        return opt.compService >= 0;
    };
    valued[QStringLiteral("--live-service")] = [&](const QString& v) {
        const int s = CompServiceByName(v);
        if (s != FcBaidu && s != FcTencent)
            return false;
        opt.liveService = s;
        return true;
    };
    valued[QStringLiteral("--pass-mark")] = [&](const QString& v) { return ParseFraction(v, opt.passMark); };
    valued[QStringLiteral("--live-pass-mark")] = [&](const QString& v) { return ParseFraction(v, opt.livePassMark); };
    valued[QStringLiteral("--live-pass-mark2")] = [&](const QString& v) { return ParseFraction(v, opt.livePassMark2); };
    valued[QStringLiteral("--time-limit")] = [&](const QString& v) { return ParseInt(v, 0, 24 * 3600, opt.limitSecs); };
    valued[QStringLiteral("--retry-interval")] = [&](const QString& v) { return ParseInt(v, 0, 600000, opt.retryMs); };
    valued[QStringLiteral("--faces")] = [&](const QString& v) {
        int n = 0;
        if (!ParseInt(v, 0, 1000, n))
            return false;
        opt.faces = n;
        return true;
    };
    valued[QStringLiteral("--jobs")] = [&](const QString& v) { return ParseInt(v, 1, kMaxJobs, opt.jobs); };
    valued[QStringLiteral("--registered")] = [&](const QString& v) { opt.registered = v; return !v.isEmpty(); };
    valued[QStringLiteral("--config")] = [&](const QString& v) { opt.config = v; return !v.isEmpty(); };
    valued[QStringLiteral("--annotate")] = [&](const QString& v) { opt.annotate = v; return !v.isEmpty(); };
    valued[QStringLiteral("--batch")] = [&](const QString& v) { opt.batch = v; return !v.isEmpty(); };
    valued[QStringLiteral("--output")] = [&](const QString& v) { opt.output = v; return !v.isEmpty(); };
    valued[QStringLiteral("--gallery")] = [&](const QString& v) { opt.gallery = v; return !v.isEmpty(); };
    valued[QStringLiteral("--report")] = [&](const QString& v) { opt.report = v; return !v.isEmpty(); };
    valued[QStringLiteral("--top")] = [&](const QString& v) { return ParseInt(v, 1, 100, opt.top); };
    valued[QStringLiteral("--older-than")] = [&](const QString& v) {
        int n = 0;
        if (!ParseInt(v, 0, 36500, n))
            return false;
        opt.olderThanDays = n;
        return true;
    };

    const QMap<QString, QString> valueForm = {
        {QStringLiteral("--service"), QStringLiteral("local, baidu or tencent")},
        {QStringLiteral("--live-service"), QStringLiteral("baidu or tencent")},
        {QStringLiteral("--pass-mark"), QStringLiteral("a number from 0 to 1")},
        {QStringLiteral("--live-pass-mark"), QStringLiteral("a number from 0 to 1")},
        {QStringLiteral("--live-pass-mark2"), QStringLiteral("a number from 0 to 1")},
        {QStringLiteral("--time-limit"), QStringLiteral("whole seconds from 0 to 86400")},
        {QStringLiteral("--retry-interval"), QStringLiteral("whole milliseconds from 0 to 600000")},
        {QStringLiteral("--faces"), QStringLiteral("a whole number from 0 to 1000")},
        {QStringLiteral("--top"), QStringLiteral("a whole number from 1 to 100")},
        {QStringLiteral("--older-than"), QStringLiteral("whole days from 0 to 36500")},
        {QStringLiteral("--jobs"), QStringLiteral("a whole number from 1 to %1").arg(kMaxJobs)},
    };

    bool endOfOptions = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args.at(i);
        if (endOfOptions || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
            continue;
        }
        if (a == QLatin1String("--")) {
            endOfOptions = true;
            continue;
        }
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            opt.help = true;
            continue;
        }
        if (a == QLatin1String("--version")) {
            opt.version = true;
            continue;
        }
        if (a == QLatin1String("--json")) {
            opt.json = true;
            given << a;
            continue;
        }
        if (a == QLatin1String("--no-liveness-step")) {
            opt.liveStep = false;
            given << a;
            continue;
        }
        if (a == QLatin1String("--no-keep") || a == QLatin1String("--csv") || a == QLatin1String("--prune")) {
            (a == QLatin1String("--no-keep") ? opt.noKeep : a == QLatin1String("--csv") ? opt.csv : opt.prune) = true;
            given << a;
            continue;
        }
        QString name = a;
        QString value;
        bool inlineValue = false;
        const int eq = a.indexOf(QLatin1Char('='));
        if (eq > 0) {
            name = a.left(eq);
            value = a.mid(eq + 1);
            inlineValue = true;
        }
        if (!valued.contains(name))
            return fail(QStringLiteral("unknown option %1").arg(name));
        if (!inlineValue) {
            if (i + 1 >= args.size())
                return fail(QStringLiteral("option %1 needs a value").arg(name));
            value = args.at(++i);
        }
        if (!valued[name](value)) {
            const QString form = valueForm.value(name);
            return fail(form.isEmpty() ? QStringLiteral("option %1 needs a value").arg(name)
                                       : QStringLiteral("option %1 takes %2, not '%3'").arg(name, form, value));
        }
        given << name;
    }

    if (opt.help || opt.version)
        return res;
    if (positional.isEmpty())
        return fail(QStringLiteral("no command given (detect, compare, liveness, exam-liveness, identify, store or codes)"));
    const QString commandName = positional.takeFirst();
    opt.command = CommandByName(commandName);
    if (opt.command == FcCommand::None)
        return fail(QStringLiteral("unknown command '%1' (detect, compare, liveness, exam-liveness, identify, store or codes)").arg(commandName));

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
                              QStringLiteral("--jobs"), QStringLiteral("--output"), QStringLiteral("--csv")};
        break;
    case FcCommand::Store:
        allowed = QStringList{QStringLiteral("--config"), QStringLiteral("--json"), QStringLiteral("--prune"),
                              QStringLiteral("--older-than")};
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
    if (!opt.report.isEmpty() && opt.batch.isEmpty())
        return fail(QStringLiteral("option --report needs --batch"));
    if (opt.csv && opt.json)
        return fail(QStringLiteral("options --csv and --json exclude each other"));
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
