// identify and its gallery: every face of the probe named, photos the gallery refuses and names given
// twice, the index kept between runs (nothing embedded again, changed and removed photos followed, a
// damaged index rebuilt, two processes at once), the graph search of a large gallery against the exact
// scan; compare's word on several faces and store --list. facecheck runs as users run it; the graph
// search is driven in this process.

#include "fcgallery.h"
#include "processrun.h"
#include "vqfaceengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cmath>

namespace
{
using Run = DvzTestKit::ProcessRun;

// The run is named once: QVERIFY2 evaluates its message too, and the argument may be a facecheck run.
#define QCOMPARE_STATUS(r, want)                                                                                   \
    do {                                                                                                           \
        const Run& run_ = (r);                                                                                     \
        QVERIFY2(run_.status == (want), (QByteArray::number(run_.status) + " " + run_.out + run_.err).constData()); \
    } while (false)

// Splits one CSV row (fields quoted with "" inside).
QStringList CsvRow(const QString& line)
{
    // Quotes are handled as a two-state scan. The row a,"b, ""c""" gives two fields: a, then b,
    // "c" with its comma and inner quotes kept, since commas split only while quoted is false.
    QStringList out;
    QString cur;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            // The doubled quote has to be tested before the single one, or the first half of ""
            // would end the field. The look-ahead is bounded, so a quote at the very end of the
            // line counts as a closing one.
            if (c == QLatin1Char('"') && i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"'))
                cur += c, ++i;
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                cur += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            out << cur;
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last field has no comma after it and is added here. An empty line therefore gives one
    // empty field, and a row ending in a comma gives an empty last field.
    out << cur;
    return out;
}
} // namespace

// Qt Test calls initTestCase first, then the other slots in the order declared here, each *_data
// slot supplying the rows of the test it is named after. The tests keep apart by naming their own
// gallery folder and index file inside m_tmp; the configuration and the evidence store are shared
// by every run.
class TestGallery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyFaceNamed();
    void probeWithoutFace();
    void refused_data();
    void refused();
    void nameGivenTwice_data();
    void nameGivenTwice();
    void namesWithMarkers();
    void keptBetweenRuns();
    void damagedIndex_data();
    void damagedIndex();
    void twoProcessesAtOnce();
    void graphSearch();
    void compareSeveralFaces_data();
    void compareSeveralFaces();
    void storeList();

private:
    // Runs the binary with m_env, so a run must not be started before initTestCase has filled it.
    Run Facecheck(const QStringList& args);
    QString Sample(const QString& name) const { return m_samples.filePath(name); }
    // A folder of photos named after their people: file name -> sample photo.
    QString Gallery(const QString& name, const QMap<QString, QString>& photos);
    QString Index(const QString& name) const { return m_tmp.filePath(name + QStringLiteral(".sqlite")); }
    QJsonObject Identify(const QString& probe, const QString& gallery, const QString& index, Run* run = nullptr);
    void NeedModels();

    // Holds everything the tests write: galleries, indexes, caches, settings, store and log.
    // QTemporaryDir removes it with the test object.
    QTemporaryDir m_tmp;
    QDir m_samples;
    QString m_facecheck;
    QString m_ini;
    QProcessEnvironment m_env; // of every facecheck run
    // True only when both the detection and the feature model were found.
    bool m_bModels = false;
};

void TestGallery::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR");
    const QString bin = qEnvironmentVariable("DVZ_BINARY_DIR");
    QVERIFY2(!src.isEmpty() && !bin.isEmpty(), "run through CTest (DVZ_SOURCE_DIR, DVZ_BINARY_DIR)");
    m_samples = QDir(src + QStringLiteral("/samples"));
    m_facecheck = bin + QStringLiteral("/bin/facecheck");
    QVERIFY2(QFileInfo(m_facecheck).isExecutable(), qPrintable(m_facecheck));
    QString models = qEnvironmentVariable("DVZ_MODEL_DIR");
    // An empty DVZ_MODEL_DIR counts as unset. The fallback is worked out from this process's own
    // cache location, before the runs' XDG_CACHE_HOME is pointed elsewhere below.
    if (models.isEmpty())
        models = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + QStringLiteral("/.cache")) + QStringLiteral("/dodivadezuz/models");
    m_bModels = QFileInfo::exists(models + QStringLiteral("/fr_detect.onnx")) && QFileInfo::exists(models + QStringLiteral("/fr_feature.onnx"));
    // The runs' caches (a gallery's default index) stay in the test's folder; the models are found where they are.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DVZ_MODEL_DIR"), models);
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), m_tmp.filePath(QStringLiteral("cache")));

    m_ini = m_tmp.filePath(QStringLiteral("facecheck.ini"));
    // m_env is a copy of the environment, so the qputenv at the end of this function does not
    // reach it. The settings path has to be put in both places.
    m_env.insert(QStringLiteral("DODIVADEZUZ_CONFIG"), m_ini);
    QFile f(m_ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[storage]\nroot=" + m_tmp.filePath(QStringLiteral("store")).toUtf8() + "\n[log]\nfile="
            + m_tmp.filePath(QStringLiteral("dodivadezuz.log")).toUtf8() + "\n");
    // Closing flushes the settings to disk before a run or the in-process gallery can read them.
    f.close();
    qputenv("DODIVADEZUZ_CONFIG", QFile::encodeName(m_ini)); // the in-process gallery reads the same settings
}

