// facecheck's paths around a check: the annotated pictures it writes itself (no OpenCV imgcodecs in
// its load), unreadable input, the settings checker, causes that name what decided (a liveness score,
// missing models), the progress bar beside a pipe, the upload retry line and where the log goes.
// OpenCV's imgcodecs reads the pictures back here, as an independent decoder.

#include "processrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

// Runs the built facecheck as a separate process and judges it from outside, by exit status,
// stdout, stderr, log and written pictures. Qt Test calls initTestCase first, which finds the
// program, samples and models and tries to start a local face service; the tests follow in
// declared order, once per row where a matching _data slot exists, and cleanupTestCase stops the
// service. A typical test writes a settings file through Ini(), hands its path to Facecheck() and
// reads the result. Settings, stores and logs share one temporary folder, so reusing a name
// replaces the earlier settings file.
class TestColdPaths : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void linksNoImgcodecs();
    void annotate_data();
    void annotate();
    void unreadableInput_data();
    void unreadableInput();
    void headerWithoutBracket();
    void namesWithMarkers_data();
    void namesWithMarkers();
    void livenessScoreDecides_data();
    void livenessScoreDecides();
    void missingModelsNamed_data();
    void missingModelsNamed();
    void progressBesidePipe_data();
    void progressBesidePipe();
    void uploadRetryNamesPhotoAndCause_data();
    void uploadRetryNamesPhotoAndCause();
    void logPlace_data();
    void logPlace();

private:
    using Run = DvzTestKit::ProcessRun;
    Run Facecheck(const QStringList& args, const QString& ini, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    // Output that is not a JSON object gives an empty object, so later lookups return empty
    // strings, zeros or empty arrays and the test's own comparisons fail.
    static QJsonObject JsonOf(const Run& r) { return QJsonDocument::fromJson(r.out).object(); }
    QString Sample(const QString& name) const { return m_samples.filePath(name); }
    // A settings file with its own store and log (when log), and more lines.
    QString Ini(const QString& name, const QByteArray& extra, bool log = true);
    void NeedModels();

    // Holds the settings files, stores, logs, cut photos and annotated pictures; the folder is
    // removed together with the test object.
    QTemporaryDir m_tmp;
    QDir m_samples;
    QString m_facecheck;
    bool m_bModels = false;
    // One service process for the whole run, started in initTestCase and stopped in
    // cleanupTestCase.
    QProcess m_service;
    // Stays 0 until the service has announced its port; livenessScoreDecides reads 0 as "no
    // service" and skips with m_strServiceWhy as the reason.
    int m_iServicePort = 0;
    QString m_strServiceWhy;
};

// A macro, so that a failed check returns from the test that uses it and reports that test's line.
// The run argument is expanded several times: pass a variable, not a call that would start the
// program again. The two outputs go into one arg() call because chained calls would replace a "%4"
// that happens to stand in stderr.
#define QCOMPARE_STATUS(run, expected)                                                                  \
    QVERIFY2((run).status == (expected), qPrintable(QStringLiteral("status %1, expected %2\nstderr:\n%3\nstdout:\n%4") \
                                                        .arg((run).status)                              \
                                                        .arg(expected)                                  \
                                                        .arg(QString::fromLocal8Bit((run).err.right(3000)), \
                                                             QString::fromLocal8Bit((run).out.right(3000)))))

