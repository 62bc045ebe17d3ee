#include "fchtml.h"

#include "fcannotate.h"
#include "fcreport.h"

#include "facecheckrecords.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QJsonArray>
#include <QSaveFile>

#include <algorithm>

namespace
{
const int kThumbPx = 160;
const int kAnnotatedPx = 480;

QString Esc(const QString& s)
{
    return s.toHtmlEscaped();
}

QString Img(const QString& photo, bool annotate, int px, const QString& alt)
{
    // A registered photo of many pairs is drawn once.
    static QHash<QString, QPair<QByteArray, QString>> drawn;
    const QString id = QString::number(annotate) + photo;
    if (!drawn.contains(id)) {
        QByteArray jpeg;
        QString err;
        if (!FcPhotoJpeg(photo, annotate, px, jpeg, err))
            jpeg.clear();
        drawn.insert(id, qMakePair(jpeg, err));
    }
    const QByteArray jpeg = drawn.value(id).first;
    if (jpeg.isEmpty())
        return QStringLiteral("<div class=\"nophoto\">%1: no picture (%2)</div>").arg(Esc(alt), Esc(drawn.value(id).second));
    return QStringLiteral("<figure><img class=\"%1\" alt=\"%2\" src=\"data:image/jpeg;base64,%3\"><figcaption>%2</figcaption></figure>")
        .arg(annotate ? QStringLiteral("annotated") : QStringLiteral("thumb"), Esc(alt), QString::fromLatin1(jpeg.toBase64()));
}

QString Score(const QJsonObject& step)
{
    return step.value(FCDetailKey::detectScore()).toString();
}

QString Item(const QString& label, const QString& value)
{
    return value.isEmpty() ? QString() : QStringLiteral("<dt>%1</dt><dd>%2</dd>").arg(Esc(label), Esc(value));
}

QString Check(const QJsonObject& rec)
{
    const QString cmd = rec.value(QStringLiteral("command")).toString();
    const QJsonObject in = rec.value(QStringLiteral("input")).toObject();
    const QJsonObject res = rec.value(QStringLiteral("result")).toObject();
    const bool error = rec.contains(QStringLiteral("error"));
    const bool passed = rec.value(QStringLiteral("passed")).toBool();
    const QString verdictClass = error ? QStringLiteral("error") : passed ? QStringLiteral("pass") : QStringLiteral("fail");
    const QString verdict = error ? QStringLiteral("ERROR") : passed ? QStringLiteral("PASSED") : QStringLiteral("NOT PASSED");

    QString photo = in.value(QStringLiteral("photo")).toString();
    if (photo.isEmpty())
        photo = in.value(QStringLiteral("live")).toString();
    if (photo.isEmpty())
        photo = in.value(QStringLiteral("current")).toString();
    if (photo.isEmpty())
        photo = in.value(QStringLiteral("photos")).toArray().first().toString();
    const QString registered = in.value(QStringLiteral("registered")).toString();

    QString pictures;
    if (!registered.isEmpty() && !registered.contains(QLatin1String("://")))
        pictures += Img(registered, false, kThumbPx, QStringLiteral("registered ") + QFileInfo(registered).fileName());
    if (!photo.isEmpty() && !(error && !QFileInfo(photo).isFile()))
        pictures += Img(photo, false, kThumbPx, QFileInfo(photo).fileName());

    QString facts;
    if (cmd == QLatin1String("detect")) {
        facts += Item(QStringLiteral("faces"), QString::number(res.value(QStringLiteral("iDetectFaceNum")).toInt(-1)));
        const double q = res.value(QStringLiteral("dQuality")).toDouble(-1);
        facts += Item(QStringLiteral("quality"), q < 0 ? QString() : QString::number(q, 'f', 1));
    } else if (rec.contains(QStringLiteral("verdictCode"))) {
        const int code = rec.value(QStringLiteral("verdictCode")).toInt();
        facts += Item(QStringLiteral("code"), QStringLiteral("%1 (%2)").arg(code).arg(FcCodeMeaning(code)));
        facts += Item(QStringLiteral("score"), Score(res.value(QStringLiteral("jsonCompRslt")).toObject()));
        facts += Item(QStringLiteral("liveness score"), Score(res.value(QStringLiteral("jsonLiveRslt")).toObject()));
        const QJsonObject measured = rec.value(QStringLiteral("measured")).toObject();
        if (!measured.isEmpty())
            facts += Item(QStringLiteral("live faces"), QString::number(measured.value(QStringLiteral("iDetectFaceNum")).toInt(-1)));
    }
    const QString by = rec.value(QStringLiteral("decidedBy")).toString();
    facts += Item(QStringLiteral("decided by"), by == QLatin1String("stepCode")     ? QStringLiteral("the step code (the result code stays -1)")
                                                : by == QLatin1String("resultCode") ? QStringLiteral("the result code")
                                                : by == QLatin1String("faceCount")  ? QStringLiteral("the face count")
                                                                                    : by);
    facts += Item(QStringLiteral("cause"), rec.value(QStringLiteral("cause")).toString());
    facts += Item(QStringLiteral("seconds"), QString::number(rec.value(QStringLiteral("seconds")).toDouble(), 'f', 2));

    QString annotated;
    if (!passed && !error && !photo.isEmpty())
        annotated = Img(photo, true, kAnnotatedPx, QStringLiteral("annotated ") + QFileInfo(photo).fileName());

    return QStringLiteral("<section class=\"check %1\" id=\"check-%2\"><h2><span class=\"verdict %1\">%3</span> #%2 %4 %5</h2>"
                          "<div class=\"pictures\">%6</div><dl>%7</dl>%8</section>\n")
        .arg(verdictClass)
        .arg(rec.value(QStringLiteral("index")).toInt())
        .arg(verdict, Esc(cmd), Esc(QFileInfo(photo).fileName()), pictures, facts, annotated);
}
} // namespace

