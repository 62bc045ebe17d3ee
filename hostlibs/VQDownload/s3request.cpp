#include "s3request_p.h"

#include <QRegularExpression>

namespace
{
bool LooksLikeIpv4(const QString& s)
{
    static const QRegularExpression re(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    return re.match(s).hasMatch();
}
} // namespace

namespace S3Request
{
bool IsValidBucket(const QString& strBucket)
{
    static const QRegularExpression re(QStringLiteral("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$"));
    if (!re.match(strBucket).hasMatch() || strBucket.contains(QLatin1String("..")))
        return false;
    return !LooksLikeIpv4(strBucket);
}

bool IsValidKey(const QString& strKey)
{
    if (strKey.isEmpty() || strKey.toUtf8().size() > 1024 || strKey.startsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : strKey) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            return false;
    }
    const QStringList segments = strKey.split(QLatin1Char('/'));
    for (const QString& s : segments) {
        if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String(".."))
            return false;
    }
    return true;
}

QByteArray ContentTypeForSuffix(const QString& strSuffix)
{
    const QString s = strSuffix.toLower();
    if (s == QLatin1String("jpg") || s == QLatin1String("jpeg") || s == QLatin1String("jpe"))
        return "image/jpeg";
    if (s == QLatin1String("png"))
        return "image/png";
    if (s == QLatin1String("bmp"))
        return "image/bmp";
    if (s == QLatin1String("gif"))
        return "image/gif";
    if (s == QLatin1String("webp"))
        return "image/webp";
    if (s == QLatin1String("tif") || s == QLatin1String("tiff"))
        return "image/tiff";
    if (s == QLatin1String("json"))
        return "application/json";
    if (s == QLatin1String("txt"))
        return "text/plain";
    return "application/octet-stream";
}

bool UsesPathStyle(const QUrl& endpoint, bool bPathStyleWanted)
{
    if (bPathStyleWanted)
        return true;
    const QString host = endpoint.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host.contains(QLatin1Char(':')) || LooksLikeIpv4(host);
}

Target MakeTarget(const QUrl& endpoint, bool bPathStyleWanted, const QString& strBucket, const QString& strKey)
{
    const bool pathStyle = UsesPathStyle(endpoint, bPathStyleWanted);
    const QString scheme = endpoint.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    const int port = endpoint.port(defaultPort);

    QByteArray host = endpoint.host(QUrl::FullyEncoded).toLower().toUtf8();
    if (!pathStyle)
        host = strBucket.toUtf8() + '.' + host;
    Target t;
    t.hostName = QString::fromUtf8(host);
    t.port = quint16(port);
    t.tls = scheme == QLatin1String("https");
    if (host.contains(':'))
        host = '[' + host + ']';
    if (port != defaultPort)
        host += ':' + QByteArray::number(port);

    t.host = host;
    t.origin = scheme.toLatin1() + "://" + host;
    QByteArray path = endpoint.path(QUrl::FullyDecoded).toUtf8();
    while (path.endsWith('/'))
        path.chop(1);
    if (pathStyle)
        path += '/' + strBucket.toUtf8();
    path += '/' + strKey.toUtf8();
    t.canonicalUri = SigV4::UriEncode(path, false);
    return t;
}

QUrl TargetUrl(const Target& target, const QList<SigV4::Pair>& query)
{
    QByteArray s = target.origin + target.canonicalUri;
    for (int i = 0; i < query.size(); ++i) {
        s += (i ? '&' : '?');
        s += SigV4::UriEncode(query.at(i).first, true) + '=' + SigV4::UriEncode(query.at(i).second, true);
    }
    return QUrl::fromEncoded(s, QUrl::StrictMode);
}

SignedPut MakeSignedPut(const Target& target, const QByteArray& payload, const QByteArray& contentType,
                        const SigV4::Credentials& cred, const SigV4::Scope& scope, const QDateTime& now)
{
    const QByteArray amzDate = SigV4::AmzDate(now);
    SigV4::Request req;
    req.method = "PUT";
    req.canonicalUri = target.canonicalUri;
    req.payloadHash = SigV4::HexSha256(payload);
    req.headers = {{"host", target.host},
                   {"content-type", contentType},
                   {"x-amz-content-sha256", req.payloadHash},
                   {"x-amz-date", amzDate}};

    SignedPut put;
    put.url = TargetUrl(target);
    put.headers = {{"Content-Type", contentType},
                   {"x-amz-content-sha256", req.payloadHash},
                   {"x-amz-date", amzDate},
                   {"Authorization", SigV4::AuthorizationHeader(req, cred, amzDate, scope)}};
    return put;
}

QUrl MakePresignedGet(const Target& target, const SigV4::Credentials& cred, const SigV4::Scope& scope,
                      const QDateTime& now, int iExpiresSecs)
{
    SigV4::Request req;
    req.method = "GET";
    req.canonicalUri = target.canonicalUri;
    req.headers = {{"host", target.host}};
    return TargetUrl(target, SigV4::PresignQuery(req, cred, SigV4::AmzDate(now), scope, iExpiresSecs));
}
} // namespace S3Request
