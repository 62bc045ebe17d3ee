#ifndef FCCHECKJOB_H
#define FCCHECKJOB_H

// One check, driven as a host drives it: the thread objects live on the main thread, whose event
// loop runs; the inputs and the rule are set, the limit timer and the thread are started, and the
// result is read after finished().

#include "fcoptions.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <optional>

class FcLogTail;
class FcRegisteredStore;
class QFaceCheckThreadBase;
class QFaceDetectThread;

struct FcCheckInput
{
    FcCommand command = FcCommand::None;
    QStringList photos; // detect: the photo; compare: the live photo; liveness: all; exam-liveness: current
    QString registered;
    std::optional<int> faces;
    QString inputError; // set when the input was unusable before any check (batch rows)
};

enum class FcVerdict { Passed = 0, NotPassed = 1, Error = 2 };

class FcCheckJob : public QObject
{
    Q_OBJECT
public:
    FcCheckJob(const FcOptions& opt, const FcCheckInput& in, FcRegisteredStore* store, QObject* parent = nullptr);
    ~FcCheckJob() override;

    // The log is read up to date before a failure's cause is looked for.
    void SetLogTail(FcLogTail* tail) { m_pTail = tail; }
    void Start();
    // Ends the running check early: its thread sees the time-out flag at its next poll.
    void Interrupt();
    bool IsDone() const { return m_bDone; }

    QJsonObject Record() const { return m_record; }
    FcVerdict Verdict() const { return m_verdict; }

signals:
    void Progress(const QString& text);
    void Finished();

private:
    void JudgeChallenge();
    void StartCheck();
    void OnRegistered(const QString& url, const QString& key, const QString& error);
    void Measure();
    void OnMeasured();
    void RunCheck();
    void OnCheckFinished();
    void Fail(const QString& error);
    void Done();
    void Identify();
    bool NeedsRegisteredAddress() const;

    FcOptions m_opt;
    FcCheckInput m_in;
    FcRegisteredStore* m_pStore;
    FcLogTail* m_pTail = nullptr;
    QThread* m_pIdentify = nullptr;
    QElapsedTimer m_clock;
    QJsonObject m_record;
    FcVerdict m_verdict = FcVerdict::Error;
    bool m_bDone = false;
    bool m_bInterrupted = false;
    QString m_strRegisteredUrl;
    int m_iLiveFaces = 1;
    QPointer<QFaceDetectThread> m_pMeasure;
    QPointer<QFaceCheckThreadBase> m_pThread;
    QJsonArray m_stages;
};

#endif // FCCHECKJOB_H
