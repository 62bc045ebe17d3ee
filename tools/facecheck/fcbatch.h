#ifndef FCBATCH_H
#define FCBATCH_H

// Many checks at once: up to --jobs checks run at the same time, each written as one JSON line as
// it finishes, then a summary line. An interruption stops the running checks and starts no more.

#include "fccheckjob.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <cstdio>

class FcLogTail;
class FcProgress;
class FcRegisteredStore;

// Reads a pairs file: "registered,live[,faces]" per line, '#' comments, an optional header line;
// relative paths are taken from the file's folder. False with strError naming file and line.
bool FcReadPairs(const QString& strFile, QList<FcCheckInput>& out, QString& strError);
// What a folder held besides the photos a batch checks.
struct FcSkipped
{
    int notPhotos = 0;  // files that are not JPEG, PNG or BMP
    int subfolders = 0; // not searched
    QStringList examples;
};
// The JPEG, PNG and BMP photos of a folder, sorted by name, as checks of the command.
bool FcReadFolder(const QString& strFolder, FcCommand command, QList<FcCheckInput>& out, FcSkipped& skipped, QString& strError);

class FcBatch : public QObject
{
    Q_OBJECT
public:
    FcBatch(const FcOptions& opt, const QList<FcCheckInput>& inputs, FcRegisteredStore* store, FcProgress* progress,
            std::FILE* out, QObject* parent = nullptr);
    void SetSkipped(const FcSkipped& s) { m_skipped = s; }
    void SetLogTail(FcLogTail* tail) { m_pTail = tail; }

    void Start();
    void Interrupt();
    // 0 every check passed, 1 some did not pass or could not run, 130 interrupted.
    int ExitStatus() const;

signals:
    void Finished();

private:
    void Launch();
    void OnJobFinished(FcCheckJob* job, int index);
    void ShowProgress();
    void WriteLine(const QJsonObject& o);
    void Finish();

    FcOptions m_opt;
    QList<FcCheckInput> m_inputs;
    FcRegisteredStore* m_pStore;
    FcProgress* m_pProgress;
    std::FILE* m_pOut;
    FcLogTail* m_pTail = nullptr;
    FcSkipped m_skipped;
    QList<QJsonObject> m_records; // for the report page
    QList<FcCheckJob*> m_running;
    int m_iNext = 0;
    int m_iPassed = 0, m_iFailed = 0, m_iErrors = 0, m_iInterrupted = 0;
    double m_dCheckSeconds = 0;
    bool m_bStopping = false;
    bool m_bFinished = false;
    bool m_bReportFailed = false;
    QElapsedTimer m_clock;
};

#endif // FCBATCH_H
