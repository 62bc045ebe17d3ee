#include "fccheckjob.h"

#include "fccause.h"
#include "fcidentify.h"
#include "fcprogress.h"
#include "fcregistered.h"
#include "fcreport.h"
#include "fcstore.h"

#include "qfacecompthread.h"
#include "qfacedetectthread.h"
#include "qlivenesscheckurlthread.h"
#include "qproclivenesschkthread.h"
#include "vqimgprocess.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

FcCheckJob::FcCheckJob(const FcOptions& opt, const FcCheckInput& in, FcRegisteredStore* store, QObject* parent)
    : QObject(parent), m_opt(opt), m_in(in), m_pStore(store)
{
    m_record.insert(QStringLiteral("command"), FcCommandName(in.command));
    QJsonObject input;
    switch (in.command) {
    case FcCommand::Detect:
        input.insert(QStringLiteral("photo"), in.photos.value(0));
        break;
    case FcCommand::Compare:
        input.insert(QStringLiteral("registered"), in.registered);
        input.insert(QStringLiteral("live"), in.photos.value(0));
        break;
    case FcCommand::Liveness:
        input.insert(QStringLiteral("registered"), in.registered);
        input.insert(QStringLiteral("photos"), QJsonArray::fromStringList(in.photos));
        break;
    case FcCommand::ExamLiveness:
        input.insert(QStringLiteral("registered"), in.registered);
        input.insert(QStringLiteral("current"), in.photos.value(0));
        break;
    case FcCommand::Identify:
        input.insert(QStringLiteral("photo"), in.photos.value(0));
        input.insert(QStringLiteral("gallery"), opt.gallery);
        break;
    default:
        break;
    }
    if (in.faces)
        input.insert(QStringLiteral("faces"), *in.faces);
    m_record.insert(QStringLiteral("input"), input);
    if (in.command != FcCommand::Detect && in.command != FcCommand::Identify)
        m_record.insert(QStringLiteral("service"), FcServiceName(opt.compService));
    if (in.command == FcCommand::Liveness || in.command == FcCommand::ExamLiveness)
        m_record.insert(QStringLiteral("liveService"), FcServiceName(opt.liveService));
}

FcCheckJob::~FcCheckJob()
{
    if (m_pIdentify) {
        FcIdentifyCancel(m_pIdentify);
        m_pIdentify->wait();
        delete m_pIdentify;
    }
    // A job torn down while a thread runs stops it and lets the event loop deliver what it waits for.
    for (QThread* t : {static_cast<QThread*>(m_pMeasure.data()), static_cast<QThread*>(m_pThread.data())}) {
        if (t && t->isRunning()) {
            if (auto* b = qobject_cast<QFaceCheckThreadBase*>(t))
                b->SetTimeOut(true);
            QEventLoop loop;
            connect(t, &QThread::finished, &loop, &QEventLoop::quit);
            if (t->isRunning())
                loop.exec();
            t->wait();
        }
    }
}

bool FcCheckJob::NeedsRegisteredAddress() const
{
    if (m_in.command == FcCommand::Detect || m_in.command == FcCommand::Identify)
        return false;
    if (m_in.command == FcCommand::Compare && m_opt.compService == FcLocal)
        return false; // the local engine reads both files
    return true;
}

void FcCheckJob::Start()
{
    m_clock.start();
    if (!m_in.inputError.isEmpty()) {
        QTimer::singleShot(0, this, [this]() { Fail(m_in.inputError); });
        return;
    }
    if (m_in.command == FcCommand::Identify) {
        QTimer::singleShot(0, this, &FcCheckJob::Identify);
        return;
    }
    if (m_in.command == FcCommand::Liveness && !m_opt.challenge.isEmpty()) {
        QTimer::singleShot(0, this, &FcCheckJob::JudgeChallenge);
        return;
    }
    StartCheck();
}

