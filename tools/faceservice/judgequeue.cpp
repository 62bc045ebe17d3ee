#include "judgequeue.h"

#include <algorithm>
#include <chrono>

JudgeQueue::JudgeQueue(int iWorkers, int iMaxPending) : m_iMaxPending(std::max(0, iMaxPending))
{
    for (int i = 0; i < std::max(1, iWorkers); ++i)
        m_threads.emplace_back([this] { Work(); });
}

JudgeQueue::~JudgeQueue()
{
    Stop();
    for (std::thread& t : m_threads)
        t.join();
}

JudgeQueue::Outcome JudgeQueue::Run(std::function<void()> fn, int iTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStopping)
        return Stopped;
    if (int(m_pending.size()) >= m_iIdle + m_iMaxPending)
        return Full;
    m_pending.push_back(task);
    m_wakeWorker.notify_one();
    m_wakeCaller.wait_until(lock, deadline, [&] { return task->bDone || m_bStopping; });
    if (task->bDone)
        return Done;
    task->bAbandoned = true;
    if (!task->bStarted)
        m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), task), m_pending.end());
    return m_bStopping ? Stopped : TimedOut;
}

void JudgeQueue::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    m_pending.clear();
    m_wakeWorker.notify_all();
    m_wakeCaller.notify_all();
}

bool JudgeQueue::WaitIdle(int iMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wakeCaller.wait_for(lock, std::chrono::milliseconds(iMs), [this] { return m_iRunning == 0; });
}

void JudgeQueue::SetMaxPending(int iMaxPending)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iMaxPending = std::max(0, iMaxPending);
}

JudgeQueue::Load JudgeQueue::Current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Load l;
    l.iWorkers = int(m_threads.size());
    l.iRunning = m_iRunning;
    l.iWaiting = int(m_pending.size());
    return l;
}

void JudgeQueue::Work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_iIdle;
        m_wakeWorker.wait(lock, [this] { return !m_pending.empty() || m_bStopping; });
        --m_iIdle;
        if (m_bStopping)
            return;
        std::shared_ptr<Task> task = m_pending.front();
        m_pending.pop_front();
        task->bStarted = true;
        ++m_iRunning;
        lock.unlock();
        try {
            task->fn();
        } catch (...) {
            // The job reports its own failures; nothing thrown may end the worker.
        }
        task->fn = nullptr; // what the job held goes now, also when its caller has gone
        lock.lock();
        --m_iRunning;
        task->bDone = true;
        m_wakeCaller.notify_all();
    }
}
