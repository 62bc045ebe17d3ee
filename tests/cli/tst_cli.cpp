// facecheck end to end: exit statuses, verdicts, the JSON record, causes of failures, annotation,
// identification, batches (JSON lines, CSV, the HTML report) and their interruption, the store's
// copies, against our real service libraries on the sample photos.

#include "processrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

// A status mismatch shows what facecheck printed, which is where the cause is.
#define QCOMPARE_STATUS(run, expected)                                                                  \
    QVERIFY2((run).status == (expected),                                                               \
             qPrintable(QStringLiteral("status %1, expected %2\nstderr:\n%3\nstdout:\n%4")               \
                            .arg((run).status)                                                          \
                            .arg(expected)                                                              \
                            .arg(QString::fromLocal8Bit((run).err.right(4000)),                         \
                                 QString::fromLocal8Bit((run).out.right(4000)))))

// A balancer in front of the face service, on a thread of its own (facecheck runs while the test's
// thread waits): it answers the first face requests itself with the given statuses, as one does while
// an instance dies, is overrun or too slow, and passes every other request on as it came, Host
// header included. One connection at a time.
class FlakyFront : public QThread
{
public:
    FlakyFront(int iServicePort, const QList<int>& statuses) : m_iServicePort(iServicePort), m_statuses(statuses) {}
    ~FlakyFront() override { Stop(); }

    int Start()
    {
        start();
        m_ready.acquire();
        return m_iPort;
    }
    void Stop()
    {
        m_bStop = true;
        wait();
    }
    int Answered() const { return m_iAnswered; }

protected:
    void run() override
    {
        QTcpServer server;
        m_iPort = server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
        m_ready.release();
        while (!m_bStop && m_iPort > 0) {
            if (!server.waitForNewConnection(100))
                continue;
            std::unique_ptr<QTcpSocket> client(server.nextPendingConnection());
            while (!m_bStop && Serve(*client)) {
            }
            client->disconnectFromHost();
        }
    }

private:
    // One request of the connection; false when the connection ends with it.
    bool Serve(QTcpSocket& client)
    {
        QByteArray head = client.readAll();
        while (!head.contains("\r\n\r\n"))
            if (!client.waitForReadyRead(10000))
                return false;
            else
                head += client.readAll();
        QByteArray body = head.mid(head.indexOf("\r\n\r\n") + 4);
        head.truncate(head.indexOf("\r\n\r\n") + 2);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\r\ncontent-length:\\s*(\\d+)"), QRegularExpression::CaseInsensitiveOption).match(QString::fromLatin1(head));
        const int iLength = m.hasMatch() ? m.captured(1).toInt() : 0;
        while (body.size() < iLength)
            if (!client.waitForReadyRead(10000))
                return false;
            else
                body += client.readAll();

        if (!head.startsWith("POST /oauth/") && m_iAnswered < m_statuses.size()) {
            const QByteArray status = QByteArray::number(m_statuses.at(m_iAnswered++));
            const QByteArray html = "<html><body><h1>" + status + "</h1></body></html>";
            client.write("HTTP/1.1 " + status + " From the balancer\r\nContent-Type: text/html\r\nContent-Length: "
                         + QByteArray::number(html.size()) + "\r\n\r\n" + html);
            client.waitForBytesWritten(5000);
            return true; // kept alive, as a balancer does
        }
        // Passed on with "Connection: close", so that the service ends its answer by closing.
        QByteArray passed;
        for (const QByteArray& line : head.split('\n'))
            if (!line.trimmed().isEmpty() && !line.toLower().startsWith("connection:"))
                passed += line.trimmed() + "\r\n";
        passed += "Connection: close\r\n\r\n" + body;
        QTcpSocket service;
        service.connectToHost(QHostAddress::LocalHost, quint16(m_iServicePort));
        if (!service.waitForConnected(5000))
            return false;
        service.write(passed);
        QByteArray reply;
        while (service.waitForReadyRead(60000))
            reply += service.readAll();
        reply += service.readAll();
        client.write(reply);
        client.waitForBytesWritten(5000);
        return false;
    }

    const int m_iServicePort;
    const QList<int> m_statuses;
    std::atomic<int> m_iPort{0};
    std::atomic<int> m_iAnswered{0};
    std::atomic<bool> m_bStop{false};
    QSemaphore m_ready;
};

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
    void codesExplained();
    void causes_data();
    void causes();
    void credentialsNotShown_data();
    void credentialsNotShown();
    void copiedSeries_data();
    void copiedSeries();
    void challengeJudgedFirst();
    void unknownSettingsWarned();
    void storageRefusingUploads();
    void annotate();
    void livenessThroughService_data();
    void livenessThroughService();
    void examLivenessThroughService();
    void busyServiceRetried();
    void balancerErrorsRetried_data();
    void balancerErrorsRetried();
    void photoNotFetchedRetriedToTheTimeLimit();
    void examLivenessScreening_data();
    void examLivenessScreening();
    void compareBatch();
    void detectBatchWithUnreadablePhoto();
    void interruptedBatch();
    void batchAsCsv();
    void identify_data();
    void identify();
    void identifyBatch();
    void storeCopies();
    void reportRenderedInChromium();

