#include "fchtml.h"

#include "fcannotate.h"
#include "fcgallery.h"
#include "fcreport.h"
#include "fcstore.h"

#include "dodivadezuz_settings.h"
#include "dvzurl_p.h"
#include "facecheckrecords.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace
{
const int kShortCause = 110; // characters of a cause in the table

QString Esc(const QString& s)
{
    return s.toHtmlEscaped();
}

QString FileLink(const QString& path)
{
    return Esc(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded));
}

QString VerdictWord(const QString& verdict)
{
    return verdict == QLatin1String("pass") ? QStringLiteral("PASSED")
           : verdict == QLatin1String("fail") ? QStringLiteral("NOT PASSED")
                                              : QStringLiteral("ERROR");
}

int VerdictRank(const QString& verdict)
{
    return verdict == QLatin1String("fail") ? 0 : verdict == QLatin1String("error") ? 1 : 2;
}

// The pictures of one page, each drawn once (a registered photo of many pairs, say).
class Pictures
{
public:
    // The JPEG as a data: address, or empty with why.
    QString Data(const QString& photo, bool annotate, int px, QString& why)
    {
        const QString id = QStringLiteral("%1 %2 %3").arg(int(annotate)).arg(px).arg(photo);
        auto it = m_drawn.find(id);
        if (it == m_drawn.end()) {
            QByteArray jpeg;
            QString err;
            if (!FcPhotoJpeg(photo, annotate, px, jpeg, err))
                jpeg.clear();
            it = m_drawn.insert(id, qMakePair(jpeg.isEmpty() ? QString() : QStringLiteral("data:image/jpeg;base64,")
                                                                               + QString::fromLatin1(jpeg.toBase64()),
                                              err.isEmpty() ? QStringLiteral("cannot draw it") : err));
        }
        why = it->second;
        return it->first;
    }

private:
    QHash<QString, QPair<QString, QString>> m_drawn;
};

QString ShortCause(const QString& cause)
{
    const QString first = cause.section(QStringLiteral("; "), 0, 0);
    if (first.size() <= kShortCause)
        return first.size() < cause.size() ? first + QStringLiteral(" …") : first;
    int cut = first.lastIndexOf(QLatin1Char(' '), kShortCause);
    if (cut < kShortCause / 2)
        cut = kShortCause;
    return first.left(cut) + QStringLiteral(" …");
}

// The cause for the table: the row's photos by their file names (the details give the paths).
QString Shorter(QString cause, const FcReportRow& r)
{
    for (const QString& p : {r.photo, r.registered})
        if (!p.isEmpty())
            cause.replace(p, QFileInfo(p).fileName());
    return cause;
}

QString Facts(const FcReportFacts& facts)
{
    QString html;
    for (const auto& f : facts)
        if (!f.second.isEmpty())
            html += QStringLiteral("<dt>%1</dt><dd>%2</dd>").arg(Esc(f.first), Esc(f.second));
    return html;
}

// The thumbnail in the table, a link to the full-size picture.
QString Thumb(Pictures& pictures, const QString& photo, const QString& alt, const QString& href)
{
    QString why;
    const QString data = pictures.Data(photo, false, kFcReportThumbPx, why);
    if (data.isEmpty())
        return QStringLiteral("<span class=\"nophoto\">%1: no picture (%2)</span>").arg(Esc(alt), Esc(why));
    return QStringLiteral("<a href=\"%1\" title=\"%2\"><img class=\"thumb\" alt=\"%2\" src=\"%3\"></a>").arg(href, Esc(alt), data);
}

QString Row(Pictures& pictures, const FcReportRow& r, int columns)
{
    const QString n = QString::number(r.index);
    const bool zoom = r.annotate && !r.photo.isEmpty();
    const QString fig = QString::number(r.figure >= 0 ? r.figure : r.index);
    QString cells;
    for (int i = 0; i < columns; ++i)
        cells += QStringLiteral("<td>%1</td>").arg(Esc(r.cells.value(i)));
    QString thumbs;
    if (!r.registered.isEmpty())
        thumbs += Thumb(pictures, r.registered, QStringLiteral("registered ") + QFileInfo(r.registered).fileName(), FileLink(r.registered));
    if (!r.photo.isEmpty())
        thumbs += Thumb(pictures, r.photo, QFileInfo(r.photo).fileName(),
                        zoom ? QStringLiteral("#fig-") + fig : FileLink(r.photo));
    return QStringLiteral("<tr class=\"row %1\" id=\"row-%2\"><td><span class=\"verdict %1\">%3</span></td>"
                          "<td class=\"name\"><a href=\"#check-%2\">%4</a></td>%5<td class=\"cause\" title=\"%6\">%7</td>"
                          "<td class=\"photos\">%8</td></tr>\n")
        .arg(Esc(r.verdict), n, VerdictWord(r.verdict), Esc(r.name), cells, Esc(r.cause), Esc(ShortCause(Shorter(r.cause, r))), thumbs);
}