void TestGallery::NeedModels()
{
    if (!m_bModels)
        QSKIP("face models missing: run scripts/fetch-models.sh");
}

Run TestGallery::Facecheck(const QStringList& args)
{
    return DvzTestKit::RunProcess(m_facecheck, args, m_env, 120000);
}

QString TestGallery::Gallery(const QString& name, const QMap<QString, QString>& photos)
{
    // The folder is emptied first, because the rows of a data-driven test use the same gallery
    // name and must not inherit photos from the row before.
    QDir d(m_tmp.filePath(name));
    d.removeRecursively();
    d.mkpath(QStringLiteral("."));
    for (auto it = photos.begin(); it != photos.end(); ++it)
        QFile::copy(Sample(it.value()), d.filePath(it.key()));
    return d.path();
}

// Output that is not JSON gives an empty object, on which toInt() returns 0. Callers for whom 0 is
// a real answer therefore pass -1 as the default. The raw run is handed out through run, when
// given, for checks of status and stderr.
QJsonObject TestGallery::Identify(const QString& probe, const QString& gallery, const QString& index, Run* run)
{
    const Run r = Facecheck({"identify", Sample(probe), "--gallery", gallery, "--gallery-index", index, "--json", "--top", "1"});
    if (run)
        *run = r;
    return QJsonDocument::fromJson(r.out).object();
}

// Keys are the file names in the gallery, values the sample photos copied there. The key without
// its suffix is the name the tests expect back.
const QMap<QString, QString> kThree = {{"Eileen Collins.jpg", "face_astronaut.jpg"},
                                       {"Grace Hopper.jpg", "face_hopper.jpg"},
                                       {"Cameraman.jpg", "face_cameraman.jpg"}};

// The group photo shows twelve faces of the three people: every one is named, in every output.
void TestGallery::everyFaceNamed()
{
    NeedModels();
    const QString g = Gallery("three", kThree);
    const QSet<QString> all = {"Eileen Collins", "Grace Hopper", "Cameraman"};

    Run r;
    const QJsonObject o = Identify("group_12_faces_and_cat.jpg", g, Index("three"), &r);
    QCOMPARE_STATUS(r, 0);
    QCOMPARE(o.value("faceCount").toInt(), 12);
    const QJsonArray faces = o.value("faces").toArray();
    QCOMPARE(faces.size(), 12);
    // A face left unidentified would add an empty string here, so comparing this set with the
    // three names also shows that no face went unnamed or got some other name.
    QSet<QString> named;
    // Starting at -1 lets a first face at x = 0 pass, and the >= below allows two faces with the
    // same left edge.
    int lastX = -1;
    for (const QJsonValue& v : faces) {
        const QJsonObject f = v.toObject();
        named << f.value("identified").toString();
        QVERIFY(f.value("box").toObject().value("w").toInt() > 20);
        QVERIFY(f.value("box").toObject().value("x").toInt() >= lastX); // left to right
        lastX = f.value("box").toObject().value("x").toInt();
    }
    QCOMPARE(named, all);
    QCOMPARE(o.value("identifiedCount").toInt(), 12);

    const Run text = Facecheck({"identify", Sample("group_12_faces_and_cat.jpg"), "--gallery", g, "--gallery-index", Index("three")});
    QCOMPARE_STATUS(text, 0);
    // The first line alone must carry all three names, so they have to appear in the summary and
    // not just in the lines for each face.
    const QString first = QString::fromLocal8Bit(text.out).section('\n', 0, 0);
    for (const QString& n : all)
        QVERIFY2(first.contains(n), qPrintable(first));
    QVERIFY2(text.out.contains("faces:             12\n"), text.out.constData());

    // A batch's CSV: the face count and the names in their columns.
    QDir probes(m_tmp.filePath("probes"));
    QVERIFY(probes.mkpath("."));
    QVERIFY(QFile::copy(Sample("group_12_faces_and_cat.jpg"), probes.filePath("group.jpg")));
    const Run csv = Facecheck({"identify", "--batch", probes.path(), "--gallery", g, "--gallery-index", Index("three"), "--csv"});
    QCOMPARE_STATUS(csv, 0);
    // Without trimmed() the newline after the last row would give a third, empty line and the
    // count of 2 would fail.
    const QStringList lines = QString::fromUtf8(csv.out).trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    // Columns are found by their header text, so a new or moved column does not break the test.
    // The equal sizes make a header position valid in the row too.
    const QStringList head = CsvRow(lines.at(0)), row = CsvRow(lines.at(1));
    QCOMPARE(row.size(), head.size());
    QCOMPARE(row.at(head.indexOf("faces")), QStringLiteral("12"));
    // The names share one field, joined by a comma and a space, which is why the row goes through
    // CsvRow and not a plain split. Comparing sets leaves their order open.
    const QStringList listed = row.at(head.indexOf("identified")).split(", ");
    QCOMPARE(QSet<QString>(listed.begin(), listed.end()), all);
}

