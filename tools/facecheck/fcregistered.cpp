#include "fcregistered.h"

#include "dodivadezuz_settings.h"
#include "vqdownload.h"

#include <QFileInfo>
#include <QTimer>
#include <QUuid>

namespace
{
const QString kKeyPrefix = QStringLiteral("examserver/examMonitorData/img/registered/");
} // namespace

FcRegisteredStore::FcRegisteredStore(QObject* parent) : QObject(parent), m_pOss(nullptr)
{
    m_strBucket = DvzSettings::Value(QStringLiteral("dodivadezuz"), QStringLiteral("bucket"), QStringLiteral("lumenvault")).toString();
    if (QOssThreadMgr* mgr = QOssThreadMgr::Instance())
        m_pOss = mgr->GetOssThread(false, this);
    if (m_pOss)
        connect(m_pOss, SIGNAL(SNLUpLoadResultAndUrl(const int, const QString&)), this,
                SLOT(OnUploaded(const int, const QString&)), Qt::QueuedConnection);
}

bool FcRegisteredStore::IsAddress(const QString& s)
{
    return s.startsWith(QLatin1String("http://")) || s.startsWith(QLatin1String("https://"))
           || s.startsWith(QLatin1String("file://"));
}

void FcRegisteredStore::Request(const QString& strPhoto, QObject* ctx, Callback cb)
{
    const QString path = IsAddress(strPhoto) ? strPhoto : QFileInfo(strPhoto).absoluteFilePath();
    Entry& e = m_entries[path];
    e.waiters.append(Waiter{QPointer<QObject>(ctx), std::move(cb)});
    if (e.done) {
        const Stored s = e.stored;
        QTimer::singleShot(0, this, [this, path, s]() { Finish(path, s); });
        return;
    }
    if (e.waiters.size() > 1)
        return; // an upload of this photo is under way
    if (IsAddress(path)) {
        QTimer::singleShot(0, this, [this, path]() { Finish(path, Stored{path, QString(), QString()}); });
        return;
    }
    if (!m_pOss) {
        QTimer::singleShot(0, this, [this, path]() {
            Finish(path, Stored{QString(), QString(), QStringLiteral("no upload worker from the download library")});
        });
        return;
    }
    const QString key = kKeyPrefix + QUuid::createUuid().toString(QUuid::Id128) + QLatin1Char('.') + QFileInfo(path).suffix();
    e.stored.key = key;
    m_inFlight.append(path);
    m_pOss->ExecuteOssThread(path, m_strBucket, key, 1, QString());
}

void FcRegisteredStore::OnUploaded(const int iState, const QString& strUrl)
{
    if (m_inFlight.isEmpty())
        return;
    const QString path = m_inFlight.takeFirst();
    Stored s;
    s.key = m_entries.value(path).stored.key;
    if (iState == VQOSS_UPLOAD_OK && !strUrl.isEmpty())
        s.url = strUrl;
    else
        s.error = QStringLiteral("upload of the registered photo %1 failed (state %2)").arg(path).arg(iState);
    Finish(path, s);
}

QStringList FcRegisteredStore::Keys() const
{
    QStringList keys;
    for (const Entry& e : m_entries)
        if (e.done && !e.stored.key.isEmpty())
            keys << e.stored.key;
    return keys;
}

void FcRegisteredStore::Finish(const QString& path, const Stored& s)
{
    Entry& e = m_entries[path];
    e.done = s.error.isEmpty(); // a failed upload is tried again by the next request, not remembered
    e.stored = s;
    const QList<Waiter> waiters = e.waiters;
    e.waiters.clear();
    for (const Waiter& w : waiters) {
        if (w.ctx)
            w.cb(s);
    }
}
