#include "qfacecheckthreadbase.h"

#include "dodivadezuz_settings.h"
#include "dvzlog_p.h"
#include "vqdownload.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace
{
const int kMaxLimitSecs = 24 * 60 * 60;
const int kUploadPollMs = 20;
const int kStopPollMs = 2;
const int kMaxAbandonedKeys = 64;
} // namespace

QFaceCheckThreadBase::QFaceCheckThreadBase(QObject* parent)
    : QThread(parent),
      m_iCheckCode(-1),
      m_strOssKeyPrefix(QStringLiteral("examserver/examMonitorData/img/liveCheck/")),
      m_pOssThread(nullptr),
      m_semUpload(1),
      m_pLimitTimer(nullptr),
      m_iLimitSecs(10),
      m_bTimeOut(false),
      m_bUploadOk(false)
{
    auto settings = DvzSettings::Open(QStringLiteral("dodivadezuz"));
    m_strBucket = settings->value(QStringLiteral("bucket"), QStringLiteral("lumenvault")).toString();
    const double capSecs = settings->value(QStringLiteral("uploadWaitSecs"), 30.0).toDouble();
    m_iUploadWaitCapMs = int(qBound(0.0, capSecs, double(kMaxLimitSecs)) * 1000.0);

    QOssThreadMgr* pMgr = QOssThreadMgr::Instance();
    if (pMgr)
        m_pOssThread = pMgr->GetOssThread(false, this);
    if (m_pOssThread)
        connect(m_pOssThread, SIGNAL(SNLUpLoadResultAndUrl(const int, const QString&)), this,
                SLOT(SLTUpLoadResult(const int, const QString&)));

    m_pLimitTimer = new QTimer(this);
    m_pLimitTimer->setTimerType(Qt::PreciseTimer); // limits fall on time, not within a coarse 5 %
    connect(m_pLimitTimer, SIGNAL(timeout()), this, SLOT(SlotTimeIsOut()));
}

QFaceCheckThreadBase::~QFaceCheckThreadBase()
{
    DVZ_LOG_DEBUG(QStringLiteral("~QFaceCheckThreadBase"));
}

int QFaceCheckThreadBase::GetCheckCode()
{
    return m_iCheckCode;
}

bool QFaceCheckThreadBase::IsNetValid()
{
    QNetworkAccessManager* pManager = new QNetworkAccessManager;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const bool bAccessible = pManager->networkAccessible() == QNetworkAccessManager::Accessible;
    QT_WARNING_POP
    delete pManager;
    return bAccessible;
}

int QFaceCheckThreadBase::LimitMsecs(int iLimitSecs)
{
    return qBound(0, iLimitSecs, kMaxLimitSecs) * 1000;
}

void QFaceCheckThreadBase::StartLimitTimer()
{
    {
        QMutexLocker lock(&m_mutexTimeOut);
        m_bTimeOut = false;
    }
    if (m_pLimitTimer)
        m_pLimitTimer->start(LimitMsecs(m_iLimitSecs));
}

void QFaceCheckThreadBase::SetTimeOut(bool bTimeOut)
{
    if (m_pLimitTimer)
        m_pLimitTimer->stop();
    QMutexLocker lock(&m_mutexTimeOut);
    m_bTimeOut = bTimeOut;
}

bool QFaceCheckThreadBase::IsTimeOut()
{
    QMutexLocker lock(&m_mutexTimeOut);
    return m_bTimeOut;
}

void QFaceCheckThreadBase::SlotTimeIsOut()
{
    if (m_pLimitTimer)
        m_pLimitTimer->stop();
    QMutexLocker lock(&m_mutexTimeOut);
    m_bTimeOut = true;
}

void QFaceCheckThreadBase::StopThread()
{
    if (!isRunning())
        return;
    // The owner's finished() receivers are cut first: once the flags are set the run may end at once,
    // and its finished() must not reach them.
    disconnect(this, SIGNAL(finished()), nullptr, nullptr);
    // Also marks the run as interrupted, so a run that has not yet cleared the flag keeps it set.
    requestInterruption();
    SetTimeOut(true);

    // The caller's events go on while the run ends. The loop looks at the thread's state rather than
    // waiting for finished(): a finish that has already passed cannot be missed, and nothing connects to
    // finished() while the thread may be emitting it (Qt does not order a new connection with an emission
    // that is already going on in another thread).
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(kStopPollMs);
    connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
        if (isFinished() || !isRunning())
            loop.quit();
    });
    poll.start();
    if (!isFinished() && isRunning())
        loop.exec();
    wait();
}

void QFaceCheckThreadBase::ClearTimeOutUnlessStopped()
{
    // StopThread asks for the interruption before it takes this lock to set the flag.
    QMutexLocker lock(&m_mutexTimeOut);
    m_bTimeOut = isInterruptionRequested();
}