void TestGallery::probeWithoutFace()
{
    NeedModels();
    const QString g = Gallery("nofaceprobe", {{"Grace Hopper.jpg", "face_hopper.jpg"}});
    const Run r = Facecheck({"identify", Sample("noface_coffee.jpg"), "--gallery", g, "--gallery-index", Index("nofaceprobe")});
    // Status 1 is also what a probe of an unknown person gives, so the text below is what tells
    // the two cases apart: no face must not be reported as a score under the pass mark.
    QCOMPARE_STATUS(r, 1);
    QVERIFY2(r.out.startsWith("identify noface_coffee.jpg: no face found\n"), r.out.constData());
    QVERIFY2(!r.out.contains("pass mark"), r.out.constData());
    // The default of -1 keeps a missing faceCount from passing as the expected 0.
    QCOMPARE(Identify("noface_coffee.jpg", g, Index("nofaceprobe")).value("faceCount").toInt(-1), 0);
}

// Each reason contains the file name, because refused() later swaps that name for the copy's to
// get the second expected text.
void TestGallery::refused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("sample"); // empty: a JPEG cut after its header
    QTest::addColumn<QString>("reason");

    QTest::newRow("several faces") << "Whole class.jpg" << "group_12_faces_and_cat.jpg" << "12 faces in Whole class.jpg";
    QTest::newRow("no face") << "Chelsea.jpg" << "animal_cat.jpg" << "no face in Chelsea.jpg";
    QTest::newRow("unreadable") << "Cut.jpg" << "" << "Cut.jpg cannot be read by the face engine";
}

