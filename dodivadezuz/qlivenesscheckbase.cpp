#include "qlivenesscheckbase.h"

#include "dvzlog_p.h"

QLivenessCheckBase::QLivenessCheckBase(QObject* parent) : QFaceCheckBase(parent) {}

QLivenessCheckBase::~QLivenessCheckBase() = default;

void QLivenessCheckBase::SetLiveImgList(const QVariant&) {}

int QLivenessCheckBase::StartLiveCheckModality(double*)
{
    return FC_RSLT_PASS;
}

ST_ImgFaceCheckPath QLivenessCheckBase::GetLiveRsltImg()
{
    return ST_ImgFaceCheckPath();
}

int QLivenessCheckBase::GetQualityCode()
{
    return 0;
}

ST_BDLiveChek_Rule QLivenessCheckBase::RuleFromVariant(const QVariant& varRule)
{
    const int iType = qMetaTypeId<ST_BDLiveChek_Rule>();
    if (varRule.userType() == iType)
        return varRule.value<ST_BDLiveChek_Rule>();
    QVariant converted = varRule;
    if (converted.isValid() && converted.convert(iType))
        return converted.value<ST_BDLiveChek_Rule>();
    DVZ_LOG_INFO(QStringLiteral("liveness rule of type %1 is not ST_BDLiveChek_Rule, the default rule is used")
                    .arg(QString::fromLatin1(varRule.typeName() ? varRule.typeName() : "invalid")));
    return ST_BDLiveChek_Rule();
}

QList<ST_ImgFaceCheckPath> QLivenessCheckBase::ImgListFromVariant(const QVariant& varImgList)
{
    if (varImgList.userType() == qMetaTypeId<QList<ST_ImgFaceCheckPath>>())
        return varImgList.value<QList<ST_ImgFaceCheckPath>>();
    return QList<ST_ImgFaceCheckPath>();
}
