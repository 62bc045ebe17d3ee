// The storage settings of the download library, and the checks an upload meets before any transfer.

#include "ossstore_p.h"

#include "dodivadezuz_settings.h"
#include "s3request_p.h"
#include "vqdownload.h"

#include <QFileInfo>

namespace OssStore
{
// Reads each setting with a fallback and forces the numbers into range, but reports nothing.
// Unusable backend, endpoint or credential values are kept as they are for Precheck to refuse.
Settings Settings::Load()
{
    const QString group = QStringLiteral("storage");
    auto s = DvzSettings::Open(group);
    Settings st;
    st.backendName = s->value(QStringLiteral("backend"), QStringLiteral("folder")).toString().trimmed().toLower();
    // Any other name, including an entry that is present but empty, becomes Unknown rather than
    // falling back to the folder. backendName keeps the trimmed, lower-cased text for the log
    // message in Precheck.
    st.backend = st.backendName == QLatin1String("folder") ? Folder
                 : st.backendName == QLatin1String("s3")   ? S3
                                                           : Unknown;
    st.folderRoot = s->value(QStringLiteral("root")).toString();
    // Tested after reading, so that an entry that exists but is empty gets the default root as
    // well.
    if (st.folderRoot.isEmpty())
        st.folderRoot = DvzSettings::DefaultStoreRoot();

    st.endpoint = QUrl(s->value(QStringLiteral("endpoint")).toString().trimmed());
    st.region = s->value(QStringLiteral("region"), st.region).toString().trimmed();
    // Only "path" selects path style; any other text means virtual addressing.
    st.pathStyle = s->value(QStringLiteral("addressing"), QStringLiteral("virtual")).toString().trimmed().toLower()
                   == QLatin1String("path");
    st.cred.accessKeyId = DvzSettings::Secret(group, QStringLiteral("accessKeyId"), "DVZ_S3_ACCESS_KEY_ID").toUtf8();
    st.cred.secretAccessKey =
        DvzSettings::Secret(group, QStringLiteral("secretAccessKey"), "DVZ_S3_SECRET_ACCESS_KEY").toUtf8();
    // Only "plain" switches presigning off, so a misspelt mode still gives presigned URLs.
    st.presignedUrl = s->value(QStringLiteral("urlMode"), QStringLiteral("presigned")).toString().trimmed().toLower()
                      != QLatin1String("plain");
    // S3 accepts presigned URLs for at most seven days.
    st.presignExpirySecs = qBound(1, s->value(QStringLiteral("presignExpirySecs"), 3600).toInt(), 7 * 24 * 3600);
    // The fallback applies when the entry is missing. Text that is not a number converts to 0 and
    // so ends up as 1 ms.
    st.connectTimeoutMs = qMax(1, s->value(QStringLiteral("connectTimeoutMs"), st.connectTimeoutMs).toInt());
    st.attemptTimeoutMs = qMax(1, s->value(QStringLiteral("attemptTimeoutMs"), st.attemptTimeoutMs).toInt());
    st.totalTimeoutMs = qMax(1, s->value(QStringLiteral("totalTimeoutMs"), st.totalTimeoutMs).toInt());
    st.maxRetries = qBound(0, s->value(QStringLiteral("maxRetries"), st.maxRetries).toInt(), 20);
    st.retryBaseMs = qBound(0, s->value(QStringLiteral("retryBaseMs"), st.retryBaseMs).toInt(), 60000);
    // The lower bound is the base delay just read, so retryBaseMs must be set first. A base of
    // 5000 with a maximum of 1000 gives 5000. The base is at most 60000, so the bounds cannot
    // cross.
    st.retryMaxMs = qBound(st.retryBaseMs, s->value(QStringLiteral("retryMaxMs"), st.retryMaxMs).toInt(), 300000);
    return st;
}

// Checks the configuration first, then the target, then the local file. The first failure is
// logged and returned, so one call reports one problem.
Outcome Precheck(const Settings& settings, const Job& job)
{
    Outcome o;
    if (settings.backend == Settings::Unknown) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: unknown storage backend \"%1\"").arg(settings.backendName));
        o.state = VQOSS_NOT_CONFIGURED;
        return o;
    }
    if (settings.backend == Settings::S3) {
        // An endpoint written without a scheme, such as "myhost", parses as a path with an empty
        // host and is refused here.
        const QString scheme = settings.endpoint.scheme().toLower();
        if (!settings.endpoint.isValid() || settings.endpoint.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            DVZ_LOG_ERROR(QStringLiteral("VQDownload: S3 endpoint missing or not an http(s) URL"));
            o.state = VQOSS_NOT_CONFIGURED;
            return o;
        }
        // Load trims the region, so one made of blanks counts as missing too.
        if (settings.cred.accessKeyId.isEmpty() || settings.cred.secretAccessKey.isEmpty()
            || settings.region.isEmpty()) {
            DVZ_LOG_ERROR(QStringLiteral("VQDownload: S3 access key id, secret or region missing"));
            o.state = VQOSS_NOT_CONFIGURED;
            return o;
        }
    }
    // A ":" would name a drive or a stream on Windows.
    const bool folderKeyOk = settings.backend != Settings::Folder || !job.key.contains(QLatin1Char(':'));
    // The S3 naming rules apply to the folder backend as well; the colon rule applies to the
    // folder backend alone.
    if (!S3Request::IsValidBucket(job.bucket) || !S3Request::IsValidKey(job.key) || !folderKeyOk) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: refused bucket or key: %1 / %2").arg(job.bucket, job.key));
        o.state = VQOSS_BAD_TARGET;
        return o;
    }
    const QFileInfo fi(job.localPath);
    // isFile() is false for a directory as well as for a missing path, so both end as
    // VQOSS_FILE_UNREADABLE.
    if (job.localPath.isEmpty() || !fi.isFile() || !fi.isReadable()) {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: local file missing or unreadable: %1").arg(job.localPath));
        o.state = VQOSS_FILE_UNREADABLE;
        return o;
    }
    // Passing all checks leaves the state that Outcome starts with.
    return o;
}
} // namespace OssStore
