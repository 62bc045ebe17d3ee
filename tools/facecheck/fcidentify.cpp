#include "fcidentify.h"

#include "fcgallery.h"
#include "vqfaceengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <atomic>

namespace
{
const qint64 kMaxPhotoBytes = 32 * 1024 * 1024;

bool ReadBounded(const QString& path, QByteArray& bytes, QString& why)
{
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    if (f.size() > kMaxPhotoBytes) {
        why = QStringLiteral("%1 is larger than %2 MB").arg(path, QString::number(kMaxPhotoBytes >> 20));
        return false;
    }
    bytes = f.readAll();
    return true;
}

double Round1(double v)
{
    return std::round(v * 10.0) / 10.0;
}

class IdentifyThread : public QThread
{
public:
    IdentifyThread(const QString& photo, const FcOptions& opt) : m_strPhoto(photo), m_iTop(opt.top), m_dPassMark(opt.passMark) {}
    std::atomic<bool> cancelled{false};
    QJsonObject result;

protected:
    void run() override
    {
        const FcGallery& gallery = FcTheGallery();
        result.insert(QStringLiteral("gallery"), gallery.Summary());
        QByteArray bytes;
        QString why;
        if (!ReadBounded(m_strPhoto, bytes, why)) {
            result.insert(QStringLiteral("error"), why);
            return;
        }
        VQFaceEmbeddings e;
        if (!VQ_EmbedFaces(bytes, e)) {
            result.insert(QStringLiteral("error"), QStringLiteral("the face engine cannot read %1: %2").arg(m_strPhoto, e.error));
            return;
        }
        const double mark = m_dPassMark * 100.0;
        result.insert(QStringLiteral("faceCount"), e.faces.size());
        result.insert(QStringLiteral("passMark"), mark);
        if (e.faces.isEmpty()) {
            result.insert(QStringLiteral("passed"), false);
            result.insert(QStringLiteral("faces"), QJsonArray());
            result.insert(QStringLiteral("matches"), QJsonArray());
            result.insert(QStringLiteral("identified"), QJsonValue());
            result.insert(QStringLiteral("identifiedCount"), 0);
            result.insert(QStringLiteral("cause"), QStringLiteral("no face found in %1").arg(m_strPhoto));
            return;
        }
        // Left to right, as a reader goes over the photo.
        QVector<VQFaceEmbedding> faces = e.faces;
        std::stable_sort(faces.begin(), faces.end(), [](const VQFaceEmbedding& a, const VQFaceEmbedding& b) { return a.box.x < b.box.x; });
        QJsonArray rows, bestMatches;
        QStringList names;
        double best = -1;
        QString bestName;
        for (const VQFaceEmbedding& f : faces) {
            if (cancelled)
                break;
            const QVector<FcGalleryMatch> found = gallery.Search(f.feature, m_iTop);
            QJsonArray matches;
            for (const FcGalleryMatch& m : found)
                matches.append(QJsonObject{{QStringLiteral("person"), m.person},
                                           {QStringLiteral("score"), Round1(double(m.score))},
                                           {QStringLiteral("file"), m.file}});
            const double score = found.isEmpty() ? -1 : double(found.first().score);
            const bool known = score > mark;
            QJsonObject row{{QStringLiteral("box"), QJsonObject{{QStringLiteral("x"), int(std::lround(f.box.x))},
                                                                {QStringLiteral("y"), int(std::lround(f.box.y))},
                                                                {QStringLiteral("w"), int(std::lround(f.box.w))},
                                                                {QStringLiteral("h"), int(std::lround(f.box.h))}}},
                            {QStringLiteral("identified"), known ? QJsonValue(found.first().person) : QJsonValue()},
                            {QStringLiteral("score"), found.isEmpty() ? QJsonValue() : QJsonValue(Round1(score))},
                            {QStringLiteral("matches"), matches}};
            rows.append(row);
            if (known)
                names << found.first().person;
            if (score > best) {
                best = score;
                bestMatches = matches;
                bestName = found.isEmpty() ? QString() : found.first().person;
            }
        }
        result.insert(QStringLiteral("faces"), rows);
        result.insert(QStringLiteral("matches"), bestMatches);
        result.insert(QStringLiteral("identified"), names.isEmpty() ? QJsonValue() : QJsonValue(names.join(QStringLiteral(", "))));
        result.insert(QStringLiteral("identifiedCount"), names.size());
        result.insert(QStringLiteral("passed"), !names.isEmpty());
        if (names.isEmpty()) {
            const QString who = faces.size() == 1 ? QStringLiteral("unknown:") : QStringLiteral("none of the %1 faces known:").arg(faces.size());
            result.insert(QStringLiteral("cause"),
                          best < 0 ? QStringLiteral("no gallery photo could be compared with %1").arg(m_strPhoto)
                                   : QStringLiteral("%1 the best match, %2, scored %3, not above the pass mark %4 (--pass-mark %5)")
                                         .arg(who, bestName, QString::number(best, 'f', 1), QString::number(mark),
                                              QString::number(m_dPassMark)));
        }
    }

private:
    QString m_strPhoto;
    int m_iTop;
    double m_dPassMark;
};

QString Row(const QString& label, const QString& value)
{
    return QStringLiteral("  %1 %2\n").arg(label + QLatin1Char(':'), -18).arg(value);
}
} // namespace

