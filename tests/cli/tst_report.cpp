// The report page of a whole exam, as headless Chromium opens it: facecheck's batch of 100 checks
// (scaled copies of the sample photos with and without one face, a broken file, a hostile file name)
// written with --report; the head and the summary first, failures first, the filter by verdict
// through scripted clicks, every photo a link to its full size, and with --no-keep no deleted copy
// named.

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
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace
{
// Used as the file name of photo 50, and with "cand050" replaced by "group" in the identify test.
// It keeps the .jpg ending because cv::imwrite picks the format by extension, and the group rows
// are found again by the new prefix.
const char* kHostile = "cand050 <img src=x onerror=alert(1)><script>.jpg";

// What facecheck printed about one photo of the exam: the expected side of each comparison with
// the page. The index is the number N in the page's "row-N", "check-N" and "fig-N" ids.
struct Check
{
    int index = 0;
    QString verdict; // pass, fail, error
    QString name;
};

// Place of a verdict on the page, smallest first. Any text other than fail and error counts as
// passed, so the result stays within 0 to 2 and can index the array of three counts.
int Rank(const QString& verdict)
{
    return verdict == QLatin1String("fail") ? 0 : verdict == QLatin1String("error") ? 1 : 2;
}

// A page's row ids ("row-N") in document order.
QStringList RowIds(const QString& dom)
{
    QStringList ids;
    // The pattern relies on class standing before id in the tag. A row written another way is not
    // found and shows up as a difference in the compared lists.
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("<tr class=\"row \\w+\" id=\"(row-\\d+)\"")).globalMatch(dom);
    while (it.hasNext())
        ids << it.next().captured(1);
    return ids;
}

// Object keys a page names.
QSet<QString> KeysNamed(const QString& html)
{
    // A set, because one copy may be named several times on a page and only the question whether
    // it still exists matters.
    QSet<QString> keys;
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("examserver/examMonitorData/img/[A-Za-z0-9_./-]+\\.\\w+")).globalMatch(html);
    while (it.hasNext())
        keys << it.next().captured(0);
    return keys;
}
} // namespace

// Qt Test runs the private slots in the order declared, and a slot with a _data partner once per
// row of that data. The three tests on the big exam share the page, the checks and the probe's
// answers that MakeExam leaves in the members; the other tests make their own folders, settings
// and pages under m_tmp, kept apart by name.
class TestReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void examOpensWithSummaryAndFailuresFirst();
    void photosLinkToFullSize();
    void filterByVerdict_data();
    void filterByVerdict();
    void noKeepNamesNoDeletedCopy_data();
    void noKeepNamesNoDeletedCopy();
    void identifyRowPerFace_data();
    void identifyRowPerFace();
    void markersInNamesShownAsTheyAre();

private:
    using Run = DvzTestKit::ProcessRun;
    Run Facecheck(const QStringList& args, const QString& ini);
    QString Ini(const QString& name, const QByteArray& extra = QByteArray());
    // A local port where nothing listens.
    static int ClosedPort();
    void NeedDeps();
    // The page as Chromium parsed it (--dump-dom), or an empty string.
    QString Dom(const QString& page);
    // The exam of 100 checks and its page, made once.
    void MakeExam();

    // Holds all that the tests write: photos, settings, stores, caches, pages and the browser
    // profile. The folder is removed together with the test object.
    QTemporaryDir m_tmp;
    QDir m_samples;
    QString m_facecheck;
    QString m_chromium;
    QString m_models;
    bool m_bModels = false;
    // Also the mark that the exam has been made: MakeExam returns at once when this is not empty.
    QString m_page;
    // The page as Chromium writes it out after parsing, not the file's own bytes. Markup that
    // slipped through from a file name would therefore appear here as a real element.
    QString m_dom;
    QList<Check> m_checks;
    QJsonObject m_probe; // filter name -> visible row and section ids
};

// Finds the program, the models and the browser. A missing build folder or program fails here, and
// Qt Test then runs none of the test functions; missing models or a missing browser are only
// noted, for the tests that need them.
void TestReport::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR");
    const QString bin = qEnvironmentVariable("DVZ_BINARY_DIR");
    QVERIFY2(!src.isEmpty() && !bin.isEmpty(), "run through CTest (DVZ_SOURCE_DIR, DVZ_BINARY_DIR)");
    m_samples = QDir(src + QStringLiteral("/samples"));
    m_facecheck = bin + QStringLiteral("/bin/facecheck");
    QVERIFY2(QFileInfo(m_facecheck).isExecutable(), qPrintable(m_facecheck));
    // An empty DVZ_MODEL_DIR counts as unset. The folder then comes from XDG_CACHE_HOME, or from
    // .cache in the home folder when that variable is not set. Both model files must be there for
    // m_bModels to be true.
    QString models = qEnvironmentVariable("DVZ_MODEL_DIR");
    if (models.isEmpty())
        models = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + QStringLiteral("/.cache")) + QStringLiteral("/dodivadezuz/models");
    m_bModels = QFileInfo::exists(models + QStringLiteral("/fr_detect.onnx")) && QFileInfo::exists(models + QStringLiteral("/fr_feature.onnx"));
    m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    m_models = models;
}

