// The factory, the load query and its answer, the liveness rule taken from a QVariant, the Tencent
// credentials and the meta-types of the records that travel to the checkers.

#include "checkertestutil.h"

#include "qfacecheckfactory.h"
#include "qfacecompcheckbase.h"
#include "qlivenesscheckbase.h"

#include <QPointer>
#include <QSequentialIterable>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace ChkTest;

namespace
{
const char kSecretIdEnv[] = "DVZ_TENCENT_SECRET_ID";
const char kSecretKeyEnv[] = "DVZ_TENCENT_SECRET_KEY";
const char kAppIdEnv[] = "DVZ_TENCENT_APP_ID";

// The app id is set, the secret id is present but empty, the secret key is missing.
const QByteArray kSettings = QByteArrayLiteral("[dodivadezuz]\n"
                                               "strAppId=2345678901\n"
                                               "strSecretId=\n");

ST_BDLiveChek_Rule OwnLiveRule()
{
    ST_BDLiveChek_Rule r;
    r.iHostParam = 7;
    r.dLiveThreshold = 0.6;
    r.dLiveThreshold2 = 0.3;
    r.bQueryModality = true;
    return r;
}

ST_FaceComp_Rule QueryingCompRule()
{
    ST_FaceComp_Rule r;
    r.bQueryModality = true;
    return r;
}

// One service call of a checker made by the factory, after the images a thread would hand over.
int RunOnce(QFaceCheckBase* pChecker, const QString& strFileA, const QString& strFileB)
{
    double dScore = -1.0;
    const QList<ST_ImgFaceCheckPath> photos({Img(strFileA, QStringLiteral("http://oss/p0.jpg"))});
    if (auto* pComp = qobject_cast<QFaceCompCheckBase*>(pChecker)) {
        pComp->SetCompImg(Img(strFileA, QStringLiteral("http://oss/a.jpg")), Img(strFileB, QStringLiteral("http://oss/b.jpg")));
        return pComp->StartFaceCompModality(&dScore);
    }
    auto* pLive = qobject_cast<QLivenessCheckBase*>(pChecker);
    pLive->SetLiveImgList(QVariant::fromValue(photos));
    return pLive->StartLiveCheckModality(&dScore);
}
} // namespace

class TestCheckerBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void factory_data();
    void factory();
    void factoryOwnership();
    void tencentInitPerChecker();
    void tencentCredentials_data();
    void tencentCredentials();

    void liveRuleFromVariant_data();
    void liveRuleFromVariant();

    void loadQueryOnlyWhereAsked_data();
    void loadQueryOnlyWhereAsked();
    void loadQueryAnswer_data();
    void loadQueryAnswer();

    void metaTypeNames_data();
    void metaTypeNames();
    void metaTypeRoundTrips();
    void imageListIterable();

private:
    QTemporaryDir m_dir;
    QString m_strFileA;
    QString m_strFileB;
};

