#ifndef ZRINTERNET_DOUBLE_H
#define ZRINTERNET_DOUBLE_H

// Control of the ZRInternet double: records every load query and, when an answer is set, delivers it
// to the receiver's SlotQureyModalityFinished by name, queued.

#include "zrinternet.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QVariant>

namespace QueryDouble
{
struct Call
{
    QObject* receiver = nullptr;
    QString code;
    Qt::HANDLE thread = nullptr;
};

ZRINTERNET_EXPORT void Reset(); // calls cleared; result true; no answer
ZRINTERNET_EXPORT void SetResult(bool bSent);
ZRINTERNET_EXPORT void SetAnswer(const QVariant& varAnswer); // invalid QVariant: no answer
ZRINTERNET_EXPORT QList<Call> Calls();
ZRINTERNET_EXPORT int InstanceCalls(); // times Instance() was called
} // namespace QueryDouble

#endif
