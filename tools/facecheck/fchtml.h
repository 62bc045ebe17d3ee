#ifndef FCHTML_H
#define FCHTML_H

// The report of a whole run: one self-contained HTML page (styles and photos inside it, nothing
// fetched, no script). Its head says when, what command line, which settings file, pass marks and
// service; then the counts, a filter by verdict, one compact table row per checked thing (failures
// first, then by name) with a thumbnail, and a details section per row with the annotated photo of
// each failure, full size on a click.
//
// The page is built from generic rows, so that any command can have one: a batch of checks makes one
// row per check (FcBatchReportRow), another command may make one row per face, with columns of its own.

#include "fcoptions.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

using FcReportFacts = QList<QPair<QString, QString>>; // label, value; shown in this order

struct FcReportRow
{
    int index = 0;          // unique per row: the last sort key, and the row's anchors (#row-N, #check-N, #fig-N)
    QString verdict;        // "pass", "fail" (not passed) or "error"
    QString name;           // what the row is about (a file name): shown, and the sort key after the verdict
    QStringList cells;      // one per column of FcReportHead::columns, after the verdict and the name
    QString cause;          // in full in the details, shortened in the table
    QString photo;          // a local photo: the thumbnail, the link to the file, the annotated picture
    QString registered;     // a second local photo shown beside it (compare's registered photo), or empty
    bool annotate = false;  // the details show the photo annotated at kFcReportFullPx (failures)
    int figure = -1;        // annotate: the row whose details hold the picture (the faces of one photo share
                            // one, drawn once); -1: this row's own
    FcReportFacts facts;    // the details section
};

struct FcReportHead
{
    QString title;              // "detect --batch photos/"
    QDateTime when;             // when the run ended
    QString commandLine;        // as run, already shown as FcShownCommandLine gives it
    QString settingsFile;       // the settings file the run used
    FcReportFacts settings;     // pass marks, service and the like, shown in the head in this order
    FcReportFacts counts;       // the run's counts ("checks", "passed", ...), shown as the summary table
    QStringList columns;        // the table's columns after "verdict" and "file"
};

// Longest side of the pictures on the page: thumbnails in the table, and the annotated picture of a
// failure (shown at the page's width, at this size on a click).
const int kFcReportThumbPx = 160;
const int kFcReportFullPx = 1600;

// Writes the page; false with strError naming the file when it cannot be written.
bool FcWriteReportPage(const QString& strFile, const FcReportHead& head, const QList<FcReportRow>& rows, QString& strError);

// The command line for people: the program's file name and the arguments, quoted for a shell where
// needed, with what may be a secret left out (addresses' user info, query and fragment; the value of
// an option or parameter named like a token, secret, password or key).
QString FcShownCommandLine(const QStringList& args);

// The batch's page: the head from the options and the summary line, one row per check record
// (identify's batch: FcWriteIdentifyReport's page, with the gallery of this process).
// deletedKeys: object keys of the copies --no-keep deleted; the page names none of them.
FcReportHead FcBatchReportHead(const FcOptions& opt, const QStringList& args, const QJsonObject& summary);
FcReportRow FcBatchReportRow(const QJsonObject& record, const QSet<QString>& deletedKeys);
bool FcWriteHtmlReport(const QString& strFile, const FcOptions& opt, const QStringList& args, const QList<QJsonObject>& records,
                       const QJsonObject& summary, const QSet<QString>& deletedKeys, QString& strError);

// identify's page: one row per face of each probe, left to right (a probe without a face, or one that
// could not be checked, has one row); the gallery (FcGallery::Summary) in the head. seconds: the run's.
FcReportHead FcIdentifyReportHead(const FcOptions& opt, const QStringList& args, const QList<QJsonObject>& records,
                                  const QJsonObject& gallery, double seconds);
QList<FcReportRow> FcIdentifyReportRows(const QList<QJsonObject>& records);
bool FcWriteIdentifyReport(const QString& strFile, const FcOptions& opt, const QStringList& args, const QList<QJsonObject>& records,
                           const QJsonObject& gallery, double seconds, QString& strError);

#endif // FCHTML_H