QString Section(Pictures& pictures, const FcReportRow& r)
{
    const QString n = QString::number(r.index);
    FcReportFacts facts = r.facts;
    facts << qMakePair(QStringLiteral("cause"), r.cause);
    QString links;
    for (const QString& p : {r.registered, r.photo})
        if (!p.isEmpty())
            links += QStringLiteral("<a href=\"%1\">%2</a> ").arg(FileLink(p), Esc(QFileInfo(p).fileName()));
    QString annotated;
    if (r.annotate && !r.photo.isEmpty() && r.figure >= 0 && r.figure != r.index) {
        annotated = QStringLiteral("<p class=\"files\"><a href=\"#fig-%1\">annotated %2</a>, with the photo's other faces</p>")
                        .arg(QString::number(r.figure), Esc(QFileInfo(r.photo).fileName()));
    } else if (r.annotate && !r.photo.isEmpty()) {
        QString why;
        const QString data = pictures.Data(r.photo, true, kFcReportFullPx, why);
        const QString alt = QStringLiteral("annotated ") + QFileInfo(r.photo).fileName();
        annotated = data.isEmpty()
                        ? QStringLiteral("<div class=\"nophoto\">%1: no picture (%2)</div>").arg(Esc(alt), Esc(why))
                        : QStringLiteral("<figure class=\"zoom\" id=\"fig-%1\"><a href=\"#fig-%1\"><img class=\"annotated\" alt=\"%2\" src=\"%3\"></a>"
                                         "<figcaption>%2: click for full size, <a href=\"#check-%1\">smaller</a></figcaption></figure>")
                              .arg(n, Esc(alt), data);
    }
    return QStringLiteral("<section class=\"check %1\" id=\"check-%2\"><h2><span class=\"tag %1\">%3</span> %4 "
                          "<a class=\"up\" href=\"#row-%2\">table</a></h2><dl>%5</dl><p class=\"files\">%6</p>%7</section>\n")
        .arg(Esc(r.verdict), n, VerdictWord(r.verdict), Esc(r.name), Facts(facts),
             links.isEmpty() ? QString() : QStringLiteral("files: ") + links, annotated);
}

const char* kStyle =
    "body{font-family:sans-serif;margin:16px;background:#ffffff;color:#202020;max-width:1400px}\n"
    "h1{margin:0 0 8px}h2{font-size:16px;margin:4px 0}\n"
    "dl{display:grid;grid-template-columns:max-content auto;gap:2px 12px;margin:4px 0}dt{font-weight:bold}dd{margin:0;overflow-wrap:anywhere}\n"
    "code{font-size:13px}\n"
    ".verdict,.tag{display:inline-block;padding:4px 10px;color:#ffffff;font-weight:bold;white-space:nowrap}\n"
    ".verdict.pass,.tag.pass{background:#1b7f3b}.verdict.fail,.tag.fail{background:#c0392b}"
    ".verdict.error,.tag.error{background:#7d3c98}\n"
    "table.summary{border-collapse:collapse;margin:8px 0}table.summary td{padding:2px 12px 2px 0}\n"
    "table.summary tr{display:inline-table;margin-right:16px}\n"
    "input.show{position:absolute;opacity:0;pointer-events:none}\n"
    "nav.filter{margin:8px 0}nav.filter label{display:inline-block;padding:4px 10px;margin-right:4px;border:1px solid #909090;"
    "cursor:pointer;user-select:none}\n"
    "#show-all:checked~nav label[for=show-all],#show-failures:checked~nav label[for=show-failures],"
    "#show-fail:checked~nav label[for=show-fail],#show-error:checked~nav label[for=show-error],"
    "#show-pass:checked~nav label[for=show-pass]{background:#202020;color:#ffffff}\n"
    "#show-failures:checked~table.checks tr.row.pass,#show-failures:checked~div.sections section.pass,"
    "#show-fail:checked~table.checks tr.row:not(.fail),#show-fail:checked~div.sections section:not(.fail),"
    "#show-error:checked~table.checks tr.row:not(.error),#show-error:checked~div.sections section:not(.error),"
    "#show-pass:checked~table.checks tr.row:not(.pass),#show-pass:checked~div.sections section:not(.pass){display:none}\n"
    "table.checks{border-collapse:collapse;width:100%}\n"
    "table.checks th{text-align:left;border-bottom:2px solid #909090;padding:4px 8px 4px 0;position:sticky;top:0;background:#ffffff}\n"
    "table.checks td{border-bottom:1px solid #dddddd;padding:2px 8px 2px 0;vertical-align:middle}\n"
    "td.cause{font-size:13px;max-width:480px}td.photos{white-space:nowrap}\n"
    "img.thumb{max-height:56px;max-width:96px;margin-right:4px;vertical-align:middle}\n"
    "section.check{border-top:1px solid #cccccc;padding:8px 0}\n"
    "section.check dl{display:block;font-size:14px}section.check dt{display:inline}section.check dt::after{content:\":\"}\n"
    "section.check dd{display:inline;margin:0 16px 0 4px}\n"
    "a.up{font-size:12px;font-weight:normal}p.files{font-size:13px;margin:4px 0}\n"
    "figure{margin:4px 0}figcaption{font-size:12px}\n"
    "figure.zoom{overflow-x:auto}img.annotated{max-width:min(100%,960px);height:auto;cursor:zoom-in}\n"
    "figure.zoom:target img.annotated{max-width:none;cursor:default}\n"
    ".nophoto{font-size:12px;color:#606060}\n";
} // namespace

