#ifndef FCHTML_H
#define FCHTML_H

// The batch report: one self-contained HTML page (styles and photos inside it) with a summary, and
// per check a thumbnail, the verdict and scores, and the annotated photo of each check that failed.

#include <QJsonObject>
#include <QList>
#include <QString>

bool FcWriteHtmlReport(const QString& strFile, const QList<QJsonObject>& records, const QJsonObject& summary,
                       QString& strError);

#endif // FCHTML_H
