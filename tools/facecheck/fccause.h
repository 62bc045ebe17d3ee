#ifndef FCCAUSE_H
#define FCCAUSE_H

// Why a check did not pass, in one line a person understands, naming the file, address or setting
// involved. Every mapping from a failure's kind to its cause lives here: the library's log lines (by
// the kind of event, not by their exact words), the face engine's errors, the result codes, and what
// facecheck finds out itself (a service that does not answer, a store that cannot be written).

#include "fcoptions.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

struct FcLogEvent
{
    enum Kind { None, UploadRetry, CompBusy, LiveBusy, StorageFailed, ServiceFailed, SeriesRefused };
    Kind kind = None;
    QString text; // retries: the note to show; failures: the log line's own explanation; series: reason and photos
};

// The kind of a line of the library's log file.
FcLogEvent FcClassifyLogLine(const QByteArray& line);

// What a cloud service's quality code (1..10, as the liveness and comparison details carry it) found.
QString FcQualityFinding(int iQualityCode);

// What the settings say, for messages: "[group] key in FILE", or that it is the default.
QString FcSettingRef(const QString& strGroup, const QString& strKey);

// Main thread only: it probes services and asks the face engine, and keeps what it learnt.
class FcCauses
{
public:
    static FcCauses& Instance();

    void NoteLog(const FcLogEvent& e);
    // Remembered failures of the storage and the services are dropped (a new single check starts).
    void ForgetLog();

    // The cause of a check that did not pass; empty when it passed.
    QString Diagnose(const QJsonObject& record, const FcOptions& opt);

    // Why the face engine cannot use a photo (or finds no face in it); empty when it can.
    QString EngineCause(const QString& strPhoto, const QString& strRole);
    // Why uploads into the object store fail.
    QString StorageCause();
    // Why a call to a cloud face service (0 Baidu, 1 Tencent) failed.
    QString ServiceCause(int iService);

private:
    QString Probe(const QString& strUrl); // empty when something accepts a connection there
    QString LastAnswer() const;           // "; its last answer: .." from the log, or empty
    // Why the series check refused the live photos (the liveness details' seriesCheck value).
    QString SeriesCause(const QString& strReason, const QJsonObject& record);

    QHash<QString, QString> m_probes;
    QString m_strStorageDetail;
    QString m_strServiceDetail;
    QString m_strSeriesDetail;
};

#endif // FCCAUSE_H