// Failing here stops the whole test run, so just the program and the two CTest folders are
// required. A missing model set or service is recorded in members instead, and the tests that need
// neither can still run.
void TestColdPaths::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR");
    const QString bin = qEnvironmentVariable("DVZ_BINARY_DIR");
    QVERIFY2(!src.isEmpty() && !bin.isEmpty(), "run through CTest (DVZ_SOURCE_DIR, DVZ_BINARY_DIR)");
    m_samples = QDir(src + QStringLiteral("/samples"));
    m_facecheck = bin + QStringLiteral("/bin/facecheck");
    QVERIFY2(QFileInfo(m_facecheck).isExecutable(), qPrintable(m_facecheck));
    QString models = qEnvironmentVariable("DVZ_MODEL_DIR");
    if (models.isEmpty())
        models = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + QStringLiteral("/.cache")) + QStringLiteral("/dodivadezuz/models");
    // One file stands for the whole model set: fr_detect.onnx is looked for in DVZ_MODEL_DIR or,
    // when that is empty, in the user's cache folder.
    m_bModels = QFileInfo::exists(models + QStringLiteral("/fr_detect.onnx"));

    // The offline face service, for the liveness causes.
    const QString service = bin + QStringLiteral("/bin/faceservice");
    if (!QFileInfo(service).isExecutable()) {
        m_strServiceWhy = QStringLiteral("no faceservice built at ") + service;
        return;
    }
    // The service serves file:// photos from the folder store of the checks' settings file ("live"),
    // which is written again with the service's address once it is known.
    m_service.start(service, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--config"), Ini(QStringLiteral("live"), QByteArray())});
    // Output may arrive in pieces, so it is gathered here and the pattern is matched against
    // everything read so far; a port line split over two reads is still found.
    QByteArray said;
    QRegularExpressionMatch m;
    (void)QTest::qWaitFor(
        [&] {
            said += m_service.readAllStandardOutput();
            m = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(said));
            // Also ends the wait when the service has exited or could not start, instead of
            // sitting out the full 30 seconds.
            return m.hasMatch() || m_service.state() == QProcess::NotRunning;
        },
        30000);
    if (m.hasMatch()) {
        m_iServicePort = m.captured(1).toInt();
        // Port 0 on the command line lets the system pick a free port, so the address can be
        // written only now. Both providers point at the same local service. Using the name "live"
        // again rewrites the file the service was started with, keeping the same store root.
        const QByteArray ep = "endpoint=http://127.0.0.1:" + QByteArray::number(m_iServicePort) + "\n";
        Ini(QStringLiteral("live"), "[baidu]\n" + ep + "[tencent]\n" + ep);
    } else
        m_strServiceWhy = QStringLiteral("faceservice did not say its port: ") + QString::fromUtf8(m_service.readAllStandardError());
}

// Asks the service to end, gives it five seconds, then kills it. The last wait lets the process be
// collected before the QProcess member is destroyed.
void TestColdPaths::cleanupTestCase()
{
    if (m_service.state() != QProcess::NotRunning) {
        m_service.terminate();
        if (!m_service.waitForFinished(5000)) {
            m_service.kill();
            m_service.waitForFinished(5000);
        }
    }
}

QString TestColdPaths::Ini(const QString& name, const QByteArray& extra, bool log)
{
    const QString path = m_tmp.filePath(name + QStringLiteral(".ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // The newline after extra keeps the [log] header on a line of its own even when extra does not
    // end with one.
    f.write("[storage]\nroot=" + m_tmp.filePath(name + QStringLiteral("-store")).toUtf8() + "\n" + extra + "\n");
    if (log)
        f.write("[log]\nfile=" + m_tmp.filePath(name + QStringLiteral(".log")).toUtf8() + "\n");
    return path;
}

void TestColdPaths::NeedModels()
{
    if (!m_bModels)
        QSKIP("face models missing: run scripts/fetch-models.sh");
}

// The settings path is put into a copy of the given environment, replacing a DODIVADEZUZ_CONFIG
// the caller's shell may have set; the other variables pass through unchanged.
TestColdPaths::Run TestColdPaths::Facecheck(const QStringList& args, const QString& ini, const QProcessEnvironment& base)
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("DODIVADEZUZ_CONFIG"), ini);
    return DvzTestKit::RunProcess(m_facecheck, args, env, 120000);
}

