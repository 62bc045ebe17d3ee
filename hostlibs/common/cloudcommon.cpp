/*
 * Turns one settings group into a Settings value and sends a POST with it. ReadSettings fills the
 * value, Url builds the request address from its endpoint, and Post hands both to the HTTP
 * transport together with the time left on the caller's Deadline. Neither Url nor Post calls
 * EndpointValid, so a caller has to check the endpoint first. Nothing is kept here between calls.
 */
#include "cloudcommon_p.h"

#include "dodivadezuz_settings.h"

namespace DvzCloud
{
namespace
{
// Text that is not a number gives the default, while a number out of range moves to the nearest
// bound: for the connect time-out "abc" gives 5000, but 0 gives 1.
int SettingInt(QSettings& s, const char* pszKey, int iDefault, int iMin, int iMax)
{
    bool bOk = false;
    const int v = s.value(QLatin1String(pszKey), iDefault).toInt(&bOk);
    return bOk ? qBound(iMin, v, iMax) : iDefault;
}
} // namespace

bool Settings::EndpointValid() const
{
    const QString strScheme = urlEndpoint.scheme().toLower();
    return urlEndpoint.isValid() && (strScheme == QLatin1String("http") || strScheme == QLatin1String("https"))
        && !urlEndpoint.host().isEmpty() && urlEndpoint.query().isEmpty() && urlEndpoint.userInfo().isEmpty();
}

QByteArray Settings::Url(const QString& strPath) const
{
    QUrl url = urlEndpoint;
    QString strBase = url.path();
    // A base path "/v1/" and strPath "/face" give "/v1/face"; strPath has to bring its own leading
    // slash.
    while (strBase.endsWith(QLatin1Char('/')))
        strBase.chop(1);
    url.setPath(strBase + strPath);
    return url.toEncoded();
}

Settings ReadSettings(const QString& strGroup, const QString& strDefaultEndpoint)
{
    auto s = DvzSettings::Open(strGroup);
    Settings st;
    st.urlEndpoint = QUrl(s->value(QStringLiteral("endpoint"), strDefaultEndpoint).toString().trimmed(), QUrl::StrictMode);
    st.strCaBundle = s->value(QStringLiteral("caBundle")).toString();
    st.strProxy = s->value(QStringLiteral("proxy")).toString();
    st.iConnectTimeoutMs = SettingInt(*s, "connectTimeoutMs", 5000, 1, 600000);
    st.iTotalTimeoutMs = SettingInt(*s, "totalTimeoutMs", 15000, 1, 3600000);
    bool bOk = false;
    const qint64 iMax = s->value(QStringLiteral("maxReplyBytes"), st.iMaxReplyBytes).toLongLong(&bOk);
    // Zero, negative or unreadable values keep the struct's 4 MiB; larger ones are cut to 256 MiB.
    if (bOk && iMax > 0)
        st.iMaxReplyBytes = qMin<qint64>(iMax, 256LL * 1024 * 1024);
    return st;
}

HttpReply Post(const Settings& stSettings, const Deadline& deadline, const QByteArray& baUrl,
               const QList<QByteArray>& listHeaders, const QByteArray& baBody)
{
    const qint64 iRemaining = deadline.RemainingMs();
    // A spent budget has to end here: Setup raises a time-out of 0 to 1 ms, so the transfer would
    // still start.
    if (iRemaining <= 0) {
        HttpReply reply;
        reply.enStatus = HttpStatus::TimedOut;
        reply.strError = QStringLiteral("no time left for the request");
        return reply;
    }
    DvzHttp::Request rq;
    rq.baUrl = baUrl;
    rq.listHeaders = listHeaders;
    rq.baBody = baBody;
    rq.strCaBundle = stSettings.strCaBundle;
    rq.strProxy = stSettings.strProxy;
    rq.iConnectTimeoutMs = stSettings.iConnectTimeoutMs;
    rq.iTimeoutMs = iRemaining;
    rq.iMaxReplyBytes = stSettings.iMaxReplyBytes;
    rq.bAcceptEncoding = true;
    return DvzHttp::Perform(rq);
}

QString LogText(const QString& strText, int iMax)
{
    QString s = strText.left(iMax);
    for (QChar& c : s)
        if (!c.isPrint())
            c = QLatin1Char(' ');
    if (strText.size() > iMax)
        s += QStringLiteral("...");
    return s;
}
} // namespace DvzCloud
