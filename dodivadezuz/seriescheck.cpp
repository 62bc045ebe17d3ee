#include "seriescheck_p.h"

#include "dodivadezuz_settings.h"
#include "dvzlog_p.h"
#include "dvzurl_p.h"
#include "facecheckdetail_p.h"
#include "vqimgprocess.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QUrl>
#include <QVector>

#include <exception>

namespace
{
// The engine reads no larger photo either; a larger file is not read here at all.
const qint64 kMaxPhotoBytes = qint64(100) * 1024 * 1024;
// More photos than any series takes: those beyond are not looked at.
const int kMaxPhotos = 64;
const qint64 kReadChunk = 64 * 1024;

// A host's own image library may predate the series analysis: looked up once per process, by its
// unmangled name, so that the library still loads without it.
PFN_VQ_AnalyseLiveSeries Analyser()
{
    static const PFN_VQ_AnalyseLiveSeries pfn = []() -> PFN_VQ_AnalyseLiveSeries {
        QLibrary lib(QStringLiteral("VQImgProcess")); // the loaded one: the loader matches its name first
        const auto f = reinterpret_cast<PFN_VQ_AnalyseLiveSeries>(lib.resolve("VQ_AnalyseLiveSeries"));
        if (!f)
            DVZ_LOG_INFO(QString::fromUtf8("RMW_VQImgProcess无VQ_AnalyseLiveSeries:活检照片序列只比较字节"));
        return f;
    }();
    return pfn;
}

// The size of a regular file within the bound, else -1 (a FIFO or device is never opened).
qint64 BoundedSize(const QString& strFile)
{
    if (strFile.isEmpty())
        return -1;
    const QFileInfo fi(strFile);
    if (!fi.isFile())
        return -1;
    const qint64 iSize = fi.size();
    return iSize <= kMaxPhotoBytes ? iSize : -1;
}

// The file streamed through the hash, never more than the bound; empty when it cannot be read.
QByteArray HashOf(const QString& strFile)
{
    QFile f(strFile);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buf(int(kReadChunk), Qt::Uninitialized);
    qint64 iTotal = 0;
    while (iTotal <= kMaxPhotoBytes) {
        const qint64 n = f.read(buf.data(), kReadChunk);
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        hash.addData(buf.constData(), int(n));
        iTotal += n;
    }
    if (iTotal > kMaxPhotoBytes) // grew since its size was taken
        return QByteArray();
    return hash.result();
}

DvzSeries::Finding Found(const QString& strReason, int iA, int iB)
{
    DvzSeries::Finding f;
    f.strReason = strReason;
    f.iPhotoA = iA;
    f.iPhotoB = iB;
    return f;
}

// The library's own look: equal addresses, equal files, equal bytes. Index -1 is the registered photo.
DvzSeries::Finding BytesCheck(const QStringList& listAddr, const QStringList& listFiles, const QString& strRegAddr,
                              const QString& strRegFile)
{
    // The registered photo first: handed in as every live photo, it is told as what it is, not as live
    // photos repeating each other.
    const int n = listAddr.size();
    for (int i = 0; i < n; ++i) {
        if ((!strRegAddr.isEmpty() && listAddr.at(i) == strRegAddr) || (!strRegFile.isEmpty() && listFiles.at(i) == strRegFile))
            return Found(DvzSeries::RegisteredCopy(), i, -1);
    }

    // Only files whose size another file shares are read.
    QVector<qint64> sizes(n);
    for (int i = 0; i < n; ++i)
        sizes[i] = BoundedSize(listFiles.at(i));
    const qint64 iRegSize = BoundedSize(strRegFile);
    // Each file is read once at most: one that cannot be read (empty hash) is not tried again.
    QVector<QByteArray> hashes(n);
    QVector<bool> hashed(n, false);
    auto hashAt = [&](int i) -> const QByteArray& {
        if (!hashed.at(i)) {
            hashed[i] = true;
            hashes[i] = HashOf(listFiles.at(i));
        }
        return hashes.at(i);
    };
    if (iRegSize >= 0) {
        QByteArray regHash;
        bool bRegHashed = false;
        for (int i = 0; i < n; ++i) {
            if (sizes.at(i) != iRegSize)
                continue;
            if (!bRegHashed) {
                bRegHashed = true;
                regHash = HashOf(strRegFile);
            }
            if (regHash.isEmpty())
                break; // the registered photo cannot be read
            const QByteArray& a = hashAt(i);
            if (!a.isEmpty() && a == regHash)
                return Found(DvzSeries::RegisteredCopy(), i, -1);
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (!listAddr.at(i).isEmpty() && listAddr.at(i) == listAddr.at(j))
                return Found(DvzSeries::SameBytes(), i, j);
            if (!listFiles.at(i).isEmpty() && listFiles.at(i) == listFiles.at(j))
                return Found(DvzSeries::SameBytes(), i, j);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (sizes.at(i) < 0)
            continue;
        for (int j = i + 1; j < n; ++j) {
            if (sizes.at(j) != sizes.at(i))
                continue;
            const QByteArray& a = hashAt(i);
            if (!a.isEmpty() && a == hashAt(j))
                return Found(DvzSeries::SameBytes(), i, j);
        }
    }
    return DvzSeries::Finding();
}

// The engine's series analysis, where the image library has it: same pixels, planar copies without
// the motion of a live face, the registered photo under a planar transform.
DvzSeries::Finding EngineCheck(PFN_VQ_AnalyseLiveSeries pfn, const QStringList& listFiles, const QString& strRegFile,
                               bool bStrict)
{
    if (!pfn)
        return DvzSeries::Finding();

    ST_VQLiveSeriesData d;
    QVector<int> index; // the engine's photo number -> ours
    for (int i = 0; i < listFiles.size(); ++i) {
        if (listFiles.at(i).isEmpty())
            continue;
        d.listLocalPaths << listFiles.at(i);
        index << i;
    }
    d.strRegisteredPath = strRegFile;
    d.bStrict = bStrict;
    if (d.listLocalPaths.size() + (strRegFile.isEmpty() ? 0 : 1) < 2)
        return DvzSeries::Finding(); // nothing to compare

    bool bOk = false;
    try {
        bOk = pfn(d);
    } catch (const std::exception& e) {
        DVZ_LOG_ERROR(QStringLiteral("VQ_AnalyseLiveSeries failed: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        DVZ_LOG_ERROR(QStringLiteral("VQ_AnalyseLiveSeries failed"));
    }
    if (!bOk)
        return DvzSeries::Finding(); // no conclusion: the bytes check has spoken

    QString strReason;
    switch (d.iFinding) {
    case VQLS_SAME_BYTES:
        strReason = DvzSeries::SameBytes();
        break;
    case VQLS_SAME_PIXELS:
        strReason = DvzSeries::SamePixels();
        break;
    case VQLS_REGISTERED_COPY:
        strReason = DvzSeries::RegisteredCopy();
        break;
    case VQLS_FLAT_COPY:
        strReason = DvzSeries::FlatCopy();
        break;
    default:
        return DvzSeries::Finding(); // none, or photos it could not read
    }
    auto ours = [&index](int i) { return i >= 0 && i < index.size() ? index.at(i) : -1; };
    return Found(strReason, ours(d.iPhotoA), ours(d.iPhotoB));
}

} // namespace

namespace DvzSeries
{

bool IsOn()
{
    const QString v = DvzSettings::Value(QStringLiteral("dodivadezuz"), QStringLiteral("liveSeriesCheck"), true)
                          .toString()
                          .trimmed()
                          .toLower();
    return !(v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("off") || v == QLatin1String("no"));
}

QString LocalFileOf(const QString& s)
{
    if (s.isEmpty())
        return QString();
    if (s.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(s);
        return url.isLocalFile() ? url.toLocalFile() : QString();
    }
    // Any other scheme (http, https, s3 ...) names no file here.
    return DvzUrl::SchemeEnd(s) > 0 ? QString() : s;
}

QString RegisteredFileOf(const ST_ImgFaceCheckPath& stRegistered)
{
    if (!stRegistered.strLocalPath.isEmpty())
        return LocalFileOf(stRegistered.strLocalPath);
    return LocalFileOf(stRegistered.strOssUrl);
}

Finding Check(const QList<ST_ImgFaceCheckPath>& listLive, const ST_ImgFaceCheckPath& stRegistered, bool bStrict)
{
    QStringList listAddr, listFiles;
    for (int i = 0; i < listLive.size() && i < kMaxPhotos; ++i) {
        listAddr << listLive.at(i).strLocalPath;
        listFiles << LocalFileOf(listLive.at(i).strLocalPath);
    }
    // An http(s) registered photo is not fetched: it is then compared by its address only.
    const QString strRegFile = RegisteredFileOf(stRegistered);

    // Looked up before the bytes are read, so that a missing engine call is told at the first check.
    const PFN_VQ_AnalyseLiveSeries pfn = Analyser();
    const Finding f = BytesCheck(listAddr, listFiles, stRegistered.strOssUrl, strRegFile);
    if (f.IsCopy())
        return f;
    return EngineCheck(pfn, listFiles, strRegFile, bStrict);
}

void WriteRefusal(QJsonObject& jsonLive, const Finding& f, const QString& strFileList)
{
    jsonLive.insert(FCDetailKey::detectResult(), FCDetailText::Code(FC_RSLT_LIVE_LOW));
    jsonLive.insert(FCDetailKey::detectTime(), FCDetailText::Now());
    jsonLive.insert(FCDetailKey::detectFileList(), strFileList);
    jsonLive.insert(FCDetailKey::seriesCheck(), f.strReason);
}

QString LogText(const Finding& f)
{
    QString s = QString::fromUtf8("RMW_活检照片序列未通过:") + f.strReason;
    const int a = f.iPhotoA >= 0 ? f.iPhotoA : f.iPhotoB;
    const int b = f.iPhotoA >= 0 ? f.iPhotoB : -1;
    if (f.strReason == RegisteredCopy() && a >= 0)
        s += QStringLiteral(", photo %1 and the registered photo").arg(a);
    else if (a >= 0 && b >= 0)
        s += QStringLiteral(", photos %1 and %2").arg(a).arg(b);
    else if (a >= 0)
        s += QStringLiteral(", photo %1").arg(a);
    return s;
}

} // namespace DvzSeries
