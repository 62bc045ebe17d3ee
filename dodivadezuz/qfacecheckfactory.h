#ifndef QFACECHECKFACTORY_H
#define QFACECHECKFACTORY_H

#include "dodivadezuz_global.h"

#include <QObject>
#include <QVariant>

class QFaceCompCheckBase;
class QLivenessCheckBase;

// Turns a service number into a checker owned by parent, or null for an unknown number.
class DODIVADEZUZ_EXPORT QFaceCheckFactory : public QObject
{
    Q_OBJECT
public:
    explicit QFaceCheckFactory(QObject* parent = nullptr);
    ~QFaceCheckFactory() override;

    // 0 Baidu, 1 Tencent, 2 the local engine.
    static QFaceCompCheckBase* CreateFaceCompCheck(int iService, const QVariant& varRule, QObject* parent);
    // 0 Baidu, 1 Tencent.
    static QLivenessCheckBase* CreateLivenessCheck(int iService, const QVariant& varRule, QObject* parent);
};

#endif // QFACECHECKFACTORY_H