void TestReport::NeedDeps()
{
    if (!m_bModels)
        QSKIP("face models missing: run scripts/fetch-models.sh");
    if (m_chromium.isEmpty())
        QSKIP("no chromium: run scripts/install-deps.sh");
}

// Runs facecheck with the caller's environment and three variables replaced, so that the settings
// come from the given file. The model folder has to be passed on explicitly because
// XDG_CACHE_HOME, from which its usual place is derived, now points into the test's folder.
TestReport::Run TestReport::Facecheck(const QStringList& args, const QString& ini)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DODIVADEZUZ_CONFIG"), ini);
    // Its caches (a gallery's default index) in the test's folder, the models where they are.
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_tmp.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("DVZ_MODEL_DIR"), m_models);
    return DvzTestKit::RunProcess(m_facecheck, args, env, 300000);
}

// Writes the settings file of one run, with a store and a log named after it, so runs with
// different names never see each other's copies. The extra text lands after the [log] section and
// so has to open with a section header of its own. Returns an empty string when the file cannot be
// written.
QString TestReport::Ini(const QString& name, const QByteArray& extra)
{
    const QString path = m_tmp.filePath(name + QStringLiteral(".ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write("[storage]\nroot=" + m_tmp.filePath(name + QStringLiteral("-store")).toUtf8() + "\n[log]\nfile="
            + m_tmp.filePath(name + QStringLiteral(".log")).toUtf8() + "\n" + extra);
    return path;
}

int TestReport::ClosedPort()
{
    QTcpServer s;
    // Port 0 lets the system choose a free port. Its number must be read before close(), since a
    // server that no longer listens reports 0.
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

// Chromium prints the document after its scripts have run, which is what lets MakeExam read the
// probe's answer from the same kind of output. A start that fails, a run over two minutes and an
// exit code other than 0 all give an empty string, so callers test for that or for text they
// expect.
QString TestReport::Dom(const QString& page)
{
    // A browser of its own: fresh profile, nothing fetched from outside.
    QStringList args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--user-data-dir=" + m_tmp.filePath("chromium-profile"),
                        "--window-size=1200,900", "--hide-scrollbars", "--dump-dom"};
#ifdef Q_OS_UNIX
    // Chromium refuses to start as root while its sandbox is on, as happens in many containers.
    if (::geteuid() == 0)
        args << "--no-sandbox";
#endif
    QProcess p;
    // The URL form percent-encodes characters in the path that would otherwise have a meaning in
    // an address.
    p.start(m_chromium, args << QUrl::fromLocalFile(page).toString());
    if (!p.waitForFinished(120000)) {
        p.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while its
        // child still runs.
        p.waitForFinished();
        return QString();
    }
    return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

// Makes the photos, runs facecheck over them, reads its verdicts from standard output, opens the
// page, then opens a scripted copy of it to try the filter. A QVERIFY that fails in here only
// leaves this function, so each caller asks currentTestFailed() before it goes on.
void TestReport::MakeExam()
{
    if (!m_page.isEmpty())
        return;
    // 100 photos: scaled copies of faces (one each), of a photo with two faces and of photos without any.
    QDir d(m_tmp.filePath(QStringLiteral("exam")));
    QVERIFY(d.mkpath(QStringLiteral(".")));
    const QStringList kinds = {"face_hopper.jpg", "face_astronaut.jpg", "face_cameraman.jpg", "exam_640x480_two_faces.jpg",
                               "noface_coffee.jpg", "animal_cat.jpg"};
    // The six kinds take turns. Over 100 photos that gives 51 with one face, 17 with two and 31
    // without any, plus the broken file, which takes the place of a cat photo (77 % 6 is 5).
    // Changing the kinds or the count shifts the verdict counts tested later.
    for (int i = 0; i < 100; ++i) {
        // The number is padded to three digits, so 7 gives cand007.jpg and sorting by name equals
        // sorting by number. The hostile name begins with cand050 and keeps its place between 49
        // and 51.
        const QString name = i == 50 ? QString::fromUtf8(kHostile) : QStringLiteral("cand%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
        if (i == 77) { // not a photo: an error
            QFile broken(d.filePath(name));
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("<script>alert(2)</script>");
            continue;
        }
        const cv::Mat img = cv::imread(m_samples.filePath(kinds.at(i % kinds.size())).toStdString(), cv::IMREAD_COLOR);
        QVERIFY(!img.empty());
        cv::Mat small;
        // Photos 3, 13, 23 and so on keep their size; the others get 0.5 to 0.8. Photo 6 has 6 % 4
        // = 2 and so a factor of 0.7.
        const double f = i % 10 == 3 ? 1.0 : 0.5 + 0.1 * (i % 4); // some at full size
        // The empty cv::Size tells OpenCV to work out the new size from the two factors.
        cv::resize(img, small, cv::Size(), f, f, cv::INTER_AREA);
        QVERIFY(cv::imwrite(QFile::encodeName(d.filePath(name)).toStdString(), small));
    }
    const QString ini = Ini(QStringLiteral("exam"));
    m_page = m_tmp.filePath(QStringLiteral("exam.html"));
    const Run r = Facecheck({"detect", "--batch", d.path(), "--jobs", "3", "--report", m_page, "--config", ini}, ini);
    // Status 1 is the expected end here, as the batch holds photos that do not pass.
    QVERIFY2(r.status == 1, r.err.constData());
    // Standard output has one JSON object per line, and the summary is not a check. Without
    // trimmed() the last line break would give an empty line, which would be read as a failed
    // check with index 0.
    for (const QByteArray& line : r.out.trimmed().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains(QStringLiteral("summary")))
            continue;
        Check c;
        c.index = o.value(QStringLiteral("index")).toInt();
        // The error is tested first: a missing "passed" reads as false, so an errored check would
        // otherwise be taken for one not passed.
        c.verdict = o.contains(QStringLiteral("error")) ? QStringLiteral("error")
                    : o.value(QStringLiteral("passed")).toBool() ? QStringLiteral("pass")
                                                                  : QStringLiteral("fail");
        c.name = QFileInfo(o.value(QStringLiteral("input")).toObject().value(QStringLiteral("photo")).toString()).fileName();
        m_checks << c;
    }
    QCOMPARE(m_checks.size(), 100);
    qInfo("the page of 100 checks: %.2f MB", double(QFileInfo(m_page).size()) / (1024.0 * 1024.0));
    m_dom = Dom(m_page);
    QVERIFY2(!m_dom.isEmpty(), "chromium did not open the page");

    // The filter, clicked as a person does, on a copy of the page that allows the probe's script
    // (the page itself allows none).
    QFile page(m_page);
    QVERIFY(page.open(QIODevice::ReadOnly));
    QString html = QString::fromUtf8(page.readAll());
    // The policy would stop the inline script, so it is taken out of the copy only. The tests of
    // content and links keep reading the untouched page in m_dom.
    html.remove(QRegularExpression(QStringLiteral("<meta http-equiv=\"Content-Security-Policy\"[^>]*>")));
    // For each filter the script clicks the label of the control "show-" plus its name, then
    // records the ids of the rows and sections whose computed display is not none, and whether the
    // control is checked. "all" is clicked last, so it has to bring back what the filters before
    // it hid. The answers go into a pre element as JSON, where --dump-dom prints them.
    html.replace(QStringLiteral("</body>"),
                 QStringLiteral("<script>var out={};for(const f of ['fail','error','pass','failures','all']){"
                                "document.querySelector('label[for=show-'+f+']').click();"
                                "const shown=s=>[...document.querySelectorAll(s)].filter(e=>getComputedStyle(e).display!='none').map(e=>e.id);"
                                "out[f]={rows:shown('tr.row'),sections:shown('section.check'),"
                                "checked:document.getElementById('show-'+f).checked};}"
                                "const p=document.createElement('pre');p.id='probe';p.textContent=JSON.stringify(out);"
                                "document.body.appendChild(p);</script></body>"));
    const QString probed = m_tmp.filePath(QStringLiteral("probed.html"));
    QFile copy(probed);
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write(html.toUtf8());
    // Must come before Chromium opens the copy, or buffered text might not have reached the file
    // yet.
    copy.close();
    const QString dom = Dom(probed);
    // The dot matches no line break, which is enough because JSON.stringify without an indent
    // writes a single line. The ids and booleans in it hold no character that HTML would escape,
    // so the text can be parsed as it stands.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("<pre id=\"probe\">(.*)</pre>")).match(dom);
    QVERIFY2(m.hasMatch(), "the probe did not run");
    m_probe = QJsonDocument::fromJson(m.captured(1).toUtf8()).object();
}

void TestReport::examOpensWithSummaryAndFailuresFirst()
{
    NeedDeps();
    MakeExam();
    if (QTest::currentTestFailed())
        return;
    const QString& dom = m_dom;
    int counts[3] = {0, 0, 0};
    for (const Check& c : m_checks)
        ++counts[Rank(c.verdict)];
    // Guards the order test below: with too few rows of one verdict a wrong order could go
    // unnoticed. The single error is the broken file, number 77.
    QVERIFY2(counts[0] >= 20 && counts[1] == 1 && counts[2] >= 20,
             qPrintable(QStringLiteral("%1 failed, %2 errors, %3 passed").arg(counts[0]).arg(counts[1]).arg(counts[2])));

    // The head and the counts come before the table of checks.
    const int table = dom.indexOf(QStringLiteral("<table class=\"checks\""));
    QVERIFY(table > 0);
    const QString head = dom.left(table);
    QVERIFY2(head.contains(QRegularExpression(QStringLiteral("<dt>written</dt><dd>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))), qPrintable(head.left(3000)));
    QVERIFY(head.contains(QStringLiteral("<dt>command</dt><dd>facecheck detect --batch ") + m_tmp.filePath(QStringLiteral("exam"))));
    QVERIFY(head.contains(QStringLiteral("<dt>settings file</dt><dd>") + m_tmp.filePath(QStringLiteral("exam.ini")) + QStringLiteral("</dd>")));
    QVERIFY(head.contains(QStringLiteral("<dt>pass mark</dt>")) && head.contains(QStringLiteral("<dt>liveness pass marks</dt>")));
    QVERIFY(head.contains(QStringLiteral("<td class=\"checks\">100</td>")));
    QVERIFY(head.contains(QStringLiteral("<td class=\"passed\">%1</td>").arg(counts[2])));

    // One row per check: those not passed, then the errors, then the passed; by file name within each.
    QList<Check> expected = m_checks;
    // File names are unique in the folder, so rank and name settle the order completely. The row
    // ids are then built from each check's own index and not from its place in the list.
    std::stable_sort(expected.begin(), expected.end(), [](const Check& a, const Check& b) {
        return Rank(a.verdict) != Rank(b.verdict) ? Rank(a.verdict) < Rank(b.verdict) : a.name < b.name;
    });
    QStringList ids;
    for (const Check& c : expected)
        ids << QStringLiteral("row-%1").arg(c.index);
    QCOMPARE(RowIds(dom), ids);
    // The details in the same order.
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("<section class=\"check \\w+\" id=\"check-(\\d+)\"")).globalMatch(dom);
    QStringList sections;
    // The sections' numbers get the "row-" prefix so that they can be compared with the same
    // expected list.
    while (it.hasNext())
        sections << QStringLiteral("row-") + it.next().captured(1);
    QCOMPARE(sections, ids);

    // A hostile name and a hostile file stay text; nothing is fetched.
    QVERIFY(!dom.contains(QStringLiteral("<script")));
    QVERIFY(dom.contains(QStringLiteral("cand050 &lt;img src=x onerror=alert(1)&gt;&lt;script&gt;.jpg")));
    // An image element made out of a file name would carry neither class and would raise only the
    // count on the left.
    QCOMPARE(dom.count(QStringLiteral("<img ")), dom.count(QStringLiteral("class=\"thumb\"")) + dom.count(QStringLiteral("class=\"annotated\"")));
    // Fails on any quoted src that is not an embedded JPEG. The hostile name shown as text has
    // src=x without quotes and does not match, while the same name parsed as an element would be
    // written out as src="x" and be caught.
    QVERIFY(!dom.contains(QRegularExpression(QStringLiteral("src=\"(?!data:image/jpeg;base64,)"))));
}

void TestReport::photosLinkToFullSize()
{
    NeedDeps();
    MakeExam();
    if (QTest::currentTestFailed())
        return;
    // Each row's thumbnail leads to the photo full size: a failure's to its annotated picture on the
    // page, any other to the photo's file.
    const QRegularExpression rowRe(QStringLiteral("<tr class=\"row (\\w+)\" id=\"row-(\\d+)\">(.*?)</tr>"));
    QRegularExpressionMatchIterator it = rowRe.globalMatch(m_dom);
    int rows = 0, zoomed = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        ++rows;
        const QString verdict = m.captured(1), n = m.captured(2), cells = m.captured(3);
        const QRegularExpressionMatch link = QRegularExpression(QStringLiteral("<a href=\"([^\"]*)\"[^>]*><img class=\"thumb\"")).match(cells);
        if (verdict == QLatin1String("error")) {
            QVERIFY2(!link.hasMatch(), qPrintable(cells)); // the broken file has no picture
            continue;
        }
        QVERIFY2(link.hasMatch(), qPrintable(cells));
        // Chromium writes an ampersand inside an attribute as an entity; it has to be turned back
        // before the address is compared or opened.
        const QString href = link.captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        if (verdict == QLatin1String("fail")) {
            QCOMPARE(href, QStringLiteral("#fig-") + n);
            // The annotated picture at the photo's own size (up to the page's limit), not shrunk.
            const QRegularExpressionMatch fig = QRegularExpression(
                QStringLiteral("<figure class=\"zoom\" id=\"fig-%1\"><a href=\"#fig-%1\"><img class=\"annotated\" alt=\"[^\"]*\" "
                               "src=\"data:image/jpeg;base64,([^\"]+)\"").arg(n)).match(m_dom);
            QVERIFY2(fig.hasMatch(), qPrintable(n));
            const QByteArray jpeg = QByteArray::fromBase64(fig.captured(1).toLatin1());
            const cv::Mat drawn = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
            const Check& c = *std::find_if(m_checks.begin(), m_checks.end(), [&](const Check& k) { return k.index == n.toInt(); });
            // The reference is the scaled copy given to facecheck, not the sample it was made
            // from, whose size is mostly different.
            const cv::Mat photo = cv::imread(QFile::encodeName(m_tmp.filePath(QStringLiteral("exam/") + c.name)).toStdString(), cv::IMREAD_COLOR);
            QVERIFY(!drawn.empty() && !photo.empty());
            QCOMPARE(drawn.cols, photo.cols);
            QCOMPARE(drawn.rows, photo.rows);
            ++zoomed;
        } else {
            const QUrl url(href);
            // QUrl undoes the percent-encoding, so a file name with spaces and angle brackets must
            // lead back to the real file as well.
            QVERIFY2(url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile(), qPrintable(href));
        }
    }
    QCOMPARE(rows, 100);
    // Without one failed row the comparison of sizes would never have run.
    QVERIFY(zoomed > 0);
}

// The filter is both the name after "show-" in the page's controls and the key of the probe's
// answer. A row added here needs the same name in the probe's script in MakeExam.
void TestReport::filterByVerdict_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown"); // the verdicts whose rows and sections stay
    QTest::newRow("not passed") << "fail" << QStringList{"fail"};
    QTest::newRow("error") << "error" << QStringList{"error"};
    QTest::newRow("passed") << "pass" << QStringList{"pass"};
    QTest::newRow("not passed or error") << "failures" << QStringList{"fail", "error"};
    QTest::newRow("all, after the others") << "all" << QStringList{"fail", "error", "pass"};
}

// Compares what the probe recorded with what the verdicts call for. No browser is started for the
// filter itself, because the clicks were all made once in MakeExam.
void TestReport::filterByVerdict()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);
    NeedDeps();
    MakeExam();
    if (QTest::currentTestFailed())
        return;
    QStringList rows, sections;
    // Goes through the rows in page order, the order in which querySelectorAll returned them to
    // the probe, so the lists can be compared without sorting.
    for (const QString& id : RowIds(m_dom)) {
        // Drops the four characters of "row-", so "row-17" gives 17.
        const int n = id.mid(4).toInt();
        const Check& c = *std::find_if(m_checks.begin(), m_checks.end(), [&](const Check& k) { return k.index == n; });
        if (shown.contains(c.verdict)) {
            rows << id;
            sections << QStringLiteral("check-%1").arg(n);
        }
    }
    // A filter the probe did not report gives an empty object, and the test of "checked" then
    // fails.
    const QJsonObject seen = m_probe.value(filter).toObject();
    QVERIFY(seen.value(QStringLiteral("checked")).toBool());
    QCOMPARE(seen.value(QStringLiteral("rows")).toVariant().toStringList(), rows);
    QCOMPARE(seen.value(QStringLiteral("sections")).toVariant().toStringList(), sections);
}

void TestReport::noKeepNamesNoDeletedCopy_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("photos"); // detect: the folder's photos; compare: pairs "registered,live"
    QTest::addColumn<QStringList>("more");   // more arguments
    QTest::newRow("detect: evidence of several faces") << "detect"
                                                       << QStringList{"exam_640x480_two_faces.jpg", "group_12_faces_and_cat.jpg", "face_hopper.jpg"}
                                                       << QStringList();
    QTest::newRow("compare: live copies")
        << "compare" << QStringList{"face_hopper.jpg,face_hopper.jpg", "face_hopper.jpg,exam_640x480_two_faces.jpg", "face_astronaut.jpg,face_cameraman.jpg"}
        << QStringList();
    // A cloud service gets the registered photos uploaded first; this one does not answer, so the
    // checks end in errors with only the registered uploads stored, which --no-keep deletes last.
    QTest::newRow("compare: registered uploads") << "compare" << QStringList{"face_hopper.jpg,face_astronaut.jpg", "face_cameraman.jpg,face_hopper.jpg"}
                                                 << QStringList{"--service", "tencent", "--time-limit", "2", "--retry-interval", "0"};
}