// The whole tree of libraries the program loads (ldd resolves them as the loader does).
void TestColdPaths::linksNoImgcodecs()
{
#ifdef Q_OS_LINUX
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {m_facecheck});
    QVERIFY(ldd.waitForFinished(30000));
    const QString tree = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    // Two libraries that must be there prove that ldd really listed the program. Without this,
    // empty output would satisfy the checks for absent libraries below.
    QVERIFY2(tree.contains(QLatin1String("libVQImgProcess")) && tree.contains(QLatin1String("libopencv_core")), qPrintable(tree));
    // A library that is not found cannot show what it would load in turn, so an incomplete tree
    // must not count as proof.
    QVERIFY2(!tree.contains(QLatin1String("not found")), qPrintable(tree));
    for (const char* lib : {"imgcodecs", "gdal", "hdf5", "libtiff", "OpenEXR", "libwebp"})
        QVERIFY2(!tree.contains(QLatin1String(lib)), qPrintable(QStringLiteral("%1 loaded:\n%2").arg(QLatin1String(lib), tree)));
#else
    QSKIP("reads the loader's tree with ldd");
#endif
}

// Each row names a format by its file suffix, the bytes such a file starts with and how far a
// drawn colour may stray. PNG and BMP keep pixels exactly, hence 0.
void TestColdPaths::annotate_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("magic");
    QTest::addColumn<int>("tolerance"); // of the drawn colours: JPEG blurs them
    QTest::newRow("jpeg") << "jpg" << QByteArray("\xFF\xD8\xFF") << 60;
    QTest::newRow("png") << "png" << QByteArray("\x89PNG\r\n\x1A\n") << 0;
    QTest::newRow("bmp") << "bmp" << QByteArray("BM") << 0;
}

void TestColdPaths::annotate()
{
    NeedModels();
    QFETCH(QString, suffix);
    QFETCH(QByteArray, magic);
    QFETCH(int, tolerance);
    const QString photo = Sample("exam_640x480_two_faces.jpg");
    const QString out = m_tmp.filePath(QStringLiteral("annotated.") + suffix);
    // Removes an earlier picture, so that the checks below cannot pass on a file this run did not
    // write.
    QFile::remove(out);
    const Run r = Facecheck({"detect", photo, "--annotate", out, "--json"}, Ini("annotate", QByteArray()));
    QCOMPARE_STATUS(r, 1); // two faces: not passed, and drawn
    QFile f(out);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(out));
    // Compares the first bytes with the row's signature, since imread goes by content and would
    // also accept a PNG saved under a .jpg name.
    QVERIFY2(f.read(magic.size()) == magic, "the file is not of the format its name says");
    f.close();

    // IMREAD_COLOR gives three 8-bit channels whatever the file holds, which the Vec3b access
    // below depends on.
    const cv::Mat drawn = cv::imread(QFile::encodeName(out).toStdString(), cv::IMREAD_COLOR);
    const cv::Mat plain = cv::imread(QFile::encodeName(photo).toStdString(), cv::IMREAD_COLOR);
    QVERIFY(!drawn.empty() && !plain.empty());
    QCOMPARE(drawn.cols, plain.cols);
    QCOMPARE(drawn.rows, plain.rows);

    // Each box is drawn where the engine found the face: the middle of its left and right edges in
    // the colour the legend gives (green the described face, orange the others), where the photo
    // itself is not of that colour.
    const QJsonObject a = JsonOf(r).value("annotation").toObject();
    const QJsonArray faces = a.value("faces").toArray();
    QCOMPARE(faces.size(), 2);
    for (const QJsonValue& v : faces) {
        const QJsonObject b = v.toObject();
        const bool described = b.value("described").toBool();
        // OpenCV keeps pixels as blue, green, red, so (40, 170, 255) is full red with some green:
        // the orange of the legend.
        const cv::Vec3b want = described ? cv::Vec3b(60, 220, 60) : cv::Vec3b(40, 170, 255);
        // Half way down the box, away from its corners. The fraction is cut off: y 100 and h 81
        // give 140.5, so row 140.
        const int y = int(b.value("y").toDouble() + b.value("h").toDouble() / 2);
        // The right edge is rounded after adding the width, not before: x 99.6 and w 50.2 give
        // columns 100 and 150.
        for (const int x : {int(std::lround(b.value("x").toDouble())), int(std::lround(b.value("x").toDouble() + b.value("w").toDouble()))}) {
            // A box reaching the picture's right side can round to one past the last column; the
            // clamp turns 640 in a 640 pixel wide picture into 639.
            const cv::Vec3b got = drawn.at<cv::Vec3b>(y, std::min(x, drawn.cols - 1));
            const cv::Vec3b was = plain.at<cv::Vec3b>(y, std::min(x, plain.cols - 1));
            // The largest difference over the three channels. For (70, 200, 65) against (60, 220,
            // 60) the differences are 10, 20 and 5, so the distance is 20: within the JPEG
            // tolerance, too far for PNG or BMP.
            const auto dist = [](const cv::Vec3b& p, const cv::Vec3b& q) {
                return std::max({std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2])});
            };
            QVERIFY2(dist(got, want) <= tolerance,
                     qPrintable(QStringLiteral("box edge at %1,%2 is %3,%4,%5").arg(x).arg(y).arg(got[0]).arg(got[1]).arg(got[2])));
            // The untouched photo must differ from the wanted colour at the same pixel; otherwise
            // the match above would say nothing about a box having been drawn.
            QVERIFY(dist(was, want) > tolerance);
        }
    }
}

