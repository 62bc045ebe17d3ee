#ifndef CLOUDTESTUTIL_H
#define CLOUDTESTUTIL_H

// Settings and log helpers of the cloud-wrapper tests. The wrappers read their settings at every
// call, so a test changes the file and the next call sees it.

#include "dodivadezuz_settings.h"

#include <QFile>
#include <QMap>
#include <QSettings>
#include <QTcpServer>
#include <QVariant>

namespace CloudTest
{

inline void WriteGroup(const QString& strGroup, const QMap<QString, QVariant>& values)
{
    QSettings s(DvzSettings::FilePath(), QSettings::IniFormat);
    s.remove(strGroup);
    s.beginGroup(strGroup);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        s.setValue(it.key(), it.value());
    s.endGroup();
    s.sync();
}

// The test's own log file, set before the first line is written.
inline QString UseLogFile(const QString& strName)
{
    const QString strPath = QString::fromLocal8Bit(qgetenv("DVZ_BINARY_DIR")) + QStringLiteral("/tests/cloud/") + strName;
    QFile::remove(strPath);
    WriteGroup(QStringLiteral("log"), {{QStringLiteral("file"), strPath}, {QStringLiteral("level"), 7}});
    return strPath;
}

inline QByteArray ReadAll(const QString& strPath)
{
    QFile f(strPath);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An address on which nothing listens: a port that was free a moment ago.
inline QString RefusingEndpoint()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace CloudTest

#endif // CLOUDTESTUTIL_H