private:
    using Run = DvzTestKit::ProcessRun;
    Run Facecheck(const QStringList& args, const QString& ini = QString());
    QJsonObject JsonOf(const Run& r);
    QString Sample(const QString& name) const { return m_samples.filePath(name); }
    void NeedModels();
    void NeedService();
    void WriteIni(int port);
    int StartService(QProcess& service, const QString& ini);
    void StopService(QProcess& service);
    // A settings file with its own store and log, and more lines.
    QString Ini(const QString& name, const QByteArray& extra);
    // A local port where nothing listens.
    static int ClosedPort();
    QString Gallery();

    QTemporaryDir m_tmp;
    QDir m_samples;
    QString m_facecheck;
    QString m_models; // the face models' folder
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
    m_models = models;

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
    QRegularExpressionMatch m;
    (void)QTest::qWaitFor(
        [&] {
            said += service.readAllStandardOutput();
            m = re.match(QString::fromUtf8(said));
            return m.hasMatch() || service.state() == QProcess::NotRunning;
        },
        30000);
    if (m.hasMatch())
        return m.captured(1).toInt();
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

QString TestCli::Ini(const QString& name, const QByteArray& extra)
{
    const QString path = m_tmp.filePath(name + QStringLiteral(".ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write("[storage]\nroot=" + m_tmp.filePath(name + QStringLiteral("-store")).toUtf8() + "\n" + extra + "\n[log]\nfile="
            + m_tmp.filePath(name + QStringLiteral(".log")).toUtf8() + "\n");
    return path;
}

int TestCli::ClosedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

// One photo per person, named after the person; a cat and a note that are left out.
QString TestCli::Gallery()
{
    QDir d(m_tmp.filePath(QStringLiteral("gallery")));
    if (!d.exists()) {
        d.mkpath(QStringLiteral("."));
        QFile::copy(Sample(QStringLiteral("face_astronaut.jpg")), d.filePath(QStringLiteral("Eileen Collins.jpg")));
        QFile::copy(Sample(QStringLiteral("face_hopper.jpg")), d.filePath(QStringLiteral("Grace Hopper.jpg")));
        QFile::copy(Sample(QStringLiteral("animal_cat.jpg")), d.filePath(QStringLiteral("Chelsea.jpg")));
        QFile note(d.filePath(QStringLiteral("README.txt")));
        note.open(QIODevice::WriteOnly);
        note.write("one photo per person\n");
    }
    return d.path();
}

TestCli::Run TestCli::Facecheck(const QStringList& args, const QString& ini)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DODIVADEZUZ_CONFIG"), ini.isEmpty() ? m_ini : ini);
    // Its caches (a gallery's default index) in the test's folder, the models where they are.
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_tmp.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("DVZ_MODEL_DIR"), m_models);
    return DvzTestKit::RunProcess(m_facecheck, args, env, 120000);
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
    QFile negative(m_tmp.filePath(QStringLiteral("negative.csv")));
    QVERIFY(negative.open(QIODevice::WriteOnly));
    negative.write("face_hopper.jpg,face_hopper.jpg,-1\n");
    negative.close();

    QTest::newRow("no command") << QStringList{} << "no command";
    QTest::newRow("unknown command") << QStringList{"inspect", photo} << "'inspect'";
    QTest::newRow("unknown option") << QStringList{"detect", "--frobnicate", photo} << "--frobnicate";
    QTest::newRow("option without its value") << QStringList{"detect", photo, "--annotate"} << "--annotate";
    QTest::newRow("pass mark above 1") << QStringList{"compare", "--pass-mark", "1.5", photo, photo} << "--pass-mark";
    QTest::newRow("unknown service") << QStringList{"compare", "--service", "arcface", photo, photo} << "--service";
    QTest::newRow("option of another command") << QStringList{"detect", "--faces", "1", photo} << "--faces";
    QTest::newRow("jobs of zero") << QStringList{"compare", "--batch", Sample("pairs.csv"), "--jobs", "0"} << "--jobs";
    QTest::newRow("liveness without registered") << QStringList{"liveness", photo} << "--registered";
    QTest::newRow("unknown challenge move")
        << QStringList{"liveness", photo, "--registered", photo, "--challenge", "left,wink"} << "--challenge";
    QTest::newRow("challenge of the in-exam check")
        << QStringList{"exam-liveness", photo, "--registered", photo, "--challenge", "blink"} << "--challenge";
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
    QTest::newRow("annotation into a text file") << QStringList{"detect", photo, "--annotate", "out.txt"} << "out.txt";
    QTest::newRow("negative face count") << QStringList{"compare", photo, photo, "--faces", "-1"} << "--faces";
    QTest::newRow("negative face count in a pairs file") << QStringList{"compare", "--batch", negative.fileName()} << "negative.csv:1";
    QTest::newRow("identify without a gallery") << QStringList{"identify", photo} << "--gallery";
    QTest::newRow("a gallery without faces") << QStringList{"identify", photo, "--gallery", m_samples.filePath("host")} << "no photo";
    QTest::newRow("csv of a single check") << QStringList{"detect", photo, "--csv"} << "--csv";
    QTest::newRow("report that is not a page") << QStringList{"detect", "--batch", m_samples.path(), "--report", "r.txt"} << "FILE.html";
    QTest::newRow("missing file behind a file:// address")
        << QStringList{"compare", "file:///nonexistent/r.jpg", photo} << "/nonexistent/r.jpg";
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
    QCOMPARE(o.value("decidedBy").toString(), resultCode == -1 ? QStringLiteral("stepCode") : QStringLiteral("resultCode"));
    QCOMPARE(o.contains("cause"), status != 0); // every verdict that did not pass says why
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
    QVERIFY2(QRegularExpression("decided by:\\s+the comparison step code 3").match(failText).hasMatch(), qPrintable(failText));
    QVERIFY2(QRegularExpression("cause:\\s+comparison score [0-9.]+ is not above the pass mark 80 \\(--pass-mark 0.8\\)")
                 .match(failText).hasMatch(),
             qPrintable(failText));
}

