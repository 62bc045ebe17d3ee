#ifndef PHOTOFETCHER_H
#define PHOTOFETCHER_H

// Fetches a photo named by URL for the face APIs: http(s) with a size limit and a time-out, file://
// only from inside the folder-store root (after resolving symbolic links), every other scheme refused.

#include <QByteArray>
#include <QString>

class PhotoFetcher
{
public:
    enum Status
    {
        Ok,
        Refused,      // scheme not allowed, or a file outside the store root
        Unavailable,  // not found, connection failed, HTTP error
        TooLarge,     // larger than the limit
        TimedOut
    };

    struct Result
    {
        Status enStatus = Unavailable;
        QByteArray baData;
        QString strError; // for the reply and the log; never holds the URL's query or user info
    };

    PhotoFetcher(const QString& strStoreRoot, qint64 iMaxBytes, int iTimeoutMs);

    Result Fetch(const QString& strUrl) const;

private:
    Result FetchFile(const QString& strUrl) const;
    Result FetchHttp(const QString& strUrl) const;

    QString m_strStoreRoot;
    qint64 m_iMaxBytes;
    int m_iTimeoutMs;
};

#endif // PHOTOFETCHER_H
