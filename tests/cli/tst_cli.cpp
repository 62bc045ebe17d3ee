// facecheck end to end: exit statuses, verdicts, the JSON record, annotation, batches and their
// interruption, against our real service libraries on the sample photos.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>

// A status mismatch shows what facecheck printed, which is where the cause is.
#define QCOMPARE_STATUS(run, expected)                                                                  \
    QVERIFY2((run).status == (expected),                                                               \
             qPrintable(QStringLiteral("status %1, expected %2\nstderr:\n%3\nstdout:\n%4")               \
                            .arg((run).status)                                                          \
                            .arg(expected)                                                              \
                            .arg(QString::fromLocal8Bit((run).err.right(4000)),                         \
                                 QString::fromLocal8Bit((run).out.right(4000)))))

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void usageErrors_data();
    void usageErrors();
    void detectVerdicts_data();
    void detectVerdicts();
    void compareVerdicts_data();
    void compareVerdicts();
    void humanVerdict();
    void storageRefusingUploads();
    void annotate();
    void livenessThroughService_data();
    void livenessThroughService();
    void examLivenessThroughService();
    void busyServiceRetried();
    void examLivenessScreening_data();
    void examLivenessScreening();
    void compareBatch();
    void detectBatchWithUnreadablePhoto();
    void interruptedBatch();

private:
    struct Run
    {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    Run Facecheck(const QStringList& args, const QString& ini = QString());
    QJsonObject JsonOf(const Run& r);
    QString Sample(const QString& name) const { return m_samples.filePath(name); }
    void NeedModels();
    void NeedService();
    void WriteIni(int port);
    int StartService(QProcess& service, const QString& ini);
    void StopService(QProcess& service);

    QTemporaryDir m_tmp;
    QDir m_samples;
    QString m_facecheck;
    QString m_ini;
    bool m_bModels = false;
    QString m_strService;
    QProcess m_service;
    int m_iServicePort = 0;
    QString m_strServiceWhy;
};

void TestCli::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR");
    const QString bin = qEnvironmentVariable("DVZ_BINARY_DIR");
    QVERIFY2(!src.isEmpty() && !bin.isEmpty(), "run through CTest (DVZ_SOURCE_DIR, DVZ_BINARY_DIR)");
    m_samples = QDir(src + QStringLiteral("/samples"));
    m_facecheck = bin + QStringLiteral("/bin/facecheck");
    QVERIFY2(QFileInfo(m_facecheck).isExecutable(), qPrintable(m_facecheck));

    // The models as scripts/fetch-models.sh caches them.
    QString models = qEnvironmentVariable("DVZ_MODEL_DIR");
    if (models.isEmpty()) {
        const QString cache = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + QStringLiteral("/.cache"));
        models = cache + QStringLiteral("/dodivadezuz/models");
    }
    m_bModels = QFileInfo::exists(models + QStringLiteral("/fr_detect.onnx"))
                && QFileInfo::exists(models + QStringLiteral("/fr_feature.onnx"));

    // The service serves file:// photos from the folder store of the same settings file.
    m_ini = m_tmp.filePath(QStringLiteral("facecheck.ini"));
    WriteIni(0);
    m_strService = bin + QStringLiteral("/bin/faceservice");
    if (!QFileInfo(m_strService).isExecutable())
        m_strServiceWhy = QStringLiteral("no faceservice built at ") + m_strService;
    else
        m_iServicePort = StartService(m_service, m_ini);
    WriteIni(m_iServicePort);
}

int TestCli::StartService(QProcess& service, const QString& ini)
{
    service.setProgram(m_strService);
    service.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--config"), ini});
    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.start();
    QByteArray said;
    const QRegularExpression re(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && service.state() != QProcess::NotRunning) {
        service.waitForReadyRead(200);
        said += service.readAllStandardOutput();
        const auto m = re.match(QString::fromUtf8(said));
        if (m.hasMatch())
            return m.captured(1).toInt();
    }
    m_strServiceWhy = QStringLiteral("faceservice did not say its port: ") + QString::fromUtf8(service.readAllStandardError());
    return 0;
}

void TestCli::StopService(QProcess& service)
{
    if (service.state() != QProcess::NotRunning) {
        service.terminate();
        if (!service.waitForFinished(5000)) {
            service.kill();
            service.waitForFinished(5000);
        }
    }
}

