// One S3 PUT Object over the HTTP transport, with time-outs and retries.

#include "ossstore_p.h"

#include "s3request_p.h"
#include "vqdownload.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

namespace OssStore
{
namespace
{
// The body is held in memory (a few copies on the way out); photos are far smaller, and a 32-bit
// process must not run out of address space.
const qint64 kMaxObjectBytes = 64LL * 1024 * 1024;
const qint64 kMaxReplyBytes = 4 * 1024 * 1024; // answers to a PUT are short

QString ErrorCode(const QByteArray& body)
{
    static const QRegularExpression re(QStringLiteral("<Code>([^<]*)</Code>"));
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(body.left(64 * 1024)));
    return m.hasMatch() ? m.captured(1) : QString();
}

// Throttling and time-out answers that S3 documents as worth a retry, whatever their status.
bool RetryableCode(const QString& code)
{
    return code == QLatin1String("SlowDown") || code == QLatin1String("RequestTimeout")
           || code == QLatin1String("InternalError") || code == QLatin1String("ServiceUnavailable");
}
} // namespace

S3Upload::S3Upload(DvzHttp::Session* pSession, const Settings& settings, const Job& job, QObject* parent)
    : QObject(parent), m_pSession(pSession), m_settings(settings), m_job(job), m_pRetryTimer(new QTimer(this))
{
    // Precise: a coarse timer may fire 5 % early, before the whole-upload limit is really reached.
    m_pRetryTimer->setSingleShot(true);
    m_pRetryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_pRetryTimer, &QTimer::timeout, this, &S3Upload::Attempt);
}

S3Upload::~S3Upload()
{
    DropTransfer();
}

void S3Upload::DropTransfer()
{
    if (DvzHttp::Transfer* x = m_pTransfer.data()) {
        m_pTransfer.clear();
        disconnect(x, nullptr, this, nullptr);
        x->deleteLater();
    }
}

void S3Upload::Start()
{
    m_clock.start();
    QFile f(m_job.localPath);
    if (!f.open(QIODevice::ReadOnly)) {
        Finish(VQOSS_FILE_UNREADABLE, QStringLiteral("cannot read %1 (%2)").arg(m_job.localPath, f.errorString()));
        return;
    }
    if (f.size() > kMaxObjectBytes) {
        Finish(VQOSS_FILE_UNREADABLE, QStringLiteral("%1 is larger than %2 bytes").arg(m_job.localPath).arg(kMaxObjectBytes));
        return;
    }
    m_payload = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        Finish(VQOSS_FILE_UNREADABLE, QStringLiteral("reading %1 failed").arg(m_job.localPath));
        return;
    }
    m_contentType = S3Request::ContentTypeForSuffix(QFileInfo(m_job.localPath).suffix());
    Attempt();
}

void S3Upload::Attempt()
{
    if (m_bDone)
        return;
    const SigV4::Scope scope{m_settings.region.toUtf8(), "s3"};
    const S3Request::Target target =
        S3Request::MakeTarget(m_settings.endpoint, m_settings.pathStyle, m_job.bucket, m_job.key);
    const S3Request::SignedPut put = S3Request::MakeSignedPut(target, m_payload, m_contentType, m_settings.cred,
                                                              scope, QDateTime::currentDateTimeUtc());
    DvzHttp::Request rq;
    rq.baMethod = "PUT";
    rq.baUrl = target.origin + target.canonicalUri;
    rq.listHeaders.append("Host: " + target.host);
    for (const SigV4::Pair& h : put.headers)
        rq.listHeaders.append(h.first + ": " + h.second);
    rq.listHeaders.append("Accept:"); // nothing beyond what was signed
    rq.baBody = m_payload;
    // Each limit is cut to what is left of the whole upload's.
    const qint64 left = qMax<qint64>(1, m_settings.totalTimeoutMs - m_clock.elapsed());
    rq.iConnectTimeoutMs = qMin<qint64>(m_settings.connectTimeoutMs, left);
    rq.iTimeoutMs = qMin<qint64>(m_settings.attemptTimeoutMs, left);
    rq.iMaxReplyBytes = kMaxReplyBytes;

    DropTransfer();
    auto* x = new DvzHttp::Transfer(m_pSession, this);
    m_pTransfer = x;
    connect(x, &DvzHttp::Transfer::finished, this, &S3Upload::OnReply);
    x->Start(rq);
}

