#include "vqlog_double.h"
#include "unsharedcopy.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <atomic>

namespace
{
QMutex g_mutex;
QList<LogDouble::Record> g_records;
std::atomic<bool> g_null{false};

QRegularExpressionMatch Parse(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^(.*), line:(\\d+), (.*)$"),
                                       QRegularExpression::DotMatchesEverythingOption);
    return re.match(text);
}
} // namespace

class QVQLogFilePrivate {};

QVQLogFile::QVQLogFile() : d(nullptr) {}
QVQLogFile::~QVQLogFile() = default;

QVQLogFile* QVQLogFile::GetInstance()
{
    static QVQLogFile* s = new QVQLogFile;
    return g_null ? nullptr : s;
}

int QVQLogFile::WriteLogCString(const QString& strText, int iLevel)
{
    LogDouble::Record r;
    r.text = strText;
    r.level = iLevel;
    r.thread = QThread::currentThreadId();
    QMutexLocker lock(&g_mutex);
    g_records.append(r);
    return 0;
}

namespace LogDouble
{
QString Record::message() const
{
    const auto m = Parse(text);
    return m.hasMatch() ? m.captured(3) : text;
}

QString Record::file() const
{
    const auto m = Parse(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

int Record::line() const
{
    const auto m = Parse(text);
    return m.hasMatch() ? m.captured(2).toInt() : -1;
}

QList<Record> Records()
{
    QMutexLocker lock(&g_mutex);
    return UnsharedCopy(g_records);
}

QStringList Messages()
{
    QStringList out;
    for (const Record& r : Records())
        out << r.message();
    return out;
}

void Clear()
{
    QMutexLocker lock(&g_mutex);
    g_records.clear();
}

void SetNullInstance(bool bNull)
{
    g_null = bNull;
}
} // namespace LogDouble
