#include "fccause.h"

#include "dodivadezuz_settings.h"
#include "dvzurl_p.h"
#include "facecheckrecords.h"
#include "vqfaceengine.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

namespace
{
const char* const kDefaultServiceUrl = "http://127.0.0.1:18780";
const int kProbeMs = 1500;

// The text after "NAME:" in a log line of one of our service libraries.
QString After(const QByteArray& line, const char* name)
{
    const int at = line.indexOf(name);
    return at < 0 ? QString() : QString::fromUtf8(line.mid(at + int(qstrlen(name)))).trimmed();
}

bool ContainsAny(const QByteArray& lower, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (lower.contains(w))
            return true;
    return false;
}

QString SettingsFile()
{
    return QDir::toNativeSeparators(QFileInfo(DvzSettings::FilePath()).absoluteFilePath());
}

// A photo as a cause names it: a file as given, an address without user info or query.
QString Photo(const QString& p)
{
    return p.contains(QLatin1String("://")) ? DvzUrl::Shown(p) : p;
}

QString Base(const QString& p)
{
    const QString shown = Photo(p);
    return QFileInfo(shown).fileName().isEmpty() ? shown : QFileInfo(shown).fileName();
}

QString ServiceGroup(int iService)
{
    return iService == 0 ? QStringLiteral("baidu") : QStringLiteral("tencent");
}

QString Detail(const QJsonObject& res, const char* step, const QString& key)
{
    return res.value(QLatin1String(step)).toObject().value(key).toString();
}
} // namespace

FcLogEvent FcClassifyLogLine(const QByteArray& line)
{
    FcLogEvent e;
    // The library's own messages for retried steps (fixed texts of the check threads).
    if (line.contains("活检照片序列未通过:")) {
        e.kind = FcLogEvent::SeriesRefused;
        e.text = After(line, "活检照片序列未通过:");
    } else if (line.contains("上传照片失败")) {
        e.kind = FcLogEvent::UploadRetry;
        e.text = QStringLiteral("upload failed, retrying");
    } else if (line.contains("压力过大")) {
        const bool live = line.contains("活体");
        e.kind = live ? FcLogEvent::LiveBusy : FcLogEvent::CompBusy;
        e.text = live ? QStringLiteral("liveness service busy, retrying") : QStringLiteral("comparison service busy, retrying");
    } else {
        // Our service libraries name themselves; a failure is told by its words, whatever the sentence.
        const QByteArray lower = line.toLower();
        const bool failed = ContainsAny(lower, {"fail", "error", "refused", "unknown", "cannot", "denied", "no answer"});
        if (failed && line.contains("VQDownload:")) {
            e.kind = FcLogEvent::StorageFailed;
            e.text = After(line, "VQDownload:");
        } else if (failed && (line.contains("VQBaidu:") || line.contains("VQTencent:"))) {
            e.kind = FcLogEvent::ServiceFailed;
            e.text = line.contains("VQBaidu:") ? After(line, "VQBaidu:") : After(line, "VQTencent:");
        }
    }
    return e;
}

QString FcQualityFinding(int iQualityCode)
{
    switch (iQualityCode) {
    case 1: return QStringLiteral("too little light on the face");
    case 2: return QStringLiteral("a blurred face");
    case 3: return QStringLiteral("the eyes covered");
    case 4: return QStringLiteral("the nose covered");
    case 5: return QStringLiteral("the mouth covered");
    case 6: return QStringLiteral("a cheek covered");
    case 7: return QStringLiteral("the chin covered");
    case 8: return QStringLiteral("a face too small");
    case 9: return QStringLiteral("the head turned or tilted beyond the limit");
    case 10: return QStringLiteral("a face cut off by the photo's edge");
    default: return QStringLiteral("a quality finding");
    }
}

QString FcSettingRef(const QString& strGroup, const QString& strKey)
{
    const QString file = SettingsFile();
    if (DvzSettings::Open(strGroup)->contains(strKey))
        return QStringLiteral("[%1] %2 in %3").arg(strGroup, strKey, file);
    if (!QFileInfo::exists(file))
        return QStringLiteral("[%1] %2, the default; no settings file at %3").arg(strGroup, strKey, file);
    return QStringLiteral("[%1] %2, the default; not set in %3").arg(strGroup, strKey, file);
}