void TestCli::codesExplained()
{
    const Run codes = Facecheck({"codes"});
    QCOMPARE_STATUS(codes, 0);
    const Run help = Facecheck({"--help"});
    QCOMPARE_STATUS(help, 0);
    for (const Run& r : {codes, help}) {
        const QString text = QString::fromLocal8Bit(r.out);
        for (const char* kind : {"result code", "step code", "check code", "decided by"})
            QVERIFY2(text.contains(QLatin1String(kind)), kind);
        // Every code with its meaning, one a line.
        for (const char* line : {"-1  no verdict", "1  passed", "6  the service or engine call failed", "18  several faces in the photo"})
            QVERIFY2(text.contains(QLatin1String(line)), line);
    }
}

void TestCli::causes_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("named"); // what the cause must name; {PORT} and {INI} are filled in

    const QString one = Sample("face_hopper.jpg");
    const QString two = Sample("exam_640x480_two_faces.jpg");
    QTest::newRow("face models missing")
        << QByteArray("[imgprocess]\nmodelDir=/nonexistent/models\n") << QStringList{"detect", one} << 1
        << QStringList{"fr_detect.onnx", "/nonexistent/models", "[imgprocess] modelDir in {INI}"};
    QTest::newRow("photo over the pixel limit")
        << QByteArray("[imgprocess]\nmaxPixels=1000\n") << QStringList{"detect", one} << 1
        << QStringList{"face_hopper.jpg", "1000 pixels", "[imgprocess] maxPixels in {INI}"};
    QTest::newRow("face service not running")
        << QByteArray("[tencent]\nendpoint=http://127.0.0.1:{PORT}\n")
        << QStringList{"compare", "--service", "tencent", one, Sample("face_astronaut.jpg")} << 1
        << QStringList{"http://127.0.0.1:{PORT}", "[tencent] endpoint in {INI}", "faceservice --config {INI}"};
    QTest::newRow("liveness service not running")
        << QByteArray("[baidu]\nendpoint=http://127.0.0.1:{PORT}\n")
        << QStringList{"liveness", one, "--registered", Sample("face_astronaut.jpg"), "--time-limit", "5"} << 1
        << QStringList{"no baidu face service answers at http://127.0.0.1:{PORT}"};
    QTest::newRow("challenge not shown")
        << QByteArray() << QStringList{"liveness", one, one, "--registered", one, "--challenge", "blink"}
        << 1 << QStringList{"challenge blink not passed: the move 'blink' (1 of 1) was not seen"};
    QTest::newRow("evidence upload to an unreachable S3 store")
        << QByteArray("backend=s3\nendpoint=http://127.0.0.1:{PORT}\naccessKeyId=k\nsecretAccessKey=s\nmaxRetries=0\n")
        << QStringList{"detect", two} << 1 << QStringList{"not uploaded", "S3 store at http://127.0.0.1:{PORT}", "[storage] endpoint in {INI}"};
    QTest::newRow("registered photo without a face")
        << QByteArray() << QStringList{"compare", Sample("noface_coffee.jpg"), one} << 1
        << QStringList{"no face found in the registered photo", "noface_coffee.jpg"};
    QTest::newRow("registered photo as a file:// address, local engine")
        << QByteArray() << QStringList{"compare", QUrl::fromLocalFile(one).toString(), one} << 0 << QStringList{};
    QTest::newRow("registered photo as an http address, local engine")
        << QByteArray() << QStringList{"compare", "http://127.0.0.1:{PORT}/r.jpg", one} << 1
        << QStringList{"local engine reads files", "http://127.0.0.1:{PORT}/r.jpg"};
}

void TestCli::causes()
{
    NeedModels();
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QStringList, named);
    const QString port = QString::number(ClosedPort());
    // The [storage] lines of a row go into the group the file opens with.
    const QString ini = Ini(QStringLiteral("cause"), settings.replace("{PORT}", port.toUtf8()));
    auto fill = [&](QString t) { return t.replace(QLatin1String("{PORT}"), port).replace(QLatin1String("{INI}"), ini); };
    QStringList filled;
    for (const QString& a : args)
        filled << fill(a);

    const Run json = Facecheck(filled + QStringList{"--json"}, ini);
    QCOMPARE_STATUS(json, status);
    const QString cause = JsonOf(json).value("cause").toString();
    QCOMPARE(cause.isEmpty(), status == 0);
    for (const QString& n : named)
        QVERIFY2(cause.contains(fill(n)), qPrintable(QStringLiteral("'%1' not in: %2").arg(fill(n), cause)));
    if (status == 0)
        return;
    // The same line on screen, on a line of its own.
    const Run human = Facecheck(filled, ini);
    QCOMPARE_STATUS(human, status);
    QVERIFY2(QString::fromLocal8Bit(human.out).contains(QStringLiteral("cause:") + QString(13, QLatin1Char(' ')) + cause),
             human.out.constData());
}

