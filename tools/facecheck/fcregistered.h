#ifndef FCREGISTERED_H
#define FCREGISTERED_H

// The registered photos in object storage. A host knows the address of the candidate's registered
// photo; facecheck uploads each local registered photo once, through the download library, and
// hands its address to the cloud services. An address given on the command line is used as it is.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QOssThread;

class FcRegisteredStore : public QObject
{
    Q_OBJECT
public:
    struct Stored
    {
        QString url;
        QString key;
        QString error; // empty on success
    };
    using Callback = std::function<void(const Stored&)>;

    explicit FcRegisteredStore(QObject* parent = nullptr);

    // Calls back on the main thread, once, with the photo's address; cb is dropped when ctx goes.
    void Request(const QString& strPhoto, QObject* ctx, Callback cb);

    static bool IsAddress(const QString& s);
    // Keys of the registered photos this store uploaded.
    QStringList Keys() const;

private slots:
    void OnUploaded(const int iState, const QString& strUrl);

private:
    struct Waiter
    {
        QPointer<QObject> ctx;
        Callback cb;
    };
    struct Entry
    {
        bool done = false;
        Stored stored;
        QList<Waiter> waiters;
    };
    void Finish(const QString& path, const Stored& s);

    QOssThread* m_pOss;
    QString m_strBucket;
    QHash<QString, Entry> m_entries;
    QList<QString> m_inFlight; // reports come in the order the uploads were started
};

#endif // FCREGISTERED_H
