#ifndef QFACECOMPBAIDUCHECK_H
#define QFACECOMPBAIDUCHECK_H

#include "qfacecompcheckbase.h"

#include <QByteArray>
#include <QList>

// Comparison of two stored photos, by their object-storage address, through the Baidu service.
class DODIVADEZUZ_EXPORT QFaceCompBaiduCheck : public QFaceCompCheckBase
{
    Q_OBJECT
public:
    explicit QFaceCompBaiduCheck(QObject* parent = nullptr);
    ~QFaceCompBaiduCheck() override;

    int StartFaceCompModality(double* pScore) override;

private:
    QList<QByteArray> m_vecImgUtf8; // the request points into these strings
};

#endif // QFACECOMPBAIDUCHECK_H
