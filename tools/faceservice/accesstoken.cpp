#include "accesstoken.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace
{
const QByteArray kSuffix = "-offline";

QByteArray RandomBytes(int iBytes)
{
    QByteArray raw(iBytes, Qt::Uninitialized);
    for (int i = 0; i < iBytes; ++i)
        raw[i] = char(QRandomGenerator::system()->bounded(256));
    return raw;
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

bool Digits(const QByteArray& s, qint64& iOut)
{
    if (s.isEmpty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    iOut = s.toLongLong();
    return true;
}
} // namespace

AccessTokens::AccessTokens(const QByteArray& baSecret, const QByteArray& baClientId)
    : m_baSecret(baSecret), m_baClientId(baClientId)
{
    if (m_baSecret.isEmpty()) {
        m_baSecret = RandomBytes(32);
        m_bOwnSecret = true;
    }
}

QByteArray AccessTokens::Signature(const QByteArray& baFields) const
{
    return QMessageAuthenticationCode::hash(m_baClientId + '\n' + baFields, m_baSecret, QCryptographicHash::Sha256)
        .toHex().left(40);
}

QByteArray AccessTokens::Issue(qint64 iNow, qint64 iLifetimeSecs) const
{
    const QByteArray fields = "24." + RandomBytes(16).toHex() + '.' + QByteArray::number(iLifetimeSecs) + '.'
        + QByteArray::number(iNow + iLifetimeSecs);
    return fields + '.' + Signature(fields) + kSuffix;
}

AccessTokens::Verdict AccessTokens::Check(const QByteArray& baToken, qint64 iNow) const
{
    if (baToken.size() > 256 || !baToken.endsWith(kSuffix))
        return Invalid;
    const QByteArray body = baToken.left(baToken.size() - kSuffix.size());
    const int iDot = body.lastIndexOf('.');
    if (iDot < 0)
        return Invalid;
    const QByteArray fields = body.left(iDot);
    if (!SameBytes(Signature(fields), body.mid(iDot + 1)))
        return Invalid;
    const QList<QByteArray> parts = fields.split('.');
    qint64 iExpiry = 0;
    if (parts.size() != 4 || !Digits(parts[3], iExpiry))
        return Invalid;
    return iExpiry <= iNow ? Expired : Valid;
}
