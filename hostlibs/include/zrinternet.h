#ifndef ZRINTERNET_H
#define ZRINTERNET_H

// Load notice to the exam server, of the internet library ZRInternet.
// Settings, group [exam]: baseUrl (the exam server, e.g. http://host:port; empty = not configured,
// the default), timeoutMs (whole request, default 5000).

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
    // The int answers: a negative code below, or the HTTP status of a reply outside 200..299.
    enum EN_QueryError
    {
        QueryTimedOut = -1,      // no complete reply within timeoutMs
        QueryTransportError = -2 // no reply: connection refused, reset, TLS or protocol failure
    };

    static QQueryConcurrentAbililty* Instance();

    // Sends the load notice for strCode (GET <baseUrl><strCode>) and returns at once; false when it
    // was not sent (no exam server configured, no application object). The answer is delivered
    // later by invoking pReceiver's slot SlotQureyModalityFinished(QVariant) by name, queued, on
    // pReceiver's thread: a QByteArray holding the body of a 2xx reply, or an int (EN_QueryError or
    // an HTTP status). A receiver destroyed before the answer is never touched; a null receiver
    // sends the notice and gets no answer.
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
