#ifndef ZRINTERNET_H
#define ZRINTERNET_H

// Load notice to the exam server, of the internet library ZRInternet.

#include <QObject>
#include <QString>
#include <QtCore/qglobal.h>

#if defined(ZRINTERNET_LIBRARY)
#  define ZRINTERNET_EXPORT Q_DECL_EXPORT
#else
#  define ZRINTERNET_EXPORT Q_DECL_IMPORT
#endif

class QQueryConcurrentAbililtyPrivate;

class ZRINTERNET_EXPORT QQueryConcurrentAbililty
{
public:
    static QQueryConcurrentAbililty* Instance();

    // Sends the load notice for strCode and returns at once; false when it was not sent.
    // The answer is delivered later by invoking pReceiver's slot SlotQureyModalityFinished(QVariant)
    // by name, queued: a QByteArray holding the server's reply, or an int error code.
    // A receiver destroyed before the answer is never touched.
    virtual bool QueryAbility(QObject* pReceiver, const QString& strCode);

protected:
    QQueryConcurrentAbililty();
    virtual ~QQueryConcurrentAbililty();

private:
    QQueryConcurrentAbililty(const QQueryConcurrentAbililty&) = delete;
    QQueryConcurrentAbililty& operator=(const QQueryConcurrentAbililty&) = delete;

    QQueryConcurrentAbililtyPrivate* d;
};

#endif // ZRINTERNET_H
