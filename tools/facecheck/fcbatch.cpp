#include "fcbatch.h"

#include "fcannotate.h"
#include "fchtml.h"
#include "fcprogress.h"
#include "fcregistered.h"
#include "fcreport.h"
#include "fcstore.h"
#include "fcwarnings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>
#include <QTimer>

namespace
{
// One CSV line: fields split at commas, a field may be quoted with "" for a quote inside.
QStringList SplitCsv(const QString& line)
{
    QStringList fields;
    QString cur;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"')) {
                    cur += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cur += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << cur.trimmed();
            cur.clear();
        } else {
            cur += c;
        }
    }
    fields << cur.trimmed();
    return fields;
}

QString Unusable(const QString& path)
{
    const QFileInfo fi(path);
    if (!fi.exists())
        return QStringLiteral("no such file: %1").arg(path);
    if (!fi.isFile() || !fi.isReadable())
        return QStringLiteral("cannot read %1").arg(path);
    if (!FcLooksLikeImage(path))
        return QStringLiteral("not an image: %1").arg(path);
    return QString();
}
} // namespace

bool FcReadPairs(const QString& strFile, QList<FcCheckInput>& out, QString& strError)
{
    QFile f(strFile);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        strError = QFileInfo::exists(strFile) ? QStringLiteral("cannot read the pairs file %1").arg(strFile)
                                              : QStringLiteral("no such pairs file: %1").arg(strFile);
        return false;
    }
    const QDir base = QFileInfo(strFile).absoluteDir();
    QTextStream in(&f);
    in.setCodec("UTF-8");
    int lineNo = 0;
    bool first = true;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        ++lineNo;
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = SplitCsv(t);
        if (first && fields.value(0).compare(QLatin1String("registered"), Qt::CaseInsensitive) == 0) {
            first = false;
            continue;
        }
        first = false;
        if (fields.size() < 2 || fields.size() > 3 || fields.at(0).isEmpty() || fields.at(1).isEmpty()) {
            strError = QStringLiteral("%1:%2: expected registered,live[,faces]").arg(strFile, QString::number(lineNo));
            return false;
        }
        FcCheckInput c;
        c.command = FcCommand::Compare;
        c.registered = base.absoluteFilePath(fields.at(0));
        c.photos << base.absoluteFilePath(fields.at(1));
        if (fields.size() == 3 && !fields.at(2).isEmpty()) {
            bool ok = false;
            const int n = fields.at(2).toInt(&ok);
            if (!ok || n < 0 || n > 1000) {
                strError = QStringLiteral("%1:%2: faces must be a whole number from 0 to 1000, not '%3'")
                               .arg(strFile, QString::number(lineNo), fields.at(2));
                return false;
            }
            c.faces = n;
        }
        c.inputError = Unusable(c.registered);
        if (c.inputError.isEmpty())
            c.inputError = Unusable(c.photos.first());
        out << c;
    }
    if (out.isEmpty()) {
        strError = QStringLiteral("%1: no pairs").arg(strFile);
        return false;
    }
    return true;
}

bool FcReadFolder(const QString& strFolder, FcCommand command, QList<FcCheckInput>& out, FcSkipped& skipped, QString& strError)
{
    const QDir dir(strFolder);
    if (!QFileInfo(strFolder).isDir() || !dir.isReadable()) {
        strError = QStringLiteral("no such folder: %1").arg(strFolder);
        return false;
    }
    static const QStringList kinds = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("bmp")};
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& fi : entries) {
        if (fi.isDir()) {
            ++skipped.subfolders;
            if (skipped.examples.size() < 3)
                skipped.examples << fi.fileName() + QLatin1Char('/');
            continue;
        }
        if (!kinds.contains(fi.suffix().toLower())) {
            ++skipped.notPhotos;
            if (skipped.examples.size() < 3)
                skipped.examples << fi.fileName();
            continue;
        }
        FcCheckInput c;
        c.command = command;
        c.photos << fi.absoluteFilePath();
        c.inputError = Unusable(c.photos.first());
        out << c;
    }
    if (out.isEmpty()) {
        strError = QStringLiteral("%1: no JPEG, PNG or BMP photos").arg(strFolder);
        return false;
    }
    return true;
}