// Endpoints as an operator may write them, user name and password or a token included: facecheck's
// cause, everything it prints and the log name the place, never the credentials.
void TestCli::credentialsNotShown_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("named"); // in the output; {PORT} is filled in

    const QString one = Sample("face_hopper.jpg");
    const QStringList live{"liveness", one, "--registered", Sample("face_astronaut.jpg"), "--time-limit", "5"};
    const QStringList compare{"compare", "--service", "tencent", one, Sample("face_astronaut.jpg"), "--time-limit", "5"};
    const QByteArray s3 = "backend=s3\naccessKeyId=k\nsecretAccessKey=s\nmaxRetries=0\nendpoint=";
    QTest::newRow("baidu: user and password")
        << QByteArray("[baidu]\nendpoint=http://dvzuser:Pw9xSecret@127.0.0.1:{PORT}/\n") << live << 1
        << "the baidu endpoint http://127.0.0.1:{PORT}/ carries user info";
    QTest::newRow("baidu: password with a question mark")
        << QByteArray("[baidu]\nendpoint=http://dvzuser:8675309?Pw9xSecret@127.0.0.1:{PORT}/\n") << live << 1 << "(address not shown";
    QTest::newRow("tencent: user and password")
        << QByteArray("[tencent]\nendpoint=https://dvzuser:Pw9xSecret@127.0.0.1:{PORT}\n") << compare << 1
        << "the tencent endpoint https://127.0.0.1:{PORT} carries user info";
    QTest::newRow("tencent: token in the query")
        << QByteArray("[tencent]\nendpoint=http://127.0.0.1:{PORT}/?token=Pw9xSecret\n") << compare << 1
        << "the tencent endpoint http://127.0.0.1:{PORT}/ carries user info or a query";
    QTest::newRow("S3: keys as user info, nothing listening")
        << s3 + "http://AKIDdvzuser:Pw9xSecret@127.0.0.1:{PORT}\n" << QStringList{"detect", Sample("exam_640x480_two_faces.jpg")} << 1
        << "the S3 store at http://127.0.0.1:{PORT} cannot be reached";
    QTest::newRow("S3: the store command") << s3 + "http://AKIDdvzuser:Pw9xSecret@127.0.0.1:{PORT}/?X-Amz-Signature=Pw9xSecret\n"
                                           << QStringList{"store"} << 0 << "http://127.0.0.1:{PORT}/";
}

void TestCli::credentialsNotShown()
{
    NeedModels();
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, named);
    const QString port = QString::number(ClosedPort());
    const QString ini = Ini(QStringLiteral("secret"), settings.replace("{PORT}", port.toUtf8()));
    named.replace(QLatin1String("{PORT}"), port);
    QFile::remove(m_tmp.filePath(QStringLiteral("secret.log")));
    for (const QStringList& extra : {QStringList{"--json"}, QStringList{}}) {
        const Run r = Facecheck(args + extra, ini);
        QCOMPARE_STATUS(r, status);
        const QByteArray all = r.out + r.err + [&] {
            QFile log(m_tmp.filePath(QStringLiteral("secret.log")));
            return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        }();
        QVERIFY2(QString::fromUtf8(r.out).contains(named), qPrintable(QStringLiteral("'%1' not in: %2").arg(named, QString::fromUtf8(r.out))));
        for (const char* secret : {"Pw9xSecret", "dvzuser", "8675309"})
            QVERIFY2(!all.contains(secret), all.constData());
    }
}

void TestCli::copiedSeries_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("checkCode");
    QTest::addColumn<QString>("cause");

    const QString reg = Sample("face_hopper.jpg");
    const QString other = Sample("face_astronaut.jpg");
    const QString sameFile = QStringLiteral("the live photos are copies of one another (the same file): "
                                            "face_astronaut.jpg and face_astronaut.jpg (photos 0 and 1)");
    const QString registered = QStringLiteral("a live photo is the registered photo: face_hopper.jpg is a copy of face_hopper.jpg");
    for (const char* service : {"baidu", "tencent"}) {
        QTest::addRow("registered photo as every live photo, %s", service)
            << QStringList{"liveness", reg, reg, reg, "--registered", reg, "--service", service, "--live-service", service}
            << "registeredCopy" << -1 << registered;
        QTest::addRow("one photo repeated, %s", service)
            << QStringList{"liveness", other, other, other, other, other, "--registered", reg, "--service", service, "--live-service", service}
            << "sameBytes" << -1 << sameFile;
    }
    QTest::newRow("a live photo is the registered photo")
        << QStringList{"liveness", Sample("face_astronaut_derived.jpg"), reg, "--registered", reg} << "registeredCopy" << -1
        << registered;
    QTest::newRow("in the exam, the registered photo as the current photo")
        << QStringList{"exam-liveness", reg, "--registered", reg, "--faces", "1"} << "registeredCopy" << 2 << registered;
}

void TestCli::copiedSeries()
{
    // Refused by the series check right after the upload, before any service is asked: none runs here.
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    QFETCH(int, checkCode);
    QFETCH(QString, cause);
    const QByteArray nowhere = "endpoint=http://127.0.0.1:" + QByteArray::number(ClosedPort()) + "\n";
    const QString ini = Ini(QStringLiteral("copied-series"), "[baidu]\n" + nowhere + "[tencent]\n" + nowhere);
    const Run r = Facecheck(args + QStringList{"--json"}, ini);
    QCOMPARE_STATUS(r, 1);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("stages").toArray(), QJsonArray{0});
    QCOMPARE(o.value("checkCode").toInt(), checkCode);
    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("enRsltCode").toInt(), 2);
    const QJsonObject live = res.value("jsonLiveRslt").toObject();
    QCOMPARE(live.value("seriesCheck").toString(), reason);
    QCOMPARE(live.value("detectResult").toString(), QStringLiteral("2"));
    QCOMPARE(o.value("cause").toString(), QStringLiteral("series refused before the liveness check: ") + cause);

    const Run human = Facecheck(args, ini);
    QCOMPARE_STATUS(human, 1);
    QVERIFY2(QString::fromLocal8Bit(human.out).contains(cause), human.out.constData());
}

