// The log sink: one line per call, appended whole and flushed, with size-based rotation.
// Settings, group [log]: file (path; default dodivadezuz.log beside the settings file, or in the
// folder the application names, see DvzSettings::DefaultLogPath),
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

    void Load()
    {
        auto s = DvzSettings::Open(QStringLiteral("log"));
        path = s->value(QStringLiteral("file"), DvzSettings::DefaultLogPath()).toString();
        maxLevel = s->value(QStringLiteral("level"), 7).toInt();
        const double mb = s->value(QStringLiteral("maxSizeMB"), 10.0).toDouble();
        maxBytes = mb > 0 ? qint64(mb * 1024 * 1024) : 0;
        backups = qBound(0, s->value(QStringLiteral("backups"), 3).toInt(), 100);
        OpenFile();
    }

    void OpenFile()
    {
        file.setFileName(path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        toStderr = !file.open(QIODevice::WriteOnly | QIODevice::Append);
        if (toStderr)
            std::fprintf(stderr, "VQLog: cannot open %s, logging to stderr\n", qPrintable(path));
    }

    // file -> file.1 -> ... -> file.N; the oldest is dropped.
    void Rotate()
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
        OpenFile();
    }
};

static const char* LevelName(int iLevel, char (&buf)[16])
{
    switch (iLevel) {
    case 0: return "EMERG";
    case 1: return "ALERT";
    case 2: return "CRIT";
    case 3: return "ERROR";
    case 4: return "WARN";
    case 5: return "NOTICE";
    case 6: return "INFO";
    case 7: return "DEBUG";
    default: std::snprintf(buf, sizeof buf, "%d", iLevel); return buf;
    }
}

QVQLogFile::QVQLogFile() : d(new QVQLogFilePrivate)
{
    d->Load();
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
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1String("\r\n"), QLatin1String("\\n"));
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    }
    // "yyyy-MM-dd hh:mm:ss.zzz [LEVEL] [thread id in hex] text", put together without a format string.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    const QTime time = now.time();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", date.year(), date.month(), date.day(),
                  time.hour(), time.minute(), time.second(), time.msec());
    const QByteArray body = text.toUtf8();
    QByteArray line;
    line.reserve(int(sizeof stamp) + 32 + body.size());
    char num[16];
    line.append(stamp).append('[').append(LevelName(iLevel, num)).append("] [");
    line.append(QByteArray::number(qulonglong(reinterpret_cast<quintptr>(QThread::currentThreadId())), 16));
    line.append("] ").append(body).append('\n');

    QMutexLocker lock(&d->mutex);
    if (d->toStderr) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return 0;
    }
    if (d->maxBytes > 0 && d->file.size() > 0 && d->file.size() + line.size() > d->maxBytes)
        d->Rotate();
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
