#ifndef QFACECHECKBASE_H
#define QFACECHECKBASE_H

#include "dodivadezuz_global.h"

#include <QObject>
#include <QString>
#include <QVariant>

// Common base of the checkers: the service code of the load notice and the check type.
class DODIVADEZUZ_EXPORT QFaceCheckBase : public QObject
{
    Q_OBJECT
public:
    explicit QFaceCheckBase(QObject* parent = nullptr);
    ~QFaceCheckBase() override;

    virtual void SetRule(const QVariant& varRule);
    virtual void SetImgType(int iType);
    // Sends the load notice to the exam server; nothing waits for the answer.
    virtual void QueryModality();

private slots:
    virtual void SlotQureyModalityFinished(QVariant varValue);

protected:
    QString m_strModalityCode;
    int m_iCheckImgType;
};

#endif // QFACECHECKBASE_H
