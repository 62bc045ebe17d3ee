// The log sink: one line per call, appended whole and flushed, with size-based rotation.
// Settings, group [log]: file (path; default dodivadezuz.log beside the settings file),
// level (most verbose level kept, syslog numbering; default 7), maxSizeMB (default 10),
// backups (old files kept; default 3).

#include "vqlog.h"

#include "dodivadezuz_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cstdio>

class QVQLogFilePrivate
{
public:
    QMutex mutex;
    QFile file;
    QString path;
    int maxLevel = 7;
    qint64 maxBytes = 10LL * 1024 * 1024;
    int backups = 3;
    bool toStderr = false;

    void load()
    {
        auto s = DvzSettings::Open(QStringLiteral("log"));
        const QString defaultPath = QFileInfo(DvzSettings::FilePath()).absoluteDir().filePath(QStringLiteral("dodivadezuz.log"));
        path = s->value(QStringLiteral("file"), defaultPath).toString();
        maxLevel = s->value(QStringLiteral("level"), 7).toInt();
        const double mb = s->value(QStringLiteral("maxSizeMB"), 10.0).toDouble();
        maxBytes = mb > 0 ? qint64(mb * 1024 * 1024) : 0;
        backups = qBound(0, s->value(QStringLiteral("backups"), 3).toInt(), 100);
        openFile();
    }

    void openFile()
    {
        file.setFileName(path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        toStderr = !file.open(QIODevice::WriteOnly | QIODevice::Append);
        if (toStderr)
            std::fprintf(stderr, "VQLog: cannot open %s, logging to stderr\n", qPrintable(path));
    }

    // file -> file.1 -> ... -> file.N; the oldest is dropped.
    void rotate()
    {
        file.close();
        if (backups == 0) {
            QFile::remove(path);
        } else {
            QFile::remove(QStringLiteral("%1.%2").arg(path).arg(backups));
            for (int i = backups - 1; i >= 1; --i)
                QFile::rename(QStringLiteral("%1.%2").arg(path).arg(i), QStringLiteral("%1.%2").arg(path).arg(i + 1));
            QFile::rename(path, path + QStringLiteral(".1"));
        }
        openFile();
    }
};

static QString levelName(int iLevel)
{
    switch (iLevel) {
    case 0: return QStringLiteral("EMERG");
    case 1: return QStringLiteral("ALERT");
    case 2: return QStringLiteral("CRIT");
    case 3: return QStringLiteral("ERROR");
    case 4: return QStringLiteral("WARN");
    case 5: return QStringLiteral("NOTICE");
    case 6: return QStringLiteral("INFO");
    case 7: return QStringLiteral("DEBUG");
    default: return QString::number(iLevel);
    }
}

QVQLogFile::QVQLogFile() : d(new QVQLogFilePrivate)
{
    d->load();
}

QVQLogFile::~QVQLogFile()
{
    delete d;
}

QVQLogFile* QVQLogFile::GetInstance()
{
    // Never destroyed: check threads may still log while the process shuts down.
    static QVQLogFile* s_instance = new QVQLogFile;
    return s_instance;
}

int QVQLogFile::WriteLogCString(const QString& strText, int iLevel)
{
    if (iLevel > d->maxLevel)
        return 1;
    QString text = strText;
    text.replace(QLatin1String("\r\n"), QLatin1String("\\n"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    const QByteArray line = QStringLiteral("%1 [%2] [%3] %4\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
                                     levelName(iLevel),
                                     QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16),
                                     text)
                                .toUtf8();

    QMutexLocker lock(&d->mutex);
    if (d->toStderr) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return 0;
    }
    if (d->maxBytes > 0 && d->file.size() > 0 && d->file.size() + line.size() > d->maxBytes)
        d->rotate();
    if (d->toStderr) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return 0;
    }
    if (d->file.write(line) != line.size()) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return 2;
    }
    d->file.flush();
    return 0;
}