void S3Upload::OnReply(const DvzHttp::HttpReply& reply)
{
    DropTransfer();
    if (reply.enStatus == DvzHttp::HttpStatus::TimedOut) {
        const bool whole = m_clock.elapsed() >= m_settings.totalTimeoutMs;
        DVZ_LOG_INFO(QStringLiteral("VQDownload: %1 time-out on %2 (attempt %3)")
                         .arg(whole                ? QStringLiteral("upload")
                              : !reply.bConnected  ? QStringLiteral("connect")
                                                   : QStringLiteral("attempt"),
                              m_job.key)
                         .arg(m_iAttempt + 1));
    }
    const int status = reply.enStatus == DvzHttp::HttpStatus::Ok ? int(reply.lHttpCode) : 0;
    const QByteArray& body = reply.baBody;
    if (status >= 200 && status < 300) {
        const S3Request::Target target =
            S3Request::MakeTarget(m_settings.endpoint, m_settings.pathStyle, m_job.bucket, m_job.key);
        const QUrl url = m_settings.presignedUrl
                             ? S3Request::MakePresignedGet(target, m_settings.cred,
                                                           SigV4::Scope{m_settings.region.toUtf8(), "s3"},
                                                           QDateTime::currentDateTimeUtc(), m_settings.presignExpirySecs)
                             : S3Request::TargetUrl(target);
        Finish(VQOSS_UPLOAD_OK, url.toString(QUrl::FullyEncoded));
        return;
    }
    if (status == 0) {
        const QString why = reply.enStatus == DvzHttp::HttpStatus::TimedOut ? QStringLiteral("timed out") : reply.strError;
        RetryOrFail(VQOSS_TRANSFER_FAILED, QStringLiteral("no answer for %1: %2").arg(m_job.key, why));
        return;
    }
    const QString code = ErrorCode(body);
    const QString why = QStringLiteral("store answered %1 %2 for %3").arg(status).arg(code, m_job.key);
    if (status >= 500 || RetryableCode(code))
        RetryOrFail(VQOSS_TRANSFER_FAILED, why);
    else
        Finish(VQOSS_REFUSED, why);
}

void S3Upload::RetryOrFail(int iState, const QString& strWhy)
{
    if (m_iAttempt >= m_settings.maxRetries) {
        Finish(iState, strWhy + QStringLiteral(", no retries left"));
        return;
    }
    // Exponential back-off with jitter: a random pause in [d/2, d], d doubling per attempt up to the cap.
    const qint64 d = qMin<qint64>(m_settings.retryMaxMs, qint64(m_settings.retryBaseMs) << qMin(m_iAttempt, 20));
    const int pause = int(d / 2 + (d > 1 ? int(QRandomGenerator::global()->bounded(quint32(d / 2 + 1))) : 0));
    if (m_clock.elapsed() + pause >= m_settings.totalTimeoutMs) {
        Finish(iState, strWhy + QStringLiteral(", no time left for a retry"));
        return;
    }
    ++m_iAttempt;
    DVZ_LOG_INFO(QStringLiteral("VQDownload: %1, retry %2 in %3 ms").arg(strWhy).arg(m_iAttempt).arg(pause));
    m_pRetryTimer->start(pause);
}

void S3Upload::Finish(int iState, const QString& strUrlOrWhy)
{
    if (m_bDone)
        return;
    m_bDone = true;
    if (iState == VQOSS_UPLOAD_OK) {
        DVZ_LOG_INFO(QStringLiteral("VQDownload: stored %1 in %2").arg(m_job.key, m_job.bucket));
        emit finished(iState, strUrlOrWhy);
    } else {
        DVZ_LOG_ERROR(QStringLiteral("VQDownload: upload failed, state %1: %2").arg(iState).arg(strUrlOrWhy));
        emit finished(iState, QString());
    }
}
} // namespace OssStore
