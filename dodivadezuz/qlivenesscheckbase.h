#ifndef QLIVENESSCHECKBASE_H
#define QLIVENESSCHECKBASE_H

#include "facecheckrecords.h"
#include "qfacecheckbase.h"

// Base of the liveness checkers: photos in, one liveness call, the judged photo and the quality code out.
class DODIVADEZUZ_EXPORT QLivenessCheckBase : public QFaceCheckBase
{
    Q_OBJECT
public:
    explicit QLivenessCheckBase(QObject* parent = nullptr);
    ~QLivenessCheckBase() override;

    // varImgList holds a QList<ST_ImgFaceCheckPath>.
    virtual void SetLiveImgList(const QVariant& varImgList);
    virtual int StartLiveCheckModality(double* pScore);
    virtual ST_ImgFaceCheckPath GetLiveRsltImg();
    virtual int GetQualityCode();

protected:
    // The rule held by (or converted from) varRule, else the default rule with a log line saying so.
    static ST_BDLiveChek_Rule RuleFromVariant(const QVariant& varRule);
    // The photo list held by varImgList; an empty list when it holds another user type.
    static QList<ST_ImgFaceCheckPath> ImgListFromVariant(const QVariant& varImgList);
};

#endif // QLIVENESSCHECKBASE_H
