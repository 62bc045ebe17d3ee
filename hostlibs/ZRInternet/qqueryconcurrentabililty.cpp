// Placeholder until the load notice lands: nothing is sent.
#include "zrinternet.h"

class QQueryConcurrentAbililtyPrivate {};

QQueryConcurrentAbililty::QQueryConcurrentAbililty() : d(nullptr) {}
QQueryConcurrentAbililty::~QQueryConcurrentAbililty() = default;

QQueryConcurrentAbililty* QQueryConcurrentAbililty::Instance()
{
    static QQueryConcurrentAbililty* s = new QQueryConcurrentAbililty;
    return s;
}

bool QQueryConcurrentAbililty::QueryAbility(QObject*, const QString&) { return false; }
