#ifndef FACESERVICE_P_H
#define FACESERVICE_P_H

// What the router and the two API files of the face service share: the log line, replies and the
// request's clock.

#include "faceservice.h"
#include "vqfaceengine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <string>

namespace httplib
{
struct Response;
} // namespace httplib

namespace FaceServiceDetail
{
enum { kBaidu = 0, kTencent = 1 };
using Clock = std::chrono::steady_clock;

// One line on stderr, with the local time.
void Log(const QString& strLine);
// scheme://host/path of a photo address: its query may hold a presigned URL's signature.
QString LogAddress(const QString& strUrl);
void SendJson(httplib::Response& res, int iStatus, const QJsonObject& obj);
inline QByteArray Bytes(const std::string& s) { return QByteArray::fromStdString(s); }
QByteArray RandomHex(int iBytes);
inline bool Late(FaceService::Deadline deadline) { return Clock::now() >= deadline; }
int RemainingMs(FaceService::Deadline deadline);
double Round(double d, int iDigits);

// What a failed analysis says: the engine's own faults (its models missing or unloadable, or the
// engine itself failing) are the service's failure, to be retried elsewhere; everything else the
// engine refuses is the photo's fault, so that a client does not send the same photo again.
bool ServiceFault(VQFaceFailure enFailure);

// The busy answers of the two APIs.
QJsonObject BaiduBusy(const QString& strWhy);
QJsonObject TencentBusy(const QString& strWhy);
} // namespace FaceServiceDetail

#endif // FACESERVICE_P_H