// A refused photo is named with its reason on stderr and in the JSON, and is never matched.
void TestGallery::refused()
{
    NeedModels();
    QFETCH(QString, file);
    QFETCH(QString, sample);
    QFETCH(QString, reason);
    // The one accepted photo gives the gallery an entry to match, so the checks can tell a skipped
    // photo from a gallery that failed as a whole.
    const QString g = Gallery("refused", {{"Grace Hopper.jpg", "face_hopper.jpg"}});
    if (sample.isEmpty()) {
        // Both files are local to this block and close at its end, so the 600 bytes are on disk
        // before facecheck reads the folder.
        QFile in(Sample("face_hopper.jpg")), out(QDir(g).filePath(file));
        QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
        out.write(in.read(600));
    } else {
        QVERIFY(QFile::copy(Sample(sample), QDir(g).filePath(file)));
    }
    for (int run = 0; run < 2; ++run) { // said again when the index already holds the refusal
        Run r;
        // The index is named after the data row, so the first pass of each row starts without one
        // and the second finds the refusal already stored.
        const QJsonObject o = Identify("face_astronaut_derived.jpg", g, Index("refused-" + QString(QTest::currentDataTag())), &r);
        QVERIFY2(r.err.contains(reason.toUtf8()), r.err.constData());
        const QJsonArray refused = o.value("gallery").toObject().value("refused").toArray();
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.at(0).toObject().value("file").toString(), file);
        QVERIFY(refused.at(0).toObject().value("reason").toString().contains(reason));
        QCOMPARE(o.value("gallery").toObject().value("entries").toInt(), 1);
        // The probe shows Eileen Collins, who is also in the group photo. Had that photo been let
        // in, it could take this place; with it refused, Grace Hopper is the only candidate left,
        // however low the score.
        QCOMPARE(o.value("matches").toArray().at(0).toObject().value("person").toString(), QStringLiteral("Grace Hopper"));
    }
    // A copy under another name keeps the refusal, its reason naming the copy.
    const QString copy = "Copy of " + file;
    QVERIFY(QFile::copy(QDir(g).filePath(file), QDir(g).filePath(copy)));
    const QJsonObject o = Identify("face_astronaut_derived.jpg", g, Index("refused-" + QString(QTest::currentDataTag())));
    const QJsonArray refused = o.value("gallery").toObject().value("refused").toArray();
    QCOMPARE(refused.size(), 2);
    // Stays empty when the copy is not listed, which makes the contains() check below fail.
    QString why;
    for (const QJsonValue& v : refused)
        if (v.toObject().value("file").toString() == copy)
            why = v.toObject().value("reason").toString();
    // For the first row the text wanted becomes "12 faces in Copy of Whole class.jpg". The stored
    // reason repeated unchanged would not contain it, so the name has to be filled in for each
    // file.
    QVERIFY2(why.contains(QString(reason).replace(file, copy)), qPrintable(why));
}

// The first two rows show that a name is compared without its suffix and without regard to case;
// the third is the control, where a longer name stays a person of its own.
void TestGallery::nameGivenTwice_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("warned");
    QTest::newRow("two suffixes") << "Anna.png" << true;
    QTest::newRow("another case") << "anna.jpeg" << true;
    QTest::newRow("another name") << "Anna B.jpg" << false;
}

void TestGallery::nameGivenTwice()
{
    NeedModels();
    QFETCH(QString, second);
    QFETCH(bool, warned);
    // The two photos show different people, so a warning can only come from the names, not from
    // equal pictures.
    const QString g = Gallery("twice", {{"Anna.jpg", "face_hopper.jpg"}, {second, "face_astronaut.jpg"}});
    Run r;
    const QJsonObject o = Identify("face_hopper.jpg", g, Index("twice-" + QString(QTest::currentDataTag())), &r);
    QCOMPARE_STATUS(r, 0);
    QCOMPARE(r.err.contains("warning: the name Anna is given 2 times"), warned);
    const QJsonArray dup = o.value("gallery").toObject().value("duplicateNames").toArray();
    QCOMPARE(dup.size(), warned ? 1 : 0);
    if (warned)
        QCOMPARE(dup.at(0).toObject().value("files").toArray().size(), 2);
    // People are counted by distinct name: two files called Anna make one person, Anna and Anna B
    // make two.
    QCOMPARE(o.value("gallery").toObject().value("people").toInt(), warned ? 1 : 2);
}