FcCauses& FcCauses::Instance()
{
    static FcCauses causes;
    return causes;
}

void FcCauses::NoteLog(const FcLogEvent& e)
{
    if (e.kind == FcLogEvent::StorageFailed)
        m_strStorageDetail = e.text;
    else if (e.kind == FcLogEvent::ServiceFailed)
        m_strServiceDetail = e.text;
    else if (e.kind == FcLogEvent::SeriesRefused)
        m_strSeriesDetail = e.text;
}

void FcCauses::ForgetLog()
{
    m_strStorageDetail.clear();
    m_strServiceDetail.clear();
    m_strSeriesDetail.clear();
}

QString FcCauses::SeriesCause(const QString& strReason, const QJsonObject& rec)
{
    const QJsonObject in = rec.value(QStringLiteral("input")).toObject();
    QStringList photos;
    for (const QJsonValue& p : in.value(QStringLiteral("photos")).toArray())
        photos << p.toString();
    if (in.contains(QStringLiteral("current")))
        photos << in.value(QStringLiteral("current")).toString();
    const QString registered = Base(in.value(QStringLiteral("registered")).toString());

    // The photos by index, from the library's log line ("sameBytes, photos 0 and 2").
    QList<int> idx;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("photos? (\\d+)(?: and (\\d+))?")).match(m_strSeriesDetail);
    if (m_strSeriesDetail.startsWith(strReason) && m.hasMatch()) {
        idx << m.captured(1).toInt();
        if (!m.captured(2).isEmpty())
            idx << m.captured(2).toInt();
    }
    auto name = [&photos](int i) { return i >= 0 && i < photos.size() ? Base(photos.at(i)) : QStringLiteral("photo %1").arg(i); };
    QString which;
    if (idx.size() == 2)
        which = QStringLiteral(": %1 and %2 (photos %3 and %4)")
                    .arg(name(idx.at(0)), name(idx.at(1)), QString::number(idx.at(0)), QString::number(idx.at(1)));

    QString why;
    if (strReason == QLatin1String("sameBytes"))
        why = QStringLiteral("the live photos are copies of one another (the same file)") + which;
    else if (strReason == QLatin1String("samePixels"))
        why = QStringLiteral("the live photos are copies of one another (the same picture, saved again)") + which;
    else if (strReason == QLatin1String("flatCopy"))
        why = QStringLiteral("the live photos are one picture moved or scaled, with no movement of a face") + which;
    else if (strReason == QLatin1String("registeredCopy"))
        why = idx.isEmpty() ? QStringLiteral("a live photo is the registered photo %1").arg(registered)
                            : QStringLiteral("a live photo is the registered photo: %1 is a copy of %2").arg(name(idx.first()), registered);
    else
        why = QStringLiteral("the live photos were refused as copies (%1)").arg(strReason);
    return QStringLiteral("series refused before the liveness check: %1").arg(why);
}

QString FcCauses::Probe(const QString& strUrl)
{
    if (m_probes.contains(strUrl))
        return m_probes.value(strUrl);
    const QUrl url(strUrl);
    QString why;
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        why = QStringLiteral("it is not an http(s) address");
    } else {
        QTcpSocket s;
        s.connectToHost(url.host(), quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)));
        if (!s.waitForConnected(kProbeMs))
            why = s.error() == QAbstractSocket::SocketTimeoutError ? QStringLiteral("no answer within %1 s").arg(kProbeMs / 1000.0)
                                                                  : s.errorString().toLower();
        s.abort();
    }
    m_probes.insert(strUrl, why);
    return why;
}

