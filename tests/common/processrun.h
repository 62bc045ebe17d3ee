#ifndef DVZ_TESTKIT_PROCESSRUN_H
#define DVZ_TESTKIT_PROCESSRUN_H

// A program of the project run to its end, as a user or a host would start it: its exit status and
// what it wrote. A program that crashed, or was stopped because it outlasted the bound, has status -1
// (stderr "timed out" for the latter).

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace DvzTestKit
{
struct ProcessRun
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

inline ProcessRun RunProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ProcessRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
} // namespace DvzTestKit

#endif // DVZ_TESTKIT_PROCESSRUN_H
