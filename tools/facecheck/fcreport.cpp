#include "fcreport.h"
#include "fcidentify.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

QString FcCodeMeaning(int iCode)
{
    switch (iCode) {
    case -1: return QStringLiteral("no verdict");
    case 1: return QStringLiteral("passed");
    case 2: return QStringLiteral("liveness scores not above both pass marks, or the live photos are copies");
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

QString FcCodesText()
{
    QString t = QStringLiteral(
        "Three codes describe a check; every verdict says which one decided it (\"decided by\").\n"
        "  result code  enRsltCode of the result record: the thread's verdict; 1 is passed. facecheck says\n"
        "               PASSED exactly when it is 1.\n"
        "  step code    \"detectResult\" in the comparison or liveness details: the verdict of one step.\n"
        "               A comparison refused by its service or engine leaves the result code at -1; the\n"
        "               step code then tells why, and decides.\n"
        "  check code   what a host reads with GetCheckCode() after finished(): 1 after a full pass, the\n"
        "               screening codes 5, 17 and 18 (and 2 for a copy of the registered photo in the\n"
        "               exam); otherwise it keeps -1 (or its value from an earlier run). Shown, never used\n"
        "               to decide.\n"
        "  series check \"seriesCheck\" in the liveness details of a series refused before the liveness\n"
        "               step: sameBytes, samePixels, registeredCopy or flatCopy (result code 2).\n"
        "detect has no code: it passes when the photo shows exactly one face (decided by the face count).\n"
        "identify passes when a face of the photo is identified: its best match scores above the pass mark.\n"
        "\n"
        "codes (result, step and check codes share them):\n");
    for (int c : {-1, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18})
        t += QStringLiteral("  %1  %2\n").arg(c, 3).arg(FcCodeMeaning(c));
    return t;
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
    } else if (cmd == QLatin1String("identify")) {
        what = QStringLiteral("identify %1").arg(Base(in.value(QStringLiteral("photo"))));
    } else {
        QStringList names;
        for (const QJsonValue& p : in.value(QStringLiteral("photos")).toArray())
            names << Base(p);
        if (in.contains(QStringLiteral("current")))
            names << Base(in.value(QStringLiteral("current")));
        what = QStringLiteral("%1 %2 against registered %3")
                   .arg(cmd, names.join(QStringLiteral(", ")), Base(in.value(QStringLiteral("registered"))));
    }

    const QString cause = rec.value(QStringLiteral("cause")).toString();
    if (rec.contains(QStringLiteral("error"))) {
        text += QStringLiteral("%1: ERROR\n").arg(what);
        text += Row(QStringLiteral("error"), rec.value(QStringLiteral("error")).toString());
        if (!cause.isEmpty() && cause != rec.value(QStringLiteral("error")).toString())
            text += Row(QStringLiteral("cause"), cause);
        return text;
    }
    if (cmd == QLatin1String("identify"))
        return text + FcIdentifyText(rec, what);
    text += QStringLiteral("%1: %2\n").arg(what, passed ? QStringLiteral("PASSED") : QStringLiteral("NOT PASSED"));
    if (rec.contains(QStringLiteral("challenge"))) {
        const QJsonObject c = rec.value(QStringLiteral("challenge")).toObject();
        QStringList moves;
        for (const QJsonValue& m : c.value(QStringLiteral("moves")).toArray())
            moves << m.toString();
        text += Row(QStringLiteral("challenge"), QStringLiteral("%1: %2").arg(moves.join(QLatin1Char(',')),
                                                                               c.value(QStringLiteral("passed")).toBool()
                                                                                   ? QStringLiteral("passed")
                                                                                   : QStringLiteral("NOT PASSED")));
        if (rec.value(QStringLiteral("decidedBy")).toString() == QLatin1String("challenge")) {
            text += Row(QStringLiteral("decided by"), QStringLiteral("the challenge, before any upload or service call"));
            if (!cause.isEmpty())
                text += Row(QStringLiteral("cause"), cause);
            return text;
        }
    }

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
        else if (faces > 1)
            text += Row(QStringLiteral("evidence"), QStringLiteral("NOT UPLOADED"));
        if (rec.contains(QStringLiteral("annotated")))
            text += Row(QStringLiteral("annotated"), rec.value(QStringLiteral("annotated")).toString());
        text += Row(QStringLiteral("decided by"), QStringLiteral("the face count (exactly one face passes)"));
        if (!cause.isEmpty())
            text += Row(QStringLiteral("cause"), cause);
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
    if (live.contains(FCDetailKey::seriesCheck()))
        text += Row(QStringLiteral("series check"), live.value(FCDetailKey::seriesCheck()).toString());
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
    const int verdictCode = rec.value(QStringLiteral("verdictCode")).toInt(code);
    if (rec.value(QStringLiteral("decidedBy")).toString() == QLatin1String("stepCode")) {
        const bool compStep = comp.value(FCDetailKey::detectResult()).toString() == QString::number(verdictCode);
        text += Row(QStringLiteral("decided by"), QStringLiteral("the %1 step code %2 (the result code stays -1)")
                                                      .arg(compStep ? QStringLiteral("comparison") : QStringLiteral("liveness"))
                                                      .arg(verdictCode));
    } else {
        text += Row(QStringLiteral("decided by"), QStringLiteral("the result code %1").arg(code));
    }
    if (!cause.isEmpty())
        text += Row(QStringLiteral("cause"), cause);
    const QString regKey = rec.value(QStringLiteral("registeredKey")).toString();
    if (!regKey.isEmpty())
        text += Row(QStringLiteral("registered key"), regKey);
    if (!live.value(FCDetailKey::detectFileList()).toString().isEmpty())
        text += Row(QStringLiteral("liveness keys"), live.value(FCDetailKey::detectFileList()).toString());
    if (!comp.value(FCDetailKey::detectFileList()).toString().isEmpty())
        text += Row(QStringLiteral("compared key"), comp.value(FCDetailKey::detectFileList()).toString());
    return text;
}

namespace
{
QString CsvField(QString v)
{
    // A leading =, +, - or @ would be a formula to a spreadsheet: quote it as text.
    if (!v.isEmpty() && QStringLiteral("=+-@").contains(v.at(0)) && !QRegularExpression(QStringLiteral("^-?[0-9.]+$")).match(v).hasMatch())
        v.prepend(QLatin1Char('\''));
    if (v.contains(QLatin1Char(',')) || v.contains(QLatin1Char('"')) || v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + v.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    return v;
}

QString Num(const QJsonValue& v, int prec = 1)
{
    if (v.isDouble())
        return v.toDouble() < 0 ? QString() : QString::number(v.toDouble(), 'f', prec);
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    return ok && d >= 0 ? QString::number(d, 'f', prec) : QString();
}
} // namespace

QString FcCsvHeader()
{
    return QStringLiteral("index,command,photo,registered,verdict,code,meaning,decided_by,score,liveness_score,faces,quality,"
                          "identified,seconds,cause\n");
}

QString FcCsvRow(const QJsonObject& rec)
{
    const QString cmd = rec.value(QStringLiteral("command")).toString();
    const QJsonObject in = rec.value(QStringLiteral("input")).toObject();
    const QJsonObject res = rec.value(QStringLiteral("result")).toObject();
    QString photo = in.value(QStringLiteral("photo")).toString();
    if (photo.isEmpty())
        photo = in.value(QStringLiteral("live")).toString();
    if (photo.isEmpty())
        photo = in.value(QStringLiteral("current")).toString();
    const QString verdict = rec.contains(QStringLiteral("error")) ? QStringLiteral("ERROR")
                            : rec.value(QStringLiteral("passed")).toBool() ? QStringLiteral("PASSED")
                                                                           : QStringLiteral("NOT PASSED");
    QString code, meaning, faces, quality, score, liveScore;
    if (cmd == QLatin1String("detect")) {
        faces = res.contains(QStringLiteral("iDetectFaceNum")) ? QString::number(res.value(QStringLiteral("iDetectFaceNum")).toInt()) : QString();
        quality = Num(res.value(QStringLiteral("dQuality")));
    } else if (cmd == QLatin1String("identify")) {
        const QJsonArray m = rec.value(QStringLiteral("matches")).toArray();
        score = m.isEmpty() ? QString() : Num(m.first().toObject().value(QStringLiteral("score")));
        if (rec.contains(QStringLiteral("faceCount")))
            faces = QString::number(rec.value(QStringLiteral("faceCount")).toInt());
    } else if (rec.contains(QStringLiteral("verdictCode"))) {
        code = QString::number(rec.value(QStringLiteral("verdictCode")).toInt());
        meaning = FcCodeMeaning(rec.value(QStringLiteral("verdictCode")).toInt());
        score = Num(res.value(QStringLiteral("jsonCompRslt")).toObject().value(FCDetailKey::detectScore()));
        liveScore = Num(res.value(QStringLiteral("jsonLiveRslt")).toObject().value(FCDetailKey::detectScore()), 3);
        const QJsonObject measured = rec.value(QStringLiteral("measured")).toObject();
        faces = measured.isEmpty() ? (in.contains(QStringLiteral("faces")) ? QString::number(in.value(QStringLiteral("faces")).toInt()) : QString())
                                   : QString::number(measured.value(QStringLiteral("iDetectFaceNum")).toInt());
        quality = Num(measured.value(QStringLiteral("dQuality")));
    }
    const QStringList fields = {QString::number(rec.value(QStringLiteral("index")).toInt()), cmd, photo,
                                in.value(QStringLiteral("registered")).toString(), verdict, code, meaning,
                                rec.value(QStringLiteral("decidedBy")).toString(), score, liveScore, faces, quality,
                                rec.value(QStringLiteral("identified")).toString(),
                                QString::number(rec.value(QStringLiteral("seconds")).toDouble(), 'f', 2),
                                rec.value(QStringLiteral("cause")).toString()};
    QStringList out;
    for (const QString& f : fields)
        out << CsvField(f);
    return out.join(QLatin1Char(',')) + QLatin1Char('\n');
}