// Names are file names and may hold %1-style text: every message shows them as they are.
void TestGallery::namesWithMarkers()
{
    NeedModels();
    // Chained QString::arg calls would corrupt such a name: "%1 scored %2" given Ann%1 %2 and then
    // 97 becomes "Ann97 %2 scored %2". Both files hold the same photo, so either spelling may come
    // out as the best match, hence [Aa] in the patterns below.
    const QString g = Gallery("markers", {{"Ann%1 %2.jpg", "face_hopper.jpg"}, {"ann%1 %2.png", "face_hopper.jpg"}});
    {
        // Just over the limit: 33 * 1024 * 1024 bytes and 4 more, against the 32 MB named in the
        // message. The block closes the file before facecheck looks at the folder.
        QFile big(QDir(g).filePath("Big%1.jpg"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.write(QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(33 * 1024 * 1024, '\0'));
    }
    const Run known = Facecheck({"identify", Sample("face_hopper.jpg"), "--gallery", g, "--gallery-index", Index("markers")});
    QCOMPARE_STATUS(known, 0);
    QVERIFY2(known.err.contains("the name Ann%1 %2 is given 2 times (Ann%1 %2.jpg, ann%1 %2.png)"), known.err.constData());
    QVERIFY2(known.err.contains("Big%1.jpg is larger than 32 MB"), known.err.constData());
    const QRegularExpression row(QStringLiteral("face 1: +[Aa]nn%1 %2 at \\d+,\\d+ \\d+x\\d+; [Aa]nn%1 %2 \\d+\\.\\d"));
    QVERIFY2(QString::fromUtf8(known.out).contains(row), known.out.constData());

    // A stranger takes the other message path, where the name of the best match is put into a
    // sentence together with a score.
    const Run stranger = Facecheck({"identify", Sample("face_astronaut.jpg"), "--gallery", g, "--gallery-index", Index("markers")});
    QCOMPARE_STATUS(stranger, 1);
    const QRegularExpression cause(QStringLiteral("unknown: the best match, [Aa]nn%1 %2, scored \\d+\\.\\d, not above the pass mark"));
    QVERIFY2(QString::fromUtf8(stranger.out).contains(cause), stranger.out.constData());
}

// The index follows the folder: nothing embedded again, a changed photo embedded, a removed one
// dropped, a renamed one keeping its embedding under its new name.
void TestGallery::keptBetweenRuns()
{
    NeedModels();
    QMap<QString, QString> photos = kThree;
    photos.insert("Chelsea.jpg", "animal_cat.jpg");
    const QString g = Gallery("kept", photos);
    const QString idx = Index("kept");
    // Returns -1 when the field is missing, so a failed run cannot pass for one that embedded
    // nothing.
    auto computed = [](const QJsonObject& o) { return o.value("gallery").toObject().value("embeddingsComputed").toInt(-1); };

    // gallery update reports its counts at the top level of the JSON, while identify puts them
    // under "gallery"; computed() fits only the latter.
    const Run up = Facecheck({"gallery", "update", g, "--gallery-index", idx, "--json"});
    QCOMPARE_STATUS(up, 0);
    const QJsonObject u = QJsonDocument::fromJson(up.out).object();
    QCOMPARE(u.value("embeddingsComputed").toInt(), 4); // the cat's refusal is kept too
    QCOMPARE(u.value("entries").toInt(), 3);
    QCOMPARE(u.value("index").toString(), idx);

    QJsonObject o = Identify("face_astronaut_derived.jpg", g, idx);
    // Zero already on the first identify, because the update above filled the same index file.
    QCOMPARE(computed(o), 0);
    QCOMPARE(o.value("identified").toString(), QStringLiteral("Eileen Collins"));
    QCOMPARE(computed(Identify("face_astronaut_derived.jpg", g, idx)), 0);

    // New bytes under a known name: embedded again, and the name now answers for them.
    QVERIFY(QFile::remove(QDir(g).filePath("Grace Hopper.jpg")));
    QVERIFY(QFile::copy(Sample("face_astronaut_derived.jpg"), QDir(g).filePath("Grace Hopper.jpg")));
    o = Identify("face_astronaut_derived.jpg", g, idx);
    QCOMPARE(computed(o), 1);
    QCOMPARE(o.value("matches").toArray().at(0).toObject().value("person").toString(), QStringLiteral("Grace Hopper"));
    // Probe and gallery photo are now the same bytes, so this entry must score near the top, ahead
    // of the other photo of the same person.
    QVERIFY(o.value("matches").toArray().at(0).toObject().value("score").toDouble() > 99);

    // Removed: dropped; renamed: the same bytes, no embedding.
    QVERIFY(QFile::remove(QDir(g).filePath("Cameraman.jpg")));
    QVERIFY(QFile::rename(QDir(g).filePath("Eileen Collins.jpg"), QDir(g).filePath("Eileen M. Collins.jpg")));
    o = Identify("face_cameraman.jpg", g, idx);
    QCOMPARE(computed(o), 0);
    // The rename counts as a removal of the old name, which with Cameraman makes 2. Grace Hopper
    // and Eileen M. Collins remain as entries; the cat is still refused and not counted.
    QCOMPARE(o.value("gallery").toObject().value("removed").toInt(), 2);
    QCOMPARE(o.value("gallery").toObject().value("entries").toInt(), 2);
    // isNull() is true for a JSON null but not for a missing key, so this also requires that
    // identify wrote the field.
    QVERIFY(o.value("identified").isNull());
    QCOMPARE(Identify("face_astronaut.jpg", g, idx).value("identified").toString(), QStringLiteral("Eileen M. Collins"));
}

void TestGallery::damagedIndex_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: another program's SQLite file
    QByteArray noise(8192, '\0');
    for (char& c : noise)
        c = char(QRandomGenerator::global()->bounded(256));
    QTest::newRow("noise") << noise;
    // The explicit length of 16 keeps the zero byte that ends the header text.
    QTest::newRow("sqlite header, then noise") << QByteArray("SQLite format 3\0", 16) + noise;
    QTest::newRow("another program's database") << QByteArray();
    // "cut" is only a marker. The file for this row is made in the test from an index that
    // facecheck has written.
    QTest::newRow("a good index cut short") << QByteArray("cut");
}

// A damaged or foreign index file is made again with a warning; the answer is the same.
void TestGallery::damagedIndex()
{
    NeedModels();
    QFETCH(QByteArray, content);
    const QString g = Gallery("damaged", kThree);
    const QString idx = Index("damaged-" + QString(QTest::currentDataTag()).replace(' ', '_'));
    // Builds a real index, then writes back half its length with only the first 100 bytes genuine,
    // so the file still begins like the good one.
    if (content == "cut") {
        QCOMPARE(Identify("face_hopper.jpg", g, idx).value("identified").toString(), QStringLiteral("Grace Hopper"));
        QFile f(idx);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const QByteArray head = f.read(f.size() / 2);
        QVERIFY(f.resize(0));
        f.write(head.left(100) + QByteArray(head.size() - 100, '\x5a'));
    } else if (content.isEmpty()) {
        // This file is a valid database, just without the index's content, so it must be noticed
        // by what it holds and not by a read error.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(idx).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    } else {
        QFile f(idx);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Run r;
    QJsonObject o = Identify("face_hopper.jpg", g, idx, &r);
    QCOMPARE_STATUS(r, 0);
    QVERIFY2(r.err.contains("rebuilt"), r.err.constData());
    QCOMPARE(o.value("identified").toString(), QStringLiteral("Grace Hopper"));
    // All three photos are embedded again, so nothing is carried over from the bad file. The run
    // after this one shows that the rebuilt index was kept.
    QCOMPARE(o.value("gallery").toObject().value("embeddingsComputed").toInt(), 3);
    o = Identify("face_hopper.jpg", g, idx, &r);
    QVERIFY2(!r.err.contains("rebuilt"), r.err.constData());
    QCOMPARE(o.value("gallery").toObject().value("embeddingsComputed").toInt(), 0);
}

// Two processes filling one new index at once: both answer, the index is whole afterwards.
void TestGallery::twoProcessesAtOnce()
{
    NeedModels();
    const QString g = Gallery("together", kThree);
    const QString idx = Index("together");
    QProcess a, b;
    // Both are started before either is waited for, otherwise the second would simply find a
    // finished index.
    for (QProcess* p : {&a, &b}) {
        p->setProcessEnvironment(m_env);
        p->start(m_facecheck, {"identify", Sample("face_astronaut_derived.jpg"), "--gallery", g, "--gallery-index", idx, "--json"});
    }
    for (QProcess* p : {&a, &b}) {
        QVERIFY(p->waitForFinished(120000));
        const QByteArray err = p->readAllStandardError();
        QVERIFY2(p->exitCode() == 0, err.constData());
        // An index the other process is still filling must not be mistaken for a damaged one. How
        // the two share the embedding work is left open; the third run checks only the result.
        QVERIFY2(!err.contains("rebuilt"), err.constData());
        QCOMPARE(QJsonDocument::fromJson(p->readAllStandardOutput()).object().value("identified").toString(), QStringLiteral("Eileen Collins"));
    }
    Run r;
    const QJsonObject o = Identify("face_astronaut_derived.jpg", g, idx, &r);
    QVERIFY2(!r.err.contains("rebuilt"), r.err.constData());
    QCOMPARE(o.value("gallery").toObject().value("embeddingsComputed").toInt(), 0);
    QCOMPARE(o.value("gallery").toObject().value("entries").toInt(), 3);
}

// Above the exact scan's limit the graph answers, with the exact scan's best match and score; the
// graph kept for the next open is used, and a damaged one is built again.
void TestGallery::graphSearch()
{
    NeedModels();
    const QString g = Gallery("large", kThree);
    const QString idx = Index("large");
    QFile probeFile(Sample("face_astronaut_derived.jpg"));
    QVERIFY(probeFile.open(QIODevice::ReadOnly));
    VQFaceEmbeddings probe;
    QVERIFY2(VQ_EmbedFaces(probeFile.readAll(), probe), qPrintable(probe.error));
    QCOMPARE(probe.faces.size(), 1);
    const QVector<float> feature = probe.faces.first().feature;

    QString err;
    QStringList notes;
    FcGalleryMatch exact;
    {
        // The small gallery gives the reference answer by exact scan. It adds the synthetic
        // entries only after that search, and its scope ends before the large one opens the same
        // index.
        FcGallery small;
        QVERIFY2(small.Update(g, idx, err, notes) && small.PrepareSearch(err, notes), qPrintable(err));
        QCOMPARE(small.Summary().value("search").toString(), QStringLiteral("exact"));
        // value(0) gives a default match when nothing is found, so the name check below fails
        // instead of an index going out of range.
        exact = small.Search(feature, 1).value(0);
        QCOMPARE(exact.person, QStringLiteral("Eileen Collins"));
        // Random unit vectors: strangers to every real face.
        QVector<QVector<float>> synthetic;
        // The fixed seed gives the same vectors on every run, so a failure can be repeated.
        QRandomGenerator rng(7);
        // 200 over the limit, and the three photos make it 203, the entry count expected below.
        for (int i = 0; i < kFcGalleryExactLimit + 200; ++i) {
            QVector<float> v(feature.size());
            double n = 0;
            for (float& x : v) {
                // Spreads the components from -1 to 1. Dividing by the root of the squared sum
                // then gives length 1: 0.3 and 0.4 sum to 0.25, whose root is 0.5, giving 0.6 and
                // 0.8.
                x = float(rng.generateDouble() * 2 - 1);
                n += double(x) * x;
            }
            for (float& x : v)
                x = float(x / std::sqrt(n));
            synthetic << v;
        }
        QVERIFY2(small.AddSynthetic(synthetic, err), qPrintable(err));
    }
    // The same checks hold for a first open after the additions, a second that finds the kept
    // graph, and a third after damage to it.
    for (int open = 0; open < 3; ++open) {
        if (open == 2) { // the kept graph damaged
            QFile f(idx + ".hnsw");
            // ReadWrite keeps the present content, where WriteOnly alone would empty the file;
            // only a stretch from the middle on is overwritten.
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(f.size() / 2);
            f.write(QByteArray(4096, '\x7f'));
        }
        FcGallery large;
        QVERIFY2(large.Update(g, idx, err, notes) && large.PrepareSearch(err, notes), qPrintable(err));
        // The synthetic entries have no photo in the folder, yet Update must keep them and not
        // drop them as removed.
        QCOMPARE(large.Entries(), kFcGalleryExactLimit + 203);
        QCOMPARE(large.Summary().value("search").toString(), QStringLiteral("hnsw"));
        QCOMPARE(large.Summary().value("embeddingsComputed").toInt(), 0);
        const QVector<FcGalleryMatch> found = large.Search(feature, 3);
        QCOMPARE(found.size(), 3);
        QCOMPARE(found.at(0).person, exact.person);
        QCOMPARE(found.at(0).file, exact.file);
        // The small tolerance allows for rounding between the two ways of searching, while person
        // and file must agree exactly.
        QVERIFY(std::abs(found.at(0).score - exact.score) < 0.01f);
        QVERIFY(found.at(0).score >= found.at(1).score && found.at(1).score >= found.at(2).score);
    }
    // Another process adds entries between this one's update and its search: the graph takes them.
    FcGallery first;
    // The order is the point here: first has read the index before other adds to it, and prepares
    // its search only afterwards.
    QVERIFY2(first.Update(g, idx, err, notes), qPrintable(err));
    {
        FcGallery other;
        QVector<float> away = feature;
        // Negated, the vectors point directly away from the probe, so the additions cannot rightly
        // become its best match.
        for (float& x : away)
            x = -x;
        QVERIFY2(other.Update(g, idx, err, notes) && other.AddSynthetic({away, away, away}, err), qPrintable(err));
    }
    QVERIFY2(first.PrepareSearch(err, notes), qPrintable(err));
    QCOMPARE(first.Search(feature, 1).value(0).person, exact.person);
}

void TestGallery::compareSeveralFaces_data()
{
    QTest::addColumn<QString>("registered");
    QTest::addColumn<QString>("live");
    QTest::addColumn<QString>("warning"); // empty: none
    QTest::newRow("group as the live photo") << "face_hopper.jpg" << "group_12_faces_and_cat.jpg" << "the live photo shows 12 faces";
    QTest::newRow("group as the registered photo") << "group_12_faces_and_cat.jpg" << "face_hopper.jpg" << "the registered photo shows 12 faces";
    QTest::newRow("one face each") << "face_astronaut.jpg" << "face_astronaut_derived.jpg" << "";
}

void TestGallery::compareSeveralFaces()
{
    NeedModels();
    QFETCH(QString, registered);
    QFETCH(QString, live);
    QFETCH(QString, warning);
    const Run j = Facecheck({"compare", Sample(registered), Sample(live), "--json"});
    const QJsonObject o = QJsonDocument::fromJson(j.out).object();
    // Only the presence of a verdict is required. Whether these pairs pass is not fixed here; the
    // text run below just has to end with the same status.
    QVERIFY2(o.contains("passed"), j.out.constData());
    const QJsonArray w = o.value("warnings").toArray();
    QCOMPARE(w.size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QVERIFY2(w.at(0).toString().contains(warning), qPrintable(w.at(0).toString()));
    const Run t = Facecheck({"compare", Sample(registered), Sample(live)});
    QCOMPARE(t.status, j.status); // the verdict stays the library's
    QCOMPARE(t.out.contains("warning:"), !warning.isEmpty());

    // A batch's lines say the live photo's faces (its registered photos are not counted).
    const QString pairs = m_tmp.filePath(QStringLiteral("pairs-%1.csv").arg(QTest::currentDataTag()).replace(' ', '_'));
    QFile f(pairs);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("registered,live\n" + Sample(registered).toUtf8() + "," + Sample(live).toUtf8() + "\n");
    // The pairs must be flushed to disk before the batch run opens the file.
    f.close();
    const Run b = Facecheck({"compare", "--batch", pairs});
    const QJsonObject line = QJsonDocument::fromJson(b.out.split('\n').value(0)).object();
    QVERIFY2(line.contains("passed"), b.out.constData());
    // True for the first row only. With the group as the registered photo, the single compare
    // warns but the batch line must carry no warning.
    const bool live12 = warning.contains("live photo");
    QCOMPARE(line.value("warnings").toArray().size(), live12 ? 1 : 0);
    if (live12)
        QVERIFY(line.value("warnings").toArray().at(0).toString().contains(warning));
}

void TestGallery::storeList()
{
    NeedModels();
    Run r = Facecheck({"store", "--list", "--json"});
    QCOMPARE_STATUS(r, 0);
    // Earlier tests use the same store root, so the copies already there are noted and the new one
    // is found by difference.
    QSet<QString> before;
    for (const QJsonValue& v : QJsonDocument::fromJson(r.out).object().value("list").toArray())
        before << v.toObject().value("key").toString();
    const Run detect = Facecheck({"detect", Sample("exam_640x480_two_faces.jpg"), "--json"});
    QCOMPARE_STATUS(detect, 1);
    const QString key = QJsonDocument::fromJson(detect.out).object().value("result").toObject().value("strOssKey").toString();
    // Also catches a detect run without a result, whose key would be empty.
    QVERIFY2(key.startsWith("examserver/examMonitorData/img/"), detect.out.constData());
    // Its one evidence copy is listed, and nothing more.
    r = Facecheck({"store", "--list", "--json"});
    const QJsonArray list = QJsonDocument::fromJson(r.out).object().value("list").toArray();
    QCOMPARE(list.size(), QJsonDocument::fromJson(r.out).object().value("copies").toInt());
    QJsonObject c;
    for (const QJsonValue& v : list)
        if (!before.contains(v.toObject().value("key").toString())) {
            // c is still empty at the first new key, so a second new one fails here. With no new
            // key c stays empty and the comparison after the loop fails.
            QVERIFY2(c.isEmpty(), r.out.constData());
            c = v.toObject();
        }
    QCOMPARE(c.value("key").toString(), key);
    QVERIFY(QFileInfo(c.value("path").toString()).isFile());
    // JSON numbers are read as double, so the size is turned back into a whole number before it is
    // compared with the file's.
    QCOMPARE(qint64(c.value("bytes").toDouble()), QFileInfo(c.value("path").toString()).size());
    const Run text = Facecheck({"store", "--list"});
    QVERIFY2(text.out.contains(QDir::toNativeSeparators(c.value("path").toString()).toUtf8()), text.out.constData());
    // Listing and pruning exclude each other: asked for together, they must end with status 2.
    QCOMPARE(Facecheck({"store", "--list", "--prune"}).status, 2);
}

// Creates a QCoreApplication without a GUI, so the tests need no display. The moc include below is
// needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestGallery)
#include "tst_gallery.moc"
