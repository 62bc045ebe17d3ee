#ifndef VQLOG_DOUBLE_H
#define VQLOG_DOUBLE_H

// Control of the VQLog double: records every line written, with level and thread.

#include "vqlog.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

namespace LogDouble
{
struct VQLOG_EXPORT Record
{
    QString text;       // the whole text handed to WriteLogCString
    int level = 0;
    Qt::HANDLE thread = nullptr;

    // The message part of "<file>, line:<n>, <message>" (the whole text when it has no such form).
    QString message() const;
    QString file() const;
    int line() const;
};

VQLOG_EXPORT QList<Record> Records();
VQLOG_EXPORT QStringList Messages();   // message() of every record, in order
VQLOG_EXPORT void Clear();
VQLOG_EXPORT void SetNullInstance(bool bNull); // GetInstance() returns null while set
} // namespace LogDouble

#endif