// The first two rows cut the same photo at the same length and differ in the command: once the
// photo is the subject of detect, once the registered side of compare. The third keeps 100 bytes
// and expects the message to name just the format.
void TestColdPaths::unreadableInput_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("keep"); // bytes kept of the source
    QTest::addColumn<bool>("asRegistered");
    QTest::addColumn<QString>("named");
    QTest::newRow("truncated JPEG") << "face_hopper.jpg" << 20000 << false << "truncated JPEG";
    QTest::newRow("truncated JPEG, registered photo") << "face_hopper.jpg" << 20000 << true << "truncated JPEG";
    QTest::newRow("JPEG cut in its header") << "face_hopper.jpg" << 100 << false << "JPEG";
}

// Copies the first bytes of a good photo to a new file and expects facecheck to refuse it, naming
// both the path and what is wrong.
void TestColdPaths::unreadableInput()
{
    QFETCH(QString, source);
    QFETCH(int, keep);
    QFETCH(bool, asRegistered);
    QFETCH(QString, named);
    QFile in(Sample(source));
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QString cut = m_tmp.filePath(QStringLiteral("cut-%1-%2").arg(keep).arg(source));
    QFile out(cut);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(in.read(keep));
    out.close();
    // In compare the damaged file comes first and the second photo is intact, so the message has
    // to pick out the right one of the two.
    const QStringList args = asRegistered ? QStringList{"compare", cut, Sample("face_astronaut.jpg")} : QStringList{"detect", cut};
    const Run r = Facecheck(args, Ini("unreadable", QByteArray()));
    QCOMPARE_STATUS(r, 2); // unreadable input, as bad usage: no check runs
    QVERIFY2(r.err.contains(QFile::encodeName(cut)) && r.err.contains(named.toUtf8()), r.err.constData());
    // The refusal belongs on stderr; a script reading stdout must not receive part of a result.
    QVERIFY(r.out.isEmpty());
}

// Puts a broken header first and a well-formed one after it, so the test sees both that the
// warning gives the right file and line and that it does not spill over to the good group.
void TestColdPaths::headerWithoutBracket()
{
    NeedModels();
    const QString ini = Ini("header", "[baidu\nendpoint=http://127.0.0.1:1\n[tencent]\nendpoint=http://127.0.0.1:1\n");
    const Run r = Facecheck({"detect", Sample("face_hopper.jpg")}, ini);
    QCOMPARE_STATUS(r, 0); // a warning, not a stop
    // Line 3: after the store's group and its root.
    const QByteArray at = QFile::encodeName(ini) + ":3: group header [baidu has no closing ]";
    QVERIFY2(r.err.contains(at), r.err.constData());
    QCOMPARE(r.err.count("closing ]"), 1); // the well-formed header is not named
}

