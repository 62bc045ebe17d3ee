#ifndef QLIVENESSBAIDUCHECK_H
#define QLIVENESSBAIDUCHECK_H

#include "qlivenesscheckbase.h"
#include "vqbaidu.h"

#include <QByteArray>
#include <QList>

// Liveness of a series of stored photos, by their addresses, through the Baidu service.
class DODIVADEZUZ_EXPORT QLivenessBaiduCheck : public QLivenessCheckBase
{
    Q_OBJECT
public:
    explicit QLivenessBaiduCheck(QObject* parent = nullptr);
    ~QLivenessBaiduCheck() override;

    void SetRule(const QVariant& varRule) override;
    void SetLiveImgList(const QVariant& varImgList) override;
    int StartLiveCheckModality(double* pScore) override;
    ST_ImgFaceCheckPath GetLiveRsltImg() override;
    int GetQualityCode() override;

private:
    ST_BaiduFaceLiveRst m_stLiveRst;
    ST_BDLiveChek_Rule m_stBDLiveRule;
    QList<ST_ImgFaceCheckPath> m_listImg;
    QList<QByteArray> m_vecImgUtf8; // the request points into these strings
};

#endif // QLIVENESSBAIDUCHECK_H
