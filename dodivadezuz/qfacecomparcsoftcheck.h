#ifndef QFACECOMPARCSOFTCHECK_H
#define QFACECOMPARCSOFTCHECK_H

#include "qfacecompcheckbase.h"

// Comparison of two local image files with the local engine; needs no network.
class DODIVADEZUZ_EXPORT QFaceCompArcSoftCheck : public QFaceCompCheckBase
{
    Q_OBJECT
public:
    explicit QFaceCompArcSoftCheck(QObject* parent = nullptr);
    ~QFaceCompArcSoftCheck() override;

    int StartFaceCompModality(double* pScore) override;
};

#endif // QFACECOMPARCSOFTCHECK_H
