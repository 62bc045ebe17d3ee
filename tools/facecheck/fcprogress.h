#ifndef FCPROGRESS_H
#define FCPROGRESS_H

// Progress on stderr: one rewritten line on a terminal, plain lines otherwise.

#include <QFile>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

class FcProgress
{
public:
    FcProgress();
    ~FcProgress();

    // The current state; on a terminal it replaces the previous one, otherwise it is printed once.
    void Status(const QString& text);
    // A line that stays (a retry, a stage), printed above the status on a terminal.
    void Note(const QString& text);
    // Clears the status line before normal output.
    void Clear();
    bool IsTerminal() const { return m_bTty; }

private:
    void Write(const QByteArray& bytes);

    bool m_bTty;
    QString m_strStatus;
};

// Follows the log file of the library from its current end and reports the retries it records
// (failed uploads, busy services), which the threads report nowhere else.
class FcLogTail : public QObject
{
    Q_OBJECT
public:
    explicit FcLogTail(QObject* parent = nullptr);
    void Poll();

signals:
    void Event(const QString& text);

private:
    QFile m_file;
    qint64 m_pos;
    QByteArray m_pending;
    QTimer* m_pTimer;
};

// Turns SIGINT and SIGTERM (on Windows: Ctrl-C, Ctrl-Break and closing the console) into a Qt signal
// on the main thread; a second one ends the process at once.
class FcInterrupt : public QObject
{
    Q_OBJECT
public:
    explicit FcInterrupt(QObject* parent = nullptr);
    ~FcInterrupt() override;
    bool WasInterrupted() const { return m_bSeen; }

signals:
    void Interrupted(int iSignal);

private slots:
    void OnReadable();

private:
#ifndef Q_OS_WIN
    QSocketNotifier* m_pNotifier = nullptr;
#endif
    bool m_bSeen = false;
};

#endif // FCPROGRESS_H
