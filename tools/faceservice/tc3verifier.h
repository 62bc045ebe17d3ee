#ifndef TC3VERIFIER_H
#define TC3VERIFIER_H

// Checks a request's TC3-HMAC-SHA256 Authorization the way the Tencent Cloud API 3.0 does.
//
// Written apart from VQTencent's signer (tc3signer_p.h) on purpose, from the algorithm as the service
// documents it: a check built on the signer's own functions would accept whatever the signer gets
// wrong, and the tests that sign with the one and verify with the other would then prove nothing.

#include <QByteArray>
#include <QMap>
#include <QString>

struct Tc3Request
{
    QByteArray baMethod;                   // "POST"
    QByteArray baPath;                     // as sent, e.g. "/"
    QByteArray baQuery;                    // as sent, without "?"
    QMap<QByteArray, QByteArray> headers;  // names in lower case, values as sent
    QByteArray baBody;
};

struct Tc3Verdict
{
    bool bOk = false;
    QString strCode;    // the service's error code when not ok, e.g. "AuthFailure.SignatureFailure"
    QString strMessage;
};

Tc3Verdict Tc3Verify(const Tc3Request& req, const QByteArray& baService, const QByteArray& baSecretId,
                     const QByteArray& baSecretKey, qint64 iNow, int iMaxSkewSecs);

#endif // TC3VERIFIER_H
