// One S3 PUT Object over Qt Network, with time-outs and retries.

#include "ossstore_p.h"

#include "httpexchange_p.h"
#include "s3request.h"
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

S3Upload::S3Upload(ConnectionPool* pPool, const Settings& settings, const Job& job, QObject* parent)
    : QObject(parent), m_pPool(pPool), m_settings(settings), m_job(job),
      m_pConnectTimer(new QTimer(this)), m_pAttemptTimer(new QTimer(this)), m_pRetryTimer(new QTimer(this))
{
    // Precise: a coarse timer may fire 5 % early, before the whole-upload limit is really reached.
    for (QTimer* t : {m_pConnectTimer, m_pAttemptTimer, m_pRetryTimer}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
    }
    connect(m_pConnectTimer, &QTimer::timeout, this, [this] { OnTimeOut(ConnectPhase); });
    connect(m_pAttemptTimer, &QTimer::timeout, this, [this] { OnTimeOut(AttemptPhase); });
    connect(m_pRetryTimer, &QTimer::timeout, this, &S3Upload::Attempt);
}

S3Upload::~S3Upload()
{
    DropExchange();
}

void S3Upload::DropExchange()
{
    if (HttpExchange* x = m_pExchange.data()) {
        m_pExchange.clear();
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
    QByteArray request = "PUT " + target.canonicalUri + " HTTP/1.1\r\nHost: " + target.host + "\r\n";
    for (const SigV4::Pair& h : put.headers)
        request += h.first + ": " + h.second + "\r\n";
    request += "Content-Length: " + QByteArray::number(m_payload.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    request += m_payload;

    DropExchange();
    auto* x = new HttpExchange(m_pPool, this);
    m_pExchange = x;
    connect(x, &HttpExchange::finished, this, &S3Upload::OnReply);
    connect(x, &HttpExchange::connected, m_pConnectTimer, &QTimer::stop);
    // Each limit is cut to what is left of the whole upload's.
    const qint64 left = qMax<qint64>(1, m_settings.totalTimeoutMs - m_clock.elapsed());
    m_pConnectTimer->start(int(qMin<qint64>(m_settings.connectTimeoutMs, left)));
    m_pAttemptTimer->start(int(qMin<qint64>(m_settings.attemptTimeoutMs, left)));
    x->Start(target.tls, target.hostName, target.port, request);
}

void S3Upload::OnTimeOut(TimeOut which)
{
    if (!m_pExchange)
        return;
    const bool whole = m_clock.elapsed() >= m_settings.totalTimeoutMs;
    Log(6, QStringLiteral("%1 time-out on %2 (attempt %3)")
               .arg(whole                     ? QStringLiteral("upload")
                    : which == ConnectPhase   ? QStringLiteral("connect")
                                              : QStringLiteral("attempt"),
                    m_job.key)
               .arg(m_iAttempt + 1));
    m_pExchange->Abort(QStringLiteral("timed out")); // finishes the exchange as unanswered
}

void S3Upload::OnReply(int iStatus, const QByteArray& body, const QString& strError)
{
    DropExchange();
    m_pConnectTimer->stop();
    m_pAttemptTimer->stop();

    const int status = iStatus;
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
        const QString why = strError; // "timed out" when a time-out aborted the exchange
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
    Log(6, QStringLiteral("%1, retry %2 in %3 ms").arg(strWhy).arg(m_iAttempt).arg(pause));
    m_pRetryTimer->start(pause);
}

void S3Upload::Finish(int iState, const QString& strUrlOrWhy)
{
    if (m_bDone)
        return;
    m_bDone = true;
    if (iState == VQOSS_UPLOAD_OK) {
        Log(6, QStringLiteral("stored %1 in %2").arg(m_job.key, m_job.bucket));
        emit finished(iState, strUrlOrWhy);
    } else {
        Log(3, QStringLiteral("upload failed, state %1: %2").arg(iState).arg(strUrlOrWhy));
        emit finished(iState, QString());
    }
}
} // namespace OssStore