// Placeholders are written {DIR} rather than %1, because the percent markers in these names and
// messages are the very text under test and must reach facecheck untouched.
void TestColdPaths::namesWithMarkers_data()
{
    QTest::addColumn<QStringList>("args"); // {DIR}: a folder holding "pairs %2 %3.csv", "live %3.jpg" and "live %4.jpg"
    QTest::addColumn<QByteArray>("pairs");
    QTest::addColumn<QString>("said");     // in stdout or stderr; {DIR} as above
    const QStringList batch = {"compare", "--batch", "{DIR}/pairs %2 %3.csv"};
    QTest::newRow("pairs file, one field") << batch << QByteArray("a.jpg\n") << "{DIR}/pairs %2 %3.csv:1: expected registered,live[,faces]";
    QTest::newRow("pairs file, faces not a number")
        << batch << QByteArray("registered,live,faces\na.jpg,b.jpg,%1x\n")
        << "{DIR}/pairs %2 %3.csv:2: faces must be a whole number from 0 to 1000, not '%1x'";
    QTest::newRow("live photos copies of one another")
        << QStringList{"liveness", "{DIR}/live %3.jpg", "{DIR}/live %4.jpg", "--registered", Sample("face_hopper.jpg")} << QByteArray()
        << "the live photos are copies of one another (the same file): live %3.jpg and live %4.jpg (photos 0 and 1)";
}

// File names holding "%2"-style text are named as they are in what is said about them.
void TestColdPaths::namesWithMarkers()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, pairs);
    QFETCH(QString, said);
    // The folder name carries markers too, so the full path in a message holds several that a
    // careless second substitution would replace.
    const QString dir = m_tmp.filePath(QStringLiteral("marks %1 %2"));
    QVERIFY(QDir().mkpath(dir));
    QFile f(dir + QStringLiteral("/pairs %2 %3.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(pairs);
    f.close();
    // The rows share this folder, and QFile::copy refuses to overwrite, so a copy left by an
    // earlier row is accepted. Both names receive the same photo, which makes them the duplicates
    // the last row expects.
    for (const char* live : {"/live %3.jpg", "/live %4.jpg"})
        QVERIFY(QFile::exists(dir + QLatin1String(live)) || QFile::copy(Sample("face_astronaut.jpg"), dir + QLatin1String(live)));
    for (QString& a : args)
        a.replace(QLatin1String("{DIR}"), dir);
    // The liveness services nowhere: the series check refuses the copies before any is asked.
    const QByteArray nowhere = "endpoint=http://127.0.0.1:1\n";
    const Run r = Facecheck(args, Ini("marks", "[baidu]\n" + nowhere + "[tencent]\n" + nowhere));
    // An empty pairs column marks the liveness row: its photos are readable but do not pass,
    // status 1. A malformed pairs file counts as bad usage, status 2.
    QCOMPARE_STATUS(r, pairs.isEmpty() ? 1 : 2);
    QVERIFY2((r.out + r.err).contains(said.replace(QLatin1String("{DIR}"), dir).toUtf8()), (r.out + r.err).constData());
}

void TestColdPaths::livenessScoreDecides_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("liveness") << "liveness";
    QTest::newRow("exam-liveness") << "exam-liveness";
}

