#include "qfacecheckfactory.h"

#include "qfacecomparcsoftcheck.h"
#include "qfacecompbaiducheck.h"
#include "qfacecomptencentcheck.h"
#include "qlivenessbaiducheck.h"
#include "qlivenesstencentcheck.h"

QFaceCheckFactory::QFaceCheckFactory(QObject* parent) : QObject(parent) {}

QFaceCheckFactory::~QFaceCheckFactory() = default;

QFaceCompCheckBase* QFaceCheckFactory::CreateFaceCompCheck(int iService, const QVariant& varRule, QObject* parent)
{
    QFaceCompCheckBase* pChecker = nullptr;
    switch (iService) {
    case 0: pChecker = new QFaceCompBaiduCheck(parent); break;
    case 1: pChecker = new QFaceCompTencentCheck(parent); break;
    case 2: pChecker = new QFaceCompArcSoftCheck(parent); break;
    default: return nullptr;
    }
    pChecker->SetRule(varRule);
    return pChecker;
}

QLivenessCheckBase* QFaceCheckFactory::CreateLivenessCheck(int iService, const QVariant& varRule, QObject* parent)
{
    QLivenessCheckBase* pChecker = nullptr;
    switch (iService) {
    case 0: pChecker = new QLivenessBaiduCheck(parent); break;
    case 1: pChecker = new QLivenessTencentChk(parent); break;
    default: return nullptr;
    }
    pChecker->SetRule(varRule);
    return pChecker;
}