void TestCheckerBase::initTestCase()
{
    WriteSettings(kSettings);
    QVERIFY(m_dir.isValid());
    m_strFileA = m_dir.filePath(QStringLiteral("a.jpg"));
    m_strFileB = m_dir.filePath(QStringLiteral("b.jpg"));
    for (const QString& p : {m_strFileA, m_strFileB}) {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

void TestCheckerBase::init()
{
    ResetDoubles();
    qputenv(kSecretIdEnv, "AKIDfromtheenvironment00000000000000");
    qunsetenv(kSecretKeyEnv);
    qputenv(kAppIdEnv, "9999999999"); // never used: the setting is present
}

void TestCheckerBase::cleanup()
{
    qunsetenv(kSecretIdEnv);
    qunsetenv(kSecretKeyEnv);
    qunsetenv(kAppIdEnv);
}

// ---- factory ------------------------------------------------------------------------------------

void TestCheckerBase::factory_data()
{
    QTest::addColumn<bool>("liveness");
    QTest::addColumn<int>("service");
    QTest::addColumn<QByteArray>("className"); // empty: null
    QTest::addColumn<int>("inits");            // VQ_InitTencentFaceApp calls

    QTest::newRow("comparison 0") << false << 0 << QByteArray("QFaceCompBaiduCheck") << 0;
    QTest::newRow("comparison 1") << false << 1 << QByteArray("QFaceCompTencentCheck") << 1;
    QTest::newRow("comparison 2") << false << 2 << QByteArray("QFaceCompArcSoftCheck") << 0;
    QTest::newRow("comparison 3") << false << 3 << QByteArray() << 0;
    QTest::newRow("comparison -1") << false << -1 << QByteArray() << 0;
    QTest::newRow("comparison large") << false << 0x7fffffff << QByteArray() << 0;
    QTest::newRow("liveness 0") << true << 0 << QByteArray("QLivenessBaiduCheck") << 0;
    QTest::newRow("liveness 1") << true << 1 << QByteArray("QLivenessTencentChk") << 1;
    QTest::newRow("liveness 2") << true << 2 << QByteArray() << 0;
    QTest::newRow("liveness -1") << true << -1 << QByteArray() << 0;
}

void TestCheckerBase::factory()
{
    QFETCH(bool, liveness);
    QFETCH(int, service);
    QFETCH(QByteArray, className);
    QFETCH(int, inits);

    QObject parent;
    QFaceCheckBase* pChecker = nullptr;
    if (liveness)
        pChecker = QFaceCheckFactory::CreateLivenessCheck(service, QVariant::fromValue(ST_BDLiveChek_Rule()), &parent);
    else
        pChecker = QFaceCheckFactory::CreateFaceCompCheck(service, QVariant::fromValue(ST_FaceComp_Rule()), &parent);

    if (className.isEmpty()) {
        QVERIFY(!pChecker);
        QVERIFY(parent.children().isEmpty());
    } else {
        QVERIFY(pChecker);
        QCOMPARE(QByteArray(pChecker->metaObject()->className()), className);
        QCOMPARE(pChecker->parent(), &parent);
        QCOMPARE(pChecker->thread(), QThread::currentThread());
    }
    QCOMPARE(TencentDouble::InitCalls().size(), inits);
    QVERIFY(LogLines().isEmpty()); // a well-typed rule and an unknown number are both silent
    QVERIFY(BaiduDouble::CompCalls().isEmpty() && BaiduDouble::LiveCalls().isEmpty());
    QVERIFY(TencentDouble::CompCalls().isEmpty() && TencentDouble::LiveCalls().isEmpty());
    QVERIFY(QueryDouble::Calls().isEmpty());
}

void TestCheckerBase::factoryOwnership()
{
    // A new rule gives a new checker; the old one stays a child until the parent goes.
    auto parent = std::make_unique<QObject>();
    QPointer<QFaceCompCheckBase> first = QFaceCheckFactory::CreateFaceCompCheck(2, QVariant(), parent.get());
    QPointer<QFaceCompCheckBase> second = QFaceCheckFactory::CreateFaceCompCheck(0, QVariant(), parent.get());
    QPointer<QLivenessCheckBase> live = QFaceCheckFactory::CreateLivenessCheck(0, QVariant(), parent.get());
    QVERIFY(first && second && live);
    QCOMPARE(parent->children().size(), 3);
    parent.reset();
    QVERIFY(!first && !second && !live);
}

void TestCheckerBase::tencentInitPerChecker()
{
    QObject parent;
    QVERIFY(QFaceCheckFactory::CreateFaceCompCheck(1, QVariant(), &parent));
    QVERIFY(QFaceCheckFactory::CreateFaceCompCheck(1, QVariant(), &parent));
    QVERIFY(QFaceCheckFactory::CreateLivenessCheck(1, QVariant(), &parent));
    const QList<TencentDouble::InitCall> calls = TencentDouble::InitCalls();
    QCOMPARE(calls.size(), 3);
    for (const TencentDouble::InitCall& c : calls) {
        QCOMPARE(c.appId, QStringLiteral("2345678901"));
        QCOMPARE(c.secretId, QStringLiteral("AKIDfromtheenvironment00000000000000"));
        QCOMPARE(c.secretKey, calls.at(0).secretKey);
        QVERIFY(!c.flag);
        QCOMPARE(c.thread, QThread::currentThreadId()); // the creating thread
    }
}

void TestCheckerBase::tencentCredentials_data()
{
    QTest::addColumn<bool>("liveness");
    QTest::addColumn<QByteArray>("keyEnv"); // empty: unset
    QTest::addColumn<QString>("secretKey");
    QTest::newRow("comparison, key from the environment")
        << false << QByteArray("envkey0000000000000000000000000a") << QStringLiteral("envkey0000000000000000000000000a");
    QTest::newRow("liveness, key from the environment")
        << true << QByteArray("envkey0000000000000000000000000b") << QStringLiteral("envkey0000000000000000000000000b");
    QTest::newRow("comparison, offline default")
        << false << QByteArray() << QStringLiteral("offlinefaceservicesecretkey00000");
    QTest::newRow("liveness, offline default")
        << true << QByteArray() << QStringLiteral("offlinefaceservicesecretkey00000");
}

void TestCheckerBase::tencentCredentials()
{
    QFETCH(bool, liveness);
    QFETCH(QByteArray, keyEnv);
    QFETCH(QString, secretKey);
    if (!keyEnv.isEmpty())
        qputenv(kSecretKeyEnv, keyEnv);

    QObject parent;
    QFaceCheckBase* pChecker = liveness ? static_cast<QFaceCheckBase*>(QFaceCheckFactory::CreateLivenessCheck(1, QVariant(), &parent))
                                        : QFaceCheckFactory::CreateFaceCompCheck(1, QVariant(), &parent);
    QVERIFY(pChecker);
    const QList<TencentDouble::InitCall> calls = TencentDouble::InitCalls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).appId, QStringLiteral("2345678901")); // the setting wins over the environment
    QCOMPARE(calls.at(0).secretId, QStringLiteral("AKIDfromtheenvironment00000000000000")); // empty setting
    QCOMPARE(calls.at(0).secretKey, secretKey);
}

