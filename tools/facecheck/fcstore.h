#ifndef FCSTORE_H
#define FCSTORE_H

// The copies of photos that checks leave in the embedded folder store (<root>/<bucket>/<key>):
// removing a check's copies when it ends (--no-keep), and the store command that shows and prunes them.

#include "fcoptions.h"

#include <QJsonObject>
#include <QStringList>

namespace FcStore
{
// The folder store's root, or empty when the storage is not the folder store.
QString Root();
// Object keys of the copies a check's record names (its registered photo's excepted).
QStringList KeysOf(const QJsonObject& record);
// Deletes these copies from the folder store; returns the keys removed.
QStringList RemoveCopies(const QStringList& keys);
// facecheck store [--list | --prune [--older-than DAYS]]: exit status.
int Command(const FcOptions& opt);
} // namespace FcStore

#endif // FCSTORE_H
