#ifndef QLIVENESSTENCENTCHECK_H
#define QLIVENESSTENCENTCHECK_H

#include "qlivenesscheckbase.h"

// Liveness of one stored photo, the first of the list, through the Tencent service.
class DODIVADEZUZ_EXPORT QLivenessTencentChk : public QLivenessCheckBase
{
    Q_OBJECT
public:
    explicit QLivenessTencentChk(QObject* parent = nullptr);
    ~QLivenessTencentChk() override;

    void SetRule(const QVariant& varRule) override;
    void SetLiveImgList(const QVariant& varImgList) override;
    int StartLiveCheckModality(double* pScore) override;
    ST_ImgFaceCheckPath GetLiveRsltImg() override;

private:
    ST_ImgFaceCheckPath m_stLiveImg;
    ST_BDLiveChek_Rule m_stTCLiveRule;
};

#endif // QLIVENESSTENCENTCHECK_H