QString FcCauses::EngineCause(const QString& strPhoto, const QString& strRole)
{
    const QString shown = Photo(strPhoto);
    VQFaceAnalysis a;
    if (VQ_AnalyseImageFile(strPhoto, a, false))
        return a.faces.isEmpty() ? QStringLiteral("no face found in the %1 %2").arg(strRole, shown) : QString();
    const QString err = a.error.isEmpty() ? QStringLiteral("the face engine failed") : a.error;
    const QString lower = err.toLower();
    if (lower.contains(QLatin1String("model")))
        return err.contains(QLatin1String("modelDir")) ? QStringLiteral("the face engine cannot work: %1").arg(err)
                                                        : QStringLiteral("the face engine cannot work: %1 (the models' folder: %2)")
                                                              .arg(err, FcSettingRef(QStringLiteral("imgprocess"), QStringLiteral("modelDir")));
    if (lower.contains(QLatin1String("pixel")))
        return QStringLiteral("%1 %2 is refused: %3 (%4)")
            .arg(strRole, shown, err, FcSettingRef(QStringLiteral("imgprocess"), QStringLiteral("maxPixels")));
    if (lower.contains(QLatin1String("larger than")) || lower.contains(QLatin1String("bytes")))
        return QStringLiteral("%1 %2 is refused: %3 (%4)")
            .arg(strRole, shown, err, FcSettingRef(QStringLiteral("imgprocess"), QStringLiteral("maxFileBytes")));
    return QStringLiteral("the face engine cannot read the %1 %2: %3").arg(strRole, shown, err);
}

QString FcCauses::StorageCause()
{
    auto s = DvzSettings::Open(QStringLiteral("storage"));
    const QString backend = s->value(QStringLiteral("backend"), QStringLiteral("folder")).toString().trimmed().toLower();
    const QString detail = m_strStorageDetail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m_strStorageDetail);
    if (backend == QLatin1String("s3")) {
        const QString configured = s->value(QStringLiteral("endpoint")).toString().trimmed();
        const QString endpoint = DvzUrl::Shown(configured);
        if (configured.isEmpty())
            return QStringLiteral("the S3 store has no address: set %1").arg(FcSettingRef(QStringLiteral("storage"), QStringLiteral("endpoint")));
        const QString why = Probe(configured);
        if (!why.isEmpty())
            return QStringLiteral("the S3 store at %1 cannot be reached: %2 (%3)")
                .arg(endpoint, why, FcSettingRef(QStringLiteral("storage"), QStringLiteral("endpoint")));
        return QStringLiteral("the S3 store at %1 did not take the upload%2").arg(endpoint, detail);
    }
    if (backend != QLatin1String("folder"))
        return QStringLiteral("the storage backend '%1' is neither folder nor s3 (%2)")
            .arg(backend, FcSettingRef(QStringLiteral("storage"), QStringLiteral("backend")));
    const QString root = s->value(QStringLiteral("root")).toString().isEmpty() ? DvzSettings::DefaultStoreRoot()
                                                                              : s->value(QStringLiteral("root")).toString();
    QFileInfo fi(root);
    while (!fi.exists() && fi.absoluteFilePath() != fi.absolutePath())
        fi = QFileInfo(fi.absolutePath());
    if (!fi.isDir() || !fi.isWritable())
        return QStringLiteral("the folder store %1 cannot be written (%2)").arg(root, FcSettingRef(QStringLiteral("storage"), QStringLiteral("root")));
    return QStringLiteral("the folder store %1 did not take the upload%2").arg(root, detail);
}

QString FcCauses::LastAnswer() const
{
    // Busy answers include a photo the service could not fetch from the store (retried as well).
    return m_strServiceDetail.isEmpty() ? QString() : QStringLiteral("; its last answer: %1").arg(m_strServiceDetail);
}

QString FcCauses::ServiceCause(int iService)
{
    const QString group = ServiceGroup(iService);
    const QString configured = DvzSettings::Value(group, QStringLiteral("endpoint"), QLatin1String(kDefaultServiceUrl)).toString().trimmed();
    const QString url = DvzUrl::Shown(configured);
    // The wrappers take the address alone: credentials go into their own settings.
    if (configured.contains(QLatin1Char('@')) || configured.contains(QLatin1Char('?')) || configured.contains(QLatin1Char('#')))
        return QStringLiteral("the %1 endpoint %2 carries user info or a query, which the %1 wrapper refuses: set the "
                              "address alone (%3)")
            .arg(group, url, FcSettingRef(group, QStringLiteral("endpoint")));
    const QString why = Probe(configured);
    if (!why.isEmpty())
        return QStringLiteral("no %1 face service answers at %2: %3 (%4); start the offline one with: faceservice --config %5")
            .arg(group, url, why, FcSettingRef(group, QStringLiteral("endpoint")), SettingsFile());
    if (!m_strServiceDetail.isEmpty())
        return QStringLiteral("the %1 face service at %2 failed the call: %3").arg(group, url, m_strServiceDetail);
    return QStringLiteral("the %1 face service at %2 answered with an error").arg(group, url);
}

