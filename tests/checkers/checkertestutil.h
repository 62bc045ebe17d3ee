#ifndef CHECKERTESTUTIL_H
#define CHECKERTESTUTIL_H

// Shared by the checker tests: resetting the doubles, reading the log, building image records,
// writing the settings file of the test.

#include "facecheckrecords.h"
#include "vqbaidu_double.h"
#include "vqimgprocess_double.h"
#include "vqlog_double.h"
#include "vqtencent_double.h"
#include "zrinternet_double.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

namespace ChkTest
{
inline void ResetDoubles()
{
    LogDouble::Clear();
    ImgDouble::Reset();
    QueryDouble::Reset();
    BaiduDouble::Reset();
    TencentDouble::Reset();
}

// Every recorded line as "<level>|<message>", in order.
inline QStringList LogLines()
{
    QStringList out;
    for (const LogDouble::Record& r : LogDouble::Records())
        out << QString::number(r.level) + QLatin1Char('|') + r.message();
    return out;
}

inline ST_ImgFaceCheckPath Img(const QString& strLocal, const QString& strUrl, const QString& strKey = QString(),
                               const QString& strTime = QString(), int iFaces = 1)
{
    ST_ImgFaceCheckPath img;
    img.strLocalPath = strLocal;
    img.strOssUrl = strUrl;
    img.strOssKey = strKey;
    img.strDetectTime = strTime;
    img.iFaceNum = iFaces;
    return img;
}

inline bool SameImg(const ST_ImgFaceCheckPath& a, const ST_ImgFaceCheckPath& b)
{
    return a.strLocalPath == b.strLocalPath && a.strOssUrl == b.strOssUrl && a.strOssKey == b.strOssKey
           && a.strDetectTime == b.strDetectTime && a.iFaceNum == b.iFaceNum;
}

inline bool IsDefaultImg(const ST_ImgFaceCheckPath& a)
{
    return SameImg(a, ST_ImgFaceCheckPath());
}

// Writes the settings file of this test (DODIVADEZUZ_CONFIG; a file in the temporary folder when
// the test runs outside CTest). Call before the first checker is created.
inline void WriteSettings(const QByteArray& content)
{
    QString path = QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG"));
    if (path.isEmpty()) {
        static QTemporaryDir dir; // removed at exit
        path = dir.filePath(QStringLiteral("checkers.ini"));
        qputenv("DODIVADEZUZ_CONFIG", QFile::encodeName(path));
    }
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// The credentials every checker test writes.
inline QByteArray TencentSettings()
{
    return QByteArrayLiteral("[dodivadezuz]\n"
                             "strAppId=1234567890\n"
                             "strSecretId=AKIDtestsecretid00000000000000000000\n"
                             "strSecretKey=testsecretkey0000000000000000000\n");
}
} // namespace ChkTest

#endif // CHECKERTESTUTIL_H
