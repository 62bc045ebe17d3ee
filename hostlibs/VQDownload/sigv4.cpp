/*
 * Builds AWS Signature Version 4 signatures from plain byte strings and keeps no state between
 * calls. A request is first reduced to one canonical text, whose hash goes into the string to sign
 * together with the time and the scope. A key derived from the secret, the date and the scope then
 * signs that string. AuthorizationHeader returns the result as a header value, PresignQuery as
 * query parameters. Both need the caller to send exactly what was signed, and to use one amzDate
 * string throughout, since it enters the scope, the key and the string to sign.
 */
#include "sigv4_p.h"
#include "dvzdate_p.h"
#include "dvzsha256_p.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>

namespace SigV4
{
// These const pointers have external linkage only because the header declares them extern first;
// without that include they would be local to this source.
const char* const kAlgorithm = "AWS4-HMAC-SHA256";
const char* const kUnsignedPayload = "UNSIGNED-PAYLOAD";

namespace
{
QByteArray Hmac(const QByteArray& key, const QByteArray& data)
{
    // Qt takes the message first and the key second, the reverse of this helper's parameters. The
    // result is 32 raw bytes, which SigningKey feeds back in as the next key.
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

// Trims both ends and folds every run of spaces inside into one space.
QByteArray TrimValue(const QByteArray& v)
{
    const QByteArray t = v.trimmed();
    QByteArray out;
    out.reserve(t.size());
    bool space = false;
    // A blank is only remembered here and written before the next other character, so "a \t b"
    // gives "a b".
    for (char c : t) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space)
            out.append(' ');
        space = false;
        out.append(c);
    }
    return out;
}
} // namespace

// Works byte by byte, so a space becomes %20, not "+". Query names and values pass true, which
// turns "/" into %2F; false suits a path, whose slashes separate segments.
QByteArray UriEncode(const QByteArray& bytes, bool bEncodeSlash)
{
    // Qt leaves exactly SigV4's unreserved characters as they are and writes upper-case hex.
    return bytes.toPercentEncoding(bEncodeSlash ? QByteArray() : QByteArrayLiteral("/"));
}

QByteArray HexSha256(const QByteArray& bytes)
{
    return DvzSha256::Hex(bytes); // the payload hash covers the whole photo
}

QByteArray AmzDate(const QDateTime& when)
{
    return DvzDate::CompactUtc(when);
}

QByteArray CanonicalQuery(const QList<Pair>& query)
{
    QList<Pair> enc;
    enc.reserve(query.size());
    for (const Pair& p : query)
        enc.append(Pair(UriEncode(p.first, true), UriEncode(p.second, true)));
    // Sorting comes after encoding because the order can differ: "a-b" sorts before "a/b", but
    // "a%2Fb" sorts before "a-b". Equal names are ordered by value.
    std::sort(enc.begin(), enc.end());
    QByteArray out;
    for (int i = 0; i < enc.size(); ++i) {
        if (i)
            out.append('&');
        out.append(enc.at(i).first).append('=').append(enc.at(i).second);
    }
    return out;
}

QByteArray CanonicalHeaders(const QList<Pair>& headers, QByteArray* pSignedHeaders)
{
    // Stable sort by lower-cased name; repeated names join their values with "," in sent order.
    QList<Pair> low;
    for (const Pair& h : headers)
        low.append(Pair(h.first.trimmed().toLower(), TrimValue(h.second)));
    std::stable_sort(low.begin(), low.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });

    QByteArray block;
    QByteArray names;
    // The loop header has no increment; the inner loop moves i past all entries of one name. "X-A:
    // 1" and "x-a: 2" give the single line "x-a:1,2" and one entry in the name list.
    for (int i = 0; i < low.size();) {
        const QByteArray name = low.at(i).first;
        QByteArray value = low.at(i).second;
        for (++i; i < low.size() && low.at(i).first == name; ++i)
            value.append(',').append(low.at(i).second);
        block.append(name).append(':').append(value).append('\n');
        if (!names.isEmpty())
            names.append(';');
        names.append(name);
    }
    if (pSignedHeaders)
        *pSignedHeaders = names;
    return block;
}

