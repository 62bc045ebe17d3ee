#ifndef ACCESSTOKEN_H
#define ACCESSTOKEN_H

// Baidu access tokens that any instance sharing the signing secret can check without shared state:
// "24.<nonce>.<lifetime>.<expiry>.<signature>-offline", the signature an HMAC-SHA256 over the
// client id and the fields before it, so neither the expiry nor the client can be changed.

#include <QByteArray>

class AccessTokens
{
public:
    enum Verdict { Valid, Invalid, Expired };

    // baSecret empty: a random secret of this process, so its tokens are valid here only.
    AccessTokens(const QByteArray& baSecret, const QByteArray& baClientId);

    bool HasOwnSecret() const { return m_bOwnSecret; }
    QByteArray Issue(qint64 iNow, qint64 iLifetimeSecs) const;
    Verdict Check(const QByteArray& baToken, qint64 iNow) const;

private:
    QByteArray Signature(const QByteArray& baFields) const;

    QByteArray m_baSecret;
    QByteArray m_baClientId;
    bool m_bOwnSecret = false;
};

#endif // ACCESSTOKEN_H
