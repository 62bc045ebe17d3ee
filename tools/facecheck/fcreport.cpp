#include "fcreport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QStringList>

QString FcCodeMeaning(int iCode)
{
    switch (iCode) {
    case -1: return QStringLiteral("no verdict");
    case 1: return QStringLiteral("passed");
    case 2: return QStringLiteral("liveness scores not above both pass marks");
    case 3: return QStringLiteral("score not above the pass mark");
    case 5: return QStringLiteral("no usable input (face count below 0, or no checker for the service)");
    case 6: return QStringLiteral("the service or engine call failed");
    case 7: return QStringLiteral("an image file of the local comparison does not exist");
    case 8: return QStringLiteral("upload of the live photo failed, or a photo has no storage address");
    case 9: return QStringLiteral("liveness service busy");
    case 10: return QStringLiteral("comparison service busy, or the time limit ran out");
    case 11: return QStringLiteral("rejected by the service, or the photo upload failed");
    case 13: return QStringLiteral("poor photo quality (class 3)");
    case 14: return QStringLiteral("poor photo quality (class 2)");
    case 15: return QStringLiteral("poor photo quality (class 1), or a service error");
    case 16: return QStringLiteral("service error");
    case 17: return QStringLiteral("no face in the live photo");
    case 18: return QStringLiteral("several faces in the photo");
    }
    return QStringLiteral("unknown code");
}

QJsonObject FcToJson(const ST_ImgQUlityData& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("strLocalPath"), r.strLocalPath);
    o.insert(QStringLiteral("strOssUrl"), r.strOssUrl);
    o.insert(QStringLiteral("strOssKey"), r.strOssKey);
    o.insert(QStringLiteral("strDetectTime"), r.strDetectTime);
    o.insert(QStringLiteral("iFaceNum"), r.iFaceNum);
    o.insert(QStringLiteral("dQuality"), r.dQuality);
    o.insert(QStringLiteral("iDetectFaceNum"), r.iDetectFaceNum);
    o.insert(QStringLiteral("iQualityExt1"), r.iQualityExt1);
    o.insert(QStringLiteral("iQualityExt2"), r.iQualityExt2);
    o.insert(QStringLiteral("dMultiFaceScore"), r.dMultiFaceScore);
    return o;
}

QJsonObject FcToJson(const ST_FaceCheckRsult& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("enRsltCode"), int(r.enRsltCode));
    o.insert(QStringLiteral("strState"), r.strState);
    o.insert(QStringLiteral("jsonRslt"), r.jsonRslt);
    o.insert(QStringLiteral("jsonLiveRslt"), r.jsonLiveRslt);
    o.insert(QStringLiteral("jsonCompRslt"), r.jsonCompRslt);
    o.insert(QStringLiteral("iQualityCode"), r.iQualityCode);
    return o;
}

namespace
{
QString Row(const QString& label, const QString& value)
{
    return QStringLiteral("  %1 %2\n").arg(label + QLatin1Char(':'), -18).arg(value);
}

QString Base(const QJsonValue& v)
{
    return QFileInfo(v.toString()).fileName();
}
} // namespace