QByteArray CanonicalRequest(const Request& req, QByteArray* pSignedHeaders)
{
    // A local list is needed because the names are part of the request text even when the caller
    // passes no pointer.
    QByteArray signedHeaders;
    const QByteArray headers = CanonicalHeaders(req.headers, &signedHeaders);
    if (pSignedHeaders)
        *pSignedHeaders = signedHeaders;
    QByteArray out;
    out.append(req.method).append('\n');
    out.append(req.canonicalUri.isEmpty() ? QByteArray("/") : req.canonicalUri).append('\n');
    out.append(CanonicalQuery(req.query)).append('\n');
    // The header block already ends in a newline, so this one produces the empty line that
    // separates it from the signed names.
    out.append(headers).append('\n');
    out.append(signedHeaders).append('\n');
    out.append(req.payloadHash);
    return out;
}

QByteArray CredentialScope(const QByteArray& amzDate, const Scope& scope)
{
    // The first eight characters of amzDate are the day: "20240131T120000Z" gives "20240131".
    return amzDate.left(8) + '/' + scope.region + '/' + scope.service + "/aws4_request";
}

QByteArray StringToSign(const QByteArray& amzDate, const Scope& scope, const QByteArray& canonicalRequest)
{
    return QByteArray(kAlgorithm) + '\n' + amzDate + '\n' + CredentialScope(amzDate, scope) + '\n'
           + HexSha256(canonicalRequest);
}

// Each HMAC result is the key of the next step, so the order is fixed. The key depends on the day,
// region and service but not on the request.
QByteArray SigningKey(const QByteArray& secret, const QByteArray& amzDate, const Scope& scope)
{
    const QByteArray kDate = Hmac("AWS4" + secret, amzDate.left(8));
    const QByteArray kRegion = Hmac(kDate, scope.region);
    const QByteArray kService = Hmac(kRegion, scope.service);
    return Hmac(kService, "aws4_request");
}

QByteArray Signature(const QByteArray& secret, const QByteArray& amzDate, const Scope& scope,
                     const QByteArray& canonicalRequest)
{
    return Hmac(SigningKey(secret, amzDate, scope), StringToSign(amzDate, scope, canonicalRequest)).toHex();
}

QByteArray AuthorizationHeader(const Request& req, const Credentials& cred, const QByteArray& amzDate,
                               const Scope& scope)
{
    QByteArray signedHeaders;
    const QByteArray creq = CanonicalRequest(req, &signedHeaders);
    return QByteArray(kAlgorithm) + " Credential=" + cred.accessKeyId + '/' + CredentialScope(amzDate, scope)
           + ",SignedHeaders=" + signedHeaders + ",Signature=" + Signature(cred.secretAccessKey, amzDate, scope, creq);
}

QList<Pair> PresignQuery(const Request& req, const Credentials& cred, const QByteArray& amzDate, const Scope& scope,
                         int iExpiresSecs)
{
    QByteArray signedHeaders;
    // Only the name list is wanted here; the block is built again inside CanonicalRequest.
    CanonicalHeaders(req.headers, &signedHeaders);

    QList<Pair> added;
    added.append(Pair("X-Amz-Algorithm", kAlgorithm));
    added.append(Pair("X-Amz-Credential", cred.accessKeyId + '/' + CredentialScope(amzDate, scope)));
    added.append(Pair("X-Amz-Date", amzDate));
    added.append(Pair("X-Amz-Expires", QByteArray::number(iExpiresSecs)));
    added.append(Pair("X-Amz-SignedHeaders", signedHeaders));

    // The signature must cover the added parameters, so they go into a copy of the request, where
    // the payload hash is replaced too; req.payloadHash has no effect.
    Request signedReq = req;
    signedReq.query.append(added);
    signedReq.payloadHash = kUnsignedPayload;
    // Appended last because the signature cannot cover itself.
    added.append(Pair("X-Amz-Signature",
                      Signature(cred.secretAccessKey, amzDate, scope, CanonicalRequest(signedReq))));
    return added;
}
} // namespace SigV4
