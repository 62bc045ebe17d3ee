#ifndef DVZ_CLOUDCOMMON_P_H
#define DVZ_CLOUDCOMMON_P_H

// What the two cloud wrappers share on top of the HTTP transport: the settings every cloud group has,
// one POST within a call's budget, and reply texts made fit for the log. Internal to VQBaidu and
// VQTencent; nothing here is exported.

#include "httpclient_p.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace DvzCloud
{
using DvzHttp::Deadline;
using DvzHttp::HttpReply;
using DvzHttp::HttpStatus;
using DvzHttp::LogUrl;
using DvzHttp::StatusText;

// Settings common to the groups [baidu] and [tencent]; read anew at every call.
struct Settings
{
    QUrl urlEndpoint;           // scheme, host and port (and an optional base path)
    QString strCaBundle;        // CA file for private deployments; empty: the system's store
    QString strProxy;           // empty: no proxy at all (the environment's proxy variables are ignored)
    int iConnectTimeoutMs = 5000;
    int iTotalTimeoutMs = 15000; // bounds one whole wrapper call
    qint64 iMaxReplyBytes = 4 * 1024 * 1024;

    // False when the endpoint is not an http or https URL with a host.
    bool EndpointValid() const;
    // The endpoint with strPath appended to its base path.
    QByteArray Url(const QString& strPath) const;
};

Settings ReadSettings(const QString& strGroup, const QString& strDefaultEndpoint);

// One synchronous POST within what is left of the call's budget. baUrl may carry secrets in its
// query: it is never logged or put in an error.
HttpReply Post(const Settings& stSettings, const Deadline& deadline, const QByteArray& baUrl,
               const QList<QByteArray>& listHeaders, const QByteArray& baBody);

// A text from a reply made fit for one log line: printable, bounded.
QString LogText(const QString& strText, int iMax = 200);
} // namespace DvzCloud

#endif // DVZ_CLOUDCOMMON_P_H
