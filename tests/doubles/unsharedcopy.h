#ifndef DVZ_UNSHAREDCOPY_H
#define DVZ_UNSHAREDCOPY_H

#include <QList>

// A copy of a list that another thread appends to under a lock, made under that lock, that shares
// no storage with it. A plain copy shares it: the reader then reads the shared storage after the
// lock while the writer, seeing the copy gone, appends to that storage in place (Qt checks for the
// sharing without ordering the two), which is a race.
template <typename T>
QList<T> UnsharedCopy(const QList<T>& list)
{
    QList<T> copy;
    copy.reserve(list.size());
    for (const T& v : list)
        copy.append(v);
    return copy;
}

#endif // DVZ_UNSHAREDCOPY_H
