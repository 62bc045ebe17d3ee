#ifndef JUDGEQUEUE_H
#define JUDGEQUEUE_H

// A set of workers and the bounded queue in front of them (the service has one for judging photos and
// one for fetching them by address): a request waits for its answer no longer than its deadline, and
// when the workers and the queue are all taken it is refused at once, so a few heavy photos (or a slow
// store) cannot make every client wait.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class JudgeQueue
{
public:
    enum Outcome
    {
        Done,
        Full,     // every worker busy and the queue full: refused without waiting
        TimedOut, // not done by the deadline (it may still be running; its answer is dropped)
        Stopped   // the service is stopping
    };

    JudgeQueue(int iWorkers, int iMaxPending);
    ~JudgeQueue(); // waits for the running jobs
    JudgeQueue(const JudgeQueue&) = delete;
    JudgeQueue& operator=(const JudgeQueue&) = delete;

    // Runs fn on a worker and waits for it until iTimeoutMs have passed. fn must own what it uses:
    // after a time-out it may still run while its caller has gone.
    Outcome Run(std::function<void()> fn, int iTimeoutMs);

    // Drops the waiting jobs and wakes every caller (Stopped); running jobs run to their end.
    void Stop();
    // True once no job runs any more, false when some still run after iMs.
    bool WaitIdle(int iMs);

    // Jobs that may wait beyond the idle workers (a reload may change it; waiting jobs stay).
    void SetMaxPending(int iMaxPending);

    struct Load
    {
        int iWorkers = 0;
        int iRunning = 0; // jobs on a worker
        int iWaiting = 0; // jobs queued for one
    };
    Load Current();

private:
    struct Task
    {
        std::function<void()> fn;
        bool bStarted = false;
        bool bDone = false;
        bool bAbandoned = false;
    };

    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wakeWorker;
    std::condition_variable m_wakeCaller;
    std::deque<std::shared_ptr<Task>> m_pending;
    std::vector<std::thread> m_threads;
    int m_iMaxPending;
    int m_iIdle = 0;
    int m_iRunning = 0;
    bool m_bStopping = false;
};

#endif // JUDGEQUEUE_H
