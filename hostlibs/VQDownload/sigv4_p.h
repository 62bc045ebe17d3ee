#ifndef DVZ_SIGV4_P_H
#define DVZ_SIGV4_P_H

// AWS Signature Version 4 (AWS4-HMAC-SHA256): canonical request, string to sign, signing key, and the
// two forms of a signed request (Authorization header, presigned query). Qt Core only, no network.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>

namespace SigV4
{
using Pair = QPair<QByteArray, QByteArray>;

struct Credentials
{
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
};

struct Request
{
    QByteArray method;        // "PUT", "GET", ...
    QByteArray canonicalUri;  // the path exactly as sent, already URI-encoded; "/" when empty
    QList<Pair> query;        // decoded names and values, any order
    QList<Pair> headers;      // names in any case, values as sent; must include host
    QByteArray payloadHash;   // lower-case hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct Scope
{
    QByteArray region;   // "us-east-1"
    QByteArray service;  // "s3"
};

extern const char* const kAlgorithm;      // "AWS4-HMAC-SHA256"
extern const char* const kUnsignedPayload; // "UNSIGNED-PAYLOAD"

// RFC 3986 encoding as SigV4 wants it: unreserved characters stay, everything else is %XX
// (upper-case hex); "/" stays unless bEncodeSlash.
QByteArray UriEncode(const QByteArray& bytes, bool bEncodeSlash);
QByteArray HexSha256(const QByteArray& bytes);
// "yyyyMMddThhmmssZ" of a UTC time.
QByteArray AmzDate(const QDateTime& when);

QByteArray CanonicalQuery(const QList<Pair>& query);
// Lower-cased, sorted, value-trimmed header block and the ";"-joined list of their names.
QByteArray CanonicalHeaders(const QList<Pair>& headers, QByteArray* pSignedHeaders);
QByteArray CanonicalRequest(const Request& req, QByteArray* pSignedHeaders = nullptr);
// "<yyyyMMdd>/<region>/<service>/aws4_request"
QByteArray CredentialScope(const QByteArray& amzDate, const Scope& scope);
QByteArray StringToSign(const QByteArray& amzDate, const Scope& scope, const QByteArray& canonicalRequest);
QByteArray SigningKey(const QByteArray& secret, const QByteArray& amzDate, const Scope& scope);
// Lower-case hex signature of a canonical request.
QByteArray Signature(const QByteArray& secret, const QByteArray& amzDate, const Scope& scope,
                     const QByteArray& canonicalRequest);

// The Authorization header value for req, whose headers already carry x-amz-date (and, for S3,
// x-amz-content-sha256) with amzDate.
QByteArray AuthorizationHeader(const Request& req, const Credentials& cred, const QByteArray& amzDate,
                               const Scope& scope);

// The query parameters that presign req (X-Amz-Algorithm ... X-Amz-Signature), to be appended to
// req.query when the URL is built. The payload is unsigned; req.headers needs only host.
QList<Pair> PresignQuery(const Request& req, const Credentials& cred, const QByteArray& amzDate,
                         const Scope& scope, int iExpiresSecs);
} // namespace SigV4

#endif // DVZ_SIGV4_P_H
