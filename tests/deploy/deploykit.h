#ifndef DEPLOYKIT_H
#define DEPLOYKIT_H

// The pieces of a deployment on 127.0.0.1 for the deploy test and the balancer benchmark: child
// processes that die with this process (PR_SET_PDEATHSIG) and are killed when their owner goes,
// s3rver, faceservice instances, and Debian's nginx running the site of deploy/ with its upstream
// and listen lines pointed at them, in a temporary prefix.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace DeployKit
{
// A child that gets SIGKILL when this process ends however it ends, and is killed by the destructor.
class Child : public QProcess
{
public:
    // SIGTERM first: nginx's master then stops its worker processes, which a SIGKILL would orphan.
    ~Child() override { Stop(5000); }

    // SIGTERM, up to iGraceMs for the exit, then SIGKILL.
    void Stop(int iGraceMs)
    {
        if (state() == QProcess::NotRunning)
            return;
        if (iGraceMs > 0) {
            terminate();
            if (waitForFinished(iGraceMs))
                return;
        }
        kill();
        waitForFinished(5000);
    }

    void KillHard()
    {
        if (processId() > 0)
            ::kill(pid_t(processId()), SIGKILL);
        waitForFinished(5000);
    }

protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

// Reads the child's stdout until "listening on ADDR:PORT" (the service and s3rver both say it); the port, or 0.
inline int WaitForListening(Child& c, int iMs, QByteArray* pSaid = nullptr)
{
    const QRegularExpression re(QStringLiteral("listening on [0-9.]+:(\\d+)"));
    QByteArray said;
    QElapsedTimer t;
    t.start();
    int port = 0;
    while (port == 0 && t.elapsed() < iMs && c.state() != QProcess::NotRunning) {
        c.waitForReadyRead(100);
        said += c.readAllStandardOutput();
        const auto m = re.match(QString::fromUtf8(said));
        if (m.hasMatch())
            port = m.captured(1).toInt();
    }
    if (pSaid)
        *pSaid = said;
    return port;
}

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort()
{
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? int(s.serverPort()) : 0;
}

inline QString NginxExecutable()
{
    if (QFileInfo(QStringLiteral("/usr/sbin/nginx")).isExecutable())
        return QStringLiteral("/usr/sbin/nginx");
    return QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

inline QString S3rverScript(const QString& strSourceDir)
{
    for (const QString& rel : {QStringLiteral(".cache/node-s3rver/node_modules/s3rver/bin/s3rver.js"),
                               QStringLiteral("tests/storage/node_modules/s3rver/bin/s3rver.js")}) {
        const QString p = QDir(strSourceDir).filePath(rel);
        if (QFile::exists(p))
            return p;
    }
    return QString();
}

// s3rver on a free port of 127.0.0.1 with the given bucket; its endpoint, or empty with strWhy.
inline QString StartS3rver(Child& c, const QString& strSourceDir, const QString& strDataDir, const QString& strBucket,
                           QString& strWhy)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString script = S3rverScript(strSourceDir);
    if (node.isEmpty() || script.isEmpty()) {
        strWhy = QStringLiteral("node or s3rver missing: run scripts/deps.d/storage.sh");
        return QString();
    }
    c.setProcessChannelMode(QProcess::MergedChannels);
    c.start(node, {script, QStringLiteral("-d"), strDataDir, QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                   QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("--configure-bucket"), strBucket});
    QByteArray said;
    const int port = WaitForListening(c, 20000, &said);
    if (port == 0) {
        strWhy = QStringLiteral("s3rver did not start: ") + QString::fromUtf8(said.left(2000));
        return QString();
    }
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// One faceservice instance on iPort (0: a free one); the port, or 0 with strWhy. extraEnv: NAME=value
// pairs; prefix: a command it is started under (taskset -c ...).
inline int StartService(Child& c, const QString& strIni, const QString& strLog, QString& strWhy,
                        const QStringList& extraEnv = QStringList(), const QStringList& prefix = QStringList(), int iPort = 0)
{
    const QString exe = qEnvironmentVariable("DVZ_BINARY_DIR") + QStringLiteral("/bin/faceservice");
    if (!QFileInfo(exe).isExecutable()) {
        strWhy = QStringLiteral("no faceservice at ") + exe;
        return 0;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DVZ_FACESERVICE_TOKEN_SECRET"));
    for (const QString& kv : extraEnv)
        env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    c.setProcessEnvironment(env);
    c.setStandardErrorFile(strLog);
    QStringList args = {QStringLiteral("--port"), QString::number(iPort), QStringLiteral("--config"), strIni};
    if (prefix.isEmpty()) {
        c.start(exe, args);
    } else {
        c.start(prefix.first(), prefix.mid(1) + QStringList{exe} + args);
    }
    const int port = WaitForListening(c, 30000);
    if (port == 0)
        strWhy = QStringLiteral("faceservice did not say its port: ") + QString::fromUtf8(ReadFile(strLog).right(2000));
    return port;
}

// The site of deploy/ with its upstream servers replaced by `upstreams` (host:port, each keeping the
// parameters of the site's first server line) and its listen lines by one on 127.0.0.1:iPort.
// Empty with strWhy when the site does not have the shape this relies on.
inline QByteArray SiteFor(const QByteArray& site, const QStringList& upstreams, int iPort, QString& strWhy)
{
    QList<QByteArray> out;
    bool inUpstream = false, serversDone = false, listenDone = false;
    int depth = 0;
    QByteArray params;
    for (const QByteArray& raw : site.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("upstream ") && line.endsWith('{'))
            inUpstream = true;
        if (inUpstream && line.startsWith("server ") && line.endsWith(';')) {
            if (!serversDone) {
                const QList<QByteArray> words = line.left(line.size() - 1).split(' ');
                params = words.mid(2).join(' ');
                for (const QString& u : upstreams)
                    out << "    server " + u.toUtf8() + (params.isEmpty() ? QByteArray() : ' ' + params) + ';';
                serversDone = true;
            }
            continue;
        }
        if (!inUpstream && line.startsWith("listen ") && line.endsWith(';')) {
            if (!listenDone)
                out << "    listen 127.0.0.1:" + QByteArray::number(iPort) + ';';
            listenDone = true;
            continue;
        }
        depth += line.count('{') - line.count('}');
        if (inUpstream && depth == 0 && line.contains('}'))
            inUpstream = false;
        out << raw;
    }
    if (!serversDone || !listenDone) {
        strWhy = QStringLiteral("the site has no upstream server lines or no listen line");
        return QByteArray();
    }
    return out.join('\n') + '\n';
}

// nginx (master and worker processes, or a single process) on the site, in prefix `dir`; its
// port, or 0 with strWhy (the checked configuration's or the error log's text).
inline int StartNginx(Child& c, const QString& dir, const QByteArray& site, const QStringList& upstreams, QString& strWhy,
                      int iWorkers = 0)
{
    const QString nginx = NginxExecutable();
    if (nginx.isEmpty()) {
        strWhy = QStringLiteral("nginx missing (Debian package nginx; scripts/install-deps.sh installs it)");
        return 0;
    }
    QDir().mkpath(dir + QStringLiteral("/tmp"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = FreePort();
        QByteArray ourSite = SiteFor(site, upstreams, port, strWhy);
        if (ourSite.isEmpty())
            return 0;
        const QByteArray d = QDir(dir).absolutePath().toUtf8();
        ourSite.replace("/var/log/nginx/", d + '/'); // the site's own logs, in the folder
        QByteArray conf = "daemon off;\n"
                          "pid " + d + "/nginx.pid;\n"
                          "error_log " + d + "/error.log info;\n";
        conf += iWorkers > 0 ? "worker_processes " + QByteArray::number(iWorkers) + ";\n" : QByteArray("master_process off;\n");
        // As root the worker processes would switch to nobody, who cannot write into the test's folder.
        if (iWorkers > 0 && ::geteuid() == 0)
            conf += "user root;\n";
        conf += "events { worker_connections 1024; }\n"
                "http {\n"
                "    access_log " + d + "/access.log;\n"
                "    client_body_temp_path " + d + "/tmp/body;\n"
                "    proxy_temp_path " + d + "/tmp/proxy;\n"
                "    fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
                "    uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                "    scgi_temp_path " + d + "/tmp/scgi;\n"
                "    include " + d + "/site.conf;\n"
                "}\n";
        if (!WriteFile(dir + QStringLiteral("/site.conf"), ourSite) || !WriteFile(dir + QStringLiteral("/nginx.conf"), conf)) {
            strWhy = QStringLiteral("cannot write the nginx configuration into ") + dir;
            return 0;
        }
        const QStringList args = {QStringLiteral("-p"), dir + QLatin1Char('/'), QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf"),
                                  QStringLiteral("-e"), dir + QStringLiteral("/error.log")};
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(nginx, args + QStringList{QStringLiteral("-t")});
        if (!check.waitForFinished(20000) || check.exitCode() != 0) {
            strWhy = QStringLiteral("nginx -t refused the configuration: ") + QString::fromUtf8(check.readAll());
            return 0;
        }
        QFile::remove(dir + QStringLiteral("/error.log"));
        c.setProcessChannelMode(QProcess::MergedChannels);
        c.start(nginx, args);
        // Up once something accepts on the port; a port taken in between makes nginx exit: try another.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && c.state() != QProcess::NotRunning) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(port));
            // Something else that took the port in between would answer too: nginx itself must still run.
            if (probe.waitForConnected(200)) {
                c.waitForFinished(100);
                if (c.state() == QProcess::Running)
                    return port;
                break;
            }
            c.waitForFinished(100);
        }
        c.Stop(2000);
        strWhy = QStringLiteral("nginx did not start: ") + QString::fromUtf8(ReadFile(dir + QStringLiteral("/error.log")).right(2000));
        if (!strWhy.contains(QLatin1String("Address already in use")))
            return 0;
    }
    return 0;
}
} // namespace DeployKit

#endif // DEPLOYKIT_H