void TestCli::cleanupTestCase()
{
    StopService(m_service);
}

void TestCli::WriteIni(int port)
{
    QFile f(m_ini);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray ini = "[storage]\nroot=" + m_tmp.filePath(QStringLiteral("store")).toUtf8() + "\n[log]\nfile="
                     + m_tmp.filePath(QStringLiteral("dodivadezuz.log")).toUtf8() + "\n";
    if (port > 0) {
        const QByteArray ep = "endpoint=http://127.0.0.1:" + QByteArray::number(port) + "\n";
        ini += "[baidu]\n" + ep + "[tencent]\n" + ep;
    }
    f.write(ini);
}

void TestCli::NeedModels()
{
    if (!m_bModels)
        QSKIP("face models missing: run scripts/fetch-models.sh");
}

void TestCli::NeedService()
{
    NeedModels();
    if (m_iServicePort == 0)
        QSKIP(qPrintable(m_strServiceWhy));
}

TestCli::Run TestCli::Facecheck(const QStringList& args, const QString& ini)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DODIVADEZUZ_CONFIG"), ini.isEmpty() ? m_ini : ini);
    p.setProcessEnvironment(env);
    p.start(m_facecheck, args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QJsonObject TestCli::JsonOf(const Run& r)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(r.out, &e);
    if (e.error != QJsonParseError::NoError || !d.isObject())
        qWarning("not one JSON object: %s", r.out.constData());
    return d.object();
}

void TestCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("named"); // what the message must name

    const QString photo = Sample(QStringLiteral("face_hopper.jpg"));
    QFile bad(m_tmp.filePath(QStringLiteral("bad.csv")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("registered,live\nface_hopper.jpg\n");
    bad.close();

    QTest::newRow("no command") << QStringList{} << "no command";
    QTest::newRow("unknown command") << QStringList{"inspect", photo} << "'inspect'";
    QTest::newRow("unknown option") << QStringList{"detect", "--frobnicate", photo} << "--frobnicate";
    QTest::newRow("option without its value") << QStringList{"detect", photo, "--annotate"} << "--annotate";
    QTest::newRow("pass mark above 1") << QStringList{"compare", "--pass-mark", "1.5", photo, photo} << "--pass-mark";
    QTest::newRow("unknown service") << QStringList{"compare", "--service", "arcface", photo, photo} << "--service";
    QTest::newRow("option of another command") << QStringList{"detect", "--faces", "1", photo} << "--faces";
    QTest::newRow("jobs of zero") << QStringList{"compare", "--batch", Sample("pairs.csv"), "--jobs", "0"} << "--jobs";
    QTest::newRow("liveness without registered") << QStringList{"liveness", photo} << "--registered";
    QTest::newRow("compare with one photo") << QStringList{"compare", photo} << "REGISTERED";
    QTest::newRow("missing photo") << QStringList{"detect", "/nonexistent/p.jpg"} << "/nonexistent/p.jpg";
    QTest::newRow("missing registered photo") << QStringList{"compare", "/nonexistent/r.jpg", photo} << "/nonexistent/r.jpg";
    QTest::newRow("not an image") << QStringList{"detect", Sample("SOURCES.md")} << "SOURCES.md";
    QTest::newRow("missing settings file")
        << QStringList{"--config", "/nonexistent/x.ini", "detect", photo} << "/nonexistent/x.ini";
    QTest::newRow("missing pairs file") << QStringList{"compare", "--batch", "/nonexistent/p.csv"} << "/nonexistent/p.csv";
    QTest::newRow("short pairs line") << QStringList{"compare", "--batch", bad.fileName()} << "bad.csv:2";
    QTest::newRow("annotation into a missing folder")
        << QStringList{"detect", photo, "--annotate", "/nonexistent/out.jpg"} << "/nonexistent";
}

void TestCli::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, named);
    const Run r = Facecheck(args);
    QCOMPARE_STATUS(r, 2);
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(named), r.err.constData());
    QVERIFY2(r.out.isEmpty(), r.out.constData()); // nothing for scripts to misread
}

