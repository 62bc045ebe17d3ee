// The folder store of the download library: uploads copied into a folder tree.

#include "ossstore_p.h"

#include "vqdownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace OssStore
{
Outcome FolderPut(const Settings& settings, const Job& job)
{
    Outcome o;
    const QString root = QDir::cleanPath(QDir(settings.folderRoot).absolutePath());
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + job.bucket + QLatin1Char('/') + job.key);
    // The key checks already keep the object inside the root; this guards against a check that misses.
    if (!target.startsWith(root + QLatin1Char('/'))) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: refused key outside the store: %1").arg(job.key));
        o.state = VQOSS_BAD_TARGET;
        return o;
    }

    QFile in(job.localPath);
    if (!in.open(QIODevice::ReadOnly)) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: cannot read %1: %2").arg(job.localPath, in.errorString()));
        o.state = VQOSS_FILE_UNREADABLE;
        return o;
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: cannot create the folder of %1").arg(target));
        o.state = VQOSS_TRANSFER_FAILED;
        return o;
    }

    // QSaveFile writes beside the target, flushes it to disk and renames it over the target on commit,
    // so readers and a crash see the whole object or none.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: cannot write %1: %2").arg(target, out.errorString()));
        o.state = VQOSS_TRANSFER_FAILED;
        return o;
    }
    QByteArray chunk;
    for (;;) {
        chunk = in.read(256 * 1024);
        if (chunk.isEmpty())
            break;
        if (out.write(chunk) != chunk.size()) {
            // The store failed (disk full, I/O error), not the photo: a transfer failure.
            DVZ_LOG_ERROR(QStringLiteral("VQDownload: cannot write %1: %2").arg(target, out.errorString()));
            out.cancelWriting();
            out.commit();
            o.state = VQOSS_TRANSFER_FAILED;
            return o;
        }
    }
    const bool readOk = in.error() == QFileDevice::NoError && in.atEnd();
    if (!readOk) {
        out.cancelWriting();
        out.commit();
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: reading %1 failed: %2").arg(job.localPath, in.errorString()));
        o.state = VQOSS_FILE_UNREADABLE;
        return o;
    }
    if (!out.commit()) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: storing %1 failed: %2").arg(target, out.errorString()));
        o.state = VQOSS_TRANSFER_FAILED;
        return o;
    }
    o.state = VQOSS_UPLOAD_OK;
    o.url = QUrl::fromLocalFile(target).toString(QUrl::FullyEncoded);
    return o;
}
} // namespace OssStore