// The moves asked for, judged on the live photos before anything is uploaded: a series that does not
// show them is not worth a liveness call.
void FcCheckJob::JudgeChallenge()
{
    if (m_bInterrupted) {
        Fail(QStringLiteral("interrupted"));
        return;
    }
    emit Progress(QStringLiteral("judging the challenge %1").arg(m_opt.challenge.join(QLatin1Char(','))));
    ST_VQLiveChallengeData d;
    d.listLocalPaths = m_in.photos;
    for (const QString& m : m_opt.challenge)
        d.vecMoves << FcChallengeMove(m);
    const bool bJudged = VQ_JudgeLiveChallenge(d);

    QJsonObject c;
    c.insert(QStringLiteral("moves"), QJsonArray::fromStringList(m_opt.challenge));
    c.insert(QStringLiteral("judged"), bJudged);
    c.insert(QStringLiteral("passed"), bJudged && d.bPassed);
    c.insert(QStringLiteral("movesSeen"), d.iMovesSeen);
    QJsonArray photos;
    for (int i : qAsConst(d.vecMovePhoto))
        photos.append(i);
    c.insert(QStringLiteral("movePhotos"), photos);
    if (!d.strDetail.isEmpty())
        c.insert(QStringLiteral("detail"), d.strDetail);
    m_record.insert(QStringLiteral("challenge"), c);

    if (bJudged && d.bPassed) {
        StartCheck();
        return;
    }
    const QString detail = d.strDetail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(d.strDetail);
    if (!bJudged) {
        Fail(QStringLiteral("the face engine could not judge the challenge on the live photos") + detail);
        return;
    }
    QString cause;
    {
        const int seen = qBound(0, d.iMovesSeen, m_opt.challenge.size() - 1);
        const QString missing = m_opt.challenge.at(seen);
        cause = QStringLiteral("challenge %1 not passed: the move '%2' (%3 of %4) was not seen")
                    .arg(m_opt.challenge.join(QLatin1Char(',')), missing)
                    .arg(seen + 1)
                    .arg(m_opt.challenge.size());
        if (seen > 0 && seen - 1 < d.vecMovePhoto.size())
            cause += QStringLiteral(" after '%1' in photo %2").arg(m_opt.challenge.at(seen - 1)).arg(d.vecMovePhoto.at(seen - 1));
        cause += detail;
    }
    m_record.insert(QStringLiteral("cause"), cause);
    m_record.insert(QStringLiteral("decidedBy"), QStringLiteral("challenge"));
    m_record.insert(QStringLiteral("passed"), false);
    m_verdict = FcVerdict::NotPassed;
    Done();
}

void FcCheckJob::StartCheck()
{
    if (NeedsRegisteredAddress()) {
        if (!FcRegisteredStore::IsAddress(m_in.registered))
            emit Progress(QStringLiteral("uploading the registered photo %1").arg(QFileInfo(m_in.registered).fileName()));
        m_pStore->Request(m_in.registered, this, [this](const FcRegisteredStore::Stored& s) {
            OnRegistered(s.url, s.key, s.error);
        });
        return;
    }
    QTimer::singleShot(0, this, &FcCheckJob::Measure);
}

void FcCheckJob::OnRegistered(const QString& url, const QString& key, const QString& error)
{
    if (!error.isEmpty()) {
        m_record.insert(QStringLiteral("cause"), QStringLiteral("%1: %2").arg(error, FcCauses::Instance().StorageCause()));
        Fail(error);
        return;
    }
    m_strRegisteredUrl = url;
    m_record.insert(QStringLiteral("registeredUrl"), url);
    if (!key.isEmpty())
        m_record.insert(QStringLiteral("registeredKey"), key);
    Measure();
}

// Detection, and the face count of a live photo when the command line gave none: a host measures
// the photo with the detection thread before it compares it.
void FcCheckJob::Measure()
{
    if (m_bInterrupted) {
        Fail(QStringLiteral("interrupted"));
        return;
    }
    const bool needsCount = (m_in.command == FcCommand::Compare || m_in.command == FcCommand::ExamLiveness) && !m_in.faces;
    if (m_in.command != FcCommand::Detect && !needsCount) {
        if (m_in.faces)
            m_iLiveFaces = *m_in.faces;
        RunCheck();
        return;
    }
    auto* t = new QFaceDetectThread(this);
    m_pMeasure = t;
    ST_ImgFaceCheckPath img;
    img.strLocalPath = m_in.photos.value(0);
    t->SetDetectImg(img);
    connect(t, &QThread::finished, this, &FcCheckJob::OnMeasured);
    emit Progress(QStringLiteral("measuring %1").arg(QFileInfo(img.strLocalPath).fileName()));
    t->start();
}

