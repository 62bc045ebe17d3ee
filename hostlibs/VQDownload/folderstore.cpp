// The folder store of the download library: uploads copied into a folder tree.

#include "ossstore_p.h"

#include "vqdownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace OssStore
{
namespace
{
// Characters no Windows file name may hold (":" is refused before this, control characters and "\\"
// by the key check).
bool IsForbiddenInName(QChar c)
{
    switch (c.unicode()) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return true;
    default:
        return false;
    }
}

bool IsHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with the superscript digits) name
// devices on Windows, alone or before any suffix, whatever the case and with spaces before the first dot.
bool IsDeviceName(const QString& strSegment)
{
    QString base = strSegment.left(strSegment.indexOf(QLatin1Char('.'))).toUpper();
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX")
        || base == QLatin1String("NUL") || base == QLatin1String("CONIN$") || base == QLatin1String("CONOUT$"))
        return true;
    if (base.size() != 4 || !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar d = base.at(3);
    return (d >= QLatin1Char('0') && d <= QLatin1Char('9')) || d == QChar(0xb9) || d == QChar(0xb2)
           || d == QChar(0xb3);
}

QString Escaped(QChar c)
{
    // Only ASCII is ever escaped.
    return QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
}
} // namespace

QString FolderFileName(const QString& strSegment)
{
    // A name that already holds an escape is escaped too, so that no two segments share a file name.
    bool needed = strSegment.endsWith(QLatin1Char('.')) || strSegment.endsWith(QLatin1Char(' '))
                  || IsDeviceName(strSegment);
    for (int i = 0; i < strSegment.size() && !needed; ++i) {
        const QChar c = strSegment.at(i);
        needed = IsForbiddenInName(c)
                 || (c == QLatin1Char('%') && i + 2 < strSegment.size() && IsHexDigit(strSegment.at(i + 1))
                     && IsHexDigit(strSegment.at(i + 2)));
    }
    if (!needed)
        return strSegment;

    QString out;
    out.reserve(strSegment.size() + 8);
    const int last = strSegment.size() - 1;
    for (int i = 0; i <= last; ++i) {
        const QChar c = strSegment.at(i);
        const bool trailing = i == last && (c == QLatin1Char('.') || c == QLatin1Char(' '));
        if (c == QLatin1Char('%') || IsForbiddenInName(c) || trailing)
            out += Escaped(c);
        else
            out += c;
    }
    // A device name loses its meaning once its first letter is escaped.
    if (IsDeviceName(out))
        out = Escaped(out.at(0)) + out.mid(1);
    return out;
}

QString FolderRelativePath(const QString& strBucket, const QString& strKey)
{
    QStringList parts{FolderFileName(strBucket)};
    for (const QString& s : strKey.split(QLatin1Char('/')))
        parts << FolderFileName(s);
    return parts.join(QLatin1Char('/'));
}

Outcome FolderPut(const Settings& settings, const Job& job)
{
    Outcome o;
    const QString root = QDir::cleanPath(QDir(settings.folderRoot).absolutePath());
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + FolderRelativePath(job.bucket, job.key));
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