// Runs the same batch twice, first keeping the copies and then with --no-keep. The first run shows
// that the page does name keys and that KeysNamed finds them; without it, finding none in the
// second run would prove nothing.
void TestReport::noKeepNamesNoDeletedCopy()
{
    QFETCH(QString, command);
    QFETCH(QStringList, photos);
    QFETCH(QStringList, more);
    NeedDeps();
    // Turns the row's title into part of a file name: "detect: evidence of several faces" gives
    // "evidence-of-several-faces". The two compare rows thus get separate photos, stores and
    // pages.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(':'), 1).simplified().replace(QLatin1Char(' '), QLatin1Char('-'));
    QDir d(m_tmp.filePath(command + tag + QStringLiteral("-photos")));
    QVERIFY(d.mkpath(QStringLiteral(".")));
    QString batch = d.path();
    if (command == QLatin1String("detect")) {
        for (const QString& p : photos)
            QVERIFY(QFile::copy(m_samples.filePath(p), d.filePath(p)));
    } else {
        batch = d.filePath(QStringLiteral("pairs.csv"));
        QFile pairs(batch);
        QVERIFY(pairs.open(QIODevice::WriteOnly));
        // Each pair becomes a line with two full paths into the samples folder. The three values
        // go in by one arg() call, so a percent sign in the path is not taken for a marker. The
        // file is flushed when it goes out of scope at the end of this branch, before facecheck
        // reads it.
        for (const QString& p : photos)
            pairs.write(QStringLiteral("%1/%2,%1/%3\n").arg(m_samples.path(), p.section(',', 0, 0), p.section(',', 1, 1)).toUtf8());
    }
    for (const bool noKeep : {false, true}) {
        const QString name = command + tag + (noKeep ? QStringLiteral("-nokeep") : QStringLiteral("-keep"));
        // Points the cloud service at a local port that nobody answers, so the row with --service
        // tencent does not reach the real one.
        const QString ini = Ini(name, "[tencent]\nendpoint=http://127.0.0.1:" + QByteArray::number(ClosedPort()) + "\n");
        const QString page = m_tmp.filePath(name + QStringLiteral(".html"));
        QStringList args = QStringList{command, "--batch", batch, "--report", page} + more;
        if (noKeep)
            args << "--no-keep";
        const Run r = Facecheck(args, ini);
        QVERIFY2(r.status == 1, r.err.constData());
        // Gathers the deleted keys over all output lines; a line without "removedCopies" adds
        // nothing.
        QSet<QString> removed;
        for (const QByteArray& line : r.out.trimmed().split('\n'))
            for (const QJsonValue& k : QJsonDocument::fromJson(line).object().value(QStringLiteral("removedCopies")).toArray())
                removed << k.toString();
        const QString dom = Dom(page);
        QVERIFY2(dom.contains(QStringLiteral("<table class=\"checks\"")), "chromium did not open the page");
        const QSet<QString> named = KeysNamed(dom);
        // Every key the page names is a copy still there.
        const QDir bucket(m_tmp.filePath(name + QStringLiteral("-store/lumenvault")));
        for (const QString& k : named)
            QVERIFY2(QFileInfo(bucket.filePath(k)).isFile(), qPrintable(QStringLiteral("%1: %2 is gone").arg(name, k)));
        if (noKeep) {
            QVERIFY2(!removed.isEmpty(), r.out.constData());
            QVERIFY2(named.isEmpty(), qPrintable(QStringList(named.values()).join(' ')));
            // Looks for the bare file name without folder and extension, which also finds a
            // deleted copy written as a local path or a link that KeysNamed does not match.
            for (const QString& k : removed) // not even in another form
                QVERIFY2(!dom.contains(QFileInfo(k).completeBaseName()), qPrintable(k));
            QVERIFY(dom.contains(QStringLiteral("deleted by --no-keep")));
        } else {
            QVERIFY2(!named.isEmpty(), "the kept copies are named"); // the check above is not empty
        }
    }
}

