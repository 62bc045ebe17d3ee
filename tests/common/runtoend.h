#ifndef DVZ_TEST_RUNTOEND_H
#define DVZ_TEST_RUNTOEND_H

// Runs a check thread as a host does: starts it and runs the host's event loop until finished()
// has been delivered there (so every queued slot of the run came before) or the bound passed.

#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace DvzTestKit
{
// True when the thread finished within iTimeoutMs.
inline bool RunToEnd(QThread* pThread, int iTimeoutMs = 30000)
{
    QEventLoop loop;
    QObject::connect(pThread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(iTimeoutMs, &loop, &QEventLoop::quit);
    pThread->start();
    loop.exec();
    return pThread->wait(5000);
}
} // namespace DvzTestKit

#endif // DVZ_TEST_RUNTOEND_H
