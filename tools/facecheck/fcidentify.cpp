#include "fcidentify.h"

#include "fcannotate.h"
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
const int kMaxGallery = 1000;
const qint64 kMaxPhotoBytes = 32 * 1024 * 1024;
const qint64 kMaxGalleryBytes = 512 * 1024 * 1024; // the gallery is held in memory

struct Person
{
    QString name;
    QString path;
    QByteArray bytes;
};
QList<Person> g_gallery; // written once on the main thread before any identification starts

bool ReadBounded(const QString& path, QByteArray& bytes, QString& why)
{
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    if (f.size() > kMaxPhotoBytes) {
        why = QStringLiteral("%1 is larger than %2 MB").arg(path).arg(kMaxPhotoBytes >> 20);
        return false;
    }
    bytes = f.readAll();
    return true;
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
        QByteArray bytes;
        QString why;
        if (!ReadBounded(m_strPhoto, bytes, why)) {
            result.insert(QStringLiteral("error"), why);
            return;
        }
        VQFaceAnalysis a;
        if (!VQ_AnalyseImage(bytes, a, false)) {
            result.insert(QStringLiteral("error"), QStringLiteral("the face engine cannot read %1: %2").arg(m_strPhoto, a.error));
            return;
        }
        if (a.faces.isEmpty()) {
            result.insert(QStringLiteral("passed"), false);
            result.insert(QStringLiteral("matches"), QJsonArray());
            result.insert(QStringLiteral("identified"), QJsonValue());
            result.insert(QStringLiteral("cause"), QStringLiteral("no face found in %1").arg(m_strPhoto));
            return;
        }
        QList<QPair<float, int>> scores;
        for (int i = 0; i < g_gallery.size() && !cancelled; ++i) {
            float score = 0;
            if (VQ_CompareImages(bytes, g_gallery.at(i).bytes, score))
                scores.append(qMakePair(score, i));
        }
        std::stable_sort(scores.begin(), scores.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        QJsonArray matches;
        for (int i = 0; i < scores.size() && i < m_iTop; ++i) {
            const Person& p = g_gallery.at(scores.at(i).second);
            matches.append(QJsonObject{{QStringLiteral("person"), p.name},
                                       {QStringLiteral("score"), std::round(double(scores.at(i).first) * 10.0) / 10.0},
                                       {QStringLiteral("file"), p.path}});
        }
        const double mark = m_dPassMark * 100.0;
        const bool known = !scores.isEmpty() && double(scores.first().first) > mark;
        result.insert(QStringLiteral("matches"), matches);
        result.insert(QStringLiteral("passMark"), mark);
        result.insert(QStringLiteral("identified"), known ? QJsonValue(g_gallery.at(scores.first().second).name) : QJsonValue());
        result.insert(QStringLiteral("passed"), known);
        if (!known)
            result.insert(QStringLiteral("cause"),
                          scores.isEmpty() ? QStringLiteral("no gallery photo could be compared with %1").arg(m_strPhoto)
                                           : QStringLiteral("unknown: the best match, %1, scored %2, not above the pass mark %3 (--pass-mark %4)")
                                                 .arg(g_gallery.at(scores.first().second).name)
                                                 .arg(double(scores.first().first), 0, 'f', 1)
                                                 .arg(mark)
                                                 .arg(m_dPassMark));
    }

private:
    QString m_strPhoto;
    int m_iTop;
    double m_dPassMark;
};
} // namespace

bool FcLoadGallery(const QString& strFolder, QString& strError, QStringList& notes)
{
    const QDir dir(strFolder);
    if (!QFileInfo(strFolder).isDir()) {
        strError = QStringLiteral("--gallery %1: no such folder").arg(strFolder);
        return false;
    }
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    int unsupported = 0, folders = 0;
    qint64 total = 0;
    for (const QFileInfo& fi : entries) {
        if (fi.isDir()) {
            ++folders;
            continue;
        }
        if (!FcLooksLikeImage(fi.filePath())) {
            ++unsupported;
            continue;
        }
        if (g_gallery.size() >= kMaxGallery) {
            strError = QStringLiteral("--gallery %1: more than %2 photos").arg(strFolder).arg(kMaxGallery);
            return false;
        }
        Person p;
        p.name = fi.completeBaseName();
        p.path = fi.absoluteFilePath();
        QString why;
        if (!ReadBounded(p.path, p.bytes, why)) {
            notes << QStringLiteral("gallery: %1, left out").arg(why);
            continue;
        }
        total += p.bytes.size();
        if (total > kMaxGalleryBytes) {
            strError = QStringLiteral("--gallery %1: more than %2 MB of photos").arg(strFolder).arg(kMaxGalleryBytes >> 20);
            return false;
        }
        VQFaceAnalysis a;
        if (!VQ_AnalyseImage(p.bytes, a, false)) {
            notes << QStringLiteral("gallery: %1 cannot be read by the face engine (%2), left out").arg(fi.fileName(), a.error);
            continue;
        }
        if (a.faces.isEmpty()) {
            notes << QStringLiteral("gallery: no face in %1, left out").arg(fi.fileName());
            continue;
        }
        g_gallery.append(p);
    }
    if (unsupported > 0 || folders > 0)
        notes << QStringLiteral("gallery: skipped %1 file(s) that are not JPEG, PNG or BMP and %2 subfolder(s)").arg(unsupported).arg(folders);
    if (g_gallery.isEmpty()) {
        strError = QStringLiteral("--gallery %1: no photo with a face in it").arg(strFolder);
        return false;
    }
    return true;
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