void TestReport::identifyRowPerFace_data()
{
    QTest::addColumn<bool>("batch");        // identify --batch over a folder, else identify PHOTO
    QTest::addColumn<QStringList>("people"); // the gallery: the group photo's people in it
    // The group photo shows twelve faces of three people: face_astronaut five times, face_hopper four
    // times, face_cameraman three times.
    QTest::newRow("batch, all three in the gallery") << true << QStringList{"Eileen Collins", "Grace <img src=y onerror=alert(4)> Hopper", "Cameraman"};
    QTest::newRow("one photo, the cameraman unknown") << false << QStringList{"Eileen Collins", "Grace <img src=y onerror=alert(4)> Hopper"};
}

// identify --report: one row per face, each named or "unknown", the failures (unknown faces, a probe
// without a face, then errors) first; the gallery, what it refused and the names given twice in the head.
void TestReport::identifyRowPerFace()
{
    QFETCH(bool, batch);
    QFETCH(QStringList, people);
    NeedDeps();
    const QString tag = batch ? QStringLiteral("id-batch") : QStringLiteral("id-single");
    QDir g(m_tmp.filePath(tag + QStringLiteral("-gallery")));
    QVERIFY(g.mkpath(QStringLiteral(".")));
    const QMap<QString, QString> sample = {{"Eileen Collins", "face_astronaut.jpg"}, {"Grace <img src=y onerror=alert(4)> Hopper", "face_hopper.jpg"},
                                           {"Cameraman", "face_cameraman.jpg"}};
    for (const QString& p : people)
        QVERIFY(QFile::copy(m_samples.filePath(sample.value(p)), g.filePath(p + QStringLiteral(".jpg"))));
    QVERIFY(QFile::copy(m_samples.filePath("group_12_faces_and_cat.jpg"), g.filePath("Whole class.jpg")));    // refused
    // The same name with another extension makes a second photo of one person. The gallery size is
    // therefore people plus one: 4 photos of 3 people in the batch case, 3 of 2 in the other.
    QVERIFY(QFile::copy(m_samples.filePath("face_hopper.jpg"), g.filePath("Grace <img src=y onerror=alert(4)> Hopper.png"))); // given twice

    QDir probes(m_tmp.filePath(tag + QStringLiteral("-probes")));
    QVERIFY(probes.mkpath(QStringLiteral(".")));
    const QString group = probes.filePath(QString::fromUtf8(kHostile).replace("cand050", "group"));
    QVERIFY(QFile::copy(m_samples.filePath("group_12_faces_and_cat.jpg"), group));
    QStringList args = {"identify", "--gallery", g.path()};
    // One row for each face in the group photo. The batch adds one for the photo without a face
    // and one for the broken file, 14 in all.
    int rows = 12;
    if (batch) {
        QVERIFY(QFile::copy(m_samples.filePath("noface_coffee.jpg"), probes.filePath("coffee.jpg")));
        QFile broken(probes.filePath("broken.jpg"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("<script>alert(3)</script>");
        broken.close();
        args << "--batch" << probes.path();
        rows += 2;
    } else {
        args << group;
    }
    const QString page = m_tmp.filePath(tag + QStringLiteral(".html"));
    const QString ini = Ini(tag);
    const Run r = Facecheck(args << "--report" << page, ini);
    // The batch ends with 1 because of its faceless and broken probes. The single photo ends with
    // 0 although three of its faces stay unknown.
    QVERIFY2(r.status == (batch ? 1 : 0), (r.out + r.err).constData());
    QVERIFY2(r.err.contains("report: " + page.toUtf8()), r.err.constData());
    // The default index went into the run's own cache folder.
    QVERIFY(!QDir(m_tmp.filePath("cache/dodivadezuz/galleries")).entryList({"*.sqlite"}, QDir::Files).isEmpty());

    const QString dom = Dom(page);
    QVERIFY2(dom.contains(QStringLiteral("<table class=\"checks\"")), "chromium did not open the page");
    QVERIFY(!dom.contains(QStringLiteral("<script")));
    QCOMPARE(dom.count(QStringLiteral("<img ")), dom.count(QStringLiteral("class=\"thumb\"")) + dom.count(QStringLiteral("class=\"annotated\"")));

    // The head: the gallery, its size, the refused photo and the name given twice.
    const QString head = dom.left(dom.indexOf(QStringLiteral("<table class=\"checks\"")));
    const QString esc = QStringLiteral("Grace &lt;img src=y onerror=alert(4)&gt; Hopper");
    QVERIFY2(head.contains(QStringLiteral("<dt>gallery</dt><dd>%1</dd>").arg(g.path())), qPrintable(head));
    QVERIFY(head.contains(QStringLiteral("<dt>gallery index</dt><dd>") + m_tmp.filePath("cache/dodivadezuz/galleries/")));
    QVERIFY(head.contains(QStringLiteral("<dt>gallery size</dt><dd>%1 photos of %2 people").arg(people.size() + 1).arg(people.size())));
    QVERIFY(head.contains(QStringLiteral("<dt>refused gallery photos</dt><dd>Whole class.jpg (12 faces in Whole class.jpg")));
    QVERIFY(head.contains(QStringLiteral("<dt>names given twice</dt><dd>%1: ").arg(esc)) && head.contains(esc + QStringLiteral(".png")));
    QVERIFY(head.contains(QStringLiteral("<dt>pass mark</dt>")));

    // The rows: verdict, file, face, box, person, score, faces.
    struct Face
    {
        QString verdict, file, person;
        int face;
    };
    QList<Face> faces;
    QSet<QString> named;
    const QRegularExpression rowRe(QStringLiteral("<tr class=\"row (\\w+)\" id=\"row-\\d+\">(.*?)</tr>"));
    const QRegularExpression cellRe(QStringLiteral("<td[^>]*>(.*?)</td>"));
    for (QRegularExpressionMatchIterator it = rowRe.globalMatch(dom); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QStringList cells;
        // Takes the tags out of each cell and leaves its text. Entities stay as they are, which is
        // why names are compared in their escaped form from here on.
        for (QRegularExpressionMatchIterator c = cellRe.globalMatch(m.captured(2)); c.hasNext();)
            cells << c.next().captured(1).remove(QRegularExpression(QStringLiteral("<[^>]*>")));
        QVERIFY2(cells.size() == 9, qPrintable(m.captured(2)));
        const Face f{m.captured(1), cells.at(1), cells.at(4), cells.at(2).toInt()};
        if (f.file.startsWith(QStringLiteral("group"))) {
            QCOMPARE(f.file, QStringLiteral("group &lt;img src=x onerror=alert(1)&gt;&lt;script&gt;.jpg"));
            QVERIFY2(cells.at(3).contains(QRegularExpression(QStringLiteral("^\\d+,\\d+ \\d+x\\d+$"))), qPrintable(cells.at(3)));
            QCOMPARE(cells.at(6), QStringLiteral("12"));
            QCOMPARE(f.verdict, f.person == QLatin1String("unknown") ? QStringLiteral("fail") : QStringLiteral("pass"));
            if (f.verdict == QLatin1String("pass"))
                named << f.person;
        }
        faces << f;
    }
    QCOMPARE(faces.size(), rows);
    QSet<QString> want;
    for (const QString& p : people)
        want << QString(p).toHtmlEscaped();
    // Both sides are sets, so the five faces of one person count as one name. Each person in the
    // gallery must be found at least once, and no other name may appear.
    QCOMPARE(named, want);
    // Failures first (unknown faces and the probe without a face, by file), then errors, then the
    // named; a photo's faces in their order.
    QList<Face> sorted = faces;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Face& a, const Face& b) {
        return Rank(a.verdict) != Rank(b.verdict) ? Rank(a.verdict) < Rank(b.verdict)
               : a.file != b.file                 ? a.file < b.file
                                                  : a.face < b.face;
    });
    // The page's rows are compared with a sorted copy of themselves, so the test needs no list of
    // which face belongs to whom. Expected in the batch: coffee.jpg, broken.jpg, then the twelve
    // named faces; for the single photo: three unknown faces, then nine named.
    for (int i = 0; i < faces.size(); ++i)
        QVERIFY2(faces.at(i).file == sorted.at(i).file && faces.at(i).face == sorted.at(i).face && faces.at(i).verdict == sorted.at(i).verdict,
                 qPrintable(QStringLiteral("row %1: %2 face %3").arg(i).arg(faces.at(i).file).arg(faces.at(i).face)));
    const int unknown = int(std::count_if(faces.begin(), faces.end(), [](const Face& f) { return f.person == QLatin1String("unknown"); }));
    // Of the twelve faces five and four belong to the two people who are in both galleries, which
    // leaves three for the cameraman.
    QCOMPARE(unknown, people.contains("Cameraman") ? 0 : 3);
    QCOMPARE(faces.first().verdict, QStringLiteral("fail"));
    if (batch) {
        QVERIFY(std::any_of(faces.begin(), faces.end(), [](const Face& f) { return f.file == "coffee.jpg" && f.verdict == "fail" && f.person == "no face"; }));
        QVERIFY(std::any_of(faces.begin(), faces.end(), [](const Face& f) { return f.file == "broken.jpg" && f.verdict == "error"; }));
    }
    // An unknown face's thumbnail opens the photo's one annotated picture.
    QCOMPARE(dom.count(QStringLiteral("class=\"annotated\"")), (unknown > 0 ? 1 : 0) + (batch ? 1 : 0)); // and the probe without a face
}

