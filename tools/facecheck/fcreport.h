#ifndef FCREPORT_H
#define FCREPORT_H

// The result records as JSON, the meaning of the result codes, and the short verdict for people.

#include "facecheckrecords.h"

#include <QJsonObject>
#include <QString>

QString FcCodeMeaning(int iCode);
// What the result code, the step code and the check code are, and the meaning of every code.
QString FcCodesText();

QJsonObject FcToJson(const ST_ImgQUlityData& r);
QJsonObject FcToJson(const ST_FaceCheckRsult& r);

// A few lines: what was checked, the verdict, the result code with its meaning, the scores, the
// check code and the object keys; from the JSON record a check produced.
QString FcHumanVerdict(const QJsonObject& record);

// Batches as a spreadsheet: the header row, and one row per check record.
QString FcCsvHeader();
QString FcCsvRow(const QJsonObject& record);

#endif // FCREPORT_H
