#ifndef TENCENTCREDENTIALS_P_H
#define TENCENTCREDENTIALS_P_H

// The three credential settings shared by both Tencent checkers, group [dodivadezuz]. The defaults
// only work against the offline face service; the environment variables fill settings left empty.

#include "dodivadezuz_settings.h"

#include <QString>

struct TencentCredentials
{
    QString strAppId;
    QString strSecretId;
    QString strSecretKey;

    static TencentCredentials Read()
    {
        // One look at the settings file for all three.
        const auto settings = DvzSettings::Open(QStringLiteral("dodivadezuz"));
        auto pick = [&settings](const char* key, const char* env, const char* fallback) {
            QString v = settings->value(QLatin1String(key)).toString();
            if (v.isEmpty())
                v = QString::fromLocal8Bit(qgetenv(env));
            return v.isEmpty() ? QString(QLatin1String(fallback)) : v;
        };
        TencentCredentials c;
        c.strAppId = pick("strAppId", "DVZ_TENCENT_APP_ID", "1250000000");
        c.strSecretId = pick("strSecretId", "DVZ_TENCENT_SECRET_ID", "AKIDofflinefaceservice00000000000000");
        c.strSecretKey = pick("strSecretKey", "DVZ_TENCENT_SECRET_KEY", "offlinefaceservicesecretkey00000");
        return c;
    }
};

#endif // TENCENTCREDENTIALS_P_H