// The service flags the cameraman's pose (quality code 9), which turns the verdict's code into a
// quality class; with a pass mark above his liveness score, that score decided the check.
void TestColdPaths::livenessScoreDecides()
{
    NeedModels();
    if (m_iServicePort == 0)
        QSKIP(qPrintable(m_strServiceWhy));
    QFETCH(QString, command);
    // Takes the file initTestCase completed with the service's address. Calling Ini() with "live"
    // here would overwrite it and lose the endpoints.
    const QString ini = m_tmp.filePath(QStringLiteral("live.ini"));
    const Run r = Facecheck({command, Sample("face_cameraman.jpg"), "--registered", Sample("face_hopper.jpg"), "--live-service",
                             "baidu", "--live-pass-mark", "0.9", "--json", "--time-limit", "30", "--retry-interval", "100"},
                            ini);
    QCOMPARE_STATUS(r, 1);
    const QJsonObject o = JsonOf(r);
    const QJsonObject res = o.value("result").toObject();
    QCOMPARE(res.value("iQualityCode").toInt(), 9);
    QVERIFY(QList<int>({13, 14, 15}).contains(res.value("enRsltCode").toInt()));
    // The score is kept as text because the cause must repeat it digit for digit; it becomes a
    // number just for the comparison with the pass mark.
    const QString score = res.value("jsonLiveRslt").toObject().value("detectScore").toString();
    // Confirms the premise: with a score of 0.9 or more, the pass mark would not be what decided
    // the check.
    QVERIFY(!score.isEmpty() && score.toDouble() < 0.9);
    const QString cause = o.value("cause").toString();
    // The space after the score makes the match exact: a score of 0.4 is not satisfied by a cause
    // that says 0.42.
    QVERIFY2(cause.startsWith(QStringLiteral("liveness score %1 ").arg(score)) && cause.contains("--live-pass-mark 0.9"), qPrintable(cause));
    QVERIFY2(cause.contains("head turned") && cause.contains("quality code 9"), qPrintable(cause));
}

void TestColdPaths::missingModelsNamed_data()
{
    QTest::addColumn<bool>("emptyModelDir"); // else no setting, no cache, no models beside the program
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("named"); // {DIR} the empty folder, {INI} the settings file
    const QString one = Sample("face_hopper.jpg");
    const QString other = Sample("face_astronaut.jpg");
    QTest::newRow("modelDir empty, detect") << true << QStringList{"detect", one}
                                            << QStringList{"fr_detect.onnx", "missing in {DIR}", "[imgprocess] modelDir in {INI}"};
    QTest::newRow("modelDir empty, compare") << true << QStringList{"compare", one, other}
                                             << QStringList{"fr_detect.onnx", "missing in {DIR}", "[imgprocess] modelDir in {INI}"};
    QTest::newRow("no models anywhere, compare") << false << QStringList{"compare", one, other}
                                                 << QStringList{"no face models found", "{CACHE}", "[imgprocess] modelDir in {INI}"};
}

