#include "baidutoken_p.h"

#include <QCryptographicHash>
#include <QMutexLocker>
#include <QString>

namespace BaiduToken
{
QMutex& CacheMutex()
{
    static QMutex mutex;
    return mutex;
}

std::map<QByteArray, std::shared_ptr<Slot>>& Cache()
{
    static std::map<QByteArray, std::shared_ptr<Slot>> cache;
    return cache;
}

std::shared_ptr<Slot> SlotFor(const QByteArray& baEndpoint, const QString& strApiKey, const QString& strSecretKey)
{
    const QByteArray baKey = baEndpoint + '\n' + strApiKey.toUtf8() + '\n'
        + QCryptographicHash::hash(strSecretKey.toUtf8(), QCryptographicHash::Sha256).toHex();
    QMutexLocker lock(&CacheMutex());
    std::shared_ptr<Slot>& slot = Cache()[baKey];
    if (!slot)
        slot = std::make_shared<Slot>();
    return slot;
}
} // namespace BaiduToken