void TestCli::detectVerdicts_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("faces");
    QTest::addColumn<bool>("uploaded");

    QTest::newRow("one face") << "face_astronaut.jpg" << 0 << 1 << false;
    QTest::newRow("no face") << "noface_coffee.jpg" << 1 << 0 << false;
    QTest::newRow("an animal only") << "animal_cat.jpg" << 1 << 0 << false;
    QTest::newRow("two faces, uploaded") << "exam_640x480_two_faces.jpg" << 1 << 2 << true;
}

void TestCli::detectVerdicts()
{
    NeedModels();
    QFETCH(QString, photo);
    QFETCH(int, status);
    QFETCH(int, faces);
    QFETCH(bool, uploaded);

    const Run r = Facecheck({"detect", Sample(photo), "--json"});
    QCOMPARE_STATUS(r, status);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("command").toString(), QStringLiteral("detect"));
    QCOMPARE(o.value("passed").toBool(), status == 0);
    QCOMPARE(o.value("input").toObject().value("photo").toString(), Sample(photo));
    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("iDetectFaceNum").toInt(-99), faces);
    QCOMPARE(res.value("iFaceNum").toInt(-99), faces);
    QVERIFY(res.value("dQuality").isDouble());
    const QString key = res.value("strOssKey").toString();
    QCOMPARE(!key.isEmpty(), uploaded);
    if (uploaded) {
        QVERIFY2(key.startsWith("examserver/examMonitorData/img/liveCheck/"), qPrintable(key));
        // The folder store holds the upload under its key.
        const QUrl url(res.value("strOssUrl").toString());
        QVERIFY2(url.isLocalFile() && QFileInfo::exists(url.toLocalFile()), qPrintable(url.toString()));
    }
}

void TestCli::compareVerdicts_data()
{
    QTest::addColumn<QString>("registered");
    QTest::addColumn<QString>("live");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<int>("stepCode"); // what the comparison details say
    QTest::addColumn<int>("checkCode");
    QTest::addColumn<QStringList>("extra");

    // A refused comparison leaves the result code at -1: its code is in the comparison details only.
    const QStringList none;
    QTest::newRow("same person") << "face_astronaut.jpg" << "face_astronaut_derived.jpg" << 0 << 1 << 1 << 1 << none;
    QTest::newRow("another person") << "face_astronaut.jpg" << "face_hopper.jpg" << 1 << -1 << 3 << -1 << none;
    QTest::newRow("two faces in the live photo")
        << "face_hopper.jpg" << "exam_640x480_two_faces.jpg" << 1 << 18 << 18 << 18 << none;
    QTest::newRow("no face in the live photo") << "face_cameraman.jpg" << "noface_coffee.jpg" << 1 << 17 << 17 << 17 << none;
    QTest::newRow("same person under a pass mark of 0.99")
        << "face_astronaut.jpg" << "face_astronaut_derived.jpg" << 1 << -1 << 3 << -1 << QStringList{"--pass-mark", "0.99"};
    QTest::newRow("face count given, not measured")
        << "face_astronaut.jpg" << "face_astronaut_derived.jpg" << 1 << 18 << 18 << 18 << QStringList{"--faces", "2"};
}

void TestCli::compareVerdicts()
{
    NeedModels();
    QFETCH(QString, registered);
    QFETCH(QString, live);
    QFETCH(int, status);
    QFETCH(int, resultCode);
    QFETCH(int, stepCode);
    QFETCH(int, checkCode);
    QFETCH(QStringList, extra);

    const Run r = Facecheck(QStringList{"compare", Sample(registered), Sample(live), "--json"} + extra);
    QCOMPARE_STATUS(r, status);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("service").toString(), QStringLiteral("local"));
    QCOMPARE(o.value("checkCode").toInt(-99), checkCode);
    QCOMPARE(o.value("verdictCode").toInt(-99), stepCode);
    // The live photo is measured first, as a host does, unless its face count was given.
    if (extra.contains("--faces"))
        QVERIFY(!o.contains("measured"));
    else
        QCOMPARE(o.value("measured").toObject().value("strLocalPath").toString(), Sample(live));
    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("enRsltCode").toInt(-99), resultCode);
    QCOMPARE(res.value("strState").toString(), QStringLiteral("PROC"));
    // The detail objects as the thread wrote them: every value a string.
    const QJsonObject comp = res.value("jsonCompRslt").toObject();
    QCOMPARE(comp.value("detectResult").toString(), QString::number(stepCode));
    QCOMPARE(comp.value("detectService").toString(), QStringLiteral("2"));
    QVERIFY(comp.value("detectFileList").toString().startsWith("examserver/examMonitorData/img/faceComp/"));
    for (const QString& k : {QStringLiteral("jsonRslt"), QStringLiteral("jsonCompRslt"), QStringLiteral("jsonLiveRslt")}) {
        const QJsonObject d = res.value(k).toObject();
        for (auto it = d.begin(); it != d.end(); ++it)
            QVERIFY2(it.value().isString(), qPrintable(k + "." + it.key()));
    }
    if (stepCode == 1 || stepCode == 3)
        QVERIFY(comp.value("detectScore").toString().toDouble() > 0);
}

