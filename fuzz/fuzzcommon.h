#ifndef DVZ_FUZZCOMMON_H
#define DVZ_FUZZCOMMON_H

// What every fuzz target shares: one application object, a settings file of its own in a temporary
// folder (a quiet log, nothing read from the user's settings), an input split into its parts, and
// the check that turns a broken promise into a crash libFuzzer reports.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace DvzFuzz
{
inline QTemporaryDir& WorkDir()
{
    static QTemporaryDir dir;
    return dir;
}

[[noreturn]] inline void Fail(const char* pszWhat)
{
    std::fprintf(stderr, "fuzz target: %s\n", pszWhat);
    std::abort();
}

// From LLVMFuzzerInitialize: the application object and the settings file (baIni: further groups).
inline void Setup(int* argc, char*** argv, const QByteArray& baIni = QByteArray())
{
    static QCoreApplication* pApp = new QCoreApplication(*argc, *argv);
    (void)pApp;
    QTemporaryDir& dir = WorkDir();
    if (!dir.isValid())
        Fail("no temporary folder");
    const QString strIni = dir.filePath(QStringLiteral("fuzz.ini"));
    QFile f(strIni);
    if (!f.open(QIODevice::WriteOnly))
        Fail("cannot write the settings file");
    f.write("[log]\nlevel=0\nfile=" + dir.filePath(QStringLiteral("fuzz.log")).toUtf8() + "\n" + baIni);
    f.close();
    qputenv("DODIVADEZUZ_CONFIG", strIni.toLocal8Bit());
}

// Inputs of several parts separate them by a line "--", so that the seeds stay readable text.
inline QList<QByteArray> Parts(const uint8_t* pData, size_t iSize)
{
    const QByteArray all(reinterpret_cast<const char*>(pData), int(iSize));
    QList<QByteArray> parts;
    int from = 0;
    for (;;) {
        const int at = all.indexOf("\n--\n", from);
        if (at < 0) {
            parts.append(all.mid(from));
            return parts;
        }
        parts.append(all.mid(from, at - from));
        from = at + 4;
    }
}

// The first line of a part and the rest after it.
inline QByteArray FirstLine(const QByteArray& part, QByteArray* pRest = nullptr)
{
    const int nl = part.indexOf('\n');
    if (pRest)
        *pRest = nl < 0 ? QByteArray() : part.mid(nl + 1);
    return nl < 0 ? part : part.left(nl);
}
} // namespace DvzFuzz

#define DVZ_FUZZ_CHECK(cond)                                                                       \
    do {                                                                                           \
        if (!(cond))                                                                               \
            DvzFuzz::Fail("broken: " #cond);                                                       \
    } while (0)

#endif // DVZ_FUZZCOMMON_H