// A host outside the install prefix with no model cache: the cause and the log name the models and
// where they were looked for, never "no face".
void TestColdPaths::missingModelsNamed()
{
    QFETCH(bool, emptyModelDir);
    QFETCH(QStringList, args);
    QFETCH(QStringList, named);
    const QString dir = m_tmp.filePath(QStringLiteral("no-models"));
    const QString home = m_tmp.filePath(QStringLiteral("bare-home"));
    QVERIFY(QDir().mkpath(dir) && QDir().mkpath(home));
    // An empty folder set as modelDir tests a wrong setting; without the line, facecheck has to
    // search its default places and report those.
    const QString ini = Ini("models", emptyModelDir ? "[imgprocess]\nmodelDir=" + dir.toUtf8() + "\n" : QByteArray());
    // The rows share one log name, so the old log goes first; the text read below then comes from
    // this row's run.
    QFile::remove(m_tmp.filePath(QStringLiteral("models.log")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Closes the other ways to real models: the variable is dropped, and HOME and the cache folder
    // point into a bare directory. A developer's own cached models would otherwise let the check
    // succeed.
    env.remove(QStringLiteral("DVZ_MODEL_DIR"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    const Run r = Facecheck(args << "--json", ini, env);
    QCOMPARE_STATUS(r, 1);
    const QString cause = JsonOf(r).value("cause").toString();
    // Works on a copy of each text, filling in the real paths. {CACHE} becomes the cache folder
    // under the bare home, which shows that the cause names the place actually searched.
    for (QString n : named) {
        n.replace(QLatin1String("{DIR}"), dir).replace(QLatin1String("{INI}"), ini).replace(QLatin1String("{CACHE}"), home + QStringLiteral("/.cache/dodivadezuz/models"));
        QVERIFY2(cause.contains(n), qPrintable(QStringLiteral("'%1' not in: %2").arg(n, cause)));
    }
    QVERIFY2(!cause.contains(QRegularExpression(QStringLiteral("no face (in|found)"))), qPrintable(cause));
    QFile log(m_tmp.filePath(QStringLiteral("models.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray said = log.readAll();
    QVERIFY2(said.contains("[ERROR]") && said.contains(emptyModelDir ? "fr_detect.onnx is missing in " + QFile::encodeName(dir) : QByteArray("no face models found")),
             said.right(2000).constData());
}

void TestColdPaths::progressBesidePipe_data()
{
    QTest::addColumn<bool>("stdoutPipe");
    QTest::newRow("stdout into a pipe: whole lines") << true;
    QTest::newRow("stdout into a file: the bar in place") << false;
}

// stderr on a terminal (a pseudo-terminal here): the bar is rewritten in place only when no pipe
// reader may print beside it.
void TestColdPaths::progressBesidePipe()
{
#ifdef Q_OS_UNIX
    NeedModels();
    QFETCH(bool, stdoutPipe);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    // The slave side can be opened only after both calls have succeeded, so they come before
    // facecheck is started on it.
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
    // once.
    const QString slave = QString::fromLocal8Bit(ptsname(master));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DODIVADEZUZ_CONFIG"), Ini("pipe", QByteArray()));
    p.setProcessEnvironment(env);
    // stderr is opened on the slave side, so facecheck sees a terminal there while this test reads
    // the text from the master side.
    p.setStandardErrorFile(slave);
    const QString outFile = m_tmp.filePath(QStringLiteral("pipe-out.txt"));
    // Without a file QProcess connects stdout to a pipe, which is the other case; nothing else
    // differs between the rows.
    if (!stdoutPipe)
        p.setStandardOutputFile(outFile);
    p.start(m_facecheck, {"detect", Sample("face_hopper.jpg")});
    QByteArray err;
    // Non-blocking, so that drain() returns when nothing is waiting instead of holding up
    // qWaitFor, which must keep handling events to notice the end of the process.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    // Reads whatever is there and stops at the first result that is not positive. It has to run
    // while facecheck runs: a terminal's buffer is small, and a full one would block the program's
    // writes.
    const auto drain = [&] {
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            err.append(buf, int(n));
    };
    (void)QTest::qWaitFor([&] { drain(); return p.state() == QProcess::NotRunning; }, 120000);
    // Picks up what was written between the last read in the wait and the end of the process.
    drain();
    close(master);
    QCOMPARE(p.exitCode(), 0);
    QByteArray out = stdoutPipe ? p.readAllStandardOutput() : QByteArray();
    if (!stdoutPipe) {
        QFile f(outFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        out = f.readAll();
    }
    QVERIFY2(out.contains("PASSED"), out.constData());
    QVERIFY2(err.contains("measuring face_hopper.jpg"), err.constData());
    // ESC [K clears to the end of the line, the mark of a bar rewritten in place. Beside a pipe it
    // must be absent, with a file it must be present; the "measuring" text is expected in both
    // cases.
    if (stdoutPipe) {
        QVERIFY2(!err.contains("\033[K"), err.constData());
        QVERIFY2(err.endsWith('\n'), err.constData()); // no line left open for the reader's output
    } else {
        QVERIFY2(err.contains("\033[K"), err.constData());
    }
#else
    QSKIP("needs a pseudo-terminal");
#endif
}

void TestColdPaths::uploadRetryNamesPhotoAndCause_data()
{
    QTest::addColumn<QByteArray>("storage");
    QTest::addColumn<QString>("cause"); // the store's own words; {ROOT} the file in place of the store's folder
    QTest::newRow("unknown backend") << QByteArray("backend=nowhere\n") << "unknown storage backend \"nowhere\"";
    QTest::newRow("folder store under a file") << QByteArray("root={ROOT}/store\n") << "failed";
}

void TestColdPaths::uploadRetryNamesPhotoAndCause()
{
    NeedModels();
    QFETCH(QByteArray, storage);
    QFETCH(QString, cause);
    // An ordinary empty file where the store expects a folder. Creating a-file/store fails for any
    // user, root included, which taking away write permission would not ensure.
    const QString blocker = m_tmp.filePath(QStringLiteral("a-file"));
    QFile b(blocker);
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.close();
    storage.replace("{ROOT}", QFile::encodeName(blocker));
    // Written by hand because Ini() sets a storage root of its own, and here the row decides what
    // stands in [storage].
    const QString ini = m_tmp.filePath(QStringLiteral("retry.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[storage]\n" + storage + "[log]\nfile=" + QFile::encodeName(m_tmp.filePath(QStringLiteral("retry.log"))) + "\n");
    f.close();
    // Keeps the run short: the upload cannot succeed, so the time limit is what brings the retries
    // to an end, with status 1.
    const Run r = Facecheck({"compare", Sample("face_astronaut.jpg"), Sample("face_astronaut_derived.jpg"), "--time-limit", "1",
                             "--retry-interval", "200"},
                            ini);
    QCOMPARE_STATUS(r, 1);
    // The excluded newline keeps photo and cause within one line, so a name on one line and a
    // cause on another do not match. The cause is escaped to be taken literally, and the second
    // photo must follow the bracket directly.
    const QRegularExpression line(QStringLiteral("upload failed, retrying \\(face_astronaut_derived\\.jpg: [^\\n]*%1").arg(QRegularExpression::escape(cause)));
    QVERIFY2(line.match(QString::fromUtf8(r.err)).hasMatch(), r.err.constData());
}

void TestColdPaths::logPlace_data()
{
    QTest::addColumn<bool>("named");
    QTest::newRow("[log] file not set: the user's state folder") << false;
    QTest::newRow("[log] file set: that file") << true;
}

void TestColdPaths::logPlace()
{
    NeedModels();
    QFETCH(bool, named);
    // The flag formats as 0 or 1, giving each row its own state folder, settings file and log;
    // neither can see what the other wrote.
    const QString state = m_tmp.filePath(QStringLiteral("state-%1").arg(named));
    // The flag also decides whether Ini() writes the [log] group, which is the one setting this
    // test varies.
    const QString ini = Ini(QStringLiteral("logplace-%1").arg(named), QByteArray(), named);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Sends the default log into the temporary folder, so the test neither reads nor adds to the
    // user's real one.
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    const Run r = Facecheck({"detect", Sample("face_hopper.jpg")}, ini, env);
    QCOMPARE_STATUS(r, 0);
    const QString inState = state + QStringLiteral("/dodivadezuz/dodivadezuz.log");
    const QString beside = QFileInfo(ini).absoluteDir().filePath(QStringLiteral("dodivadezuz.log"));
    const QString set = m_tmp.filePath(QStringLiteral("logplace-%1.log").arg(named));
    // QFileInfo gives size 0 for a missing file, so one comparison covers both absent and empty.
    // With the flag false the state log must hold text and the named one must not; with true it is
    // the reverse.
    QCOMPARE(QFileInfo(inState).size() > 0, !named);
    QCOMPARE(QFileInfo(set).size() > 0, named);
    // In neither case may a log turn up beside the settings file.
    QVERIFY(!QFileInfo::exists(beside));
}

// Runs with a QCoreApplication, which is enough for the QProcess events and needs no display.
QTEST_GUILESS_MAIN(TestColdPaths)
#include "tst_coldpaths.moc"