bool FcWriteHtmlReport(const QString& strFile, const QList<QJsonObject>& records, const QJsonObject& summary, QString& strError)
{
    QList<QJsonObject> sorted = records;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("index")).toInt() < b.value(QStringLiteral("index")).toInt();
    });
    QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>facecheck report</title>\n<style>\n"
        "body{font-family:sans-serif;margin:16px;background:#ffffff;color:#202020}\n"
        ".verdict{display:inline-block;padding:4px 10px;color:#ffffff;font-weight:bold}\n"
        ".verdict.pass{background:#1b7f3b}.verdict.fail{background:#c0392b}.verdict.error{background:#7d3c98}\n"
        "section.check{border-top:1px solid #cccccc;padding:8px 0}\n"
        ".pictures{display:flex;gap:8px}figure{margin:0}figcaption{font-size:12px}\n"
        "dl{display:grid;grid-template-columns:max-content auto;gap:2px 12px}dt{font-weight:bold}dd{margin:0}\n"
        "table.summary td{padding:2px 12px 2px 0}.nophoto{font-size:12px;color:#606060}\n"
        "</style></head><body>\n<h1>facecheck report</h1>\n<table class=\"summary\" id=\"summary\">\n");
    for (const char* k : {"checks", "ran", "passed", "failed", "errors", "interrupted", "notRun", "seconds"})
        if (summary.contains(QLatin1String(k)))
            html += QStringLiteral("<tr><td>%1</td><td class=\"%1\">%2</td></tr>\n")
                        .arg(QLatin1String(k), summary.value(QLatin1String(k)).toVariant().toString());
    html += QStringLiteral("</table>\n");
    for (const QJsonObject& r : sorted)
        html += Check(r);
    html += QStringLiteral("</body></html>\n");

    QSaveFile f(strFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(html.toUtf8()) < 0 || !f.commit()) {
        strError = QStringLiteral("--report %1: cannot write it").arg(strFile);
        return false;
    }
    return true;
}