FcBatch::FcBatch(const FcOptions& opt, const QList<FcCheckInput>& inputs, FcRegisteredStore* store,
                 FcProgress* progress, std::FILE* out, QObject* parent)
    : QObject(parent), m_opt(opt), m_inputs(inputs), m_pStore(store), m_pProgress(progress), m_pOut(out)
{
}

void FcBatch::Start()
{
    m_clock.start();
    if (m_opt.csv) {
        const QByteArray header = FcCsvHeader().toUtf8();
        std::fwrite(header.constData(), 1, size_t(header.size()), m_pOut);
        std::fflush(m_pOut);
    }
    if (m_skipped.notPhotos > 0 || m_skipped.subfolders > 0)
        m_pProgress->Note(QStringLiteral("skipped in %1: %2 file(s) that are not JPEG, PNG or BMP, %3 subfolder(s) (not searched)%4")
                              .arg(m_opt.batch, QString::number(m_skipped.notPhotos), QString::number(m_skipped.subfolders),
                                   m_skipped.examples.isEmpty() ? QString() : QStringLiteral(": ") + m_skipped.examples.join(QStringLiteral(", "))
                                   + (m_skipped.notPhotos + m_skipped.subfolders > m_skipped.examples.size() ? QStringLiteral(", …") : QString())));
    ShowProgress();
    Launch();
}

void FcBatch::Launch()
{
    while (!m_bStopping && m_running.size() < m_opt.jobs && m_iNext < m_inputs.size()) {
        const int index = m_iNext++;
        auto* job = new FcCheckJob(m_opt, m_inputs.at(index), m_pStore, this);
        job->SetLogTail(m_pTail);
        m_running << job;
        connect(job, &FcCheckJob::Finished, this, [this, job, index]() { OnJobFinished(job, index); });
        job->Start();
    }
    if (m_running.isEmpty())
        Finish();
}

void FcBatch::OnJobFinished(FcCheckJob* job, int index)
{
    m_running.removeAll(job);
    QJsonObject rec = job->Record();
    job->deleteLater();
    if (rec.value(QStringLiteral("interrupted")).toBool()) {
        ++m_iInterrupted; // a cut-short check has no verdict: no line for it
    } else {
        rec.insert(QStringLiteral("index"), index);
        const QStringList warnings = FcCompareWarnings(rec); // the live photo's faces
        if (!warnings.isEmpty())
            rec.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings));
        if (m_opt.csv) {
            const QByteArray row = FcCsvRow(rec).toUtf8();
            std::fwrite(row.constData(), 1, size_t(row.size()), m_pOut);
            std::fflush(m_pOut);
        } else {
            WriteLine(rec);
        }
        if (!m_opt.report.isEmpty())
            m_records << rec;
        m_dCheckSeconds += rec.value(QStringLiteral("seconds")).toDouble();
        switch (job->Verdict()) {
        case FcVerdict::Passed: ++m_iPassed; break;
        case FcVerdict::NotPassed: ++m_iFailed; break;
        case FcVerdict::Error: ++m_iErrors; break;
        }
    }
    ShowProgress();
    QTimer::singleShot(0, this, &FcBatch::Launch);
}

void FcBatch::Interrupt()
{
    if (m_bStopping)
        return;
    m_bStopping = true;
    m_pProgress->Note(QStringLiteral("interrupted: stopping %1 running check(s)").arg(m_running.size()));
    for (FcCheckJob* j : m_running)
        j->Interrupt();
}

void FcBatch::ShowProgress()
{
    const int total = m_inputs.size();
    const int done = m_iPassed + m_iFailed + m_iErrors + m_iInterrupted;
    const QString counts = QStringLiteral("%1/%2 checks (%3 passed, %4 failed, %5 errors)")
                               .arg(done).arg(total).arg(m_iPassed).arg(m_iFailed).arg(m_iErrors);
    if (m_pProgress->IsTerminal()) {
        const int width = 30;
        const int filled = total > 0 ? width * done / total : width;
        m_pProgress->Status(QStringLiteral("[%1%2] %3").arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('-')), counts));
    } else if (done > 0) {
        m_pProgress->Status(counts);
    }
}

