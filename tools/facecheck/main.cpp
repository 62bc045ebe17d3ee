// facecheck: a small host of the face-check library. It drives the exported check threads as an
// exam client does and prints their verdicts; see the README.

#include "fcannotate.h"
#include "fcbatch.h"
#include "fccause.h"
#include "fccheckjob.h"
#include "fcgallery.h"
#include "fchtml.h"
#include "fcidentify.h"
#include "fcoptions.h"
#include "fcprogress.h"
#include "fcregistered.h"
#include "fcreport.h"
#include "fcsettingscheck.h"
#include "fcstore.h"
#include "fcwarnings.h"

#include "dodivadezuz_settings.h"
#include "dvzurl_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace
{
const int kExitUsage = 2;
const int kExitInterrupted = 130;

void Print(std::FILE* f, const QString& text)
{
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), f);
    std::fflush(f);
}

int UsageError(const QString& why)
{
    Print(stderr, QStringLiteral("facecheck: %1\nTry 'facecheck --help'.\n").arg(why));
    return kExitUsage;
}

// A photo the check reads: a readable image file.
QString PhotoProblem(const QString& path, const QString& what)
{
    const QFileInfo fi(path);
    if (!fi.exists())
        return QStringLiteral("%1 %2: no such file").arg(what, path);
    if (!fi.isFile() || !fi.isReadable())
        return QStringLiteral("%1 %2: cannot read it").arg(what, path);
    const QString why = FcImageProblem(path);
    return why.isEmpty() ? QString() : QStringLiteral("%1 %2: %3").arg(what, path, why);
}

QString InputProblem(const FcOptions& opt)
{
    if (!opt.config.isEmpty()) {
        const QFileInfo fi(opt.config);
        if (!fi.isFile() || !fi.isReadable())
            return QStringLiteral("settings file %1: %2").arg(opt.config, fi.exists() ? QStringLiteral("cannot read it") : QStringLiteral("no such file"));
    }
    if (!opt.annotate.isEmpty()) {
        const QFileInfo dir(QFileInfo(opt.annotate).absolutePath());
        if (!dir.isDir() || !dir.isWritable())
            return QStringLiteral("--annotate %1: cannot write into %2").arg(opt.annotate, dir.filePath());
    }
    for (const auto& o : {qMakePair(QStringLiteral("--output"), opt.output), qMakePair(QStringLiteral("--report"), opt.report)}) {
        if (o.second.isEmpty())
            continue;
        const QFileInfo dir(QFileInfo(o.second).absolutePath());
        if (!dir.isDir() || !dir.isWritable())
            return QStringLiteral("%1 %2: cannot write into %3").arg(o.first, o.second, dir.filePath());
    }
    if (!opt.batch.isEmpty())
        return QString(); // the batch readers name their own problems
    const QString what = opt.command == FcCommand::Compare ? QStringLiteral("live photo") : QStringLiteral("photo");
    for (const QString& p : opt.photos) {
        const QString why = PhotoProblem(p, what);
        if (!why.isEmpty())
            return why;
    }
    if (opt.registered.startsWith(QLatin1String("file://"))) {
        const QUrl url(opt.registered);
        if (!url.isLocalFile() || !url.host().isEmpty())
            return QStringLiteral("registered photo %1: a file:// address names a file of this machine (file:///path)").arg(DvzUrl::Shown(opt.registered));
        return PhotoProblem(url.toLocalFile(), QStringLiteral("registered photo"));
    }
    if (!opt.registered.isEmpty() && !FcRegisteredStore::IsAddress(opt.registered))
        return PhotoProblem(opt.registered, QStringLiteral("registered photo"));
    return QString();
}

