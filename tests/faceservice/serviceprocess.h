#ifndef SERVICEPROCESS_H
#define SERVICEPROCESS_H

// Runs the faceservice executable on a free port for a test: started with --port 0 and a settings
// file, its port read from the line it prints, its log (stderr) in a file, stopped with SIGTERM.

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QString>

class ServiceProcess
{
public:
    ~ServiceProcess() { Stop(); }

    // True once the service said its port; otherwise Why() tells.
    bool Start(const QString& strIni, const QString& strLogFile)
    {
        m_strLogFile = strLogFile;
        m_process.setStandardErrorFile(strLogFile);
        const QString exe = qEnvironmentVariable("DVZ_BINARY_DIR") + QStringLiteral("/bin/faceservice");
        if (!QFileInfo(exe).isExecutable()) {
            m_strWhy = QStringLiteral("no faceservice at ") + exe;
            return false;
        }
        m_process.setProgram(exe);
        m_process.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--config"), strIni});
        m_process.start();
        const QRegularExpression re(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray said;
        QElapsedTimer t;
        t.start();
        while (m_iPort == 0 && t.elapsed() < 20000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            said += m_process.readAllStandardOutput();
            const auto m = re.match(QString::fromUtf8(said));
            if (m.hasMatch())
                m_iPort = m.captured(1).toInt();
        }
        if (m_iPort == 0)
            m_strWhy = QStringLiteral("faceservice did not say its port: ") + QString::fromUtf8(Log());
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

    // SIGTERM, then the exit code (-1 when it had to be killed or crashed).
    int Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_iExit;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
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
    qint64 Pid() const { return m_process.processId(); }

    // Waits for the exit; the exit code, or -1 when it crashed or is still running.
    int WaitForExit(int iMs)
    {
        if (!m_process.waitForFinished(iMs))
            return -1;
        m_iExit = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        return m_iExit;
    }
    QString Why() const { return m_strWhy; }

private:
    QProcess m_process;
    int m_iPort = 0;
    int m_iExit = -1;
    QString m_strWhy;
    QString m_strLogFile;
};

#endif // SERVICEPROCESS_H
