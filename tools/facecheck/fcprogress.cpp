#include "fcprogress.h"

#include "fccause.h"
#include "dodivadezuz_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_WIN
#  include <io.h>
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <QSocketNotifier>
#  include <fcntl.h>
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace
{
// The bar is rewritten in place only on a terminal, and only while stdout does not go into a pipe:
// what reads the pipe may print to the same terminal at any moment, and its lines would be glued to
// the bar's unfinished line. Stdout on the terminal (we clear the bar before we print) or into a file
// keeps the bar.
bool BarInPlace()
{
#ifdef Q_OS_WIN
    if (::_isatty(::_fileno(stderr)) == 0)
        return false;
    if (::_isatty(::_fileno(stdout)) != 0)
        return true;
    const HANDLE out = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout)));
    return out == INVALID_HANDLE_VALUE || ::GetFileType(out) != FILE_TYPE_PIPE;
#else
    if (::isatty(STDERR_FILENO) != 1)
        return false;
    if (::isatty(STDOUT_FILENO) == 1)
        return true;
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
#endif
}
} // namespace

FcProgress::FcProgress() : m_bTty(BarInPlace()) {}

FcProgress::~FcProgress()
{
    Clear();
}

void FcProgress::Write(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void FcProgress::Status(const QString& text)
{
    if (text == m_strStatus)
        return;
    m_strStatus = text;
    if (m_bTty) {
        int cols = qEnvironmentVariableIntValue("COLUMNS");
        if (cols <= 20)
            cols = 100;
        Write("\r\033[K" + text.left(cols - 1).toLocal8Bit());
    } else {
        Write("facecheck: " + text.toLocal8Bit() + "\n");
    }
}

void FcProgress::Note(const QString& text)
{
    if (m_bTty) {
        Write("\r\033[K" + text.toLocal8Bit() + "\n");
        const QString s = m_strStatus;
        m_strStatus.clear();
        if (!s.isEmpty())
            Status(s);
    } else {
        Write("facecheck: " + text.toLocal8Bit() + "\n");
    }
}

void FcProgress::Clear()
{
    if (m_bTty && !m_strStatus.isEmpty())
        Write("\r\033[K");
    m_strStatus.clear();
}

namespace
{
// The log file as the log library finds it: [log] file, else its default (for facecheck the user's
// state folder, see FcUseUserLogFolder).
QString LogFilePath()
{
    return DvzSettings::Value(QStringLiteral("log"), QStringLiteral("file"), DvzSettings::DefaultLogPath()).toString();
}

// "2027-01-01 04:35:23.171 [INFO] [7facc07fe6c0] text": the thread's id, or empty.
QByteArray ThreadOf(const QByteArray& line)
{
    const int open = line.indexOf("] [");
    const int close = open < 0 ? -1 : line.indexOf(']', open + 3);
    return close < 0 ? QByteArray() : line.mid(open + 3, close - open - 3);
}
} // namespace

void FcUseUserLogFolder()
{
    if (!DvzSettings::Value(QStringLiteral("log"), QStringLiteral("file")).toString().isEmpty())
        return;
#ifdef Q_OS_WIN
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#else
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString dir = QDir(state.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/state") : state)
                            .filePath(QStringLiteral("dodivadezuz"));
#endif
    if (!dir.isEmpty() && QDir().mkpath(dir))
        qApp->setProperty("dvzLogDir", dir);
}

FcLogTail::FcLogTail(QObject* parent) : QObject(parent), m_pos(0), m_pTimer(new QTimer(this))
{
    m_file.setFileName(LogFilePath());
    if (m_file.open(QIODevice::ReadOnly))
        m_pos = m_file.size();
    connect(m_pTimer, &QTimer::timeout, this, &FcLogTail::Poll);
    m_pTimer->start(200);
}

void FcLogTail::Poll()
{
    if (!m_file.isOpen()) {
        if (!m_file.open(QIODevice::ReadOnly))
            return;
        m_pos = 0;
    }
    if (m_file.size() < m_pos) { // rotated: the old file was renamed, read the new one from its start
        m_file.close();
        if (!m_file.open(QIODevice::ReadOnly))
            return;
        m_pos = 0;
    }
    if (!m_file.seek(m_pos))
        return;
    m_pending += m_file.readAll();
    m_pos = m_file.pos();
    int nl;
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(nl);
        m_pending.remove(0, nl + 1);
        // A check thread names the photo it uploads ("localFile:PATH") before it waits for the store,
        // whose own line says why an upload failed; the thread's retry line then names both.
        const int local = line.indexOf("localFile:");
        if (local >= 0)
            m_uploading.insert(ThreadOf(line), QString::fromUtf8(line.mid(local + 10)).trimmed());
        FcLogEvent e = FcClassifyLogLine(line);
        if (e.kind == FcLogEvent::StorageFailed)
            m_strStoreSaid = e.text;
        if (e.kind == FcLogEvent::UploadRetry) {
            const QString photo = QFileInfo(m_uploading.value(ThreadOf(line))).fileName();
            e.text = QStringLiteral("%1 (%2: %3)")
                         .arg(e.text, photo.isEmpty() ? QStringLiteral("a photo") : photo,
                              m_strStoreSaid.isEmpty() ? QStringLiteral("the store gave no reason in the log") : m_strStoreSaid);
            m_strStoreSaid.clear();
        }
        if (e.kind == FcLogEvent::UploadRetry || e.kind == FcLogEvent::CompBusy || e.kind == FcLogEvent::LiveBusy)
            emit Event(e.text);
        else if (e.kind != FcLogEvent::None)
            FcCauses::Instance().NoteLog(e);
    }
}

#ifdef Q_OS_WIN
// The console control handler runs on a thread of its own: it posts to the main thread.
namespace
{
FcInterrupt* g_pInterrupt = nullptr;
LONG volatile g_ctrlCount = 0;

BOOL WINAPI OnConsoleCtrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    if (InterlockedIncrement(&g_ctrlCount) > 1)
        ::ExitProcess(130);
    if (g_pInterrupt)
        QMetaObject::invokeMethod(g_pInterrupt, "OnReadable", Qt::QueuedConnection);
    return TRUE;
}
} // namespace

FcInterrupt::FcInterrupt(QObject* parent) : QObject(parent)
{
    g_pInterrupt = this;
    ::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}

FcInterrupt::~FcInterrupt()
{
    ::SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
    g_pInterrupt = nullptr;
}

void FcInterrupt::OnReadable()
{
    m_bSeen = true;
    emit Interrupted(SIGINT);
}
#else
namespace
{
int g_sigFd[2] = {-1, -1};
volatile sig_atomic_t g_sigCount = 0;

void OnSignal(int sig)
{
    if (++g_sigCount > 1)
        ::_exit(130);
    const char c = char(sig);
    if (g_sigFd[0] >= 0) {
        const ssize_t n = ::write(g_sigFd[0], &c, 1);
        (void)n;
    }
}
} // namespace

FcInterrupt::FcInterrupt(QObject* parent) : QObject(parent), m_pNotifier(nullptr)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_sigFd) != 0)
        return;
    ::fcntl(g_sigFd[0], F_SETFL, O_NONBLOCK);
    m_pNotifier = new QSocketNotifier(g_sigFd[1], QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &FcInterrupt::OnReadable);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

FcInterrupt::~FcInterrupt()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void FcInterrupt::OnReadable()
{
    char c = 0;
    if (::read(g_sigFd[1], &c, 1) != 1)
        return;
    m_bSeen = true;
    emit Interrupted(int(c));
}
#endif