// ---- liveness rule from a QVariant --------------------------------------------------------------

void TestCheckerBase::liveRuleFromVariant_data()
{
    QTest::addColumn<int>("service");
    QTest::addColumn<QVariant>("rule");
    QTest::addColumn<bool>("ownRule"); // false: the default rule

    const QList<ST_ImgFaceCheckPath> photos({Img(QString(), QStringLiteral("http://oss/x.jpg"))});
    for (int service : {0, 1}) {
        const char* name = service == 0 ? "Baidu" : "Tencent";
        QTest::addRow("%s, its rule", name) << service << QVariant::fromValue(OwnLiveRule()) << true;
        QTest::addRow("%s, invalid QVariant", name) << service << QVariant() << false;
        QTest::addRow("%s, int", name) << service << QVariant(5) << false;
        QTest::addRow("%s, string", name) << service << QVariant(QStringLiteral("0.6")) << false;
        QTest::addRow("%s, comparison rule", name) << service << QVariant::fromValue(QueryingCompRule()) << false;
        QTest::addRow("%s, photo list", name) << service << QVariant::fromValue(photos) << false;
    }
}

void TestCheckerBase::liveRuleFromVariant()
{
    QFETCH(int, service);
    QFETCH(QVariant, rule);
    QFETCH(bool, ownRule);

    // Scores that pass the default pass marks (0.4 and 0.1) and fail the own ones (0.6 and 0.3).
    BaiduDouble::LiveAnswer baidu;
    baidu.dScore = 0.5;
    baidu.dScore2 = 0.2;
    BaiduDouble::SetDefaultLive(baidu);
    TencentDouble::SetDefaultLive({0, 50.0, true});

    QObject parent;
    QLivenessCheckBase* pChecker = QFaceCheckFactory::CreateLivenessCheck(service, rule, &parent);
    QVERIFY(pChecker);
    const QList<LogDouble::Record> lines = LogDouble::Records();
    if (ownRule) {
        QVERIFY(lines.isEmpty());
    } else {
        QCOMPARE(lines.size(), 1); // one line saying that the default rule is used
        QCOMPARE(lines.at(0).level, 6);
        QVERIFY2(lines.at(0).message().contains(QLatin1String("default")), qPrintable(lines.at(0).message()));
    }

    LogDouble::Clear();
    // The own pass marks fail these scores: Baidu gives 2, Tencent 3; the defaults pass them.
    const int failCode = service == 0 ? 2 : 3;
    QCOMPARE(RunOnce(pChecker, m_strFileA, m_strFileB), ownRule ? failCode : 1);
    // Only the Baidu liveness checker follows the own rule's request for the load query.
    QCOMPARE(QueryDouble::Calls().size(), ownRule && service == 0 ? 1 : 0);

    // A rule set later replaces the earlier one whole.
    pChecker->SetRule(ownRule ? QVariant(1) : QVariant::fromValue(OwnLiveRule()));
    QCOMPARE(RunOnce(pChecker, m_strFileA, m_strFileB), ownRule ? 1 : failCode);
}