void FcCheckJob::OnMeasured()
{
    const ST_ImgQUlityData r = m_pMeasure->GetDetectRslt();
    if (m_in.command == FcCommand::Detect) {
        m_record.insert(QStringLiteral("result"), FcToJson(r));
        m_record.insert(QStringLiteral("passed"), r.iDetectFaceNum == 1);
        m_record.insert(QStringLiteral("decidedBy"), QStringLiteral("faceCount"));
        m_verdict = r.iDetectFaceNum == 1 ? FcVerdict::Passed : FcVerdict::NotPassed;
        Done();
        return;
    }
    m_record.insert(QStringLiteral("measured"), FcToJson(r));
    m_iLiveFaces = r.iFaceNum;
    RunCheck();
}

void FcCheckJob::RunCheck()
{
    if (m_bInterrupted) {
        Fail(QStringLiteral("interrupted"));
        return;
    }
    const QString current = m_in.photos.value(0);
    if (m_in.command == FcCommand::Compare) {
        auto* t = new QFaceCompThread(this);
        m_pThread = t;
        ST_ImgFaceCheckPath stand;
        // The local engine reads files: a file:// address is its file, an http(s) one is none.
        if (m_in.registered.startsWith(QLatin1String("file://"))) {
            stand.strLocalPath = QUrl(m_in.registered).toLocalFile();
        } else if (FcRegisteredStore::IsAddress(m_in.registered)) {
            stand.strLocalPath = m_in.registered;
            if (m_opt.compService == FcLocal)
                m_record.insert(QStringLiteral("registeredNotAFile"), true);
        } else {
            stand.strLocalPath = QFileInfo(m_in.registered).absoluteFilePath();
        }
        stand.strOssUrl = m_strRegisteredUrl;
        stand.strOssKey = m_record.value(QStringLiteral("registeredKey")).toString();
        ST_ImgFaceCheckPath live;
        live.strLocalPath = current;
        live.iFaceNum = m_iLiveFaces;
        t->SetFaceCompData(stand, live);
        ST_FaceComp_Rule rule;
        rule.iCompService = m_opt.compService;
        rule.dThreshold = m_opt.passMark;
        rule.iRetryInterval = m_opt.retryMs;
        t->SetCheckRule(rule);
        t->SetLimitSecs(m_opt.limitSecs);
        emit Progress(QStringLiteral("comparing %1 (%2)").arg(QFileInfo(current).fileName(), FcServiceName(m_opt.compService)));
    } else {
        ST_LiveCheckRule rule;
        rule.iLimitSecs = m_opt.limitSecs;
        rule.iRetryInterval = m_opt.retryMs;
        rule.bLiveCheck = m_opt.liveStep;
        rule.iLiveService = m_opt.liveService;
        rule.iCompService = m_opt.compService;
        rule.stCompRule.iCompService = m_opt.compService;
        rule.stCompRule.dThreshold = m_opt.passMark;
        rule.stCompRule.iRetryInterval = m_opt.retryMs;
        rule.stLiveRule.dLiveThreshold = m_opt.livePassMark;
        rule.stLiveRule.dLiveThreshold2 = m_opt.livePassMark2;
        QLivenessCheckThread* lt = nullptr;
        if (m_in.command == FcCommand::Liveness) {
            auto* t = new QLivenessCheckURLThread(this);
            t->SetLiveCheckImgList(m_in.photos);
            t->SetLiveCheckRule(rule, m_strRegisteredUrl);
            lt = t;
        } else {
            auto* t = new QProcLivenessChkThread(this);
            t->SetCheckRule(rule);
            ST_ImgFaceCheckPath stand;
            stand.strOssUrl = m_strRegisteredUrl;
            ST_ImgFaceCheckPath cur;
            cur.strLocalPath = current;
            cur.iFaceNum = m_iLiveFaces;
            t->SetFaceCompData(stand, cur);
            lt = t;
        }
        m_pThread = lt;
        connect(lt, &QLivenessCheckThread::SignalChkProcess, this, [this](int iState) {
            m_stages.append(iState);
            static const char* const texts[] = {"photos uploaded; screening", "screening passed; liveness check",
                                                "comparing with the registered photo", "comparison passed"};
            if (iState >= 0 && iState <= 3)
                emit Progress(QStringLiteral("stage %1: %2").arg(iState).arg(QLatin1String(texts[iState])));
        });
        emit Progress(QStringLiteral("uploading %1 photo(s)").arg(m_in.photos.size()));
    }
    connect(m_pThread.data(), &QThread::finished, this, &FcCheckJob::OnCheckFinished);
    m_pThread->StartLimitTimer();
    m_pThread->start();
}