int RunSingle(const FcOptions& opt, FcInterrupt& interrupt)
{
    FcProgress progress;
    FcRegisteredStore store;
    FcCheckInput in;
    in.command = opt.command;
    for (const QString& p : opt.photos)
        in.photos << QFileInfo(p).absoluteFilePath();
    in.registered = opt.registered;
    in.faces = opt.faces;

    FcCheckJob job(opt, in, &store);
    FcLogTail tail;
    job.SetLogTail(&tail);
    QObject::connect(&tail, &FcLogTail::Event, &job, [&progress](const QString& t) { progress.Note(t); });
    QObject::connect(&job, &FcCheckJob::Progress, &job, [&progress](const QString& t) { progress.Status(t); });
    QObject::connect(&interrupt, &FcInterrupt::Interrupted, &job, [&job, &progress](int) {
        progress.Note(QStringLiteral("interrupted: stopping the check"));
        job.Interrupt();
    });
    QObject::connect(&job, &FcCheckJob::Finished, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    job.Start();
    QCoreApplication::exec();
    tail.Poll();
    progress.Clear();

    QJsonObject rec = job.Record();
    int status = job.Verdict() == FcVerdict::Passed ? 0 : 1;
    if (opt.command == FcCommand::Detect && !opt.annotate.isEmpty() && !rec.contains(QStringLiteral("error"))) {
        QJsonObject drawn;
        QString err;
        if (FcAnnotate(in.photos.first(), opt.annotate, drawn, err)) {
            rec.insert(QStringLiteral("annotated"), QFileInfo(opt.annotate).absoluteFilePath());
            rec.insert(QStringLiteral("annotation"), drawn);
        } else if (err.startsWith(QLatin1String("cannot write"))) {
            Print(stderr, QStringLiteral("facecheck: --annotate: %1\n").arg(err));
            status = kExitUsage;
        } else {
            Print(stderr, QStringLiteral("facecheck: --annotate: nothing drawn: %1\n").arg(err));
        }
    }
    if (opt.noKeep)
        FcStore::RemoveCopies(store.Keys());
    if (opt.command == FcCommand::Identify && !opt.report.isEmpty() && !rec.value(QStringLiteral("interrupted")).toBool()) {
        QString err;
        if (FcWriteIdentifyReport(opt.report, opt, QCoreApplication::arguments(), {rec}, FcTheGallery().Summary(),
                                  rec.value(QStringLiteral("seconds")).toDouble(), err)) {
            Print(stderr, QStringLiteral("facecheck: report: %1\n").arg(QFileInfo(opt.report).absoluteFilePath()));
        } else {
            Print(stderr, QStringLiteral("facecheck: %1\n").arg(err));
            status = status == 0 ? 1 : status;
        }
    }
    QString regFile = opt.registered.startsWith(QLatin1String("file://")) ? QUrl(opt.registered).toLocalFile() : opt.registered;
    if (FcRegisteredStore::IsAddress(regFile))
        regFile.clear();
    const QStringList warnings = FcCompareWarnings(rec, regFile);
    if (!warnings.isEmpty())
        rec.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings));
    if (opt.json) {
        Print(stdout, QString::fromUtf8(QJsonDocument(rec).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    } else {
        QString text = FcHumanVerdict(rec);
        for (const QString& w : warnings)
            text += QStringLiteral("  %1 %2\n").arg(QStringLiteral("warning:"), -18).arg(w);
        Print(stdout, text);
    }
    if (interrupt.WasInterrupted())
        return kExitInterrupted;
    return status;
}

// facecheck gallery update FOLDER: the index brought up to date, nothing identified.
int GalleryUpdate(const FcOptions& opt)
{
    FcGallery& g = FcTheGallery();
    QString err;
    QStringList notes;
    const bool ok = g.Update(opt.gallery, opt.galleryIndex, err, notes);
    for (const QString& n : notes)
        Print(stderr, QStringLiteral("facecheck: %1\n").arg(n));
    if (!ok)
        return UsageError(err);
    const QJsonObject s = g.Summary();
    if (opt.json) {
        Print(stdout, QString::fromUtf8(QJsonDocument(s).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    } else {
        Print(stdout, QStringLiteral("gallery %1: %2 photo(s) of %3 people, %4 embedded now, %5 dropped, %6 left out\n  index: %7\n")
                          .arg(QDir::toNativeSeparators(s.value(QStringLiteral("folder")).toString()),
                               QString::number(s.value(QStringLiteral("entries")).toInt()),
                               QString::number(s.value(QStringLiteral("people")).toInt()),
                               QString::number(s.value(QStringLiteral("embeddingsComputed")).toInt()),
                               QString::number(s.value(QStringLiteral("removed")).toInt()),
                               QString::number(s.value(QStringLiteral("refused")).toArray().size()),
                               QDir::toNativeSeparators(s.value(QStringLiteral("index")).toString())));
    }
    g.Close();
    return 0;
}

int RunBatch(const FcOptions& opt, FcInterrupt& interrupt)
{
    QList<FcCheckInput> inputs;
    QString err;
    FcSkipped skipped;
    const bool ok = opt.command == FcCommand::Compare ? FcReadPairs(opt.batch, inputs, err)
                                                      : FcReadFolder(opt.batch, opt.command, inputs, skipped, err);
    if (!ok)
        return UsageError(err);

    std::FILE* out = stdout;
    if (!opt.output.isEmpty()) {
        out = std::fopen(QFile::encodeName(opt.output).constData(), "w");
        if (!out)
            return UsageError(QStringLiteral("--output %1: cannot open it for writing").arg(opt.output));
    }
    int status = 0;
    {
        FcProgress progress;
        FcRegisteredStore store;
        FcBatch batch(opt, inputs, &store, &progress, out);
        batch.SetSkipped(skipped);
        // Retries of all running checks, above the progress bar.
        FcLogTail tail;
        batch.SetLogTail(&tail);
        QObject::connect(&tail, &FcLogTail::Event, &batch, [&progress](const QString& t) { progress.Note(t); });
        QObject::connect(&interrupt, &FcInterrupt::Interrupted, &batch, [&batch](int) { batch.Interrupt(); });
        QObject::connect(&batch, &FcBatch::Finished, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        batch.Start();
        QCoreApplication::exec();
        status = batch.ExitStatus();
        if (opt.noKeep)
            FcStore::RemoveCopies(store.Keys());
    }
    if (out != stdout)
        std::fclose(out);
    return status;
}
} // namespace

int main(int argc, char* argv[])
{
#ifdef __GLIBC__
    // A check allocates its working memory in a few large blocks (the networks' weights and layer
    // buffers): taken from the heap in large steps and kept for the process's next check, rather than
    // mapped afresh, and faulted in page by page, for every block. About 7 % of a one-photo run.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("facecheck"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DVZ_VERSION));

    FcOptions opt;
    const FcParseResult parsed = FcParseArgs(app.arguments().mid(1), opt);
    if (!parsed.ok)
        return UsageError(parsed.error);
    if (opt.help) {
        Print(stdout, FcUsage() + FcCodesText());
        return 0;
    }
    if (opt.version) {
        Print(stdout, QStringLiteral("facecheck %1\n").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    if (opt.command == FcCommand::Codes) {
        Print(stdout, FcCodesText());
        return 0;
    }
    const QString problem = InputProblem(opt);
    if (!problem.isEmpty())
        return UsageError(problem);
    // Every piece reads the one settings file named here; set before the first library object.
    if (!opt.config.isEmpty())
        qputenv("DODIVADEZUZ_CONFIG", QFile::encodeName(QFileInfo(opt.config).absoluteFilePath()));
    FcUseUserLogFolder();
    for (const QString& w : FcCheckSettingsFile(DvzSettings::FilePath()))
        Print(stderr, QStringLiteral("facecheck: warning: %1\n").arg(w));

    if (opt.command == FcCommand::Store)
        return FcStore::Command(opt);
    if (opt.command == FcCommand::Gallery)
        return GalleryUpdate(opt);
    if (opt.command == FcCommand::Identify) {
        QString err;
        QStringList notes;
        const bool loaded = FcLoadGallery(opt.gallery, opt.galleryIndex, err, notes);
        for (const QString& n : notes)
            Print(stderr, QStringLiteral("facecheck: %1\n").arg(n));
        if (!loaded)
            return UsageError(err);
    }

    FcInterrupt interrupt;
    const int status = opt.batch.isEmpty() ? RunSingle(opt, interrupt) : RunBatch(opt, interrupt);
    if (opt.command == FcCommand::Identify)
        FcTheGallery().Close(); // every identification has ended
    return status;
}