// ---- load query ---------------------------------------------------------------------------------

void TestCheckerBase::loadQueryOnlyWhereAsked_data()
{
    QTest::addColumn<bool>("liveness");
    QTest::addColumn<int>("service");
    QTest::addColumn<QString>("code"); // empty: never queries
    QTest::newRow("local comparison") << false << 2 << QString();
    QTest::newRow("Baidu comparison") << false << 0 << QString();
    QTest::newRow("Tencent comparison") << false << 1 << QStringLiteral("/api/exam/cheat/camera/facecompare/tencent/code");
    QTest::newRow("Baidu liveness") << true << 0 << QStringLiteral("/api/exam/cheat/camera/facelive/baidu/code");
    QTest::newRow("Tencent liveness") << true << 1 << QString();
}

void TestCheckerBase::loadQueryOnlyWhereAsked()
{
    QFETCH(bool, liveness);
    QFETCH(int, service);
    QFETCH(QString, code);

    // Every rule asks for the query; only the two querying checkers follow it.
    QObject parent;
    QFaceCheckBase* pChecker = nullptr;
    if (liveness) {
        pChecker = QFaceCheckFactory::CreateLivenessCheck(service, QVariant::fromValue(OwnLiveRule()), &parent);
    } else {
        QFaceCompCheckBase* pComp = QFaceCheckFactory::CreateFaceCompCheck(service, QVariant::fromValue(QueryingCompRule()), &parent);
        pComp->m_stFaceCompRule = QueryingCompRule();
        pChecker = pComp;
    }
    QVERIFY(pChecker);
    for (int i = 0; i < 3; ++i)
        RunOnce(pChecker, m_strFileA, m_strFileB);

    const int serviceCalls = ImgDouble::CompareCalls().size() + BaiduDouble::CompCalls().size()
                             + BaiduDouble::LiveCalls().size() + TencentDouble::CompCalls().size()
                             + TencentDouble::LiveCalls().size();
    QCOMPARE(serviceCalls, 3);
    const QList<QueryDouble::Call> calls = QueryDouble::Calls();
    QCOMPARE(calls.size(), code.isEmpty() ? 0 : 3);
    QCOMPARE(QueryDouble::InstanceCalls(), code.isEmpty() ? 0 : 3);
    for (const QueryDouble::Call& c : calls) {
        QCOMPARE(c.code, code);
        QCOMPARE(c.receiver, static_cast<QObject*>(pChecker));
    }
}

void TestCheckerBase::loadQueryAnswer_data()
{
    QTest::addColumn<bool>("liveness");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QStringList>("serviceLines"); // what the service call itself logs

    const QStringList baiduLines({QStringLiteral("6|RMW_VerifyFaceLiveness"), QStringLiteral("6|RMW_VerifyFaceLivenessFinish"),
                                  QStringLiteral("7|RMW_活检：分数0.9，CODE:0"),
                                  QStringLiteral("7|RMW_delete [] pSTBaiduFaceDataArray Finish")});
    QTest::newRow("Tencent comparison, int answer") << false << QVariant(-2) << QStringList();
    QTest::newRow("Tencent comparison, reply") << false << QVariant(QByteArray("{\"code\":0,\"data\":1}")) << QStringList();
    QTest::newRow("Tencent comparison, empty reply") << false << QVariant(QByteArray("")) << QStringList();
    QTest::newRow("Baidu liveness, int answer") << true << QVariant(404) << baiduLines;
    QTest::newRow("Baidu liveness, reply") << true << QVariant(QByteArray("{\"busy\":true}")) << baiduLines;
    QTest::newRow("Baidu liveness, unexpected type") << true << QVariant(QStringLiteral("?")) << baiduLines;
}