void FcCheckJob::OnCheckFinished()
{
    ST_FaceCheckRsult r;
    if (auto* c = qobject_cast<QFaceCompThread*>(m_pThread.data()))
        r = c->GetCompDetectRslt();
    else if (auto* l = qobject_cast<QLivenessCheckThread*>(m_pThread.data()))
        r = l->GetLiveCheckRslt(); // virtual: the in-exam thread stamps its photo's time
    m_record.insert(QStringLiteral("result"), FcToJson(r));
    m_record.insert(QStringLiteral("checkCode"), m_pThread->GetCheckCode());
    // The comparison thread keeps a refused comparison's code in the details only.
    int verdictCode = r.enRsltCode;
    for (const QJsonObject& step : {r.jsonCompRslt, r.jsonLiveRslt}) {
        const QString v = step.value(FCDetailKey::detectResult()).toString();
        if (verdictCode == FC_RSLT_NONE && !v.isEmpty())
            verdictCode = v.toInt();
    }
    m_record.insert(QStringLiteral("verdictCode"), verdictCode);
    m_record.insert(QStringLiteral("decidedBy"), verdictCode == r.enRsltCode ? QStringLiteral("resultCode") : QStringLiteral("stepCode"));
    m_record.insert(QStringLiteral("meaning"), FcCodeMeaning(verdictCode));
    if (m_in.command != FcCommand::Compare)
        m_record.insert(QStringLiteral("stages"), m_stages);
    const bool passed = r.enRsltCode == FC_RSLT_PASS;
    m_record.insert(QStringLiteral("passed"), passed);
    if (m_bInterrupted)
        m_record.insert(QStringLiteral("interrupted"), true);
    m_verdict = passed ? FcVerdict::Passed : FcVerdict::NotPassed;
    Done();
}

void FcCheckJob::Identify()
{
    emit Progress(QStringLiteral("identifying %1").arg(QFileInfo(m_in.photos.value(0)).fileName()));
    m_pIdentify = FcIdentifyStart(m_in.photos.value(0), m_opt);
    connect(m_pIdentify, &QThread::finished, this, [this]() {
        m_pIdentify->wait();
        const QJsonObject out = FcIdentifyResult(m_pIdentify);
        delete m_pIdentify;
        m_pIdentify = nullptr;
        for (auto it = out.begin(); it != out.end(); ++it)
            m_record.insert(it.key(), it.value());
        if (m_bInterrupted)
            m_record.insert(QStringLiteral("interrupted"), true);
        if (out.contains(QStringLiteral("error")))
            m_verdict = FcVerdict::Error;
        else
            m_verdict = out.value(QStringLiteral("passed")).toBool() ? FcVerdict::Passed : FcVerdict::NotPassed;
        Done();
    });
    m_pIdentify->start();
}

void FcCheckJob::Interrupt()
{
    m_bInterrupted = true;
    if (m_pIdentify)
        FcIdentifyCancel(m_pIdentify);
    if (m_pThread && m_pThread->isRunning())
        m_pThread->SetTimeOut(true);
}

void FcCheckJob::Fail(const QString& error)
{
    m_record.insert(QStringLiteral("error"), error);
    m_record.insert(QStringLiteral("passed"), false);
    if (m_bInterrupted)
        m_record.insert(QStringLiteral("interrupted"), true);
    m_verdict = FcVerdict::Error;
    Done();
}

void FcCheckJob::Done()
{
    if (m_bDone)
        return;
    m_bDone = true;
    if (!m_record.value(QStringLiteral("passed")).toBool() && !m_record.contains(QStringLiteral("cause"))) {
        if (m_pTail)
            m_pTail->Poll(); // the log up to now, for the storage's and services' own words
        m_record.insert(QStringLiteral("cause"), FcCauses::Instance().Diagnose(m_record, m_opt));
    }
    m_record.remove(QStringLiteral("registeredNotAFile"));
    if (m_opt.noKeep) {
        const QStringList removed = FcStore::RemoveCopies(FcStore::KeysOf(m_record));
        if (!removed.isEmpty())
            m_record.insert(QStringLiteral("removedCopies"), QJsonArray::fromStringList(removed));
    }
    m_record.insert(QStringLiteral("seconds"), double(m_clock.elapsed()) / 1000.0);
    // finished() comes just before a thread's end: wait for the end, then delete.
    for (QThread* t : {static_cast<QThread*>(m_pMeasure.data()), static_cast<QThread*>(m_pThread.data())}) {
        if (t) {
            t->wait();
            delete t;
        }
    }
    emit Finished();
}
