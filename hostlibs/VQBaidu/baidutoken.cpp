/*
 * Obtains the access token for VQBaidu calls and shares it between threads for nine tenths of its
 * lifetime. SlotFor maps an endpoint and its credentials to one slot; GetToken locks that slot and
 * either returns its token or has FetchToken request a new one. DropToken empties a slot whose
 * token was refused, so that the next GetToken fetches again. The cache mutex covers just the map
 * lookup, while a slot's own mutex is held through the network request.
 */
#include "baidutoken_p.h"
#include "vqbaidu_p.h"

#include "dvzlog_p.h"
#include "vqbaidu.h"

#include <QCryptographicHash>
#include <QMutexLocker>
#include <QString>
#include <QUrl>

#include <climits>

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
    // The newlines keep the fields apart: without them "ab" + "c" and "a" + "bc" would share a
    // slot. A changed secret key gives another slot, so a token obtained with the old one is not
    // reused.
    const QByteArray baKey = baEndpoint + '\n' + strApiKey.toUtf8() + '\n'
        + QCryptographicHash::hash(strSecretKey.toUtf8(), QCryptographicHash::Sha256).toHex();
    QMutexLocker lock(&CacheMutex());
    std::shared_ptr<Slot>& slot = Cache()[baKey];
    // operator[] has just inserted a null pointer if the key is new, so lookup and creation must
    // stay under the same lock.
    if (!slot)
        slot = std::make_shared<Slot>();
    return slot;
}
} // namespace BaiduToken

namespace VQBaiduDetail
{
std::shared_ptr<TokenSlot> SlotFor(const BaiduSettings& st)
{
    return BaiduToken::SlotFor(st.http.urlEndpoint.toEncoded(), st.strApiKey, st.strSecretKey);
}

namespace
{
QByteArray Percent(const QString& s) { return QUrl::toPercentEncoding(s); }

int FetchToken(const BaiduSettings& st, const DvzCloud::Deadline& deadline, TokenSlot& slot, QByteArray& baToken)
{
    // The credentials are percent-encoded because a raw '&' or '+' in them would change the
    // query's meaning.
    const QByteArray baUrl = st.http.Url(QStringLiteral("/oauth/2.0/token")) + "?grant_type=client_credentials&client_id="
        + Percent(st.strApiKey) + "&client_secret=" + Percent(st.strSecretKey);
    // baUrl holds the secret key in its query; LogUrl cuts the query off, so log it in no other
    // form.
    DVZ_LOG_INFO(QStringLiteral("VQBaidu: token request to %1").arg(DvzCloud::LogUrl(baUrl)));
    const DvzCloud::HttpReply reply = DvzCloud::Post(st.http, deadline, baUrl,
        {QByteArrayLiteral("Content-Type: application/x-www-form-urlencoded"), QByteArrayLiteral("Accept: application/json")},
        QByteArray());
    if (reply.enStatus != HttpStatus::Ok) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token request failed: %1: %2")
                             .arg(QLatin1String(DvzCloud::StatusText(reply.enStatus)), reply.strError));
        return VQBD_FAILED;
    }
    // The token endpoint refuses credentials with 400 or 401 and an "error"; any other status
    // outside 2xx is busy or a failure, whatever its body says.
    const StatusClass cls = Classify(reply.lHttpCode);
    const bool bRefusal = reply.lHttpCode == 400 || reply.lHttpCode == 401;
    if (cls != StatusClass::Read && !bRefusal) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token request answered HTTP %1").arg(reply.lHttpCode));
        return cls == StatusClass::Busy ? VQBD_BUSY : VQBD_FAILED;
    }
    QJsonObject obj;
    if (!ParseObject(reply.baBody, obj)) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token reply is not a JSON object (HTTP %1)").arg(reply.lHttpCode));
        return VQBD_FAILED;
    }
    if (bRefusal && !obj.contains(QStringLiteral("error"))) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token request answered HTTP %1").arg(reply.lHttpCode));
        return VQBD_FAILED;
    }
    int iCode = 0;
    // Checked before "error", so a non-zero error_code decides the result when a reply carries
    // both; an error_code of 0 counts as none.
    if (ToInt(obj.value(QStringLiteral("error_code")), iCode) && iCode != 0) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token request answered error_code %1").arg(iCode));
        const CodeKind kind = Classify(iCode);
        return kind == CodeKind::Busy ? VQBD_BUSY : kind == CodeKind::Other ? VQBD_FAILED : VQBD_REJECTED;
    }
    if (obj.contains(QStringLiteral("error"))) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token request refused: %1 (%2)")
                             .arg(DvzCloud::LogText(obj.value(QStringLiteral("error")).toString(), 60),
                                  DvzCloud::LogText(obj.value(QStringLiteral("error_description")).toString(), 120)));
        return VQBD_REJECTED;
    }
    const QString strToken = obj.value(QStringLiteral("access_token")).toString();
    // A missing or non-string access_token becomes an empty string here and ends as a failure.
    if (strToken.isEmpty() || strToken.size() > 4096) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token reply without a usable access_token (HTTP %1)").arg(reply.lHttpCode));
        return VQBD_FAILED;
    }
    baToken = strToken.toUtf8();
    double dExpires = 0;
    if (ToNumber(obj.value(QStringLiteral("expires_in")), 0.0, 10.0 * 365 * 86400, dExpires) && dExpires > 0) {
        slot.baToken = baToken;
        // Seconds times 900 gives 90% of the lifetime in milliseconds: 2592000 s (30 days) becomes
        // 2332800000 ms (27 days). That no longer fits a 32-bit int, hence qint64.
        slot.tpValidUntil = Clock::now() + std::chrono::milliseconds(qint64(dExpires * 900.0));
    } else {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: token without a lifetime, used for this call only"));
    }
    return VQBD_OK;
}

} // namespace

int GetToken(const BaiduSettings& st, const DvzCloud::Deadline& deadline, TokenSlot& slot, QByteArray& baToken)
{
    if (!slot.mutex.tryLock(int(qMin<qint64>(deadline.RemainingMs(), INT_MAX)))) {
        DVZ_LOG_INFO(QStringLiteral("VQBaidu: timed out waiting for the access token"));
        return VQBD_FAILED;
    }
    int iResult = VQBD_OK;
    if (!slot.baToken.isEmpty() && Clock::now() < slot.tpValidUntil)
        baToken = slot.baToken;
    else {
        // Emptied first, so that a failed fetch or a token without a lifetime leaves nothing
        // behind for the next call to reuse.
        slot.baToken.clear();
        iResult = FetchToken(st, deadline, slot, baToken);
    }
    slot.mutex.unlock();
    return iResult;
}

// The remaining time is raised to at least 0 because QMutex::tryLock waits without limit on a
// negative timeout.
void DropToken(TokenSlot& slot, const QByteArray& baToken, const DvzCloud::Deadline& deadline)
{
    // Bounded like every other wait of a call: when the slot stays busy, the refused token is simply
    // not dropped here and the resend fails by itself.
    if (!slot.mutex.tryLock(int(qMin<qint64>(qMax<qint64>(deadline.RemainingMs(), 0), INT_MAX))))
        return;
    if (slot.baToken == baToken) // another call may have fetched a new one already
        slot.baToken.clear();
    slot.mutex.unlock();
}

} // namespace VQBaiduDetail
