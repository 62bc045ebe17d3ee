#ifndef DODIVADEZUZ_SETTINGS_H
#define DODIVADEZUZ_SETTINGS_H

// Finds the one settings file shared by the library and the service libraries: the path in
// DODIVADEZUZ_CONFIG, else dodivadezuz.ini beside the application. Each piece reads its own group.
// Header-only, so every piece uses the same rule without a further link dependency.

#include <QCalendar>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>
#include <memory>

namespace DvzSettings
{

namespace Detail
{
struct PathCache
{
    QMutex mutex;
    bool bAppDirSet = false;
    QString strAppDir;
};

inline PathCache& Paths()
{
    static PathCache cache;
    return cache;
}
} // namespace Detail

// The application's folder, or empty while no application object exists.
// Qt fills its application-path caches without a lock on their first call, and concurrent first calls
// from check threads free one cached string twice. So the folder is taken once per piece under a lock,
// and each piece also takes it on the thread that constructs the application object (WarmUp below), so
// that no check thread is ever the first caller inside Qt.
inline QString ApplicationDir()
{
    Detail::PathCache& c = Detail::Paths();
    QMutexLocker lock(&c.mutex);
    if (!c.bAppDirSet) {
        if (!QCoreApplication::instance())
            return QString();
        c.strAppDir = QCoreApplication::applicationDirPath();
        c.bAppDirSet = true;
    }
    return c.strAppDir;
}

// The default root of the embedded folder store, shared by the download library and the offline face
// service, which must agree on it: the user's data folder, else the application's folder.
inline QString DefaultStoreRoot()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QCoreApplication::instance() ? ApplicationDir() : QDir::currentPath();
    return QDir(base).filePath(QStringLiteral("dodivadezuz/objects"));
}

inline QString FilePath()
{
    const QByteArray env = qgetenv("DODIVADEZUZ_CONFIG");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    const QString dir = QCoreApplication::instance() ? ApplicationDir() : QDir::currentPath();
    return QDir(dir).filePath(QStringLiteral("dodivadezuz.ini"));
}

// The log file when [log] file names none: dodivadezuz.log beside the settings file, or in the folder
// an application names in its application object's property "dvzLogDir" (facecheck: the user's state
// folder), set before anything logs.
inline QString DefaultLogPath()
{
    const QCoreApplication* app = QCoreApplication::instance();
    const QString dir = app ? app->property("dvzLogDir").toString() : QString();
    if (!dir.isEmpty())
        return QDir(dir).filePath(QStringLiteral("dodivadezuz.log"));
    return QFileInfo(FilePath()).absoluteDir().filePath(QStringLiteral("dodivadezuz.log"));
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

namespace Detail
{
inline void WarmUp()
{
    ApplicationDir();
    // Qt fills its calendar registry and the system locale's data on first use, without a lock: threads
    // that format a date at once for the first time could get an empty text or crash. Filled here, on
    // the main thread, for whatever a host or Qt itself formats on a check thread.
    QCalendar();
    QLocale::system();
    QLocale();
}

// Every piece that includes this header registers the warm-up: Qt runs it when the application object
// is constructed, or at once when the piece is loaded into a running application.
inline const bool kWarmUpRegistered = (qAddPreRoutine(&WarmUp), true);
} // namespace Detail

} // namespace DvzSettings

#endif // DODIVADEZUZ_SETTINGS_H