QString FcShownCommandLine(const QStringList& args)
{
    static const QRegularExpression secretName(QStringLiteral("(token|secret|password|passwd|pwd|api[-_]?key|access[-_]?key|signature)"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression secretParam(
        QStringLiteral("((?:token|secret|password|passwd|pwd|api[-_]?key|access[-_]?key|signature|sig)[A-Za-z_-]*=)[^&\\s]*"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList shown;
    bool hideNext = false;
    for (int i = 0; i < args.size(); ++i) {
        QString a = args.at(i);
        if (i == 0) {
            a = QFileInfo(a).fileName();
        } else if (hideNext) {
            a = QStringLiteral("(left out)");
            hideNext = false;
        } else if (a.startsWith(QLatin1String("--")) && a.contains(secretName)) {
            const int eq = a.indexOf(QLatin1Char('='));
            if (eq > 0)
                a = a.left(eq + 1) + QStringLiteral("(left out)");
            else
                hideNext = true;
        } else if (DvzUrl::SchemeEnd(a) > 0) {
            a = DvzUrl::Shown(a, 1000);
        } else {
            a.replace(secretParam, QStringLiteral("\\1(left out)"));
        }
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=,+@%-]+$"));
        if (!plain.match(a).hasMatch())
            a = QLatin1Char('\'') + QString(a).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
        shown << a;
    }
    return shown.join(QLatin1Char(' '));
}

bool FcWriteReportPage(const QString& strFile, const FcReportHead& head, const QList<FcReportRow>& rows, QString& strError)
{
    QList<FcReportRow> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(), [](const FcReportRow& a, const FcReportRow& b) {
        if (VerdictRank(a.verdict) != VerdictRank(b.verdict))
            return VerdictRank(a.verdict) < VerdictRank(b.verdict);
        const int byName = a.name.compare(b.name, Qt::CaseInsensitive);
        if (byName != 0)
            return byName < 0;
        const int exact = a.name.compare(b.name);
        return exact != 0 ? exact < 0 : a.index < b.index;
    });
    int pass = 0, fail = 0, error = 0;
    for (const FcReportRow& r : rows)
        (r.verdict == QLatin1String("pass") ? pass : r.verdict == QLatin1String("fail") ? fail : error) += 1;

    const QString title = QStringLiteral("facecheck report: %1").arg(head.title);
    QString html = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                                  "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
                                  "style-src 'unsafe-inline'\">\n<title>%1</title>\n<style>\n%2</style></head><body>\n<header>\n<h1>%1</h1>\n<dl class=\"head\">")
                       .arg(Esc(title), QLatin1String(kStyle));
    FcReportFacts about;
    about << qMakePair(QStringLiteral("written"), head.when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")))
          << qMakePair(QStringLiteral("command"), head.commandLine)
          << qMakePair(QStringLiteral("settings file"), head.settingsFile.isEmpty() ? QString()
                                                        : QFileInfo(head.settingsFile).isFile() ? head.settingsFile
                                                                                                : head.settingsFile + QStringLiteral(" (no such file: the defaults)"));
    html += Facts(about + head.settings);
    html += QStringLiteral("</dl>\n<table class=\"summary\" id=\"summary\">");
    for (const auto& c : head.counts)
        html += QStringLiteral("<tr><td>%1</td><td class=\"%1\">%2</td></tr>").arg(Esc(c.first), Esc(c.second));
    html += QStringLiteral("</table>\n</header>\n");

    // The filter: radio buttons before what they hide, so that plain CSS does it.
    const QList<QPair<QString, QString>> filters = {
        {QStringLiteral("all"), QStringLiteral("all %1").arg(rows.size())},
        {QStringLiteral("failures"), QStringLiteral("not passed or error %1").arg(fail + error)},
        {QStringLiteral("fail"), QStringLiteral("not passed %1").arg(fail)},
        {QStringLiteral("error"), QStringLiteral("error %1").arg(error)},
        {QStringLiteral("pass"), QStringLiteral("passed %1").arg(pass)}};
    QString labels;
    for (const auto& f : filters) {
        html += QStringLiteral("<input type=\"radio\" class=\"show\" name=\"show\" id=\"show-%1\"%2>")
                    .arg(f.first, f.first == QLatin1String("all") ? QStringLiteral(" checked") : QString());
        labels += QStringLiteral("<label for=\"show-%1\">%2</label>").arg(f.first, f.second);
    }
    html += QStringLiteral("\n<nav class=\"filter\">show: %1</nav>\n<table class=\"checks\" id=\"checks\"><thead><tr><th>verdict</th><th>file</th>")
                .arg(labels);
    for (const QString& c : head.columns)
        html += QStringLiteral("<th>%1</th>").arg(Esc(c));
    html += QStringLiteral("<th>cause</th><th>photo</th></tr></thead><tbody>\n");
    Pictures pictures;
    for (const FcReportRow& r : sorted)
        html += Row(pictures, r, head.columns.size());
    html += QStringLiteral("</tbody></table>\n<div class=\"sections\">\n");
    for (const FcReportRow& r : sorted)
        html += Section(pictures, r);
    html += QStringLiteral("</div>\n</body></html>\n");

    QSaveFile f(strFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(html.toUtf8()) < 0 || !f.commit()) {
        strError = QStringLiteral("--report %1: cannot write it").arg(strFile);
        return false;
    }
    return true;
}

// ---- the batch's rows

namespace
{
QString Score(const QJsonObject& step)
{
    return step.value(FCDetailKey::detectScore()).toString();
}

// The text with every deleted copy's key left out.
QString Scrub(QString text, const QSet<QString>& deleted)
{
    for (const QString& k : deleted)
        if (!k.isEmpty())
            text.replace(k, QStringLiteral("(a copy deleted by --no-keep)"));
    return text;
}
} // namespace

FcReportHead FcBatchReportHead(const FcOptions& opt, const QStringList& args, const QJsonObject& summary)
{
    FcReportHead h;
    h.title = QStringLiteral("%1 --batch %2").arg(FcCommandName(opt.command), QFileInfo(opt.batch).fileName());
    h.when = QDateTime::currentDateTime();
    h.commandLine = FcShownCommandLine(args);
    h.settings << qMakePair(QStringLiteral("program"), QStringLiteral("facecheck %1").arg(QCoreApplication::applicationVersion()));
    h.settingsFile = DvzSettings::FilePath();
    const bool compare = opt.command == FcCommand::Compare;
    if (compare) {
        h.settings << qMakePair(QStringLiteral("pass mark"), QStringLiteral("%1 (a score above %2 passes)").arg(opt.passMark).arg(opt.passMark * 100.0))
                   << qMakePair(QStringLiteral("faces"), opt.faces ? QString::number(*opt.faces)
                                                                   : QStringLiteral("measured in each live photo, or the pairs file's faces column"))
                   << qMakePair(QStringLiteral("service"), FcServiceName(opt.compService));
    } else if (opt.command == FcCommand::Detect) {
        h.settings << qMakePair(QStringLiteral("pass mark"), QStringLiteral("exactly one face passes"))
                   << qMakePair(QStringLiteral("service"), QStringLiteral("local (the detection engine)"));
    } else {
        h.settings << qMakePair(QStringLiteral("pass mark"), QString::number(opt.passMark));
    }
    h.settings << qMakePair(QStringLiteral("liveness pass marks"),
                            QStringLiteral("%1, Baidu's second %2%3")
                                .arg(opt.livePassMark)
                                .arg(opt.livePassMark2)
                                .arg(opt.command == FcCommand::Liveness || opt.command == FcCommand::ExamLiveness
                                         ? QString()
                                         : QStringLiteral(" (the liveness commands'; not used by %1)").arg(FcCommandName(opt.command))));
    h.settings << qMakePair(QStringLiteral("jobs"), QString::number(opt.jobs));
    if (opt.noKeep)
        h.settings << qMakePair(QStringLiteral("copies"), QStringLiteral("deleted as each check ended (--no-keep)"));
    for (const char* k : {"checks", "ran", "passed", "failed", "errors", "interrupted", "notRun", "seconds"})
        if (summary.contains(QLatin1String(k))) {
            const QJsonValue v = summary.value(QLatin1String(k));
            h.counts << qMakePair(QString::fromLatin1(k), v.isDouble() && std::string(k) == "seconds" ? QString::number(v.toDouble(), 'f', 1)
                                                                                                      : v.toVariant().toString());
        }
    h.columns = QStringList{QStringLiteral("code"), QStringLiteral("meaning"), QStringLiteral("score"), QStringLiteral("faces")};
    return h;
}

FcReportRow FcBatchReportRow(const QJsonObject& rec, const QSet<QString>& deleted)
{
    FcReportRow r;
    const QString cmd = rec.value(QStringLiteral("command")).toString();
    const QJsonObject in = rec.value(QStringLiteral("input")).toObject();
    const QJsonObject res = rec.value(QStringLiteral("result")).toObject();
    const bool error = rec.contains(QStringLiteral("error"));
    const bool passed = rec.value(QStringLiteral("passed")).toBool();
    r.index = rec.value(QStringLiteral("index")).toInt();
    r.verdict = error ? QStringLiteral("error") : passed ? QStringLiteral("pass") : QStringLiteral("fail");

    QString photo;
    for (const char* k : {"photo", "live", "current"})
        if (photo.isEmpty())
            photo = in.value(QLatin1String(k)).toString();
    if (photo.isEmpty())
        photo = in.value(QStringLiteral("photos")).toArray().first().toString();
    const QString registered = in.value(QStringLiteral("registered")).toString();
    r.name = QFileInfo(photo).fileName();
    // A photo that is not there has no picture; an address is no local photo.
    if (!photo.isEmpty() && QFileInfo(photo).isFile())
        r.photo = photo;
    if (!registered.isEmpty() && !registered.contains(QLatin1String("://")) && QFileInfo(registered).isFile())
        r.registered = registered;
    r.annotate = !passed && !error && !r.photo.isEmpty();

    QString code, meaning, score, faces;
    if (cmd == QLatin1String("detect")) {
        const int n = res.value(QStringLiteral("iDetectFaceNum")).toInt(-1);
        faces = n < 0 ? QString() : QString::number(n);
        meaning = n < 0 ? QString() : n == 1 ? QStringLiteral("one face") : n == 0 ? QStringLiteral("no face") : QStringLiteral("%1 faces").arg(n);
        const double q = res.value(QStringLiteral("dQuality")).toDouble(-1);
        score = q < 0 ? QString() : QStringLiteral("quality %1").arg(q, 0, 'f', 1);
    } else if (rec.contains(QStringLiteral("verdictCode"))) {
        const int c = rec.value(QStringLiteral("verdictCode")).toInt();
        code = QString::number(c);
        meaning = rec.value(QStringLiteral("meaning")).toString();
        if (meaning.isEmpty())
            meaning = FcCodeMeaning(c);
        const QString comp = Score(res.value(QStringLiteral("jsonCompRslt")).toObject());
        const QString live = Score(res.value(QStringLiteral("jsonLiveRslt")).toObject());
        QStringList scores;
        if (!comp.isEmpty())
            scores << comp;
        if (!live.isEmpty())
            scores << QStringLiteral("liveness ") + live;
        score = scores.join(QStringLiteral(", "));
    }
    if (faces.isEmpty() && rec.contains(QStringLiteral("measured")))
        faces = QString::number(rec.value(QStringLiteral("measured")).toObject().value(QStringLiteral("iDetectFaceNum")).toInt(-1));
    if (faces.isEmpty() && in.contains(QStringLiteral("faces")))
        faces = QString::number(in.value(QStringLiteral("faces")).toInt());
    if (error && meaning.isEmpty())
        meaning = QStringLiteral("the check could not run");
    r.cells = QStringList{code, Scrub(meaning, deleted), score, faces};
    r.cause = Scrub(rec.value(QStringLiteral("cause")).toString(), deleted);
    if (r.cause.isEmpty() && error)
        r.cause = Scrub(rec.value(QStringLiteral("error")).toString(), deleted);

    FcReportFacts& f = r.facts;
    f << qMakePair(QStringLiteral("check"), QStringLiteral("#%1 %2").arg(r.index).arg(cmd));
    if (!registered.isEmpty())
        f << qMakePair(QStringLiteral("registered"), registered.contains(QLatin1String("://")) ? DvzUrl::Shown(registered) : registered);
    f << qMakePair(cmd == QLatin1String("compare") ? QStringLiteral("live photo") : QStringLiteral("photo"), photo);
    if (rec.contains(QStringLiteral("service")))
        f << qMakePair(QStringLiteral("service"), rec.value(QStringLiteral("service")).toString());
    if (!code.isEmpty())
        f << qMakePair(QStringLiteral("code"), QStringLiteral("%1 (%2)").arg(code, meaning));
    f << qMakePair(QStringLiteral("score"), score) << qMakePair(QStringLiteral("faces"), faces);
    if (rec.contains(QStringLiteral("checkCode")))
        f << qMakePair(QStringLiteral("check code"), QString::number(rec.value(QStringLiteral("checkCode")).toInt()));
    const QString by = rec.value(QStringLiteral("decidedBy")).toString();
    f << qMakePair(QStringLiteral("decided by"), by == QLatin1String("stepCode")     ? QStringLiteral("the step code (the result code stays -1)")
                                                 : by == QLatin1String("resultCode") ? QStringLiteral("the result code")
                                                 : by == QLatin1String("faceCount")  ? QStringLiteral("the face count")
                                                                                     : by);
    if (error)
        f << qMakePair(QStringLiteral("error"), Scrub(rec.value(QStringLiteral("error")).toString(), deleted));

    // The copies in storage: live ones by their key, deleted ones only counted.
    QStringList keys = FcStore::KeysOf(rec);
    const QString regKey = rec.value(QStringLiteral("registeredKey")).toString();
    if (!regKey.isEmpty())
        keys.prepend(regKey);
    for (const QJsonValue& v : rec.value(QStringLiteral("removedCopies")).toArray())
        if (!keys.contains(v.toString()))
            keys << v.toString();
    QStringList live;
    int gone = 0;
    for (const QString& k : keys) {
        if (deleted.contains(k))
            ++gone;
        else
            live << k;
    }
    if (!live.isEmpty())
        f << qMakePair(QStringLiteral("stored copies"), live.join(QStringLiteral(", ")));
    if (gone > 0)
        f << qMakePair(QStringLiteral("deleted copies"), QStringLiteral("%1, deleted by --no-keep").arg(gone));
    f << qMakePair(QStringLiteral("seconds"), QString::number(rec.value(QStringLiteral("seconds")).toDouble(), 'f', 2));
    return r;
}

bool FcWriteHtmlReport(const QString& strFile, const FcOptions& opt, const QStringList& args, const QList<QJsonObject>& records,
                       const QJsonObject& summary, const QSet<QString>& deletedKeys, QString& strError)
{
    if (opt.command == FcCommand::Identify)
        return FcWriteIdentifyReport(strFile, opt, args, records, FcTheGallery().Summary(),
                                     summary.value(QStringLiteral("seconds")).toDouble(), strError);
    QList<FcReportRow> rows;
    for (const QJsonObject& rec : records)
        rows << FcBatchReportRow(rec, deletedKeys);
    return FcWriteReportPage(strFile, FcBatchReportHead(opt, args, summary), rows, strError);
}

// ---- identify's rows: one per face

namespace
{
QString Box(const QJsonObject& b)
{
    return QStringLiteral("%1,%2 %3x%4")
        .arg(b.value(QStringLiteral("x")).toInt())
        .arg(b.value(QStringLiteral("y")).toInt())
        .arg(b.value(QStringLiteral("w")).toInt())
        .arg(b.value(QStringLiteral("h")).toInt());
}

QString Matches(const QJsonArray& matches)
{
    QStringList out;
    for (const QJsonValue& v : matches) {
        const QJsonObject m = v.toObject();
        out << QStringLiteral("%1 %2").arg(m.value(QStringLiteral("person")).toString(),
                                           QString::number(m.value(QStringLiteral("score")).toDouble(), 'f', 1));
    }
    return out.join(QStringLiteral(", "));
}

QString Plural(int n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
}
} // namespace

QList<FcReportRow> FcIdentifyReportRows(const QList<QJsonObject>& records)
{
    QList<QJsonObject> recs = records;
    std::stable_sort(recs.begin(), recs.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("index")).toInt() < b.value(QStringLiteral("index")).toInt();
    });
    QList<FcReportRow> rows;
    int next = 0;
    for (const QJsonObject& rec : recs) {
        const QString photo = rec.value(QStringLiteral("input")).toObject().value(QStringLiteral("photo")).toString();
        const bool error = rec.contains(QStringLiteral("error"));
        const QJsonArray faces = rec.value(QStringLiteral("faces")).toArray();
        const int count = rec.value(QStringLiteral("faceCount")).toInt(-1);
        const QString countText = count < 0 ? QString() : QString::number(count);
        const double mark = rec.value(QStringLiteral("passMark")).toDouble();
        FcReportRow base;
        base.name = QFileInfo(photo).fileName();
        if (!photo.isEmpty() && QFileInfo(photo).isFile())
            base.photo = photo;
        base.facts << qMakePair(QStringLiteral("photo"), photo) << qMakePair(QStringLiteral("faces in it"), countText);

        if (error || faces.isEmpty()) {
            FcReportRow r = base;
            r.index = next++;
            r.verdict = error ? QStringLiteral("error") : QStringLiteral("fail");
            r.cells = QStringList{QString(), QString(), error ? QString() : QStringLiteral("no face"), QString(), countText};
            r.cause = rec.value(QStringLiteral("cause")).toString();
            if (r.cause.isEmpty())
                r.cause = error ? rec.value(QStringLiteral("error")).toString() : QStringLiteral("no face found in %1").arg(photo);
            if (error)
                r.facts << qMakePair(QStringLiteral("error"), rec.value(QStringLiteral("error")).toString());
            r.annotate = !error && !r.photo.isEmpty();
            r.facts << qMakePair(QStringLiteral("seconds"), QString::number(rec.value(QStringLiteral("seconds")).toDouble(), 'f', 2));
            rows << r;
            continue;
        }
        int figure = -1; // the photo's first unknown face holds its annotated picture
        for (int i = 0; i < faces.size(); ++i) {
            const QJsonObject f = faces.at(i).toObject();
            const QString person = f.value(QStringLiteral("identified")).toString();
            const bool known = !person.isEmpty();
            const QJsonArray matches = f.value(QStringLiteral("matches")).toArray();
            const QJsonValue score = f.value(QStringLiteral("score"));
            const QString scoreText = score.isDouble() ? QString::number(score.toDouble(), 'f', 1) : QString();
            FcReportRow r = base;
            r.index = next++;
            r.verdict = known ? QStringLiteral("pass") : QStringLiteral("fail");
            r.cells = QStringList{QString::number(i + 1), Box(f.value(QStringLiteral("box")).toObject()),
                                  known ? person : QStringLiteral("unknown"), scoreText, countText};
            if (!known) {
                const QJsonObject best = matches.isEmpty() ? QJsonObject() : matches.first().toObject();
                r.cause = matches.isEmpty()
                              ? QStringLiteral("unknown: no gallery photo could be compared with face %1").arg(i + 1)
                              : QStringLiteral("unknown: the best match, %1, scored %2, not above the pass mark %3")
                                    .arg(best.value(QStringLiteral("person")).toString(),
                                         QString::number(best.value(QStringLiteral("score")).toDouble(), 'f', 1), QString::number(mark));
                r.annotate = !r.photo.isEmpty();
                if (r.annotate) {
                    if (figure < 0)
                        figure = r.index;
                    r.figure = figure;
                }
            }
            r.facts << qMakePair(QStringLiteral("face"), QStringLiteral("%1 of %2, left to right").arg(i + 1).arg(faces.size()))
                    << qMakePair(QStringLiteral("box"), r.cells.at(1))
                    << qMakePair(QStringLiteral("person"), r.cells.at(2))
                    << qMakePair(QStringLiteral("best matches"), Matches(matches))
                    << qMakePair(QStringLiteral("seconds"), QString::number(rec.value(QStringLiteral("seconds")).toDouble(), 'f', 2));
            rows << r;
        }
    }
    return rows;
}

