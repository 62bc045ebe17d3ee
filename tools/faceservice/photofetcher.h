#ifndef PHOTOFETCHER_H
#define PHOTOFETCHER_H

// Fetches a photo named by URL for the face APIs: file:// only from inside the folder-store root
// (after resolving symbolic links); http(s) only from the photo hosts the settings allow (the
// object store's endpoint and an explicit list), also after every redirect, with a size limit and
// a time-out; every other scheme refused. Error texts never repeat what a server answered.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

class PhotoFetcher
{
public:
    enum Status
    {
        Ok,
        Refused,      // scheme or host not allowed, or a file outside the store root
        Unavailable,  // not found, connection failed, HTTP error
        TooLarge,     // larger than the limit
        TimedOut
    };

    struct Result
    {
        Status enStatus = Unavailable;
        QByteArray baData;
        QString strError; // for the reply: never holds the URL's query, user info or what a server answered
        QString strLog;   // more detail for the log (HTTP status, transfer error)
    };

    // A host photos may be fetched from, with the one port allowed there (-1: 80 for http, 443 for https).
    struct Host
    {
        QString strName; // lower case
        int iPort = -1;
        bool bSubdomains = false; // also <anything>.strName (virtual-hosted buckets of the store)
    };

    // strStoreEndpoint: [storage] endpoint, whose host (and subdomains, for a named host) and port are
    // allowed; listHosts: "host" or "host:port" entries ("[v6]:port" for IPv6).
    PhotoFetcher(const QString& strStoreRoot, qint64 iMaxBytes, int iTimeoutMs, const QString& strStoreEndpoint,
                 const QStringList& listHosts);

    // iTimeoutMs > 0 shortens the configured time-out for this fetch.
    Result Fetch(const QString& strUrl, int iTimeoutMs = 0) const;

    // Whether an http(s) URL names an allowed host and port (the URL parsed as the transfer parses it).
    bool Allowed(const QByteArray& baUrl) const;

    // The configured time-out of one fetch (a reload may change it while fetches run).
    int TimeoutMs() const { return m_iTimeoutMs.load(); }
    void SetTimeoutMs(int iMs) { m_iTimeoutMs.store(iMs); }

    // Whether the photo store can be reached: with an object-store endpoint, that it answers HTTP at
    // all within iMs (any status); else that the folder-store root is a readable folder. strWhy says
    // why not, naming no address.
    bool StoreReachable(int iMs, QString& strWhy) const;

private:
    Result FetchFile(const QString& strUrl) const;
    Result FetchHttp(const QString& strUrl, int iTimeoutMs) const;

    QString m_strStoreRoot;
    qint64 m_iMaxBytes;
    std::atomic<int> m_iTimeoutMs;
    QByteArray m_baStoreEndpoint; // http(s) endpoint of the object store; empty: the folder store
    QList<Host> m_hosts;
};

#endif // PHOTOFETCHER_H
