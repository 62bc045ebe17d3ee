#ifndef FCPROGRESS_H
#define FCPROGRESS_H

// Progress on stderr: one rewritten line on a terminal (unless stdout goes into a pipe, whose reader
// may print on the same terminal), plain lines otherwise.

#include <QFile>
#include <QHash>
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

// The library's log goes into the user's state folder ($XDG_STATE_HOME/dodivadezuz, else
// ~/.local/state/dodivadezuz; on Windows the local application data folder) unless [log] file names
// one; the settings file's folder may be the install's bin/. Call once the settings file is known.
void FcUseUserLogFolder();

// Follows the log file of the library from its current end and reports the retries it records
// (failed uploads with the photo and the store's reason, busy services), which the threads report
// nowhere else.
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
    QHash<QByteArray, QString> m_uploading; // log thread id -> the photo it last began to upload
    QString m_strStoreSaid;                 // the store's last failure line since the last retry line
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
