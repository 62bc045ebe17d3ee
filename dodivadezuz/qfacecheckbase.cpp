#include "qfacecheckbase.h"

#include "dvzlog_p.h"
#include "zrinternet.h"

QFaceCheckBase::QFaceCheckBase(QObject* parent) : QObject(parent), m_iCheckImgType(1) {}

QFaceCheckBase::~QFaceCheckBase() = default;

void QFaceCheckBase::SetRule(const QVariant&) {}

void QFaceCheckBase::SetImgType(int iType)
{
    m_iCheckImgType = iType;
}

void QFaceCheckBase::QueryModality()
{
    // A host's own internet library might have no instance; the check goes on without the notice.
    if (QQueryConcurrentAbililty* pQuery = QQueryConcurrentAbililty::Instance())
        pQuery->QueryAbility(this, QString(m_strModalityCode));
}

void QFaceCheckBase::SlotQureyModalityFinished(QVariant)
{
    DVZ_LOG_DEBUG(QStringLiteral("RMWLC_SlotQureyModalityFinished"));
}
