#ifndef DODIVADEZUZ_SETTINGS_H
#define DODIVADEZUZ_SETTINGS_H

// Finds the one settings file shared by the library and the service libraries: the path in
// DODIVADEZUZ_CONFIG, else dodivadezuz.ini beside the application. Each piece reads its own group.
// Header-only, so every piece uses the same rule without a further link dependency.

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

namespace DvzSettings
{

inline QString FilePath()
{
    const QByteArray env = qgetenv("DODIVADEZUZ_CONFIG");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return QDir(dir).filePath(QStringLiteral("dodivadezuz.ini"));
}

// A settings object opened on the file, positioned inside strGroup. A missing file reads as empty,
// so every value falls back to its default.
inline std::unique_ptr<QSettings> Open(const QString& strGroup)
{
    std::unique_ptr<QSettings> s(new QSettings(FilePath(), QSettings::IniFormat));
    s->setIniCodec("UTF-8");
    if (!strGroup.isEmpty())
        s->beginGroup(strGroup);
    return s;
}

inline QVariant Value(const QString& strGroup, const QString& strKey, const QVariant& varDefault = QVariant())
{
    return Open(strGroup)->value(strKey, varDefault);
}

// A secret: the setting when present, else the environment variable, else empty.
inline QString Secret(const QString& strGroup, const QString& strKey, const char* pszEnv)
{
    const QString v = Open(strGroup)->value(strKey).toString();
    if (!v.isEmpty())
        return v;
    return pszEnv ? QString::fromLocal8Bit(qgetenv(pszEnv)) : QString();
}

} // namespace DvzSettings

#endif // DODIVADEZUZ_SETTINGS_H