void TestCli::humanVerdict()
{
    NeedModels();
    const Run pass = Facecheck({"compare", Sample("face_astronaut.jpg"), Sample("face_astronaut_derived.jpg")});
    QCOMPARE(pass.status, 0);
    const QString text = QString::fromLocal8Bit(pass.out);
    QVERIFY2(text.contains("PASSED") && !text.contains("NOT PASSED"), qPrintable(text));
    QVERIFY2(QRegularExpression("result code:\\s+1 \\(passed\\)").match(text).hasMatch(), qPrintable(text));
    QVERIFY2(QRegularExpression("score:\\s+\\d").match(text).hasMatch(), qPrintable(text));
    QVERIFY2(QRegularExpression("check code:\\s+1").match(text).hasMatch(), qPrintable(text));
    QVERIFY2(text.contains("examserver/examMonitorData/img/faceComp/"), qPrintable(text));
    // Progress went to stderr as plain lines, not into the verdict.
    QVERIFY2(pass.err.contains("facecheck: comparing"), pass.err.constData());
    QVERIFY(!pass.err.contains('\r'));

    const Run fail = Facecheck({"compare", Sample("face_astronaut.jpg"), Sample("face_hopper.jpg")});
    QCOMPARE(fail.status, 1);
    const QString failText = QString::fromLocal8Bit(fail.out);
    QVERIFY2(failText.contains("NOT PASSED") && failText.contains("score not above the pass mark"), qPrintable(failText));
}

void TestCli::storageRefusingUploads()
{
    NeedModels();
    const QString ini = m_tmp.filePath("nostore.ini");
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[storage]\nbackend=nowhere\n[log]\nfile=" + m_tmp.filePath("nostore.log").toUtf8() + "\n");
    f.close();

    // The comparison thread retries the live photo's upload until its time limit, and says so.
    const Run local = Facecheck({"compare", Sample("face_astronaut.jpg"), Sample("face_astronaut_derived.jpg"), "--json",
                                 "--time-limit", "1", "--retry-interval", "200"},
                                ini);
    QCOMPARE(local.status, 1);
    const QJsonObject o = JsonOf(local);
    QCOMPARE(o.value("result").toObject().value("enRsltCode").toInt(), 8);
    QCOMPARE(o.value("result").toObject().value("jsonRslt").toObject().value("detectResult").toString(), QStringLiteral("8"));
    QVERIFY2(local.err.contains("upload failed, retrying"), local.err.constData());

    // A cloud comparison needs the registered photo's address first: no check runs without it.
    const Run cloud = Facecheck({"compare", "--service", "tencent", Sample("face_astronaut.jpg"),
                                 Sample("face_astronaut_derived.jpg"), "--json"},
                                ini);
    QCOMPARE(cloud.status, 1);
    const QJsonObject c = JsonOf(cloud);
    QVERIFY2(c.value("error").toString().contains("face_astronaut.jpg"), qPrintable(c.value("error").toString()));
    QVERIFY(!c.contains("result"));

    // Ctrl-C ends a check that would retry for a minute: the thread is stopped, the record printed.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DODIVADEZUZ_CONFIG", ini);
    p.setProcessEnvironment(env);
    p.start(m_facecheck, {"compare", Sample("face_astronaut.jpg"), Sample("face_astronaut_derived.jpg"), "--json",
                          "--time-limit", "60", "--retry-interval", "100"});
    QByteArray err;
    QElapsedTimer t;
    t.start();
    while (!err.contains("upload failed, retrying") && t.elapsed() < 30000 && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
    }
    QVERIFY2(p.state() == QProcess::Running, err.constData());
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 130);
    const QJsonObject stopped = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    QCOMPARE(stopped.value("interrupted").toBool(), true);
    QCOMPARE(stopped.value("result").toObject().value("enRsltCode").toInt(), 8);
}

