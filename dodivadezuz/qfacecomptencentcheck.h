#ifndef QFACECOMPTENCENTCHECK_H
#define QFACECOMPTENCENTCHECK_H

#include "qfacecompcheckbase.h"

// Comparison of two stored photos, by their object-storage address, through the Tencent service.
class DODIVADEZUZ_EXPORT QFaceCompTencentCheck : public QFaceCompCheckBase
{
    Q_OBJECT
public:
    explicit QFaceCompTencentCheck(QObject* parent = nullptr);
    ~QFaceCompTencentCheck() override;

    int StartFaceCompModality(double* pScore) override;

private:
    QString m_strAppId;
};

#endif // QFACECOMPTENCENTCHECK_H
