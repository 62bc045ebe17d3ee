#ifndef DVZGUARD_P_H
#define DVZGUARD_P_H

// The one exception guard of the service libraries: runs an exported call so that no exception
// crosses the library boundary. Anything thrown (an allocation failure on a large photo or reply)
// becomes the call's failure result and an error line "<call> failed[: <what>]".

#include "dvzlog_p.h"

#include <QLatin1String>
#include <QString>

#include <exception>

namespace DvzGuard
{
template <typename R, typename F>
R Call(const char* pszCall, R fallback, F fn)
{
    try {
        return fn();
    } catch (const std::exception& e) {
        DVZ_LOG_ERROR(QStringLiteral("%1 failed: %2").arg(QLatin1String(pszCall), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        DVZ_LOG_ERROR(QStringLiteral("%1 failed").arg(QLatin1String(pszCall)));
    }
    return fallback;
}
} // namespace DvzGuard

#endif // DVZGUARD_P_H