void TestCli::annotate()
{
    NeedModels();
    const QString out = m_tmp.filePath("annotated.jpg");
    const QString photo = Sample("exam_640x480_two_faces.jpg");
    const Run r = Facecheck({"detect", photo, "--annotate", out, "--json"});
    QCOMPARE_STATUS(r, 1); // two faces: checked, not passed
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("annotated").toString(), out);
    const QJsonArray faces = o.value("annotation").toObject().value("faces").toArray();
    QCOMPARE(faces.size(), 2);
    for (const QJsonValue& f : faces)
        QVERIFY(f.toObject().value("confidence").toDouble() > 0.5);
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    QVERIFY(bytes.startsWith("\xFF\xD8\xFF"));
    QFile orig(photo);
    QVERIFY(orig.open(QIODevice::ReadOnly));
    QVERIFY(bytes != orig.readAll());
}

void TestCli::livenessThroughService_data()
{
    QTest::addColumn<QString>("liveService");
    QTest::addColumn<QString>("registered");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonArray>("stages");
    QTest::addColumn<QString>("compCode");

    const QJsonArray all{0, 1, 2, 3};
    const QJsonArray untilComparison{0, 1, 2};
    QTest::newRow("baidu, same person") << "baidu" << "face_astronaut.jpg" << 0 << all << "1";
    QTest::newRow("baidu, another person") << "baidu" << "face_hopper.jpg" << 1 << untilComparison << "3";
    QTest::newRow("tencent, same person") << "tencent" << "face_astronaut.jpg" << 0 << all << "1";
    QTest::newRow("tencent, another person") << "tencent" << "face_hopper.jpg" << 1 << untilComparison << "3";
}

void TestCli::livenessThroughService()
{
    NeedService();
    QFETCH(QString, liveService);
    QFETCH(QString, registered);
    QFETCH(int, status);
    QFETCH(QJsonArray, stages);
    QFETCH(QString, compCode);

    const Run r = Facecheck({"liveness", Sample("face_astronaut_derived.jpg"), Sample("face_astronaut.jpg"), "--registered",
                             Sample(registered), "--live-service", liveService, "--json", "--time-limit", "30",
                             "--retry-interval", "100"});
    QCOMPARE_STATUS(r, status);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("liveService").toString(), liveService);
    QCOMPARE(o.value("service").toString(), QStringLiteral("tencent"));
    QCOMPARE(o.value("stages").toArray(), stages);
    QCOMPARE(o.value("passed").toBool(), status == 0);
    QCOMPARE(o.value("checkCode").toInt(), status == 0 ? 1 : -1);
    QVERIFY2(o.value("registeredKey").toString().startsWith("examserver/examMonitorData/img/registered/"),
             qPrintable(o.value("registeredKey").toString()));
    // The comparison service was given the stored registered photo.
    QVERIFY(QUrl(o.value("registeredUrl").toString()).isLocalFile());

    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("enRsltCode").toInt(), compCode.toInt());
    const QJsonObject live = res.value("jsonLiveRslt").toObject();
    QCOMPARE(live.value("detectService").toString(), liveService == "baidu" ? QStringLiteral("0") : QStringLiteral("1"));
    QCOMPARE(live.value("detectResult").toString(), QStringLiteral("1"));
    const QStringList keys = live.value("detectFileList").toString().split(',');
    QCOMPARE(keys.size(), 2); // both photos uploaded before the check
    for (const QString& k : keys)
        QVERIFY2(k.startsWith("examserver/examMonitorData/img/liveCheck/"), qPrintable(k));
    const QJsonObject comp = res.value("jsonCompRslt").toObject();
    QCOMPARE(comp.value("detectResult").toString(), compCode);
    QVERIFY(keys.contains(comp.value("detectFileList").toString())); // the photo the liveness service chose
    QVERIFY2(r.err.contains("stage 2: comparing"), r.err.constData());
}

