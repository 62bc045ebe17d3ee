#include "tc3signer_p.h"
#include "dvzdate_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>

#include <algorithm>

namespace Tc3
{

namespace
{
QList<Header> Normalised(const QList<Header>& listHeaders)
{
    QList<Header> list;
    for (const Header& h : listHeaders)
        list.append(Header(h.first.trimmed().toLower(), h.second.trimmed().toLower()));
    std::stable_sort(list.begin(), list.end(), [](const Header& a, const Header& b) { return a.first < b.first; });
    return list;
}

QByteArray Hmac(const QByteArray& baKey, const QByteArray& baData)
{
    return QMessageAuthenticationCode::hash(baData, baKey, QCryptographicHash::Sha256);
}

QByteArray Sha256Hex(const QByteArray& baData)
{
    return QCryptographicHash::hash(baData, QCryptographicHash::Sha256).toHex();
}
} // namespace

QByteArray CanonicalHeaders(const QList<Header>& listHeaders)
{
    QByteArray ba;
    for (const Header& h : Normalised(listHeaders))
        ba += h.first + ':' + h.second + '\n';
    return ba;
}

QByteArray SignedHeaders(const QList<Header>& listHeaders)
{
    QList<QByteArray> names;
    for (const Header& h : Normalised(listHeaders))
        names.append(h.first);
    QByteArray ba;
    for (int i = 0; i < names.size(); ++i) {
        if (i)
            ba += ';';
        ba += names.at(i);
    }
    return ba;
}

QByteArray CanonicalRequest(const QByteArray& baMethod, const QByteArray& baUri, const QByteArray& baQuery,
                            const QList<Header>& listHeaders, const QByteArray& baPayload)
{
    return baMethod + '\n' + baUri + '\n' + baQuery + '\n' + CanonicalHeaders(listHeaders) + '\n'
        + SignedHeaders(listHeaders) + '\n' + Sha256Hex(baPayload);
}

QByteArray Date(qint64 iTimestamp)
{
    return DvzDate::IsoDate(QDateTime::fromSecsSinceEpoch(iTimestamp, Qt::UTC).date());
}

QByteArray CredentialScope(qint64 iTimestamp, const QByteArray& baService)
{
    return Date(iTimestamp) + '/' + baService + "/tc3_request";
}

QByteArray StringToSign(qint64 iTimestamp, const QByteArray& baScope, const QByteArray& baCanonicalRequest)
{
    return QByteArrayLiteral("TC3-HMAC-SHA256\n") + QByteArray::number(iTimestamp) + '\n' + baScope + '\n'
        + Sha256Hex(baCanonicalRequest);
}

QByteArray DerivedKey(const QByteArray& baSecretKey, const QByteArray& baDate, const QByteArray& baService)
{
    const QByteArray baSecretDate = Hmac("TC3" + baSecretKey, baDate);
    const QByteArray baSecretService = Hmac(baSecretDate, baService);
    return Hmac(baSecretService, QByteArrayLiteral("tc3_request"));
}

QByteArray Signature(const QByteArray& baDerivedKey, const QByteArray& baStringToSign)
{
    return Hmac(baDerivedKey, baStringToSign).toHex();
}

QByteArray Authorization(const QByteArray& baSecretId, const QByteArray& baScope, const QByteArray& baSignedHeaders,
                         const QByteArray& baSignature)
{
    return "TC3-HMAC-SHA256 Credential=" + baSecretId + '/' + baScope + ", SignedHeaders=" + baSignedHeaders
        + ", Signature=" + baSignature;
}

QByteArray Sign(const QByteArray& baSecretId, const QByteArray& baSecretKey, const QByteArray& baService,
                qint64 iTimestamp, const QByteArray& baUri, const QList<Header>& listHeaders,
                const QByteArray& baPayload)
{
    const QByteArray baScope = CredentialScope(iTimestamp, baService);
    const QByteArray baCanonical = CanonicalRequest("POST", baUri, QByteArray(), listHeaders, baPayload);
    const QByteArray baKey = DerivedKey(baSecretKey, Date(iTimestamp), baService);
    return Authorization(baSecretId, baScope, SignedHeaders(listHeaders),
                         Signature(baKey, StringToSign(iTimestamp, baScope, baCanonical)));
}

} // namespace Tc3
