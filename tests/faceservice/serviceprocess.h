#ifndef SERVICEPROCESS_H
#define SERVICEPROCESS_H

// Runs the faceservice executable on a free port for a test: started with --port 0 and a settings
// file, its address and port read from the line it prints, its log (stderr) in a file, stopped with
// SIGTERM. The service never outlives the test: the destructor stops it (killing it when it does not
// end), and on Linux the kernel kills it when the test process dies in any way (a crash, an abort,
// a kill by the test runner), so a failed check leaves no service behind.

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <QByteArray>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifndef _WIN32
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// A GET on a connection of its own to host (a numeric IPv4 or IPv6 address): the status and body,
// status 0 when nothing answered.
struct RawReply
{
    int status = 0;
    QByteArray body;
};
inline RawReply RawGet(const QByteArray& host, int port, const QByteArray& path)
{
    RawReply r;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &ai) != 0 || !ai)
        return r;
    const int fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool bConnected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    ::freeaddrinfo(ai);
    QByteArray got;
    if (bConnected) {
        const QByteArray req = "GET " + path + " HTTP/1.1\r\nHost: service\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.constData(), size_t(req.size()), MSG_NOSIGNAL) == req.size()) {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                got.append(buf, int(n));
        }
    }
    ::close(fd);
    const int head = got.indexOf("\r\n\r\n");
    if (!got.startsWith("HTTP/1.1 ") || head < 0)
        return r;
    r.status = got.mid(9, 3).toInt();
    r.body = got.mid(head + 4);
    return r;
}

// A sample's value in a Prometheus text exposition ("name{labels}" as printed), or -1.
inline double Metric(const QByteArray& exposition, const QByteArray& sample)
{
    for (const QByteArray& line : exposition.split('\n'))
        if (line.startsWith(sample + ' '))
            return line.mid(sample.size() + 1).toDouble();
    return -1;
}

#endif

class ServiceProcess
{
public:
    ServiceProcess() = default;
    ~ServiceProcess() { Stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // True once the service said its port; otherwise Why() tells. extraArgs go after the service's
    // own; wrapper (e.g. {"taskset", "-c", "0,1"}) runs it, exec'ing it in the same process.
    bool Start(const QString& strIni, const QString& strLogFile, const QStringList& extraArgs = QStringList(),
               const QStringList& wrapper = QStringList())
    {
        m_strLogFile = strLogFile;
        m_process.setStandardErrorFile(strLogFile);
        const QString exe = qEnvironmentVariable("DVZ_BINARY_DIR") + QStringLiteral("/bin/faceservice");
        if (!QFileInfo(exe).isExecutable()) {
            m_strWhy = QStringLiteral("no faceservice at ") + exe;
            return false;
        }
        QStringList args = QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--config"), strIni} + extraArgs;
        if (wrapper.isEmpty()) {
            m_process.setProgram(exe);
        } else {
            m_process.setProgram(wrapper.first());
            args = wrapper.mid(1) + QStringList{exe} + args;
        }
        m_process.setArguments(args);
        m_process.start();
        const QRegularExpression re(QStringLiteral("listening on (\\S+):(\\d+)\\n"));
        QByteArray said;
        QElapsedTimer t;
        t.start();
        while (m_iPort == 0 && t.elapsed() < 20000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            said += m_process.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(said));
            if (m.hasMatch()) {
                m_strAddress = m.captured(1);
                m_iPort = m.captured(2).toInt();
            }
        }
        if (m_iPort == 0)
            m_strWhy = QStringLiteral("faceservice did not say its port: ") + QString::fromUtf8(said + Log());
        return m_iPort != 0;
    }

    // The settings file (cleared) names the folder store's root and the test's log file; the service
    // starts on it, and both cloud wrappers' endpoints then point at it. False with Why() otherwise.
    bool StartForWrappers(const QString& strIni, const QString& strStoreRoot, const QString& strTestLog,
                          const QString& strServiceLog)
    {
        QSettings s(strIni, QSettings::IniFormat);
        s.clear();
        s.setValue(QStringLiteral("storage/root"), strStoreRoot);
        s.setValue(QStringLiteral("log/file"), strTestLog);
        s.sync();
        if (!Start(strIni, strServiceLog))
            return false;
        const QString endpoint = QStringLiteral("http://127.0.0.1:%1").arg(m_iPort);
        s.setValue(QStringLiteral("baidu/endpoint"), endpoint);
        s.setValue(QStringLiteral("tencent/endpoint"), endpoint);
        s.sync();
        return true;
    }

    // SIGTERM, then the exit code (-1 when it had to be killed or crashed). The service finishes
    // the requests it holds first (each within its own deadline).
    int Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_iExit;
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            m_iExit = -1;
        } else {
            m_iExit = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        }
        return m_iExit;
    }

    // What it wrote on stderr so far.
    QByteArray Log() const
    {
        QFile f(m_strLogFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    int Port() const { return m_iPort; }
    // The address as it printed it ("127.0.0.1", "[::1]").
    QString Address() const { return m_strAddress; }
    qint64 Pid() const { return m_process.processId(); }

    // Waits for the exit; the exit code, or -1 when it crashed or is still running.
    int WaitForExit(int iMs)
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(iMs))
            return -1;
        m_iExit = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        return m_iExit;
    }
    QString Why() const { return m_strWhy; }

private:
    // The child asks the kernel to kill it when the test (the thread that started it) dies.
    class Child : public QProcess
    {
    protected:
        void setupChildProcess() override
        {
#ifdef __linux__
            const pid_t parent = ::getppid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) // the test died before the request took effect
                ::_exit(127);
#endif
        }
    };

    Child m_process;
    int m_iPort = 0;
    int m_iExit = -1;
    QString m_strAddress;
    QString m_strWhy;
    QString m_strLogFile;
};

#endif // SERVICEPROCESS_H
