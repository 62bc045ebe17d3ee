#ifndef DVZSHA256_P_H
#define DVZSHA256_P_H

// SHA-256 for the service libraries: OpenSSL's digest where the build has it (DVZ_WITH_OPENSSL), which is
// several times faster than Qt's on a model file or a whole photo, Qt's own otherwise. Static library
// dvz_sha256 (hostlibs/common).

#include <QByteArray>

namespace DvzSha256
{
// The 32-byte digest of size bytes at data.
QByteArray Digest(const char* data, qint64 size);
// Its lower-case hex form (64 characters).
QByteArray Hex(const char* data, qint64 size);
inline QByteArray Hex(const QByteArray& bytes) { return Hex(bytes.constData(), bytes.size()); }
} // namespace DvzSha256

#endif // DVZSHA256_P_H