void TestCli::examLivenessThroughService()
{
    NeedService();
    const Run r = Facecheck({"exam-liveness", Sample("face_astronaut_derived.jpg"), "--registered", Sample("face_astronaut.jpg"),
                             "--json", "--time-limit", "30", "--retry-interval", "100"});
    QCOMPARE_STATUS(r, 0);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("measured").toObject().value("iDetectFaceNum").toInt(), 1); // measured first, as a host does
    QCOMPARE(o.value("stages").toArray(), (QJsonArray{0, 1, 2, 3}));
    QCOMPARE(o.value("checkCode").toInt(), 1);
    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("enRsltCode").toInt(), 1);
    const QString key = res.value("jsonCompRslt").toObject().value("detectFileList").toString();
    QVERIFY2(key.startsWith("examserver/examMonitorData/img/faceComp/"), qPrintable(key));
}

void TestCli::busyServiceRetried()
{
    NeedService();
    // A service that takes one request per second: of four comparisons sent at once, some are
    // answered busy and retried until they pass, and facecheck says so.
    const QString ini = m_tmp.filePath("busy.ini");
    {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[storage]\nroot=" + m_tmp.filePath("store").toUtf8() + "\n[log]\nfile=" + m_tmp.filePath("busy.log").toUtf8()
                + "\n[faceservice]\nqpsLimit=1\n");
    }
    QProcess busy;
    const int port = StartService(busy, ini);
    QVERIFY2(port > 0, qPrintable(m_strServiceWhy));
    {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::Append));
        const QByteArray ep = "endpoint=http://127.0.0.1:" + QByteArray::number(port) + "\n";
        f.write("[baidu]\n" + ep + "[tencent]\n" + ep);
    }
    const QString pairs = m_tmp.filePath("busy.csv");
    {
        QFile f(pairs);
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 4; ++i)
            f.write((Sample("face_astronaut.jpg") + "," + Sample("face_astronaut_derived.jpg") + ",1\n").toUtf8());
    }
    const Run r = Facecheck({"compare", "--batch", pairs, "--jobs", "4", "--service", "tencent", "--retry-interval", "300",
                             "--time-limit", "60"},
                            ini);
    StopService(busy);
    QCOMPARE_STATUS(r, 0);
    QVERIFY2(r.err.contains("comparison service busy, retrying"), r.err.constData());
    const QJsonObject s = QJsonDocument::fromJson(r.out.trimmed().split('\n').last()).object().value("summary").toObject();
    QCOMPARE(s.value("passed").toInt(), 4);
}

void TestCli::examLivenessScreening_data()
{
    QTest::addColumn<QString>("faces");
    QTest::addColumn<int>("code");

    QTest::newRow("no face") << "0" << 17;
    QTest::newRow("several faces") << "2" << 18;
    QTest::newRow("not counted") << "-1" << 5;
}

void TestCli::examLivenessScreening()
{
    // Rejected on the given face count right after the upload: no service call, no measurement.
    QFETCH(QString, faces);
    QFETCH(int, code);
    const Run r = Facecheck({"exam-liveness", Sample("face_hopper.jpg"), "--registered", Sample("face_hopper.jpg"),
                             "--faces", faces, "--json"});
    QCOMPARE_STATUS(r, 1);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("input").toObject().value("faces").toInt(-99), faces.toInt());
    QCOMPARE(o.value("checkCode").toInt(), code);
    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("enRsltCode").toInt(), code);
    QCOMPARE(o.value("stages").toArray(), QJsonArray{0}); // rejected right after the upload
    const QJsonObject comp = res.value("jsonCompRslt").toObject();
    QCOMPARE(comp.value("detectResult").toString(), QString::number(code));
    QVERIFY(comp.value("detectFileList").toString().startsWith("examserver/examMonitorData/img/faceComp/"));
    QVERIFY(!comp.value("detectTime").toString().isEmpty());
}

