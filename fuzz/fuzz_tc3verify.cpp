// The offline service's check of a TC3-HMAC-SHA256 Authorization header.
//
// Input: a request as text: a first line "METHOD TARGET", header lines "Name: value", an empty line,
// the body. When the Authorization header's value is "@sign@", the harness signs the request the way
// the Tencent wrapper does (over every header with a plain name, at the verifier's clock) and the
// verifier must then accept it whenever the wrapper could have sent it.

#include "fuzzcommon.h"
#include "tc3signer_p.h"
#include "tc3verifier.h"

namespace
{
const qint64 kNow = 1767225600; // 2026-01-01 00:00:00 UTC
const QByteArray kId = "AKIDfuzzverifier";
const QByteArray kKey = "fuzzverifiersecret";
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DvzFuzz::Setup(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    const QByteArray text(reinterpret_cast<const char*>(pData), int(iSize));
    const int iHeadEnd = text.indexOf("\n\n");
    const QByteArray head = iHeadEnd < 0 ? text : text.left(iHeadEnd);
    QList<QByteArray> lines = head.split('\n');

    Tc3Request req;
    const QByteArray first = lines.takeFirst();
    const int sp = first.indexOf(' ');
    req.baMethod = sp < 0 ? first : first.left(sp);
    const QByteArray target = sp < 0 ? QByteArray("/") : first.mid(sp + 1);
    const int q = target.indexOf('?');
    req.baPath = q < 0 ? target : target.left(q);
    req.baQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    req.baBody = iHeadEnd < 0 ? QByteArray() : text.mid(iHeadEnd + 2);
    for (const QByteArray& line : qAsConst(lines)) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (!req.headers.contains(name)) // the first of repeated headers, as the service takes them
            req.headers.insert(name, line.mid(colon + 1));
    }

    const bool bSign = req.headers.value("authorization").trimmed() == "@sign@";
    bool bSendable = false;
    if (bSign) {
        auto plainName = [](const QByteArray& name) {
            for (const char c : name)
                if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
                    return false;
            return !name.isEmpty();
        };
        req.headers.insert("x-tc-timestamp", QByteArray::number(kNow));
        QList<Tc3::Header> listSigned;
        for (auto it = req.headers.constBegin(); it != req.headers.constEnd(); ++it)
            if (it.key() != "authorization" && plainName(it.key()))
                listSigned.append({it.key(), it.value()});
        req.headers.insert("authorization", Tc3::Sign(kId, kKey, "iai", kNow, req.baPath, listSigned, req.baBody));
        bSendable = req.baMethod == "POST" && req.baQuery.isEmpty() && req.headers.contains("content-type")
            && req.headers.contains("host");
    }

    const Tc3Verdict v = Tc3Verify(req, "iai", kId, kKey, kNow, 300);
    DVZ_FUZZ_CHECK(v.bOk == v.strCode.isEmpty());
    if (bSendable && !v.bOk)
        DvzFuzz::Fail(qPrintable(QStringLiteral("a request signed as the wrapper signs is refused: %1: %2").arg(v.strCode, v.strMessage)));
    return 0;
}