// A challenge is judged on the live photos first: not shown, the command fails before any upload.
void TestCli::challengeJudgedFirst()
{
    NeedModels();
    const Run r = Facecheck({"liveness", Sample("face_hopper.jpg"), Sample("face_hopper.jpg"), "--registered",
                             Sample("face_hopper.jpg"), "--challenge", "blink,left", "--json"});
    QCOMPARE_STATUS(r, 1);
    const QJsonObject o = JsonOf(r);
    const QJsonObject c = o.value("challenge").toObject();
    QCOMPARE(c.value("moves").toArray(), (QJsonArray{"blink", "left"}));
    QCOMPARE(c.value("passed").toBool(true), false);
    QCOMPARE(o.value("decidedBy").toString(), QStringLiteral("challenge"));
    QVERIFY2(o.value("cause").toString().startsWith("challenge blink,left not passed: the move 'blink' (1 of 2) was not seen"),
             qPrintable(o.value("cause").toString()));
    QVERIFY(!o.contains("registeredKey")); // nothing uploaded
    QVERIFY(!o.contains("stages"));
}

void TestCli::unknownSettingsWarned()
{
    NeedModels();
    const QString ini = Ini(QStringLiteral("typos"),
                            "rooot=/tmp/x\nrooot=/tmp/y\nbackend=folder\n[imgproces]\nmaxPixels=10\n[imgprocess]\nmaxPixel=5\n"
                            "detectThreshold=0.7\n[imgproces]\nminFacePx=3\n"
                            // settings read by the engine and the face service: never warned about
                            "[imgprocess]\nfeatureCacheEntries=16\ntraceCandidates=false\n[faceservice]\njudgeWorkers=2\n"
                            "maxPendingJobs=16\nrequestTimeoutMs=30000\nphotoHosts=\nconnectionThreads=64\nlistenBacklog=128\n"
                            "readTimeoutMs=10000\ntokenSecret=\n[storage]\nattemptTimeoutMs=1000");
    const Run r = Facecheck({"detect", Sample("face_hopper.jpg")}, ini);
    QCOMPARE_STATUS(r, 0); // warned, and the misspelt settings had no effect
    const QStringList warnings = QString::fromLocal8Bit(r.err).split('\n').filter("warning:");
    const QStringList expected = {
        ini + ":3: unknown setting rooot in [storage], ignored (did you mean root?)",
        ini + ":6: unknown settings group [imgproces], ignored (did you mean imgprocess?)",
        ini + ":9: unknown setting maxPixel in [imgprocess], ignored (did you mean maxPixels?)",
    };
    QCOMPARE(warnings.size(), expected.size()); // once per key or group, however often it comes
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(warnings.at(i).endsWith(expected.at(i)), qPrintable(warnings.at(i)));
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
    QVERIFY2(c.value("cause").toString().contains("'nowhere'") && c.value("cause").toString().contains(ini),
             qPrintable(c.value("cause").toString()));
    QVERIFY(!c.contains("result"));

    // Ctrl-C ends a check that would retry for a minute: the thread is stopped, the record printed.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DODIVADEZUZ_CONFIG", ini);
    p.setProcessEnvironment(env);
    p.start(m_facecheck, {"compare", Sample("face_astronaut.jpg"), Sample("face_astronaut_derived.jpg"), "--json",
                          "--time-limit", "60", "--retry-interval", "100"});
    QByteArray err;
    (void)QTest::qWaitFor(
        [&] {
            err += p.readAllStandardError();
            return err.contains("upload failed, retrying") || p.state() == QProcess::NotRunning;
        },
        30000);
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
    // PNG, so the drawn colours are read back exactly.
    const QString out = m_tmp.filePath("annotated.png");
    const QString photo = Sample("exam_640x480_two_faces.jpg");
    const Run r = Facecheck({"detect", photo, "--annotate", out, "--json"});
    QCOMPARE_STATUS(r, 1); // two faces: checked, not passed
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("annotated").toString(), out);
    const QJsonObject drawn = o.value("annotation").toObject();
    const QJsonArray faces = drawn.value("faces").toArray();
    QCOMPARE(faces.size(), 2);
    // The band describes the largest face: that one is marked, and drawn green; the other orange.
    int largest = 0;
    for (int i = 0; i < faces.size(); ++i) {
        const QJsonObject f = faces.at(i).toObject();
        QVERIFY(f.value("confidence").toDouble() > 0.5);
        if (f.value("w").toDouble() * f.value("h").toDouble()
            > faces.at(largest).toObject().value("w").toDouble() * faces.at(largest).toObject().value("h").toDouble())
            largest = i;
    }
    QCOMPARE(drawn.value("described").toInt(-1), largest);
    const cv::Mat img = cv::imread(out.toStdString(), cv::IMREAD_COLOR);
    QVERIFY(!img.empty());
    for (int i = 0; i < faces.size(); ++i) {
        const QJsonObject f = faces.at(i).toObject();
        QCOMPARE(f.value("described").toBool(), i == largest);
        // Around the middle of the box's bottom edge (the label sits on the top edge).
        const int x = qRound(f.value("x").toDouble() + f.value("w").toDouble() / 2);
        const int bottom = qRound(f.value("y").toDouble() + f.value("h").toDouble());
        bool green = false, orange = false;
        for (int y = bottom - 3; y <= bottom + 1; ++y) {
            const cv::Vec3b px = img.at<cv::Vec3b>(y, x);
            green = green || (px[1] > 180 && px[2] < 120 && px[0] < 120); // BGR
            orange = orange || (px[2] > 200 && px[1] > 120 && px[1] < 210 && px[0] < 100);
        }
        QVERIFY2(i == largest ? green && !orange : orange && !green, qPrintable(QStringLiteral("face %1").arg(i)));
    }
    // The legend at the foot: text in both colours in the bottom rows, which no box reaches here.
    int legendGreen = 0, legendOrange = 0;
    for (int y = img.rows * 4 / 5; y < img.rows; ++y) {
        for (int x = 0; x < img.cols / 2; ++x) {
            const cv::Vec3b px = img.at<cv::Vec3b>(y, x);
            legendGreen += px[1] > 180 && px[2] < 120 && px[0] < 120;
            legendOrange += px[2] > 200 && px[1] > 120 && px[1] < 210 && px[0] < 100;
        }
    }
    QVERIFY2(legendGreen > 50 && legendOrange > 50, qPrintable(QStringLiteral("%1 %2").arg(legendGreen).arg(legendOrange)));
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

    // One live photo: the samples hold no two photos of one person that are not copies of one picture
    // (the derived photo is the registered one turned, shrunk and darkened, which the series check lets by).
    const Run r = Facecheck({"liveness", Sample("face_astronaut_derived.jpg"), "--registered",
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
    QCOMPARE(keys.size(), 1); // uploaded before the check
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

// 502, 503 and 504 from a balancer are busy answers: the comparison thread retries them within its
// time limit and the check ends with the service's verdict.
void TestCli::balancerErrorsRetried_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QList<int>>("statuses");
    QTest::newRow("baidu") << "baidu" << QList<int>{502, 503, 504};
    QTest::newRow("tencent") << "tencent" << QList<int>{504, 502, 503};
}

void TestCli::balancerErrorsRetried()
{
    NeedService();
    QFETCH(QString, service);
    QFETCH(QList<int>, statuses);
    FlakyFront front(m_iServicePort, statuses);
    const int port = front.Start();
    QVERIFY(port > 0);
    // The service's own store, so that it reads the photos facecheck puts there.
    const QString ini = m_tmp.filePath("balancer.ini");
    {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray ep = "endpoint=http://127.0.0.1:" + QByteArray::number(port) + "\n";
        f.write("[storage]\nroot=" + m_tmp.filePath("store").toUtf8() + "\n[log]\nfile=" + m_tmp.filePath("balancer.log").toUtf8()
                + "\n[baidu]\n" + ep + "[tencent]\n" + ep);
    }
    const Run r = Facecheck({"compare", "--service", service, Sample("face_astronaut.jpg"), Sample("face_astronaut_derived.jpg"),
                             "--retry-interval", "200", "--time-limit", "60"},
                            ini);
    front.Stop();
    QCOMPARE_STATUS(r, 0);
    QCOMPARE(front.Answered(), statuses.size());
    QVERIFY2(r.err.contains("comparison service busy, retrying"), r.err.constData());
}

// A photo the service cannot fetch (222204: the store out of reach) is a busy answer, retried until
// the time limit; the cause says so and names the service's last answer.
void TestCli::photoNotFetchedRetriedToTheTimeLimit()
{
    NeedService();
    const QString registered = QStringLiteral("http://127.0.0.1:%1/registered.jpg?X-Amz-Signature=Pw9xSecret").arg(ClosedPort());
    const Run r = Facecheck({"compare", "--service", "baidu", registered, Sample("face_astronaut.jpg"), "--retry-interval", "200",
                             "--time-limit", "3", "--json"});
    QCOMPARE_STATUS(r, 1);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("verdictCode").toInt(), 10);
    const QString cause = o.value("cause").toString();
    QVERIFY2(cause.contains("stayed busy") && cause.contains("error_code 222204"), qPrintable(cause));
    QVERIFY2(!cause.contains("Pw9xSecret"), qPrintable(cause));
}

