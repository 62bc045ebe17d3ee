#ifndef STORAGETESTUTIL_H
#define STORAGETESTUTIL_H

// Helpers of the storage tests: the [storage] settings, and a requester that collects the reports
// of its upload worker in the order they come.

#include "vqdownload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>
#include <QVariantMap>

#include <memory>

namespace StorageTest
{
// Replaces the [storage] group; other groups stay.
inline void WriteSettings(const QVariantMap& values)
{
    QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    s.remove(QStringLiteral("storage"));
    for (auto it = values.begin(); it != values.end(); ++it)
        s.setValue(QStringLiteral("storage/") + it.key(), it.value());
    s.sync();
}

struct Report
{
    int state = -1;
    QString url;
    Qt::HANDLE thread = nullptr;
};

// Owns a requester object and its worker; reports are taken directly on the library's thread, into
// a store that outlives the requester (the worker may still report while it is being released).
class Requester
{
    struct Store
    {
        QMutex mutex;
        QList<Report> reports;
    };

public:
    Requester() : m_pObj(new QObject), m_store(std::make_shared<Store>())
    {
        m_pWorker = QOssThreadMgr::Instance()->GetOssThread(false, m_pObj);
        std::shared_ptr<Store> store = m_store;
        if (m_pWorker)
            QObject::connect(m_pWorker, &QOssThread::SNLUpLoadResultAndUrl, m_pWorker,
                             [store](const int iState, const QString& strUrl) {
                                 QMutexLocker lock(&store->mutex);
                                 store->reports.append({iState, strUrl, QThread::currentThreadId()});
                             }, Qt::DirectConnection);
    }
    ~Requester() { delete m_pObj; }

    QOssThread* Worker() const { return m_pWorker; }
    QObject* Object() const { return m_pObj; }

    // A copy of its own, not one sharing the store's list: the worker appends to that list in place
    // once no copy shares it, and a shared copy read here would race with the append.
    QList<Report> Reports() const
    {
        QMutexLocker lock(&m_store->mutex);
        QList<Report> copy;
        copy.reserve(m_store->reports.size());
        for (const Report& r : m_store->reports)
            copy.append(r);
        return copy;
    }

    // Waits (the caller's event loop running) until n reports are in; false on the time limit.
    bool WaitFor(int n, int iMs = 20000) const
    {
        QElapsedTimer clock;
        clock.start();
        while (Reports().size() < n && clock.elapsed() < iMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
        return Reports().size() >= n;
    }

    // One upload, waited for.
    Report Upload(const QString& path, const QString& bucket, const QString& key, int iMs = 20000)
    {
        const int before = Reports().size();
        m_pWorker->ExecuteOssThread(path, bucket, key, 1, QString());
        if (!WaitFor(before + 1, iMs))
            return Report();
        return Reports().at(before);
    }

private:
    QObject* m_pObj;
    QOssThread* m_pWorker = nullptr;
    std::shared_ptr<Store> m_store;
};

// Sends the real log sink's lines to a file of this test (before the first line is written).
inline QString UseOwnLogFile()
{
    const QString ini = QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG"));
    const QString path = ini + QStringLiteral(".log");
    QFile::remove(path);
    QSettings s(ini, QSettings::IniFormat);
    s.setValue(QStringLiteral("log/file"), path);
    s.sync();
    return path;
}

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace StorageTest

#endif