bool FcLoadGallery(const QString& strFolder, const QString& strIndex, QString& strError, QStringList& notes)
{
    FcGallery& g = FcTheGallery();
    if (!g.Update(strFolder, strIndex, strError, notes))
        return false;
    if (g.Entries() == 0) {
        strError = QStringLiteral("--gallery %1: no photo with a face in it").arg(strFolder);
        return false;
    }
    return g.PrepareSearch(strError, notes);
}

QThread* FcIdentifyStart(const QString& strPhoto, const FcOptions& opt)
{
    return new IdentifyThread(strPhoto, opt);
}

void FcIdentifyCancel(QThread* t)
{
    static_cast<IdentifyThread*>(t)->cancelled = true;
}

QJsonObject FcIdentifyResult(QThread* t)
{
    return static_cast<IdentifyThread*>(t)->result;
}

QString FcIdentifyText(const QJsonObject& rec, const QString& what)
{
    const QJsonArray faces = rec.value(QStringLiteral("faces")).toArray();
    const double mark = rec.value(QStringLiteral("passMark")).toDouble();
    QString text;
    if (faces.isEmpty()) {
        text += QStringLiteral("%1: no face found\n").arg(what);
        text += Row(QStringLiteral("faces"), QStringLiteral("0"));
    } else {
        QStringList who;
        for (const QJsonValue& f : faces) {
            const QString n = f.toObject().value(QStringLiteral("identified")).toString();
            who << (n.isEmpty() ? QStringLiteral("unknown") : n);
        }
        text += QStringLiteral("%1: %2\n").arg(what, who.join(QStringLiteral(", ")));
        text += Row(QStringLiteral("faces"), QString::number(faces.size()));
        for (int i = 0; i < faces.size(); ++i) {
            const QJsonObject f = faces.at(i).toObject();
            const QJsonObject b = f.value(QStringLiteral("box")).toObject();
            QStringList ms;
            for (const QJsonValue& m : f.value(QStringLiteral("matches")).toArray())
                ms << QStringLiteral("%1 %2").arg(m.toObject().value(QStringLiteral("person")).toString(),
                                                  QString::number(m.toObject().value(QStringLiteral("score")).toDouble(), 'f', 1));
            text += Row(QStringLiteral("face %1").arg(i + 1),
                        QStringLiteral("%1 at %2,%3 %4x%5; %6")
                            .arg(who.at(i), QString::number(b.value(QStringLiteral("x")).toInt()),
                                 QString::number(b.value(QStringLiteral("y")).toInt()), QString::number(b.value(QStringLiteral("w")).toInt()),
                                 QString::number(b.value(QStringLiteral("h")).toInt()),
                                 ms.isEmpty() ? QStringLiteral("no match") : ms.join(QStringLiteral(", "))));
        }
        text += Row(QStringLiteral("decided by"), QStringLiteral("each face's best score against the pass mark %1").arg(mark));
    }
    const QJsonObject g = rec.value(QStringLiteral("gallery")).toObject();
    if (!g.isEmpty())
        text += Row(QStringLiteral("gallery"), QStringLiteral("%1 photo(s), %2 embedded in this run, %3 left out")
                                                   .arg(g.value(QStringLiteral("entries")).toInt())
                                                   .arg(g.value(QStringLiteral("embeddingsComputed")).toInt())
                                                   .arg(g.value(QStringLiteral("refused")).toArray().size()));
    const QString cause = rec.value(QStringLiteral("cause")).toString();
    if (!cause.isEmpty())
        text += Row(QStringLiteral("cause"), cause);
    return text;
}