FcReportHead FcIdentifyReportHead(const FcOptions& opt, const QStringList& args, const QList<QJsonObject>& records,
                                  const QJsonObject& gallery, double seconds)
{
    FcReportHead h;
    h.title = opt.batch.isEmpty() ? QStringLiteral("identify %1").arg(QFileInfo(opt.photos.value(0)).fileName())
                                  : QStringLiteral("identify --batch %1").arg(QFileInfo(opt.batch).fileName());
    h.when = QDateTime::currentDateTime();
    h.commandLine = FcShownCommandLine(args);
    h.settingsFile = DvzSettings::FilePath();
    h.settings << qMakePair(QStringLiteral("program"), QStringLiteral("facecheck %1").arg(QCoreApplication::applicationVersion()))
               << qMakePair(QStringLiteral("pass mark"), QStringLiteral("%1 (a face whose best match scores above %2 is named)")
                                                             .arg(opt.passMark)
                                                             .arg(opt.passMark * 100.0))
               << qMakePair(QStringLiteral("verdicts"), QStringLiteral("PASSED: the face is named; NOT PASSED: an unknown face, or a photo "
                                                                       "without a face; ERROR: the photo could not be checked"))
               << qMakePair(QStringLiteral("gallery"), gallery.value(QStringLiteral("folder")).toString())
               << qMakePair(QStringLiteral("gallery index"), gallery.value(QStringLiteral("index")).toString())
               << qMakePair(QStringLiteral("gallery size"),
                            QStringLiteral("%1 of %2, searched by %3; %4 embedded in this run")
                                .arg(Plural(gallery.value(QStringLiteral("entries")).toInt(), "photo", "photos"),
                                     Plural(gallery.value(QStringLiteral("people")).toInt(), "person", "people"),
                                     gallery.value(QStringLiteral("search")).toString() == QLatin1String("hnsw")
                                         ? QStringLiteral("a graph (HNSW)")
                                         : QStringLiteral("an exact scan"))
                                .arg(gallery.value(QStringLiteral("embeddingsComputed")).toInt()));
    QStringList refused, twice;
    for (const QJsonValue& v : gallery.value(QStringLiteral("refused")).toArray())
        refused << QStringLiteral("%1 (%2)").arg(v.toObject().value(QStringLiteral("file")).toString(),
                                                 v.toObject().value(QStringLiteral("reason")).toString());
    for (const QJsonValue& v : gallery.value(QStringLiteral("duplicateNames")).toArray()) {
        QStringList files;
        for (const QJsonValue& f : v.toObject().value(QStringLiteral("files")).toArray())
            files << QFileInfo(f.toString()).fileName();
        twice << QStringLiteral("%1: %2").arg(v.toObject().value(QStringLiteral("name")).toString(), files.join(QStringLiteral(", ")));
    }
    h.settings << qMakePair(QStringLiteral("refused gallery photos"), refused.isEmpty() ? QStringLiteral("none") : refused.join(QStringLiteral("; ")))
               << qMakePair(QStringLiteral("names given twice"), twice.isEmpty() ? QStringLiteral("none") : twice.join(QStringLiteral("; ")))
               << qMakePair(QStringLiteral("matches shown"), QString::number(opt.top));
    if (!opt.batch.isEmpty())
        h.settings << qMakePair(QStringLiteral("jobs"), QString::number(opt.jobs));

    int faces = 0, named = 0, unknown = 0, noFace = 0, errors = 0;
    for (const QJsonObject& rec : records) {
        if (rec.contains(QStringLiteral("error"))) {
            ++errors;
            continue;
        }
        const QJsonArray fs = rec.value(QStringLiteral("faces")).toArray();
        if (fs.isEmpty())
            ++noFace;
        faces += fs.size();
        for (const QJsonValue& f : fs)
            (f.toObject().value(QStringLiteral("identified")).isString() ? named : unknown) += 1;
    }
    h.counts << qMakePair(QStringLiteral("photos"), QString::number(records.size())) << qMakePair(QStringLiteral("faces"), QString::number(faces))
             << qMakePair(QStringLiteral("named"), QString::number(named)) << qMakePair(QStringLiteral("unknown"), QString::number(unknown))
             << qMakePair(QStringLiteral("without a face"), QString::number(noFace)) << qMakePair(QStringLiteral("errors"), QString::number(errors))
             << qMakePair(QStringLiteral("seconds"), QString::number(seconds, 'f', 1));
    h.columns = QStringList{QStringLiteral("face"), QStringLiteral("box"), QStringLiteral("person"), QStringLiteral("score"), QStringLiteral("faces")};
    return h;
}

bool FcWriteIdentifyReport(const QString& strFile, const FcOptions& opt, const QStringList& args, const QList<QJsonObject>& records,
                           const QJsonObject& gallery, double seconds, QString& strError)
{
    return FcWriteReportPage(strFile, FcIdentifyReportHead(opt, args, records, gallery, seconds), FcIdentifyReportRows(records), strError);
}
