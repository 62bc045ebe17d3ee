#include "tc3verifier.h"
#include "dvzdate_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QMessageAuthenticationCode>

namespace
{
QByteArray Hmac(const QByteArray& key, const QByteArray& data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

QByteArray Sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

bool SameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Tc3Verdict Fail(const char* code, const QString& message)
{
    Tc3Verdict v;
    v.strCode = QLatin1String(code);
    v.strMessage = message;
    return v;
}
} // namespace

Tc3Verdict Tc3Verify(const Tc3Request& req, const QByteArray& baService, const QByteArray& baSecretId,
                     const QByteArray& baSecretKey, qint64 iNow, int iMaxSkewSecs)
{
    // "TC3-HMAC-SHA256 Credential=<id>/<date>/<service>/tc3_request, SignedHeaders=<a;b>, Signature=<hex>"
    const QByteArray auth = req.headers.value("authorization").trimmed();
    if (auth.isEmpty())
        return Fail("AuthFailure.SignatureFailure", QStringLiteral("The request has no Authorization header."));
    const int sp = auth.indexOf(' ');
    if (sp < 0 || auth.left(sp) != "TC3-HMAC-SHA256")
        return Fail("AuthFailure.InvalidAuthorization", QStringLiteral("The Authorization header is not TC3-HMAC-SHA256."));
    QByteArray credential, signedHeaders, signature;
    for (const QByteArray& part : auth.mid(sp + 1).split(',')) {
        const QByteArray p = part.trimmed();
        const int eq = p.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray name = p.left(eq), value = p.mid(eq + 1);
        if (name == "Credential") credential = value;
        else if (name == "SignedHeaders") signedHeaders = value;
        else if (name == "Signature") signature = value;
    }
    const QList<QByteArray> scope = credential.split('/');
    if (scope.size() != 4 || signedHeaders.isEmpty() || signature.isEmpty())
        return Fail("AuthFailure.InvalidAuthorization", QStringLiteral("The Authorization header is malformed."));

    bool ok = false;
    const qint64 ts = req.headers.value("x-tc-timestamp").trimmed().toLongLong(&ok);
    if (!ok)
        return Fail("MissingParameter", QStringLiteral("The request is missing a valid X-TC-Timestamp."));
    if (scope.at(0) != baSecretId)
        return Fail("AuthFailure.SecretIdNotFound", QStringLiteral("The SecretId is not found."));
    if (qAbs(iNow - ts) > iMaxSkewSecs)
        return Fail("AuthFailure.SignatureExpire", QStringLiteral("The signature expired: the timestamp differs from the server time by more than %1 seconds.").arg(iMaxSkewSecs));
    const QByteArray date = DvzDate::IsoDate(QDateTime::fromSecsSinceEpoch(ts, Qt::UTC).date());
    if (scope.at(1) != date || scope.at(2) != baService || scope.at(3) != "tc3_request")
        return Fail("AuthFailure.SignatureFailure", QStringLiteral("The credential scope does not match the request."));

    // Canonical headers from the request's own values, in the order of SignedHeaders, which must be
    // sorted and name at least content-type and host.
    const QList<QByteArray> names = signedHeaders.split(';');
    QByteArray canonicalHeaders;
    QByteArray previous;
    bool bContentType = false, bHost = false;
    for (const QByteArray& n : names) {
        if (n.isEmpty() || n != n.toLower() || (!previous.isEmpty() && n <= previous))
            return Fail("AuthFailure.SignatureFailure", QStringLiteral("SignedHeaders must be lower case and sorted."));
        if (!req.headers.contains(n))
            return Fail("AuthFailure.SignatureFailure", QStringLiteral("A signed header is missing from the request."));
        bContentType |= n == "content-type";
        bHost |= n == "host";
        canonicalHeaders += n + ':' + req.headers.value(n).trimmed().toLower() + '\n';
        previous = n;
    }
    if (!bContentType || !bHost)
        return Fail("AuthFailure.SignatureFailure", QStringLiteral("SignedHeaders must include content-type and host."));

    const QByteArray canonicalRequest = req.baMethod + '\n' + req.baPath + '\n' + req.baQuery + '\n' + canonicalHeaders
        + '\n' + signedHeaders + '\n' + Sha256Hex(req.baBody);
    const QByteArray credentialScope = date + '/' + baService + "/tc3_request";
    const QByteArray stringToSign = "TC3-HMAC-SHA256\n" + QByteArray::number(ts) + '\n' + credentialScope + '\n'
        + Sha256Hex(canonicalRequest);
    const QByteArray key = Hmac(Hmac(Hmac("TC3" + baSecretKey, date), baService), "tc3_request");
    const QByteArray expected = Hmac(key, stringToSign).toHex();
    if (!SameBytes(expected, signature.toLower()))
        return Fail("AuthFailure.SignatureFailure", QStringLiteral("The provided credentials could not be validated. Please check your signature is correct."));
    Tc3Verdict v;
    v.bOk = true;
    return v;
}
