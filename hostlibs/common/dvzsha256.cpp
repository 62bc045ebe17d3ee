/*
 * Computes SHA-256 through OpenSSL when the build has it, and falls through to Qt's hash when it
 * is absent or its call fails; the result is the same 32 bytes either way.
 */
#include "dvzsha256_p.h"

#include <QCryptographicHash>

#include <algorithm>

#if defined(DVZ_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace DvzSha256
{
QByteArray Digest(const char* data, qint64 size)
{
    if (size < 0)
        size = 0;
#if defined(DVZ_HAVE_OPENSSL)
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size_t(size), md, &len, EVP_sha256(), nullptr) == 1 && len == 32)
        return QByteArray(reinterpret_cast<const char*>(md), int(len));
#endif
    // QCryptographicHash::addData takes an int: larger inputs go in slices.
    QCryptographicHash h(QCryptographicHash::Sha256);
    // Slices of 1 GiB fit an int: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const qint64 slice = qint64(1) << 30;
    for (qint64 done = 0; done < size; done += slice)
        h.addData(data + done, int(std::min(slice, size - done)));
    return h.result();
}

QByteArray Hex(const char* data, qint64 size)
{
    return Digest(data, size).toHex();
}
} // namespace DvzSha256