void TestCli::examLivenessScreening_data()
{
    QTest::addColumn<QString>("faces");
    QTest::addColumn<int>("code");

    QTest::newRow("no face") << "0" << 17;
    QTest::newRow("several faces") << "2" << 18;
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
    // Left out, and counted: a file of another kind and a subfolder.
    QFile note(d.filePath("notes.txt"));
    QVERIFY(note.open(QIODevice::WriteOnly));
    note.close();
    QVERIFY(d.mkpath("more"));
    QVERIFY(QFile::copy(Sample("face_hopper.jpg"), d.filePath("more/d.jpg")));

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
    QCOMPARE(s.value("skipped").toObject(), (QJsonObject{{"notPhotos", 1}, {"subfolders", 1}}));
    QVERIFY2(r.err.contains("skipped in " + d.path().toUtf8() + ": 1 file(s) that are not JPEG, PNG or BMP, 1 subfolder(s)")
                 && r.err.contains("notes.txt") && r.err.contains("more/"),
             r.err.constData());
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
    (void)QTest::qWaitFor(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains('\n') || p.state() == QProcess::NotRunning;
        },
        60000);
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
    const int ran = s.value("passed").toInt() + s.value("failed").toInt() + s.value("errors").toInt();
    QCOMPARE(ran, rows.size() - 1);
    QCOMPARE(s.value("ran").toInt(), ran);
    QCOMPARE(s.value("checks").toInt(), 80);
    QVERIFY(s.value("notRun").toInt() > 0);
    QCOMPARE(ran + s.value("interrupted").toInt() + s.value("notRun").toInt(), 80);
    // The line for people says how many ran of how many, and how many did not run.
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    const QString said = QStringLiteral("interrupted: %1 of 80 checks ran").arg(ran);
    QVERIFY2(err.contains(said) && err.contains(QStringLiteral("%1 not run").arg(s.value("notRun").toInt())), qPrintable(err));
}

