// Settings, checks and the folder store of the download library.

#include "ossstore_p.h"

#include "dodivadezuz_settings.h"
#include "s3request.h"
#include "vqdownload.h"
#include "vqlog.h"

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

void Log(int iLevel, const QString& strMsg)
{
    if (QVQLogFile* pLog = QVQLogFile::GetInstance())
        pLog->WriteLogCString(QStringLiteral("VQDownload: ") + strMsg, iLevel);
}

Settings Settings::Load()
{
    const QString group = QStringLiteral("storage");
    auto s = DvzSettings::Open(group);
    Settings st;
    st.backendName = s->value(QStringLiteral("backend"), QStringLiteral("folder")).toString().trimmed().toLower();
    st.backend = st.backendName == QLatin1String("folder") ? Folder
                 : st.backendName == QLatin1String("s3")   ? S3
                                                           : Unknown;
    st.folderRoot = s->value(QStringLiteral("root")).toString();
    if (st.folderRoot.isEmpty())
        st.folderRoot = DvzSettings::DefaultStoreRoot();

    st.endpoint = QUrl(s->value(QStringLiteral("endpoint")).toString().trimmed());
    st.region = s->value(QStringLiteral("region"), st.region).toString().trimmed();
    st.pathStyle = s->value(QStringLiteral("addressing"), QStringLiteral("virtual")).toString().trimmed().toLower()
                   == QLatin1String("path");
    st.cred.accessKeyId = DvzSettings::Secret(group, QStringLiteral("accessKeyId"), "DVZ_S3_ACCESS_KEY_ID").toUtf8();
    st.cred.secretAccessKey =
        DvzSettings::Secret(group, QStringLiteral("secretAccessKey"), "DVZ_S3_SECRET_ACCESS_KEY").toUtf8();
    st.presignedUrl = s->value(QStringLiteral("urlMode"), QStringLiteral("presigned")).toString().trimmed().toLower()
                      != QLatin1String("plain");
    // S3 accepts presigned URLs for at most seven days.
    st.presignExpirySecs = qBound(1, s->value(QStringLiteral("presignExpirySecs"), 3600).toInt(), 7 * 24 * 3600);
    st.connectTimeoutMs = qMax(1, s->value(QStringLiteral("connectTimeoutMs"), st.connectTimeoutMs).toInt());
    st.attemptTimeoutMs = qMax(1, s->value(QStringLiteral("attemptTimeoutMs"), st.attemptTimeoutMs).toInt());
    st.totalTimeoutMs = qMax(1, s->value(QStringLiteral("totalTimeoutMs"), st.totalTimeoutMs).toInt());
    st.maxRetries = qBound(0, s->value(QStringLiteral("maxRetries"), st.maxRetries).toInt(), 20);
    st.retryBaseMs = qBound(0, s->value(QStringLiteral("retryBaseMs"), st.retryBaseMs).toInt(), 60000);
    st.retryMaxMs = qBound(st.retryBaseMs, s->value(QStringLiteral("retryMaxMs"), st.retryMaxMs).toInt(), 300000);
    return st;
}

Outcome Precheck(const Settings& settings, const Job& job)
{
    Outcome o;
    if (settings.backend == Settings::Unknown) {
        Log(3, QStringLiteral("unknown storage backend \"%1\"").arg(settings.backendName));
        o.state = VQOSS_NOT_CONFIGURED;
        return o;
    }
    if (settings.backend == Settings::S3) {
        const QString scheme = settings.endpoint.scheme().toLower();
        if (!settings.endpoint.isValid() || settings.endpoint.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            Log(3, QStringLiteral("S3 endpoint missing or not an http(s) URL"));
            o.state = VQOSS_NOT_CONFIGURED;
            return o;
        }
        if (settings.cred.accessKeyId.isEmpty() || settings.cred.secretAccessKey.isEmpty()
            || settings.region.isEmpty()) {
            Log(3, QStringLiteral("S3 access key id, secret or region missing"));
            o.state = VQOSS_NOT_CONFIGURED;
            return o;
        }
    }
    // A ":" would name a drive or a stream on Windows.
    const bool folderKeyOk = settings.backend != Settings::Folder || !job.key.contains(QLatin1Char(':'));
    if (!S3Request::IsValidBucket(job.bucket) || !S3Request::IsValidKey(job.key) || !folderKeyOk) {
        Log(3, QStringLiteral("refused bucket or key: %1 / %2").arg(job.bucket, job.key));
        o.state = VQOSS_BAD_TARGET;
        return o;
    }
    const QFileInfo fi(job.localPath);
    if (job.localPath.isEmpty() || !fi.isFile() || !fi.isReadable()) {
        Log(3, QStringLiteral("local file missing or unreadable: %1").arg(job.localPath));
        o.state = VQOSS_FILE_UNREADABLE;
        return o;
    }
    return o;
}

Outcome FolderPut(const Settings& settings, const Job& job)
{
    Outcome o;
    const QString root = QDir::cleanPath(QDir(settings.folderRoot).absolutePath());
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + FolderRelativePath(job.bucket, job.key));
    // The key checks already keep the object inside the root; this guards against a check that misses.
    if (!target.startsWith(root + QLatin1Char('/'))) {
        Log(3, QStringLiteral("refused key outside the store: %1").arg(job.key));
        o.state = VQOSS_BAD_TARGET;
        return o;
    }

    QFile in(job.localPath);
    if (!in.open(QIODevice::ReadOnly)) {
        Log(3, QStringLiteral("cannot read %1: %2").arg(job.localPath, in.errorString()));
        o.state = VQOSS_FILE_UNREADABLE;
        return o;
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        Log(3, QStringLiteral("cannot create the folder of %1").arg(target));
        o.state = VQOSS_TRANSFER_FAILED;
        return o;
    }

    // QSaveFile writes beside the target, flushes it to disk and renames it over the target on commit,
    // so readers and a crash see the whole object or none.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) {
        Log(3, QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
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
            Log(3, QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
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
        Log(3, QStringLiteral("reading %1 failed: %2").arg(job.localPath, in.errorString()));
        o.state = VQOSS_FILE_UNREADABLE;
        return o;
    }
    if (!out.commit()) {
        Log(3, QStringLiteral("storing %1 failed: %2").arg(target, out.errorString()));
        o.state = VQOSS_TRANSFER_FAILED;
        return o;
    }
    o.state = VQOSS_UPLOAD_OK;
    o.url = QUrl::fromLocalFile(target).toString(QUrl::FullyEncoded);
    return o;
}
} // namespace OssStore