QString FcCauses::Diagnose(const QJsonObject& rec, const FcOptions& opt)
{
    if (rec.value(QStringLiteral("passed")).toBool())
        return QString();
    if (rec.value(QStringLiteral("interrupted")).toBool())
        return QStringLiteral("interrupted before the check could finish");
    if (rec.contains(QStringLiteral("error")))
        return rec.value(QStringLiteral("error")).toString();

    const QString cmd = rec.value(QStringLiteral("command")).toString();
    const QJsonObject in = rec.value(QStringLiteral("input")).toObject();
    const QJsonObject res = rec.value(QStringLiteral("result")).toObject();
    if (cmd == QLatin1String("detect")) {
        const QString photo = in.value(QStringLiteral("photo")).toString();
        const int faces = res.value(QStringLiteral("iDetectFaceNum")).toInt(-1);
        if (faces < 0) {
            const QString why = EngineCause(photo, QStringLiteral("photo"));
            return why.isEmpty() ? QStringLiteral("the face engine did not measure %1").arg(photo) : why;
        }
        if (faces == 0)
            return QStringLiteral("no face found in %1").arg(photo);
        if (res.value(QStringLiteral("strOssUrl")).toString().isEmpty())
            return QStringLiteral("%1 faces in %2, and its copy as evidence was not uploaded: %3").arg(faces).arg(photo, StorageCause());
        return QStringLiteral("%1 faces in %2 (uploaded as evidence: %3)")
            .arg(faces).arg(photo, res.value(QStringLiteral("strOssKey")).toString());
    }

    const bool local = opt.compService == FcLocal;
    const QString registered = in.value(QStringLiteral("registered")).toString();
    QString live = in.value(QStringLiteral("live")).toString();
    if (live.isEmpty())
        live = in.value(QStringLiteral("current")).toString();
    if (live.isEmpty())
        live = in.value(QStringLiteral("photos")).toArray().first().toString();
    const int code = rec.value(QStringLiteral("verdictCode")).toInt(-1);
    const QString liveStep = Detail(res, "jsonLiveRslt", FCDetailKey::detectResult());
    const QString compStep = Detail(res, "jsonCompRslt", FCDetailKey::detectResult());
    const bool liveStepFailed = !liveStep.isEmpty() && liveStep != QLatin1String("1") && compStep.isEmpty();
    const int failedService = liveStepFailed ? opt.liveService : opt.compService;
    const QString liveFaces = rec.contains(QStringLiteral("measured"))
                                  ? QStringLiteral("measured %1").arg(rec.value(QStringLiteral("measured")).toObject().value(QStringLiteral("iDetectFaceNum")).toInt(-1))
                                  : QStringLiteral("--faces %1").arg(in.value(QStringLiteral("faces")).toInt(1));
    const QString limit = QStringLiteral("--time-limit %1 s").arg(opt.limitSecs);

    const QString series = Detail(res, "jsonLiveRslt", FCDetailKey::seriesCheck());
    if (!series.isEmpty())
        return SeriesCause(series, rec);

    const auto liveLow = [&] {
        return QStringLiteral("liveness score %1 not above both pass marks (--live-pass-mark %2, --live-pass-mark2 %3)")
            .arg(Detail(res, "jsonLiveRslt", FCDetailKey::detectScore())).arg(opt.livePassMark).arg(opt.livePassMark2);
    };
    const auto liveBelow = [&] {
        return QStringLiteral("liveness score %1 is not above the pass mark (--live-pass-mark %2)")
            .arg(Detail(res, "jsonLiveRslt", FCDetailKey::detectScore())).arg(opt.livePassMark);
    };
    const auto compBelow = [&] {
        return QStringLiteral("comparison score %1 is not above the pass mark %2 (--pass-mark %3)")
            .arg(Detail(res, "jsonCompRslt", FCDetailKey::detectScore())).arg(opt.passMark * 100.0).arg(opt.passMark);
    };
    switch (code) {
    case 2:
        return liveLow();
    case 3:
        if (compStep == QLatin1String("3"))
            return compBelow();
        return liveBelow();
    case 5:
        if (rec.contains(QStringLiteral("measured"))) {
            const QString why = EngineCause(live, QStringLiteral("live photo"));
            if (!why.isEmpty())
                return why;
        }
        return QStringLiteral("the live photo %1 has no usable face count (%2), or no checker serves %3")
            .arg(Base(live), liveFaces, FcServiceName(failedService));
    case 7:
        if (cmd != QLatin1String("compare"))
            return QStringLiteral("the liveness threads hand their comparison only the registered photo's address, which the "
                                  "local engine cannot read: use --service baidu or tencent");
        if (rec.contains(QStringLiteral("registeredNotAFile")))
            return QStringLiteral("the local engine reads files on this machine: %1 is not one (use --service baidu or tencent)").arg(Photo(registered));
        return QStringLiteral("an image file of the local comparison does not exist: %1 or %2").arg(Photo(registered), Photo(live));
    case 8:
        if (!local && rec.value(QStringLiteral("registeredUrl")).toString().isEmpty())
            return QStringLiteral("the registered photo %1 has no storage address").arg(Photo(registered));
        return QStringLiteral("the live photo %1 was not uploaded within %2: %3").arg(Base(live), limit, StorageCause());
    case 9:
        return QStringLiteral("the %1 liveness service stayed busy until the time limit (%2)%3")
            .arg(FcServiceName(opt.liveService), limit, LastAnswer());
    case 10:
        return QStringLiteral("the %1 comparison service stayed busy, or the time limit ran out (%2)%3")
            .arg(FcServiceName(opt.compService), limit, LastAnswer());
    case 11:
        if (cmd != QLatin1String("compare") && Detail(res, "jsonLiveRslt", FCDetailKey::detectFileList()).isEmpty()
            && Detail(res, "jsonCompRslt", FCDetailKey::detectFileList()).isEmpty())
            return QStringLiteral("the photos were not uploaded: %1").arg(StorageCause());
        return ServiceCause(failedService);
    case 13:
    case 14:
    case 15:
    {
        const int quality = res.value(QStringLiteral("iQualityCode")).toInt();
        if (code == 15 && failedService != FcLocal && quality == 0)
            return ServiceCause(failedService);
        // The service's quality finding turns the verdict's code into a quality class, but a score
        // below its pass mark decided the check: that score is the cause, the finding a note.
        const QString note = QStringLiteral("; the service also found %1 (quality code %2)").arg(FcQualityFinding(quality)).arg(quality);
        if (compStep == QLatin1String("3"))
            return compBelow() + note;
        if (liveStep == QLatin1String("2"))
            return liveLow() + note;
        if (liveStep == QLatin1String("3"))
            return liveBelow() + note;
        return QStringLiteral("the photo's quality is too poor: %1 (quality code %2)").arg(FcQualityFinding(quality)).arg(quality);
    }
    case 17:
        return QStringLiteral("no face in the live photo %1 (%2)").arg(Base(live), liveFaces);
    case 18:
        return QStringLiteral("several faces in the live photo %1 (%2)").arg(Base(live), liveFaces);
    default:
        break;
    }
    // 6, 16 and no verdict at all: the engine or the service call failed.
    if (local && cmd == QLatin1String("compare")) {
        for (const auto& p : {qMakePair(registered, QStringLiteral("registered photo")), qMakePair(live, QStringLiteral("live photo"))}) {
            const QString why = EngineCause(p.first, p.second);
            if (!why.isEmpty())
                return why;
        }
        return QStringLiteral("the face engine could not compare %1 with %2").arg(Base(live), Base(registered));
    }
    if (failedService == FcLocal)
        return QStringLiteral("the local engine gives no liveness verdict: the liveness commands compare through baidu or tencent");
    return ServiceCause(failedService);
}