void TestCli::batchAsCsv()
{
    NeedModels();
    // A comma and quotes in a file name.
    QDir d(m_tmp.filePath("csv"));
    QVERIFY(d.mkpath("."));
    QVERIFY(QFile::copy(Sample("face_hopper.jpg"), d.filePath("hopper, \"grace\".jpg")));
    QVERIFY(QFile::copy(Sample("exam_640x480_two_faces.jpg"), d.filePath("a_two.jpg")));
    const QString out = m_tmp.filePath("rows.csv");
    const Run r = Facecheck({"detect", "--batch", d.path(), "--csv", "--output", out});
    QCOMPARE_STATUS(r, 1);
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 3); // the header and one row per check, no summary line
    QVERIFY(lines.first().startsWith("index,command,photo,registered,verdict,code,meaning,decided_by,score"));
    QMap<int, QByteArray> byIndex;
    for (int i = 1; i < lines.size(); ++i)
        byIndex.insert(lines.at(i).left(1).toInt(), lines.at(i));
    // Sorted by name: "a_two.jpg" is check 0.
    QVERIFY2(byIndex.value(0).startsWith("0,detect," + d.filePath("a_two.jpg").toUtf8() + ",,NOT PASSED,,,faceCount,,,2,"),
             byIndex.value(0).constData());
    QVERIFY2(byIndex.value(0).contains("2 faces in"), byIndex.value(0).constData());
    QVERIFY2(byIndex.value(1).startsWith("1,detect,\"" + d.filePath("hopper, \"\"grace\"\".jpg").toUtf8() + "\",,PASSED,"),
             byIndex.value(1).constData());
}

void TestCli::identify_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("identified"); // empty: unknown
    QTest::addColumn<QStringList>("extra");

    QTest::newRow("known person") << "face_astronaut_derived.jpg" << 0 << "Eileen Collins" << QStringList{};
    QTest::newRow("not in the gallery") << "face_cameraman.jpg" << 1 << "" << QStringList{};
    QTest::newRow("known, under a pass mark of 0.99") << "face_astronaut_derived.jpg" << 1 << "" << QStringList{"--pass-mark", "0.99"};
    QTest::newRow("no face") << "noface_coffee.jpg" << 1 << "" << QStringList{};
}

void TestCli::identify()
{
    NeedModels();
    QFETCH(QString, photo);
    QFETCH(int, status);
    QFETCH(QString, identified);
    QFETCH(QStringList, extra);

    const Run r = Facecheck(QStringList{"identify", Sample(photo), "--gallery", Gallery(), "--json", "--top", "2"} + extra);
    QCOMPARE_STATUS(r, status);
    const QJsonObject o = JsonOf(r);
    QCOMPARE(o.value("identified").toString(), identified);
    QCOMPARE(o.value("passed").toBool(), status == 0);
    const QJsonArray matches = o.value("matches").toArray();
    if (photo != "noface_coffee.jpg") {
        // The two people of the gallery, best first; the cat was left out, and said so.
        QCOMPARE(matches.size(), 2);
        QVERIFY(matches.at(0).toObject().value("score").toDouble() >= matches.at(1).toObject().value("score").toDouble());
        if (!identified.isEmpty())
            QCOMPARE(matches.at(0).toObject().value("person").toString(), identified);
    }
    QVERIFY2(r.err.contains("no face in Chelsea.jpg, left out"), r.err.constData());
    QCOMPARE(o.contains("cause"), status != 0);

    const Run human = Facecheck(QStringList{"identify", Sample(photo), "--gallery", Gallery()} + extra);
    QCOMPARE_STATUS(human, status);
    const QString first = QString::fromLocal8Bit(human.out).split('\n').first();
    const QString who = photo == "noface_coffee.jpg" ? QStringLiteral("no face found") : identified.isEmpty() ? QStringLiteral("unknown") : identified;
    QCOMPARE(first, QStringLiteral("identify %1: %2").arg(photo, who));
}

void TestCli::identifyBatch()
{
    NeedModels();
    QDir d(m_tmp.filePath("who"));
    QVERIFY(d.mkpath("."));
    QVERIFY(QFile::copy(Sample("face_astronaut_derived.jpg"), d.filePath("a.jpg")));
    QVERIFY(QFile::copy(Sample("face_hopper.jpg"), d.filePath("b.jpg")));
    QVERIFY(QFile::copy(Sample("face_cameraman.jpg"), d.filePath("c.jpg")));
    const Run r = Facecheck({"identify", "--batch", d.path(), "--gallery", Gallery(), "--jobs", "2"});
    QCOMPARE_STATUS(r, 1); // one unknown
    const QList<QByteArray> rows = r.out.trimmed().split('\n');
    QCOMPARE(rows.size(), 4);
    QMap<QString, QString> who;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject o = QJsonDocument::fromJson(rows.at(i)).object();
        who.insert(QFileInfo(o.value("input").toObject().value("photo").toString()).fileName(), o.value("identified").toString());
    }
    QCOMPARE(who, (QMap<QString, QString>{{"a.jpg", "Eileen Collins"}, {"b.jpg", "Grace Hopper"}, {"c.jpg", ""}}));
    const QJsonObject s = QJsonDocument::fromJson(rows.last()).object().value("summary").toObject();
    QCOMPARE(s.value("passed").toInt(), 2);
    QCOMPARE(s.value("failed").toInt(), 1);
}

