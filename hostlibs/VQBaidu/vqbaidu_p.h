#ifndef VQBAIDU_P_H
#define VQBAIDU_P_H

// Inside VQBaidu: its settings and the reading of the service's replies, shared by the face calls
// (vqbaidu.cpp) and the access tokens (baidutoken.cpp).

#include "baidutoken_p.h"
#include "cloudcommon_p.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace VQBaiduDetail
{
using Clock = std::chrono::steady_clock;
using DvzCloud::HttpStatus;

extern const QString kGroup;
extern const QString kDefaultEndpoint;
constexpr qint64 kDefaultMaxImageBytes = 10LL * 1024 * 1024;

struct BaiduSettings
{
    DvzCloud::Settings http;
    QString strApiKey;
    QString strSecretKey;
    qint64 iMaxImageBytes = kDefaultMaxImageBytes;
};

// Group [baidu] of the settings file, secrets also from the environment.
BaiduSettings ReadSettings();

bool ToInt(const QJsonValue& v, int& iOut);
bool ToNumber(const QJsonValue& v, double dMin, double dMax, double& dOut);
bool ParseObject(const QByteArray& baBody, QJsonObject& obj);

// What the HTTP status of a reply says before its body is read: the service answers in 2xx, also
// its errors; 429 and 503 are its busy answers, and so are 502 and 504 (a balancer whose instance died
// or timed out); any other status is a failure whatever the body says.
enum class StatusClass { Read, Busy, Failed };

StatusClass Classify(long lHttpCode);

// How the service's error codes are treated.
enum class CodeKind { Ok, Busy, TokenInvalid, Rejected, ImageUnusable, Quality, Other };

CodeKind Classify(int iCode);

using TokenSlot = BaiduToken::Slot;
std::shared_ptr<TokenSlot> SlotFor(const BaiduSettings& st);
// The cached token of the slot, or a new one fetched within the deadline; a VQBD_ result.
int GetToken(const BaiduSettings& st, const DvzCloud::Deadline& deadline, TokenSlot& slot, QByteArray& baToken);
// Forgets baToken, which the service called invalid or expired, unless a newer one replaced it.
void DropToken(TokenSlot& slot, const QByteArray& baToken, const DvzCloud::Deadline& deadline);
} // namespace VQBaiduDetail

#endif // VQBAIDU_P_H
