#ifndef LIVENESSKIT_H
#define LIVENESSKIT_H

// What the liveness suites share: resetting the doubles, the settings file, photo files, running a
// thread the way a host does, and reading back its log lines and detail objects.

#include "facecheckrecords.h"
#include "loglines.h"
#include "qlivenesscheckthread.h"
#include "runtoend.h"
#include "vqbaidu_double.h"
#include "vqdownload_double.h"
#include "vqimgprocess_double.h"
#include "vqlog_double.h"
#include "vqtencent_double.h"
#include "zrinternet_double.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace LiveKit
{

inline void ResetDoubles()
{
    LogDouble::Clear();
    LogDouble::SetNullInstance(false);
    ImgDouble::Reset();
    OssDouble::Reset();
    BaiduDouble::Reset();
    TencentDouble::Reset();
    QueryDouble::Reset();
}

// The library reads these when a thread object is built.
inline void WriteSettings(double dUploadWaitSecs)
{
    QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    s.setValue(QStringLiteral("dodivadezuz/uploadWaitSecs"), dUploadWaitSecs);
    s.sync();
}

// The default rule with 1 ms pauses, so the attempt limits cost nothing.
inline ST_LiveCheckRule FastRule()
{
    ST_LiveCheckRule r;
    r.iRetryInterval = 1;
    r.stCompRule.iRetryInterval = 1;
    return r;
}

// The series check ([dodivadezuz] liveSeriesCheck): on unless a test turns it off.
inline void WriteSeriesCheck(const QVariant& varOn)
{
    QSettings s(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")), QSettings::IniFormat);
    if (varOn.isValid())
        s.setValue(QStringLiteral("dodivadezuz/liveSeriesCheck"), varOn);
    else
        s.remove(QStringLiteral("dodivadezuz/liveSeriesCheck"));
    s.sync();
}

// Files that exist, so the upload step hands them to the store. Each holds its own bytes (the
// series check refuses copies) unless it is made as a copy.
class Photos
{
public:
    QString Make(const QString& strName) { return Make(strName, "photo " + strName.toUtf8()); }
    QString Make(const QString& strName, const QByteArray& bytes)
    {
        const QString strPath = m_dir.filePath(strName);
        QFile f(strPath);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        return strPath;
    }
    QString Missing(const QString& strName) const { return m_dir.filePath(QStringLiteral("missing-") + strName); }

private:
    QTemporaryDir m_dir;
};

// Runs the thread to its end as a host does (the limit timer first when asked); the stages sent.
inline QList<int> StagesToEnd(QLivenessCheckThread* pThread, bool bStartLimit = false, int iTimeoutMs = 40000)
{
    QSignalSpy stages(pThread, SIGNAL(SignalChkProcess(int)));
    if (bStartLimit)
        pThread->StartLimitTimer();
    DvzTestKit::RunToEnd(pThread, iTimeoutMs);
    QList<int> out;
    for (const QList<QVariant>& args : qAsConst(stages))
        out << args.at(0).toInt();
    return out;
}

// The liveness threads' own log lines as "<level>|<message>".
inline QStringList OwnLines()
{
    return DvzTestKit::LogLinesOf({QStringLiteral("qlivenesscheckthread.cpp"), QStringLiteral("qlivenesscheckurlthread.cpp"),
                                   QStringLiteral("qproclivenesschkthread.cpp")},
                                  QLatin1Char('|'));
}

inline QString L(const QString& strMsg, int iLevel = 6)
{
    return QStringLiteral("%1|%2").arg(iLevel).arg(strMsg);
}
inline QString L(const char* pszUtf8, int iLevel = 6)
{
    return L(QString::fromUtf8(pszUtf8), iLevel);
}

inline QStringList Repeat(const QStringList& lines, int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << lines;
    return out;
}

// The series check's refusal line, "RMW_活检照片序列未通过:<reason>, <photos>".
inline QString SeriesLine(const QString& strTail)
{
    return L(QString::fromUtf8("RMW_活检照片序列未通过:") + strTail);
}

// The folder store's form of an address: a file:// URL.
inline QString FileUrl(const QString& strPath)
{
    return QUrl::fromLocalFile(strPath).toString(QUrl::FullyEncoded);
}

// The recurring line groups of a check.
inline QStringList HeadLines() { return {L("RMW_执行活检总流程!"), L("RMW_上传图片成功!")}; }
inline QStringList LiveCall() { return {L("RMW_StartLiveCheckModality"), L("RMW_StartLiveCheckModalityFinish")}; }
inline QStringList LiveBusy() { return LiveCall() + QStringList{L("活体检测压力过大!"), L("循环活检!")}; }
inline QStringList CompCall() { return {L("RMW_StartFaceCompModality"), L("RMW_StartFaceCompModalityFinish")}; }
inline QStringList CompBusy() { return CompCall() + QStringList{L("人脸比对失败，压力过大!"), L("循环比对!")}; }
inline QStringList LivePassed() { return {L("RMWLC_LivenessCheckExcute"), L("RMW_执行活检成功!")}; }

inline bool IsTimeText(const QString& s)
{
    static const QRegularExpression re(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$"));
    return re.match(s).hasMatch();
}

inline bool IsKey(const QString& s, const QString& strPrefix)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}\\.jpg$"));
    return s.startsWith(strPrefix) && re.match(s.mid(strPrefix.size())).hasMatch();
}

// Placeholders in expected detail objects.
inline QString AnyTime() { return QStringLiteral("<time>"); }

// The object holds exactly the expected keys, every value a string; "<time>" stands for any time text.
inline void CompareDetail(const char* pszWhich, const QJsonObject& actual, const QJsonObject& expected)
{
    QStringList actualKeys = actual.keys(), expectedKeys = expected.keys();
    QVERIFY2(actualKeys == expectedKeys,
             qPrintable(QStringLiteral("%1 keys: %2 expected %3")
                            .arg(QLatin1String(pszWhich), actualKeys.join(QLatin1Char(' ')), expectedKeys.join(QLatin1Char(' ')))));
    for (const QString& k : expectedKeys) {
        QVERIFY2(actual.value(k).isString(), qPrintable(QStringLiteral("%1.%2 is not a string").arg(QLatin1String(pszWhich), k)));
        const QString want = expected.value(k).toString();
        const QString got = actual.value(k).toString();
        if (want == AnyTime())
            QVERIFY2(IsTimeText(got), qPrintable(QStringLiteral("%1.%2 = %3").arg(QLatin1String(pszWhich), k, got)));
        else
            QVERIFY2(got == want,
                     qPrintable(QStringLiteral("%1.%2 = '%3', expected '%4'").arg(QLatin1String(pszWhich), k, got, want)));
    }
}

inline QString TencentUrl(const TencentDouble::Call& c, const char* pszField)
{
    return QJsonDocument::fromJson(c.request.toUtf8()).object().value(QLatin1String(pszField)).toString();
}

inline QStringList BaiduImages(const BaiduDouble::Call& c)
{
    QStringList out;
    for (const BaiduDouble::Image& img : c.images)
        out << QString::fromUtf8(img.image);
    return out;
}

inline BaiduDouble::LiveAnswer BaiduLive(int iResult, double dScore = 0.9, int iImgIndex = 0, int iQuality = 0)
{
    BaiduDouble::LiveAnswer a;
    a.result = iResult;
    a.dScore = dScore;
    a.iImgIndex = iImgIndex;
    a.iQualityErr = iQuality;
    return a;
}

inline TencentDouble::Answer Tencent(int iResult, double dScore = 90.0)
{
    TencentDouble::Answer a;
    a.result = iResult;
    a.dScore = dScore;
    return a;
}

inline OssDouble::Answer Upload(int iState, const QString& strUrl = QString())
{
    OssDouble::Answer a;
    a.state = iState;
    a.url = strUrl;
    return a;
}

} // namespace LiveKit

#endif // LIVENESSKIT_H
