#include "zrinternet_double.h"
#include "unsharedcopy.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace
{
QMutex g_mutex;
QList<QueryDouble::Call> g_calls;
bool g_result = true;
QVariant g_answer;
std::atomic<int> g_instanceCalls{0};
} // namespace

class QQueryConcurrentAbililtyPrivate {};

QQueryConcurrentAbililty::QQueryConcurrentAbililty() : d(nullptr) {}
QQueryConcurrentAbililty::~QQueryConcurrentAbililty() = default;

QQueryConcurrentAbililty* QQueryConcurrentAbililty::Instance()
{
    ++g_instanceCalls;
    static QQueryConcurrentAbililty* s = new QQueryConcurrentAbililty;
    return s;
}

bool QQueryConcurrentAbililty::QueryAbility(QObject* pReceiver, const QString& strCode)
{
    QVariant answer;
    bool result;
    {
        QMutexLocker lock(&g_mutex);
        g_calls.append({pReceiver, strCode, QThread::currentThreadId()});
        answer = g_answer;
        result = g_result;
    }
    if (result && answer.isValid() && pReceiver)
        QMetaObject::invokeMethod(pReceiver, "SlotQureyModalityFinished", Qt::QueuedConnection, Q_ARG(QVariant, answer));
    return result;
}

namespace QueryDouble
{
void Reset()
{
    QMutexLocker l(&g_mutex);
    g_calls.clear();
    g_result = true;
    g_answer = QVariant();
    g_instanceCalls = 0;
}
void SetResult(bool b) { QMutexLocker l(&g_mutex); g_result = b; }
void SetAnswer(const QVariant& v) { QMutexLocker l(&g_mutex); g_answer = v; }
QList<Call> Calls() { QMutexLocker l(&g_mutex); return UnsharedCopy(g_calls); }
int InstanceCalls() { return g_instanceCalls; }
} // namespace QueryDouble