// A gallery's folder and file names are shown as they are, "%2"-style text in them included: on
// identify's page (an unknown face's cause and best matches) and in gallery update's summary line.
void TestReport::markersInNamesShownAsTheyAre()
{
    // Only the models are needed, since this test reads the page's file itself and opens no
    // browser.
    if (!m_bModels)
        QSKIP("face models missing: run scripts/fetch-models.sh");
    // If text were filled in by one arg() after another, a marker inside an inserted name would be
    // replaced by the next value. These names hold %1, %2 and %3 so that such a mix-up changes the
    // output.
    const QString person = QStringLiteral("Eileen %3 %2 Collins");
    QDir g(m_tmp.filePath(QStringLiteral("gallery %2 %1")));
    QVERIFY(g.mkpath(QStringLiteral(".")));
    QVERIFY(QFile::copy(m_samples.filePath("face_astronaut.jpg"), g.filePath(person + QStringLiteral(".jpg"))));
    const QString ini = Ini(QStringLiteral("markers"));

    const Run u = Facecheck({"gallery", "update", g.path()}, ini);
    QVERIFY2(u.status == 0, (u.out + u.err).constData());
    // The path goes in by a single arg() call, which does not look again at the text it inserts,
    // so the markers in the folder's name survive in the expected line.
    QVERIFY2(u.out.startsWith(QStringLiteral("gallery %1: 1 photo(s) of 1 people, ").arg(QDir::toNativeSeparators(g.path())).toUtf8()),
             u.out.constData());

    const QString page = m_tmp.filePath(QStringLiteral("markers.html"));
    const Run r = Facecheck({"identify", "--gallery", g.path(), m_samples.filePath("face_hopper.jpg"), "--report", page}, ini);
    QVERIFY2(r.status == 1, (r.out + r.err).constData()); // the face is unknown
    QFile f(page);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(f.readAll());
    // The name is escaped to match literally. It holds no character special to HTML, so it must
    // stand in the raw page just as it was given.
    const QRegularExpression cause(QStringLiteral("the best match, %1, scored \\d+\\.\\d, not above the pass mark \\d")
                                       .arg(QRegularExpression::escape(person)));
    QVERIFY2(html.contains(cause), qPrintable(html.mid(html.indexOf(QStringLiteral("the best match")), 200)));
    const QRegularExpression matches(QStringLiteral("<dt>best matches</dt><dd>%1 \\d+\\.\\d</dd>").arg(QRegularExpression::escape(person)));
    QVERIFY2(html.contains(matches), qPrintable(html.mid(html.indexOf(QStringLiteral("<dt>best matches</dt>")), 200)));
}

// Starts without a GUI application object, so the test program itself needs no display.
QTEST_GUILESS_MAIN(TestReport)
#include "tst_report.moc"