void TestCli::storeCopies()
{
    NeedModels();
    const QString ini = Ini(QStringLiteral("copies"), QByteArray());
    const QString two = Sample("exam_640x480_two_faces.jpg");
    auto copies = [&]() { return JsonOf(Facecheck({"store", "--json"}, ini)).value("copies").toInt(-1); };
    QCOMPARE(copies(), 0);

    // Without --no-keep the evidence copy stays; with it, the check's copies are gone when it ends.
    const Run detected = Facecheck({"detect", two}, ini);
    QCOMPARE_STATUS(detected, 1);
    QCOMPARE(copies(), 1);
    const Run kept = Facecheck({"compare", Sample("face_hopper.jpg"), Sample("face_hopper.jpg"), "--no-keep", "--json"}, ini);
    QCOMPARE_STATUS(kept, 0);
    QCOMPARE(JsonOf(kept).value("removedCopies").toArray().size(), 1);
    QCOMPARE(copies(), 1);
    const Run cloud = Facecheck({"compare", "--service", "tencent", Sample("face_hopper.jpg"), Sample("face_hopper.jpg"), "--no-keep",
                                 "--time-limit", "2"},
                                ini);
    QCOMPARE_STATUS(cloud, 1); // no service on the default address here; the registered copy goes too
    QCOMPARE(copies(), 1);

    // The store says where the copies are; --older-than keeps the fresh ones; --prune removes them.
    const Run shown = Facecheck({"store"}, ini);
    QVERIFY2(shown.out.contains(m_tmp.filePath("copies-store").toUtf8()) && shown.out.contains("1 copies"), shown.out.constData());
    const Run young = Facecheck({"store", "--prune", "--older-than", "1"}, ini);
    QCOMPARE_STATUS(young, 0);
    QCOMPARE(copies(), 1);
    const QJsonObject pruned = JsonOf(Facecheck({"store", "--prune", "--json"}, ini));
    QCOMPARE(pruned.value("removed").toInt(), 1);
    QCOMPARE(copies(), 0);
}

void TestCli::reportRenderedInChromium()
{
    NeedModels();
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
        QSKIP("no chromium: run scripts/install-deps.sh");
    QDir d(m_tmp.filePath("report"));
    QVERIFY(d.mkpath("."));
    QVERIFY(QFile::copy(Sample("face_hopper.jpg"), d.filePath("a_pass.jpg")));
    QVERIFY(QFile::copy(Sample("exam_640x480_two_faces.jpg"), d.filePath("b_two.jpg")));
    QVERIFY(QFile::copy(Sample("noface_coffee.jpg"), d.filePath("c_none.jpg")));
    QFile broken(d.filePath("d_broken.jpg"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("<script>not a photo</script>");
    broken.close();
    const QString page = m_tmp.filePath("report.html");
    const Run r = Facecheck({"detect", "--batch", d.path(), "--report", page});
    QCOMPARE_STATUS(r, 1);
    QVERIFY2(r.err.contains("report: " + page.toUtf8()), r.err.constData());

    // A browser of its own: fresh profile, nothing fetched from outside.
    auto browse = [&](const QStringList& what, QByteArray& out) {
        QProcess p;
        QStringList args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                            "--disable-component-update", "--disable-sync", "--user-data-dir=" + m_tmp.filePath("chromium-profile"),
                            "--window-size=1000,4000", "--hide-scrollbars"};
#ifdef Q_OS_UNIX
        if (::geteuid() == 0)
            args << "--no-sandbox";
#endif
        p.start(chromium, args + what + QStringList{QUrl::fromLocalFile(page).toString()});
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return false;
        }
        out = p.readAllStandardOutput();
        return p.exitCode() == 0;
    };
    QByteArray dom;
    QVERIFY(browse({"--dump-dom"}, dom));
    const QString text = QString::fromUtf8(dom);
    // As the browser parsed it: a section per check with its verdict, the summary, and the photos inside the page.
    QCOMPARE(text.count(QRegularExpression("<section class=\"check ")), 4);
    QCOMPARE(text.count("<span class=\"verdict pass\">PASSED</span>"), 1);
    QCOMPARE(text.count("<span class=\"verdict fail\">NOT PASSED</span>"), 2);
    QCOMPARE(text.count("<span class=\"verdict error\">ERROR</span>"), 1);
    QVERIFY(text.contains("<td class=\"checks\">4</td>") && text.contains("<td class=\"passed\">1</td>"));
    QCOMPARE(text.count("class=\"thumb\""), 3);     // each photo that could be read
    QCOMPARE(text.count("class=\"annotated\""), 2); // each failure
    QVERIFY(!text.contains("<script")); // the broken file's name and contents stay text
    QVERIFY(text.contains("2 faces in"));
    QVERIFY(!text.contains(QRegularExpression("src=\"(?!data:image/jpeg;base64,)"))); // self-contained

    // What shows: the verdict colours, and photographs (many colours), on the rendered page.
    const QString shot = m_tmp.filePath("report.png");
    QByteArray ignored;
    QVERIFY(browse({"--screenshot=" + shot}, ignored));
    const cv::Mat img = cv::imread(shot.toStdString(), cv::IMREAD_COLOR);
    QVERIFY2(!img.empty(), qPrintable(shot));
    int pass = 0, fail = 0, error = 0;
    QSet<int> colours;
    for (int y = 0; y < img.rows; ++y) {
        for (int x = 0; x < img.cols; ++x) {
            const cv::Vec3b px = img.at<cv::Vec3b>(y, x);
            pass += px == cv::Vec3b(0x3b, 0x7f, 0x1b);
            fail += px == cv::Vec3b(0x2b, 0x39, 0xc0);
            error += px == cv::Vec3b(0x98, 0x3c, 0x7d);
            colours.insert((px[0] >> 4) << 8 | (px[1] >> 4) << 4 | (px[2] >> 4));
        }
    }
    QVERIFY2(pass > 500 && fail > 1000 && error > 500, qPrintable(QStringLiteral("%1 %2 %3").arg(pass).arg(fail).arg(error)));
    QVERIFY2(colours.size() > 500, qPrintable(QString::number(colours.size())));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
