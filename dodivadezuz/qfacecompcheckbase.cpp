#include "qfacecompcheckbase.h"

QFaceCompCheckBase::QFaceCompCheckBase(QObject* parent) : QFaceCheckBase(parent) {}

QFaceCompCheckBase::~QFaceCompCheckBase() = default;

void QFaceCompCheckBase::SetCompImg(const ST_ImgFaceCheckPath& stImgA, const ST_ImgFaceCheckPath& stImgB)
{
    m_stImgA = stImgA;
    m_stImgB = stImgB;
}

int QFaceCompCheckBase::StartFaceCompModality(double*)
{
    return -1;
}
