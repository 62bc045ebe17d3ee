#include "fcstore.h"

#include "fccause.h"
#include "dodivadezuz_settings.h"
#include "dvzurl_p.h"
#include "facecheckrecords.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>

namespace
{
// Every key the library and facecheck give their uploads starts here; nothing else is touched.
const QString kKeyRoot = QStringLiteral("examserver/examMonitorData/img/");

QString Bucket()
{
    return DvzSettings::Value(QStringLiteral("dodivadezuz"), QStringLiteral("bucket"), QStringLiteral("lumenvault")).toString();
}

bool SafeKey(const QString& key)
{
    return key.startsWith(kKeyRoot) && !key.contains(QLatin1String("..")) && !key.contains(QLatin1Char('\\'))
           && !key.contains(QLatin1Char(':'));
}

void Print(std::FILE* f, const QString& text)
{
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), f);
    std::fflush(f);
}

QString Megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}
} // namespace

QString FcStore::Root()
{
    auto s = DvzSettings::Open(QStringLiteral("storage"));
    const QString backend = s->value(QStringLiteral("backend"), QStringLiteral("folder")).toString().trimmed().toLower();
    if (backend != QLatin1String("folder"))
        return QString();
    const QString root = s->value(QStringLiteral("root")).toString();
    return root.isEmpty() ? DvzSettings::DefaultStoreRoot() : root;
}

QStringList FcStore::KeysOf(const QJsonObject& rec)
{
    QStringList keys;
    const QJsonObject res = rec.value(QStringLiteral("result")).toObject();
    keys << res.value(QStringLiteral("strOssKey")).toString();
    for (const char* step : {"jsonCompRslt", "jsonLiveRslt", "jsonRslt"})
        keys << res.value(QLatin1String(step)).toObject().value(FCDetailKey::detectFileList()).toString().split(QLatin1Char(','));
    keys << rec.value(QStringLiteral("measured")).toObject().value(QStringLiteral("strOssKey")).toString();
    keys.removeAll(QString());
    keys.removeDuplicates();
    return keys;
}

QStringList FcStore::RemoveCopies(const QStringList& keys)
{
    QStringList removed;
    const QString root = Root();
    if (root.isEmpty())
        return removed;
    const QDir bucket(QDir(root).filePath(Bucket()));
    const QString inside = bucket.canonicalPath() + QLatin1Char('/');
    for (const QString& k : keys) {
        const QString key = k.trimmed();
        if (!SafeKey(key))
            continue;
        const QString path = bucket.filePath(key);
        const QFileInfo fi(path);
        // Only a file that really lies inside the bucket's folder: no link on the way.
        if (fi.isFile() && !fi.isSymLink() && fi.canonicalFilePath() == inside + key && QFile::remove(path))
            removed << key;
    }
    return removed;
}