template <typename Cut>
void QFaceCheckThreadBase::SleepRetryUnless(int iMs, Cut cut)
{
    QElapsedTimer clock;
    clock.start();
    while (!cut()) {
        const qint64 left = qint64(iMs) - clock.elapsed();
        if (left <= 0)
            break;
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(left, kUploadPollMs)));
    }
}

void QFaceCheckThreadBase::SleepRetryUnlessTimeOut(int iMs)
{
    SleepRetryUnless(iMs, [this] { return IsTimeOut(); });
}

void QFaceCheckThreadBase::SleepRetryUnlessStopped(int iMs)
{
    SleepRetryUnless(iMs, [this] { return isInterruptionRequested(); });
}

QString QFaceCheckThreadBase::UpLoadImgToOss(ST_ImgFaceCheckPath& img)
{
    m_bUploadOk = false;
    m_bUploadAbandoned = false;
    m_strOssPath.clear();

    const QString strKey = m_strOssKeyPrefix + QUuid::createUuid().toString(QUuid::Id128) + QLatin1Char('.')
                           + QFileInfo(img.strLocalPath).suffix();

    if (m_pOssThread && !img.strLocalPath.isEmpty() && QFileInfo::exists(img.strLocalPath)) {
        DVZ_LOG_INFO(QStringLiteral("localFile:") + img.strLocalPath);
        DVZ_LOG_INFO(QStringLiteral("OSSPath:") + strKey);

        m_semUpload.acquire();
        {
            QMutexLocker lock(&m_mutexUpload);
            m_strWaitKey = strKey;
        }
        m_pOssThread->ExecuteOssThread(img.strLocalPath, m_strBucket, strKey, 1, QString());

        // Wait for the report, but never past the time-out flag or the hard cap.
        bool bReported = false;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (m_semUpload.tryAcquire(1, kUploadPollMs)) {
                bReported = true;
                break;
            }
            if (IsTimeOut() || clock.elapsed() >= m_iUploadWaitCapMs) {
                QMutexLocker lock(&m_mutexUpload);
                if (m_semUpload.tryAcquire(1, 0)) {
                    bReported = true;
                } else {
                    m_listAbandonedKeys.append(strKey);
                    while (m_listAbandonedKeys.size() > kMaxAbandonedKeys)
                        m_listAbandonedKeys.removeFirst();
                    m_strWaitKey.clear();
                }
                break;
            }
        }

        if (bReported) {
            if (m_bUploadOk && !m_strOssPath.isEmpty()) {
                img.strOssKey = strKey;
                img.strOssUrl = m_strOssPath;
            } else {
                m_bUploadOk = false;
                m_strOssPath.clear();
            }
        } else {
            DVZ_LOG_INFO(QStringLiteral("UpLoadImgToOss gave up waiting for the upload of ") + strKey);
            m_bUploadAbandoned = true;
            m_bUploadOk = false;
            m_strOssPath.clear();
        }
        m_semUpload.release();
    }

    DVZ_LOG_INFO(QStringLiteral("UpLoadImgToOss Finish"));
    return m_strOssPath;
}

bool QFaceCheckThreadBase::IsUploadAbandoned() const
{
    return m_bUploadAbandoned;
}

void QFaceCheckThreadBase::SLTUpLoadResult(const int iState, const QString& strOssPath)
{
    DVZ_LOG_INFO(QStringLiteral("ExecuteOssThread USer Photo Finish"));

    QMutexLocker lock(&m_mutexUpload);
    const QString strDecoded = QUrl::fromPercentEncoding(strOssPath.toUtf8());
    auto mentions = [&](const QString& key) {
        return !key.isEmpty() && (strOssPath.contains(key) || strDecoded.contains(key));
    };

    // A report of an upload given up earlier: recognised by its key, or, when the report names no key
    // (a failure), taken as the oldest given-up upload, since a worker reports its uploads in order.
    bool bLate = false;
    for (int i = 0; i < m_listAbandonedKeys.size(); ++i) {
        if (mentions(m_listAbandonedKeys.at(i))) {
            m_listAbandonedKeys.removeAt(i);
            bLate = true;
            break;
        }
    }
    if (!bLate && !mentions(m_strWaitKey) && !m_listAbandonedKeys.isEmpty()) {
        m_listAbandonedKeys.removeFirst();
        bLate = true;
    }
    if (bLate) {
        DVZ_LOG_INFO(QStringLiteral("ExecuteOssThread late report of an abandoned upload ignored, state %1").arg(iState));
        return;
    }
    if (m_strWaitKey.isEmpty()) {
        DVZ_LOG_INFO(QStringLiteral("ExecuteOssThread report with no upload waiting ignored, state %1").arg(iState));
        return;
    }

    m_bUploadOk = (iState == VQOSS_UPLOAD_OK) && !strOssPath.isEmpty();
    if (m_bUploadOk) {
        m_strOssPath = strOssPath;
        DVZ_LOG_INFO(QStringLiteral("ExecuteOssThread USer Photo Success!"));
    }
    m_strWaitKey.clear();
    m_semUpload.release();
}