QString FcHumanVerdict(const QJsonObject& rec)
{
    const QString cmd = rec.value(QStringLiteral("command")).toString();
    const QJsonObject in = rec.value(QStringLiteral("input")).toObject();
    const bool passed = rec.value(QStringLiteral("passed")).toBool();
    QString text;

    QString what;
    if (cmd == QLatin1String("detect")) {
        what = QStringLiteral("detect %1").arg(Base(in.value(QStringLiteral("photo"))));
    } else if (cmd == QLatin1String("compare")) {
        what = QStringLiteral("compare %1 with registered %2")
                   .arg(Base(in.value(QStringLiteral("live"))), Base(in.value(QStringLiteral("registered"))));
    } else {
        QStringList names;
        for (const QJsonValue& p : in.value(QStringLiteral("photos")).toArray())
            names << Base(p);
        if (in.contains(QStringLiteral("current")))
            names << Base(in.value(QStringLiteral("current")));
        what = QStringLiteral("%1 %2 against registered %3")
                   .arg(cmd, names.join(QStringLiteral(", ")), Base(in.value(QStringLiteral("registered"))));
    }

    if (rec.contains(QStringLiteral("error"))) {
        text += QStringLiteral("%1: ERROR\n").arg(what);
        text += Row(QStringLiteral("error"), rec.value(QStringLiteral("error")).toString());
        return text;
    }
    text += QStringLiteral("%1: %2\n").arg(what, passed ? QStringLiteral("PASSED") : QStringLiteral("NOT PASSED"));

    const QJsonObject res = rec.value(QStringLiteral("result")).toObject();
    if (cmd == QLatin1String("detect")) {
        const int faces = res.value(QStringLiteral("iDetectFaceNum")).toInt(-1);
        text += Row(QStringLiteral("faces"), faces < 0 ? QStringLiteral("not measured") : QString::number(faces));
        const double q = res.value(QStringLiteral("dQuality")).toDouble(-1);
        text += Row(QStringLiteral("quality"), q < 0 ? QStringLiteral("not measured") : QString::number(q, 'f', 1));
        if (res.value(QStringLiteral("dMultiFaceScore")).toDouble(-1) >= 0)
            text += Row(QStringLiteral("multi-face score"),
                        QString::number(res.value(QStringLiteral("dMultiFaceScore")).toDouble(), 'g', 3));
        const QString key = res.value(QStringLiteral("strOssKey")).toString();
        if (!key.isEmpty())
            text += Row(QStringLiteral("object key"), key);
        if (rec.contains(QStringLiteral("annotated")))
            text += Row(QStringLiteral("annotated"), rec.value(QStringLiteral("annotated")).toString());
        return text;
    }

    const int code = res.value(QStringLiteral("enRsltCode")).toInt(-1);
    text += Row(QStringLiteral("result code"), QStringLiteral("%1 (%2)").arg(code).arg(FcCodeMeaning(code)));
    const QJsonObject live = res.value(QStringLiteral("jsonLiveRslt")).toObject();
    const QJsonObject comp = res.value(QStringLiteral("jsonCompRslt")).toObject();
    // The threads keep some step codes in the details only; show them where they differ.
    for (const auto& step : {qMakePair(QStringLiteral("liveness step"), live), qMakePair(QStringLiteral("comparison step"), comp)}) {
        const QString v = step.second.value(FCDetailKey::detectResult()).toString();
        if (!v.isEmpty() && v != QLatin1String("-1") && v.toInt() != code)
            text += Row(step.first, QStringLiteral("%1 (%2)").arg(v, FcCodeMeaning(v.toInt())));
    }
    if (live.contains(FCDetailKey::detectScore()))
        text += Row(QStringLiteral("liveness score"), live.value(FCDetailKey::detectScore()).toString());
    if (comp.contains(FCDetailKey::detectScore()))
        text += Row(cmd == QLatin1String("compare") ? QStringLiteral("score") : QStringLiteral("comparison score"),
                    comp.value(FCDetailKey::detectScore()).toString());
    text += Row(QStringLiteral("check code"), QString::number(rec.value(QStringLiteral("checkCode")).toInt(-1)));
    if (res.value(QStringLiteral("iQualityCode")).toInt() != 0)
        text += Row(QStringLiteral("quality code"), QString::number(res.value(QStringLiteral("iQualityCode")).toInt()));
    if (rec.contains(QStringLiteral("measured")))
        text += Row(QStringLiteral("live faces"),
                    QString::number(rec.value(QStringLiteral("measured")).toObject().value(QStringLiteral("iDetectFaceNum")).toInt(-1)));
    const QString regKey = rec.value(QStringLiteral("registeredKey")).toString();
    if (!regKey.isEmpty())
        text += Row(QStringLiteral("registered key"), regKey);
    if (!live.value(FCDetailKey::detectFileList()).toString().isEmpty())
        text += Row(QStringLiteral("liveness keys"), live.value(FCDetailKey::detectFileList()).toString());
    if (!comp.value(FCDetailKey::detectFileList()).toString().isEmpty())
        text += Row(QStringLiteral("compared key"), comp.value(FCDetailKey::detectFileList()).toString());
    return text;
}
