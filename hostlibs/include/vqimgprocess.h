#ifndef VQIMGPROCESS_H
#define VQIMGPROCESS_H

// Image analysis of the library VQImgProcess.

#include <QString>
#include <QtCore/qglobal.h>

#include "facecheckrecords.h"

#if defined(VQIMGPROCESS_LIBRARY)
#  define VQIMGPROCESS_EXPORT Q_DECL_EXPORT
#else
#  define VQIMGPROCESS_EXPORT Q_DECL_IMPORT
#endif

// Measures the image named by stData.strLocalPath: fills dQuality, iDetectFaceNum, iQualityExt1,
// iQualityExt2 and dMultiFaceScore, and leaves at -1 what it cannot measure.
VQIMGPROCESS_EXPORT bool VQ_DetectFaceQuality(ST_ImgQUlityData& stData);

// Compares the faces of two local image files; on true fScore holds a similarity from 0 to 100.
VQIMGPROCESS_EXPORT bool VQ_PerformFaceComparison(const QString& strImgA, const QString& strImgB, float& fScore);

#endif // VQIMGPROCESS_H
