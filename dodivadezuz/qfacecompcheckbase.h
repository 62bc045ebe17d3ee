#ifndef QFACECOMPCHECKBASE_H
#define QFACECOMPCHECKBASE_H

#include "facecheckrecords.h"
#include "qfacecheckbase.h"

// Base of the comparison checkers: the two images and the comparison rule.
class DODIVADEZUZ_EXPORT QFaceCompCheckBase : public QFaceCheckBase
{
    Q_OBJECT
public:
    explicit QFaceCompCheckBase(QObject* parent = nullptr);
    ~QFaceCompCheckBase() override;

    virtual void SetCompImg(const ST_ImgFaceCheckPath& stImgA, const ST_ImgFaceCheckPath& stImgB);
    // One comparison: returns a result code and writes the 0..100 score through pScore where it has one.
    virtual int StartFaceCompModality(double* pScore);

protected:
    ST_ImgFaceCheckPath m_stImgA; // the standard (registered) photo
    ST_ImgFaceCheckPath m_stImgB; // the photo compared with it

public:
    ST_FaceComp_Rule m_stFaceCompRule; // overwritten whole by the threads before each comparison
};

#endif // QFACECOMPCHECKBASE_H