void FcBatch::WriteLine(const QJsonObject& o)
{
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_pOut);
    std::fflush(m_pOut); // a line written stays written, also when the batch is interrupted
}

void FcBatch::Finish()
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    const int checked = m_iPassed + m_iFailed + m_iErrors;
    const double wall = double(m_clock.elapsed()) / 1000.0;
    QJsonObject s;
    s.insert(QStringLiteral("checks"), m_inputs.size());
    s.insert(QStringLiteral("ran"), checked);
    s.insert(QStringLiteral("passed"), m_iPassed);
    s.insert(QStringLiteral("failed"), m_iFailed);
    s.insert(QStringLiteral("errors"), m_iErrors);
    s.insert(QStringLiteral("interrupted"), m_iInterrupted);
    s.insert(QStringLiteral("notRun"), m_inputs.size() - checked - m_iInterrupted);
    s.insert(QStringLiteral("jobs"), m_opt.jobs);
    s.insert(QStringLiteral("seconds"), wall);
    s.insert(QStringLiteral("secondsPerCheck"), checked > 0 ? m_dCheckSeconds / checked : 0.0);
    s.insert(QStringLiteral("wallSecondsPerCheck"), checked > 0 ? wall / checked : 0.0);
    if (m_skipped.notPhotos > 0 || m_skipped.subfolders > 0)
        s.insert(QStringLiteral("skipped"), QJsonObject{{QStringLiteral("notPhotos"), m_skipped.notPhotos},
                                                        {QStringLiteral("subfolders"), m_skipped.subfolders}});
    if (!m_opt.csv)
        WriteLine(QJsonObject{{QStringLiteral("summary"), s}});
    m_pProgress->Clear();
    const QString counts = QStringLiteral("%1 passed, %2 failed, %3 errors").arg(m_iPassed).arg(m_iFailed).arg(m_iErrors);
    const QString timing = QStringLiteral("%1 s per check, %2 s in all")
                               .arg(checked > 0 ? m_dCheckSeconds / checked : 0.0, 0, 'f', 2)
                               .arg(wall, 0, 'f', 2);
    const int notRun = m_inputs.size() - checked - m_iInterrupted;
    if (m_bStopping)
        m_pProgress->Note(QStringLiteral("interrupted: %1 of %2 checks ran (%3); %4 cut short, %5 not run; %6")
                              .arg(checked).arg(m_inputs.size()).arg(counts).arg(m_iInterrupted).arg(notRun).arg(timing));
    else
        m_pProgress->Note(QStringLiteral("%1 checks: %2; %3").arg(m_inputs.size()).arg(counts, timing));
    if (!m_opt.report.isEmpty()) {
        m_pProgress->Status(QStringLiteral("writing the report %1").arg(m_opt.report));
        // --no-keep: the registered photos' uploads go now, so that the page names none of them.
        QSet<QString> deleted;
        if (m_opt.noKeep)
            for (const QString& k : FcStore::RemoveCopies(m_pStore->Keys()))
                deleted << k;
        for (const QJsonObject& r : m_records)
            for (const QJsonValue& k : r.value(QStringLiteral("removedCopies")).toArray())
                deleted << k.toString();
        QString err;
        if (FcWriteHtmlReport(m_opt.report, m_opt, QCoreApplication::arguments(), m_records, s, deleted, err)) {
            m_pProgress->Clear();
            m_pProgress->Note(QStringLiteral("report: %1").arg(QFileInfo(m_opt.report).absoluteFilePath()));
        } else {
            m_pProgress->Clear();
            m_pProgress->Note(err);
            m_bReportFailed = true;
        }
    }
    emit Finished();
}

int FcBatch::ExitStatus() const
{
    if (m_bStopping)
        return 130;
    return (m_iFailed + m_iErrors) == 0 && !m_bReportFailed ? 0 : 1;
}
