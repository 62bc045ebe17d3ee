#ifndef TC3SIGNER_P_H
#define TC3SIGNER_P_H

// TC3-HMAC-SHA256 request signing of the Tencent Cloud API 3.0, as pure functions over bytes, one per
// step of the documented algorithm, so each step can be checked on its own.

#include <QByteArray>
#include <QList>
#include <QPair>

namespace Tc3
{

using Header = QPair<QByteArray, QByteArray>; // name, value as sent

// "name:value\n" per header, names and values in lower case and trimmed, sorted by name.
QByteArray CanonicalHeaders(const QList<Header>& listHeaders);

// The lower-case header names, sorted, joined by ';'.
QByteArray SignedHeaders(const QList<Header>& listHeaders);

// Method, URI, query, canonical headers, signed headers and the payload's hash, one per line.
QByteArray CanonicalRequest(const QByteArray& baMethod, const QByteArray& baUri, const QByteArray& baQuery,
                            const QList<Header>& listHeaders, const QByteArray& baPayload);

// The UTC date of a timestamp, "yyyy-MM-dd".
QByteArray Date(qint64 iTimestamp);

// "<date>/<service>/tc3_request".
QByteArray CredentialScope(qint64 iTimestamp, const QByteArray& baService);

// "TC3-HMAC-SHA256", the timestamp, the scope and the canonical request's hash, one per line.
QByteArray StringToSign(qint64 iTimestamp, const QByteArray& baScope, const QByteArray& baCanonicalRequest);

// HMAC chain from "TC3" + secret key over the date, the service and "tc3_request" (raw bytes).
QByteArray DerivedKey(const QByteArray& baSecretKey, const QByteArray& baDate, const QByteArray& baService);

// Lower-case hex of HMAC-SHA256(derived key, string to sign).
QByteArray Signature(const QByteArray& baDerivedKey, const QByteArray& baStringToSign);

// The Authorization header value.
QByteArray Authorization(const QByteArray& baSecretId, const QByteArray& baScope, const QByteArray& baSignedHeaders,
                         const QByteArray& baSignature);

// All steps for a POST: the Authorization value for these headers and payload.
QByteArray Sign(const QByteArray& baSecretId, const QByteArray& baSecretKey, const QByteArray& baService,
                qint64 iTimestamp, const QByteArray& baUri, const QList<Header>& listHeaders,
                const QByteArray& baPayload);

} // namespace Tc3

#endif // TC3SIGNER_P_H