void TestCli::compareBatch()
{
    NeedModels();
    const QString lines = m_tmp.filePath("pairs.jsonl");
    const Run r = Facecheck({"compare", "--batch", Sample("pairs.csv"), "--jobs", "2", "--output", lines});
    QCOMPARE_STATUS(r, 1); // some pairs do not match
    QVERIFY(r.out.isEmpty());
    QFile f(lines);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = f.readAll().trimmed().split('\n');
    QCOMPARE(rows.size(), 6); // five pairs and the summary
    QSet<int> indices;
    int passed = 0;
    for (int i = 0; i < 5; ++i) {
        const QJsonObject o = QJsonDocument::fromJson(rows.at(i)).object();
        QCOMPARE(o.value("command").toString(), QStringLiteral("compare"));
        indices.insert(o.value("index").toInt(-1));
        passed += o.value("passed").toBool() ? 1 : 0;
        QVERIFY(o.value("result").toObject().contains("jsonCompRslt"));
        QVERIFY(o.value("seconds").toDouble() > 0);
    }
    QCOMPARE(indices, (QSet<int>{0, 1, 2, 3, 4}));
    const QJsonObject s = QJsonDocument::fromJson(rows.last()).object().value("summary").toObject();
    QCOMPARE(s.value("checks").toInt(), 5);
    QCOMPARE(s.value("passed").toInt(), 2);
    QCOMPARE(passed, 2);
    QCOMPARE(s.value("failed").toInt(), 3);
    QCOMPARE(s.value("errors").toInt(), 0);
    QCOMPARE(s.value("jobs").toInt(), 2);
    QVERIFY(s.value("secondsPerCheck").toDouble() > 0);
    QVERIFY2(r.err.contains("5 checks: 2 passed, 3 failed, 0 errors"), r.err.constData());
}

void TestCli::detectBatchWithUnreadablePhoto()
{
    NeedModels();
    QDir d(m_tmp.filePath("folder"));
    QVERIFY(d.mkpath("."));
    QVERIFY(QFile::copy(Sample("face_hopper.jpg"), d.filePath("a.jpg")));
    QVERIFY(QFile::copy(Sample("noface_coffee.jpg"), d.filePath("b.jpg")));
    QFile broken(d.filePath("c.jpg"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not a photo");
    broken.close();

    const Run r = Facecheck({"detect", "--batch", d.path(), "--jobs", "3"});
    QCOMPARE_STATUS(r, 1);
    const QList<QByteArray> rows = r.out.trimmed().split('\n');
    QCOMPARE(rows.size(), 4);
    QMap<QString, QJsonObject> byName;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject o = QJsonDocument::fromJson(rows.at(i)).object();
        byName.insert(QFileInfo(o.value("input").toObject().value("photo").toString()).fileName(), o);
    }
    QCOMPARE(byName.value("a.jpg").value("passed").toBool(), true);
    QCOMPARE(byName.value("b.jpg").value("result").toObject().value("iDetectFaceNum").toInt(), 0);
    QVERIFY2(byName.value("c.jpg").value("error").toString().contains("c.jpg"), rows.at(2).constData());
    const QJsonObject s = QJsonDocument::fromJson(rows.last()).object().value("summary").toObject();
    QCOMPARE(s.value("passed").toInt(), 1);
    QCOMPARE(s.value("failed").toInt(), 1);
    QCOMPARE(s.value("errors").toInt(), 1);
}

void TestCli::interruptedBatch()
{
    NeedModels();
    // Enough pairs that the batch is still running when the first line arrives.
    const QString pairs = m_tmp.filePath("many.csv");
    QFile f(pairs);
    QVERIFY(f.open(QIODevice::WriteOnly));
    for (int i = 0; i < 80; ++i)
        f.write((Sample("face_astronaut.jpg") + "," + Sample(i % 2 ? "face_hopper.jpg" : "face_astronaut_derived.jpg") + "\n").toUtf8());
    f.close();

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DODIVADEZUZ_CONFIG", m_ini);
    p.setProcessEnvironment(env);
    p.start(m_facecheck, {"compare", "--batch", pairs, "--jobs", "2"});
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains('\n') && t.elapsed() < 60000 && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    QVERIFY2(out.contains('\n'), "no line before the interruption");
    QVERIFY(p.state() == QProcess::Running);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(60000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 130);

    const QList<QByteArray> rows = out.trimmed().split('\n');
    QVERIFY2(rows.size() < 81, "the batch ran to its end");
    for (const QByteArray& row : rows) { // every kept line is whole
        QJsonParseError e;
        QJsonDocument::fromJson(row, &e);
        QCOMPARE(e.error, QJsonParseError::NoError);
    }
    const QJsonObject s = QJsonDocument::fromJson(rows.last()).object().value("summary").toObject();
    QCOMPARE(s.value("passed").toInt() + s.value("failed").toInt() + s.value("errors").toInt(), rows.size() - 1);
    QVERIFY(s.value("notRun").toInt() > 0);
    QVERIFY(p.readAllStandardError().contains("interrupted"));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