void TestCheckerBase::loadQueryAnswer()
{
    QFETCH(bool, liveness);
    QFETCH(QVariant, answer);
    QFETCH(QStringList, serviceLines);

    // The checker lives on this (the host's) thread; the check runs on a worker, as in a check thread.
    QObject parent;
    QFaceCheckBase* pChecker = liveness
        ? static_cast<QFaceCheckBase*>(QFaceCheckFactory::CreateLivenessCheck(0, QVariant::fromValue(OwnLiveRule()), &parent))
        : QFaceCheckFactory::CreateFaceCompCheck(1, QVariant(), &parent);
    QVERIFY(pChecker);
    if (auto* pComp = qobject_cast<QFaceCompCheckBase*>(pChecker))
        pComp->m_stFaceCompRule = QueryingCompRule();

    auto runOnWorker = [&]() {
        int code = -100;
        std::unique_ptr<QThread> worker(QThread::create([&] { code = RunOnce(pChecker, m_strFileA, m_strFileB); }));
        worker->start();
        worker->wait();
        return code;
    };

    const int codeWithoutAnswer = runOnWorker();
    QCOMPARE(LogLines(), serviceLines);
    LogDouble::Clear();
    QTest::qWait(20);
    QVERIFY(LogLines().isEmpty()); // no answer, no line

    QueryDouble::SetAnswer(answer);
    QCOMPARE(runOnWorker(), codeWithoutAnswer);
    QCOMPARE(LogLines(), serviceLines); // the answer waits for this thread's event loop
    LogDouble::Clear();

    QTRY_COMPARE(LogLines().size(), 1);
    QCOMPARE(LogLines(), QStringList({QStringLiteral("7|RMWLC_SlotQureyModalityFinished")}));
    QCOMPARE(LogDouble::Records().at(0).thread, QThread::currentThreadId());
    QTest::qWait(50);
    QCOMPARE(LogLines().size(), 1); // exactly one line per answer

    // The answer changed nothing in the checker: the next check (without answer) ends the same.
    QueryDouble::SetAnswer(QVariant());
    LogDouble::Clear();
    QCOMPARE(runOnWorker(), codeWithoutAnswer);
    QCOMPARE(QueryDouble::Calls().size(), 3);
    QTest::qWait(20);
    QCOMPARE(LogLines(), serviceLines);
}

// ---- meta-types ---------------------------------------------------------------------------------

void TestCheckerBase::metaTypeNames_data()
{
    QTest::addColumn<int>("typeId");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("movable");
    QTest::newRow("comparison rule") << qMetaTypeId<ST_FaceComp_Rule>() << QByteArray("ST_FaceComp_Rule") << true;
    QTest::newRow("liveness rule") << qMetaTypeId<ST_BDLiveChek_Rule>() << QByteArray("ST_BDLiveChek_Rule") << true;
    QTest::newRow("image record") << qMetaTypeId<ST_ImgFaceCheckPath>() << QByteArray("ST_ImgFaceCheckPath") << false;
    QTest::newRow("image list") << qMetaTypeId<QList<ST_ImgFaceCheckPath>>() << QByteArray("QList<ST_ImgFaceCheckPath>")
                                << true;
}

void TestCheckerBase::metaTypeNames()
{
    QFETCH(int, typeId);
    QFETCH(QByteArray, name);
    QFETCH(bool, movable);
    QVERIFY(typeId >= QMetaType::User);
    QCOMPARE(QByteArray(QMetaType::typeName(typeId)), name);
    QCOMPARE(QMetaType::type(name.constData()), typeId);
    QCOMPARE(bool(QMetaType::typeFlags(typeId) & QMetaType::MovableType), movable);
}

