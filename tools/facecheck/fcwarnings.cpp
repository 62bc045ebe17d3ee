/*
 * Turns a finished compare record into warning sentences, one for each photo in which more than
 * one face was counted; the caller prints them or adds them to the record.
 */
#include "fcwarnings.h"

#include "vqfaceengine.h"

#include <QFileInfo>

QStringList FcCompareWarnings(const QJsonObject& rec, const QString& registeredFile)
{
    QStringList w;
    if (rec.value(QStringLiteral("command")).toString() != QLatin1String("compare") || rec.contains(QStringLiteral("error")))
        return w;
    const QJsonObject measured = rec.value(QStringLiteral("measured")).toObject();
    // A measured count wins over the one given as input; when neither holds a number, toInt yields
    // -1, so an unknown count raises no warning.
    const int live = measured.contains(QStringLiteral("iDetectFaceNum"))
                         ? measured.value(QStringLiteral("iDetectFaceNum")).toInt(-1)
                         : rec.value(QStringLiteral("input")).toObject().value(QStringLiteral("faces")).toInt(-1);
    if (live > 1)
        w << QStringLiteral("the live photo shows %1 faces; the score is its largest face's").arg(live);
    if (!registeredFile.isEmpty() && QFileInfo(registeredFile).isFile()) {
        VQFaceAnalysis a;
        if (VQ_AnalyseImageFile(registeredFile, a, false) && a.faces.size() > 1)
            w << QStringLiteral("the registered photo shows %1 faces; the score is its largest face's").arg(a.faces.size());
    }
    return w;
}
