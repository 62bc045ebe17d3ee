#ifndef DVZ_S3REQUEST_P_H
#define DVZ_S3REQUEST_P_H

// The request side of an S3-compatible store: names it accepts, object URLs in both addressing
// styles, signed PUT and presigned GET. Qt Core only, so it is testable without a network.

#include "sigv4_p.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

namespace S3Request
{
// Bucket names as S3 accepts them: 3 to 63 of a-z 0-9 . -, starting and ending with a letter or
// digit, no "..", not shaped like an IP address.
bool IsValidBucket(const QString& strBucket);
// Object keys every store here accepts: 1 to 1024 bytes of UTF-8, no control characters, no
// backslash, no leading "/", no empty, "." or ".." segments (which URL and path normalisation
// would change).
bool IsValidKey(const QString& strKey);
// Content-Type of an object from its file suffix (case-insensitive); application/octet-stream otherwise.
QByteArray ContentTypeForSuffix(const QString& strSuffix);

struct Target
{
    QByteArray origin;        // "http://host:port", as the request is sent
    QByteArray host;          // the Host header value: host, plus ":port" when not the default
    QByteArray canonicalUri;  // URI-encoded path: [endpoint path]/[bucket/]key
    QString hostName;         // the host to connect to
    quint16 port = 80;
    bool tls = false;
};

// Path-style when asked for, and also when the endpoint's host is an IP address or "localhost",
// where a bucket sub-domain cannot resolve.
bool UsesPathStyle(const QUrl& endpoint, bool bPathStyleWanted);
Target MakeTarget(const QUrl& endpoint, bool bPathStyleWanted, const QString& strBucket, const QString& strKey);
// origin + canonicalUri [+ "?" + the query, encoded as SigV4 encodes it]
QUrl TargetUrl(const Target& target, const QList<SigV4::Pair>& query = QList<SigV4::Pair>());

struct SignedPut
{
    QUrl url;
    QList<SigV4::Pair> headers; // to set on the request (host is set by the client from the URL)
};
// The headers of a PUT Object with a signed payload hash.
SignedPut MakeSignedPut(const Target& target, const QByteArray& payload, const QByteArray& contentType,
                        const SigV4::Credentials& cred, const SigV4::Scope& scope, const QDateTime& now);
// A presigned GET URL of the object, valid for iExpiresSecs.
QUrl MakePresignedGet(const Target& target, const SigV4::Credentials& cred, const SigV4::Scope& scope,
                      const QDateTime& now, int iExpiresSecs);
} // namespace S3Request

#endif // DVZ_S3REQUEST_P_H