void TestCheckerBase::metaTypeRoundTrips()
{
    ST_FaceComp_Rule comp;
    comp.iCompService = 0;
    comp.dThreshold = 0.65;
    comp.iRetryInterval = 250;
    comp.iHostParam = 3;
    comp.bQueryModality = true;
    const ST_FaceComp_Rule compBack = QVariant::fromValue(comp).value<ST_FaceComp_Rule>();
    QCOMPARE(compBack.iCompService, 0);
    QCOMPARE(compBack.dThreshold, 0.65);
    QCOMPARE(compBack.iRetryInterval, 250);
    QCOMPARE(compBack.iHostParam, 3);
    QCOMPARE(compBack.bQueryModality, true);

    const ST_BDLiveChek_Rule live = OwnLiveRule();
    const QVariant liveVar = QVariant::fromValue(live);
    QCOMPARE(QByteArray(liveVar.typeName()), QByteArray("ST_BDLiveChek_Rule"));
    const ST_BDLiveChek_Rule liveBack = liveVar.value<ST_BDLiveChek_Rule>();
    QCOMPARE(liveBack.iHostParam, 7);
    QCOMPARE(liveBack.dLiveThreshold, 0.6);
    QCOMPARE(liveBack.dLiveThreshold2, 0.3);
    QCOMPARE(liveBack.bQueryModality, true);

    const ST_ImgFaceCheckPath img = Img(QStringLiteral("/p/a.jpg"), QStringLiteral("http://oss/a.jpg"), QStringLiteral("k/a.jpg"),
                                        QStringLiteral("2024-05-01 10:00:00"), 3);
    QVERIFY(SameImg(QVariant::fromValue(img).value<ST_ImgFaceCheckPath>(), img));

    // Wrong-typed QVariants give the default records and do not claim to convert.
    for (const QVariant& wrong : {QVariant(), QVariant(1), QVariant(QStringLiteral("rule")), QVariant::fromValue(comp)}) {
        QVERIFY(!wrong.canConvert<ST_BDLiveChek_Rule>());
        const ST_BDLiveChek_Rule r = wrong.value<ST_BDLiveChek_Rule>();
        QCOMPARE(r.dLiveThreshold, 0.4);
        QCOMPARE(r.dLiveThreshold2, 0.1);
        QCOMPARE(r.bQueryModality, false);
    }
    const ST_FaceComp_Rule c = QVariant::fromValue(live).value<ST_FaceComp_Rule>();
    QCOMPARE(c.dThreshold, 0.8);
    QCOMPARE(c.iCompService, 1);
    QVERIFY(IsDefaultImg(QVariant(QStringLiteral("/p/a.jpg")).value<ST_ImgFaceCheckPath>()));
}

void TestCheckerBase::imageListIterable()
{
    const QList<ST_ImgFaceCheckPath> list({Img(QStringLiteral("/p/0.jpg"), QStringLiteral("u0"), QStringLiteral("k0")),
                                           Img(QStringLiteral("/p/1.jpg"), QStringLiteral("u1"), QStringLiteral("k1"), QString(), 0),
                                           Img(QString(), QString())});
    const QVariant var = QVariant::fromValue(list);
    QCOMPARE(QByteArray(var.typeName()), QByteArray("QList<ST_ImgFaceCheckPath>"));

    const QList<ST_ImgFaceCheckPath> back = var.value<QList<ST_ImgFaceCheckPath>>();
    QCOMPARE(back.size(), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY(SameImg(back.at(i), list.at(i)));

    QVERIFY(var.canConvert<QVariantList>());
    QVERIFY(QMetaType::hasRegisteredConverterFunction(qMetaTypeId<QList<ST_ImgFaceCheckPath>>(),
                                                       qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>()));
    const QSequentialIterable it = var.value<QSequentialIterable>();
    QCOMPARE(it.size(), 3);
    int i = 0;
    for (const QVariant& v : it) {
        QCOMPARE(v.userType(), qMetaTypeId<ST_ImgFaceCheckPath>());
        QVERIFY(SameImg(v.value<ST_ImgFaceCheckPath>(), list.at(i++)));
    }
    const QVariantList asList = var.value<QVariantList>();
    QCOMPARE(asList.size(), 3);
    QCOMPARE(asList.at(1).value<ST_ImgFaceCheckPath>().iFaceNum, 0);

    QVERIFY(QVariant::fromValue(QList<ST_ImgFaceCheckPath>()).value<QSequentialIterable>().size() == 0);
    QVERIFY(QVariant(5).value<QList<ST_ImgFaceCheckPath>>().isEmpty());
}

QTEST_GUILESS_MAIN(TestCheckerBase)
#include "tst_checkerbase.moc"