int FcStore::Command(const FcOptions& opt)
{
    const QString root = Root();
    if (root.isEmpty()) {
        const QString endpoint = DvzUrl::Shown(DvzSettings::Value(QStringLiteral("storage"), QStringLiteral("endpoint")).toString());
        const QString text = QStringLiteral("the photos go to the S3 store at %1 (bucket %2, %3); facecheck keeps no local copies, "
                                            "so prune that store with its own tools\n")
                                 .arg(endpoint, Bucket(), FcSettingRef(QStringLiteral("storage"), QStringLiteral("backend")));
        if (opt.json)
            Print(stdout, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("backend"), QStringLiteral("s3")},
                                                                       {QStringLiteral("endpoint"), endpoint}})
                                                .toJson(QJsonDocument::Compact))
                              + QLatin1Char('\n'));
        else
            Print(stdout, text);
        return 0;
    }
    const QDateTime cutoff = opt.olderThanDays ? QDateTime::currentDateTime().addDays(-*opt.olderThanDays) : QDateTime();
    qint64 copies = 0, bytes = 0, removed = 0, removedBytes = 0, failed = 0;
    QJsonObject byKind;
    QJsonArray listed; // --list: every copy, oldest first
    const QDir rootDir(root);
    // <root>/<bucket>/examserver/examMonitorData/img/<kind>/<file>; links are not followed.
    for (const QString& b : rootDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString img = rootDir.filePath(b + QLatin1Char('/') + kKeyRoot);
        // No link on the way into the store: nothing outside it is counted or removed.
        if (!QFileInfo(img).isDir() || QFileInfo(img).canonicalFilePath() != rootDir.canonicalPath() + QLatin1Char('/') + b + QLatin1Char('/') + kKeyRoot.chopped(1))
            continue;
        QDirIterator it(img, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo fi = it.fileInfo();
            if (fi.isSymLink())
                continue;
            ++copies;
            bytes += fi.size();
            const QString kind = QDir(img).relativeFilePath(fi.absoluteFilePath()).section(QLatin1Char('/'), 0, 0);
            byKind.insert(kind, byKind.value(kind).toInt() + 1);
            if (opt.list)
                listed.append(QJsonObject{{QStringLiteral("key"), kKeyRoot + QDir(img).relativeFilePath(fi.absoluteFilePath())},
                                          {QStringLiteral("bucket"), b},
                                          {QStringLiteral("bytes"), fi.size()},
                                          {QStringLiteral("modified"), fi.lastModified().toUTC().toString(Qt::ISODate)},
                                          {QStringLiteral("path"), fi.absoluteFilePath()}});
            if (opt.prune && (!cutoff.isValid() || fi.lastModified() < cutoff)) {
                if (QFile::remove(fi.absoluteFilePath())) {
                    ++removed;
                    removedBytes += fi.size();
                } else {
                    ++failed;
                }
            }
        }
    }
    if (opt.list) {
        QVector<QJsonValue> v(listed.begin(), listed.end());
        std::stable_sort(v.begin(), v.end(), [](const QJsonValue& a, const QJsonValue& b) {
            const QString ta = a.toObject().value(QStringLiteral("modified")).toString();
            const QString tb = b.toObject().value(QStringLiteral("modified")).toString();
            return ta != tb ? ta < tb : a.toObject().value(QStringLiteral("key")).toString() < b.toObject().value(QStringLiteral("key")).toString();
        });
        listed = QJsonArray();
        for (const QJsonValue& x : v)
            listed.append(x);
    }
    if (opt.json) {
        QJsonObject o{{QStringLiteral("backend"), QStringLiteral("folder")}, {QStringLiteral("root"), root},
                      {QStringLiteral("copies"), copies}, {QStringLiteral("bytes"), bytes}, {QStringLiteral("byKind"), byKind}};
        if (opt.list)
            o.insert(QStringLiteral("list"), listed);
        if (opt.prune) {
            o.insert(QStringLiteral("removed"), removed);
            o.insert(QStringLiteral("removedBytes"), removedBytes);
            o.insert(QStringLiteral("notRemoved"), failed);
        }
        Print(stdout, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    } else {
        QStringList kinds;
        for (auto it = byKind.begin(); it != byKind.end(); ++it)
            kinds << QStringLiteral("%1 %2").arg(it.value().toInt()).arg(it.key());
        Print(stdout, QStringLiteral("local store: %1 (%2)\n  %3 copies, %4%5\n")
                          .arg(QDir::toNativeSeparators(root), FcSettingRef(QStringLiteral("storage"), QStringLiteral("root")),
                               QString::number(copies), Megabytes(bytes),
                               kinds.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(kinds.join(QStringLiteral(", ")))));
        for (const QJsonValue& x : listed) {
            const QJsonObject c = x.toObject();
            Print(stdout, QStringLiteral("  %1  %2  %3\n")
                              .arg(c.value(QStringLiteral("modified")).toString(),
                                   QString::number(c.value(QStringLiteral("bytes")).toDouble(), 'f', 0).rightJustified(9),
                                   QDir::toNativeSeparators(c.value(QStringLiteral("path")).toString())));
        }
        if (opt.prune)
            Print(stdout, QStringLiteral("  removed %1 copies, %2%3\n")
                              .arg(removed)
                              .arg(Megabytes(removedBytes), failed ? QStringLiteral("; %1 could not be removed").arg(failed) : QString()));
        else if (copies > 0 && !opt.list)
            Print(stdout, QStringLiteral("  remove them with: facecheck store --prune [--older-than DAYS]\n"));
    }
    return failed ? 1 : 0;
}
