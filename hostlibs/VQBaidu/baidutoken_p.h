#ifndef BAIDUTOKEN_P_H
#define BAIDUTOKEN_P_H

// The process-wide cache of access tokens of VQBaidu: one slot per endpoint, API key and secret key.
// Internal; the tests clear it through Cache() from a source of their own.

#include <QByteArray>
#include <QMutex>

#include <chrono>
#include <map>
#include <memory>

namespace BaiduToken
{
using Clock = std::chrono::steady_clock;

struct Slot
{
    QMutex mutex; // held while the token is fetched, so concurrent calls wait for one fetch
    QByteArray baToken;
    Clock::time_point tpValidUntil;
};

// The cache and the mutex that guards it (not the slots: each has its own).
QMutex& CacheMutex();
std::map<QByteArray, std::shared_ptr<Slot>>& Cache();

// The slot of an endpoint and its credentials; the secret key enters the cache's key only as a hash.
std::shared_ptr<Slot> SlotFor(const QByteArray& baEndpoint, const QString& strApiKey, const QString& strSecretKey);
} // namespace BaiduToken

#endif // BAIDUTOKEN_P_H
