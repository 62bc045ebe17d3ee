#ifndef VQIMGPROCESS_DOUBLE_H
#define VQIMGPROCESS_DOUBLE_H

// Control of the VQImgProcess double. An answer is chosen per call: the one set for the image's path,
// else the next queued one, else the default.

#include "vqimgprocess.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QThread>

namespace ImgDouble
{
struct Quality
{
    bool ok = true;
    double dQuality = 90.0;
    int iDetectFaceNum = 1;
    int iQualityExt1 = 50;
    int iQualityExt2 = 50;
    double dMultiFaceScore = -1.0;
};

struct Compare
{
    bool ok = true;
    float fScore = 90.0f;
};

struct QualityCall
{
    QString path;
    int iFaceNumIn = 0;         // iFaceNum of the record handed in
    int iDetectFaceNumIn = 0;   // iDetectFaceNum of the record handed in
    Qt::HANDLE thread = nullptr;
};

struct CompareCall
{
    QString pathA;
    QString pathB;
    Qt::HANDLE thread = nullptr;
};

VQIMGPROCESS_EXPORT void Reset(); // answers and calls cleared, defaults restored
VQIMGPROCESS_EXPORT void SetDefaultQuality(const Quality& a);
VQIMGPROCESS_EXPORT void QueueQuality(const Quality& a);
VQIMGPROCESS_EXPORT void SetQualityForPath(const QString& path, const Quality& a);
VQIMGPROCESS_EXPORT void SetDefaultCompare(const Compare& a);
VQIMGPROCESS_EXPORT void QueueCompare(const Compare& a);
VQIMGPROCESS_EXPORT void SetCompareForPath(const QString& pathB, const Compare& a); // by the second image
VQIMGPROCESS_EXPORT QList<QualityCall> QualityCalls();
VQIMGPROCESS_EXPORT QList<CompareCall> CompareCalls();
} // namespace ImgDouble

#endif
