// The liveness evaluation's own pieces: every attack type gives a series a camera could have taken
// (decodable, the source's size, repeatable from its seed, copies only where the type says so), and the
// data set's manifest is read as its writer lays it out, with every fault a failure that names it.

#include "attacks.h"
#include "liveeval.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <set>

namespace
{

// imread returns an empty image instead of failing when the sample can't be read, so attackSeries
// checks src.image before using the source.
LiveAttack::Source HopperSource()
{
    const cv::Mat m = cv::imread(QDir(LiveSourceDir()).filePath(QStringLiteral("samples/face_hopper.jpg")).toStdString(), cv::IMREAD_COLOR);
    // The rectangle is in this photo's own pixels (x 180 to 339, y 150 to 349), so it has to
    // change together with the sample.
    return {m, LiveAttack::Jpeg(m, 92), cv::Rect(180, 150, 160, 200)};
}

// A failed QVERIFY here records the failure but returns only from Write; the calling test goes on.
// The file closes when f goes out of scope, so the bytes are on disk before the loader reads them.
void Write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A small photo whose first pixel tells which one it is.
QByteArray Marked(int k)
{
    // Grey k * 10 saturates at 255, so marks stay distinct only up to k = 26. PNG is lossless, and
    // encoding the same k again gives the same bytes, which lets tests compare with a fresh
    // Marked(k).
    cv::Mat m(24, 32, CV_8UC3, cv::Scalar(k * 10, k * 10, k * 10));
    std::vector<uchar> buf;
    cv::imencode(".png", m, buf);
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

} // namespace

// Qt Test runs each private slot as a test and takes a slot named with _data as the row table of
// its namesake, so these name pairs must stay matched.
class TestLiveEval : public QObject
{
    Q_OBJECT

private slots:
    void attackSeries_data();
    void attackSeries();
    void attackUnknownOrEmpty();
    void manifest_data();
    void manifest();
    void manifestLayout();
};

void TestLiveEval::attackSeries_data()
{
    QTest::addColumn<QString>("type");
    // The rows come from the attack list itself, so a new type is tested without a change here and
    // falls under the strict last branch of attackSeries unless it is named there.
    for (const LiveAttack::Type& t : LiveAttack::Types())
        QTest::newRow(t.name) << QString::fromLatin1(t.name);
}

void TestLiveEval::attackSeries()
{
    QFETCH(QString, type);
    const LiveAttack::Source src = HopperSource();
    QVERIFY2(!src.image.empty(), "samples/face_hopper.jpg (set DVZ_SOURCE_DIR)");
    const cv::Mat background = AttackBackground(LiveSourceDir());
    const std::string name = type.toStdString();
    const QList<QByteArray> series = LiveAttack::MakeSeries(name, src, background, LiveAttack::SeedOf(name, "hopper"));
    QCOMPARE(series.size(), LiveAttack::kSeriesPhotos);
    // A second run with the same seed must match byte for byte, not just look alike.
    QCOMPARE(LiveAttack::MakeSeries(name, src, background, LiveAttack::SeedOf(name, "hopper")), series);
    std::set<QByteArray> distinct;
    for (const QByteArray& b : series) {
        // imdecode gives an empty image for bytes it can't decode, so the size checks below also
        // catch a broken photo.
        const cv::Mat m = cv::imdecode(std::vector<uchar>(b.begin(), b.end()), cv::IMREAD_COLOR);
        QCOMPARE(m.cols, src.image.cols);
        QCOMPARE(m.rows, src.image.rows);
        distinct.insert(b);
    }
    // First photo equal to the source plus one distinct value means every photo is the source's
    // exact bytes.
    if (name == "copy_registered") {
        QCOMPARE(series.first(), src.encoded);
        QCOMPARE(int(distinct.size()), 1);
    } else if (name == "copy_repeated") {
        QVERIFY(series.first() != src.encoded);
        QCOMPARE(int(distinct.size()), 1);
    } else {
        // Anything but a copy differs from photo to photo, as a camera's frames do, and from the source.
        QCOMPARE(int(distinct.size()), LiveAttack::kSeriesPhotos);
        QVERIFY(!distinct.count(src.encoded));
        // A recompressed series is exempt from having to change with the seed.
        if (name != "recompressed")
            QVERIFY(LiveAttack::MakeSeries(name, src, background, LiveAttack::SeedOf(name, "another")) != series);
    }
}

void TestLiveEval::attackUnknownOrEmpty()
{
    const LiveAttack::Source src = HopperSource();
    QVERIFY(LiveAttack::MakeSeries("no_such_attack", src, cv::Mat(), 1).isEmpty());
    QVERIFY(LiveAttack::MakeSeries("print_border", LiveAttack::Source(), cv::Mat(), 1).isEmpty());
    // A source far larger than a webcam frame is scaled down before the work starts.
    cv::Mat big;
    cv::resize(src.image, big, cv::Size(), 4.0, 4.0, cv::INTER_LINEAR);
    // This source has no encoded bytes, no rectangle and no background, so the type must work from
    // the image alone.
    const QList<QByteArray> s = LiveAttack::MakeSeries("drawing_painting", {big, QByteArray(), cv::Rect()}, cv::Mat(), 1);
    QCOMPARE(s.size(), LiveAttack::kSeriesPhotos);
    const cv::Mat m = cv::imdecode(std::vector<uchar>(s[0].begin(), s[0].end()), cv::IMREAD_COLOR);
    QVERIFY(std::max(m.cols, m.rows) <= 1280);
}

void TestLiveEval::manifest_data()
{
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorPart");
    const QString header = QStringLiteral("kind\tid\tpath\tsource_package\tlicence\tsubject\tsplit\n");
    // A null QString, unlike an empty one, makes the test write no manifest at all.
    QTest::newRow("no manifest") << QString() << false << "manifest.tsv is missing";
    QTest::newRow("photos only") << header + "photo\tp1\tphotos/p1.png\tpkg\tCC0\ta\ttuning\n" << false << "lists no real frame series";
    QTest::newRow("a listed file missing") << header + "series\ts1\tseries/none\tpkg\tCC0\ta\ttuning\n" << false << "series/none";
    QTest::newRow("series and photo") << header + "series\ts1\tseries/s1\tpkg\tCC0\ta\theld-out\nphoto\tp1\tphotos/p1.png\tpkg\tCC0\ta\ttuning\n"
                                      << true << "";
    // The second line points at the existing s1 folder, so its split is the only reason to leave
    // it out.
    QTest::newRow("a line of an unknown split is left out")
        << header + "series\ts1\tseries/s1\tpkg\tCC0\ta\ttuning\nseries\ts2\tseries/s1\tpkg\tCC0\ta\tmaybe\n" << true << "";
}

void TestLiveEval::manifest()
{
    QFETCH(QString, manifest);
    QFETCH(bool, ok);
    QFETCH(QString, errorPart);
    QTemporaryDir dir;
    for (int k = 1; k <= 3; ++k)
        Write(dir.filePath(QStringLiteral("series/s1/frame_%1.png").arg(k)), Marked(k));
    Write(dir.filePath(QStringLiteral("photos/p1.png")), Marked(9));
    if (!manifest.isNull())
        Write(dir.filePath(QStringLiteral("manifest.tsv")), manifest.toUtf8());
    LiveDataSet set;
    QString error;
    QCOMPARE(LoadLiveData(dir.path(), set, error), ok);
    if (!ok) {
        QVERIFY2(error.contains(errorPart), qPrintable(error));
        return;
    }
    QVERIFY(!set.items.empty());
    QCOMPARE(set.items[0].kind, std::string("series"));
    QCOMPARE(set.items[0].photos.size(), 3);
    QCOMPARE(set.items[0].source, std::string("pkg"));
    for (const LiveItem& it : set.items)
        QVERIFY(it.split == kTuning || it.split == kHeldOut);
    // This is tied to the row's name: renaming the row would silently skip the check that the
    // dropped line left one note.
    if (QByteArray(QTest::currentDataTag()).startsWith("a line of"))
        QCOMPARE(set.notes.size(), 1);
}

// Without a path column the writer's layout is series/<id>/ and photos/<id>.jpg; frames come in their
// numbers' order (frame_2 before frame_10), and the video comes from the source file.
void TestLiveEval::manifestLayout()
{
    QTemporaryDir dir;
    // Written as 10, 2, 1, while sorting by name would give 1, 10, 2; only numeric order passes
    // the comparison below.
    for (int k : {10, 2, 1})
        Write(dir.filePath(QStringLiteral("series/v-1/frame_%1.png").arg(k)), Marked(k));
    // The photo shares the id v-1 with the series, so the kind must pick the folder. Its content
    // is PNG despite the .jpg name, and the bytes must come back unchanged.
    Write(dir.filePath(QStringLiteral("photos/v-1.jpg")), Marked(7));
    Write(dir.filePath(QStringLiteral("manifest.tsv")),
          "kind\tid\tsource_file\tsubject\tsplit\tmotion\n"
          "series\tv-1\tmovie.avi\tx\ttuning\tstill\n"
          "photo\tv-1\tother.jpg\tx\ttuning\t\n");
    LiveDataSet set;
    QString error;
    QVERIFY2(LoadLiveData(dir.path(), set, error), qPrintable(error));
    QCOMPARE(int(set.items.size()), 2);
    const LiveItem& s = set.items[0];
    QCOMPARE(s.photos, (QList<QByteArray>{Marked(1), Marked(2), Marked(10)}));
    QCOMPARE(s.video, std::string("movie.avi"));
    QCOMPARE(s.motion, std::string("still"));
    QCOMPARE(set.items[1].photos, QList<QByteArray>{Marked(7)});
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestLiveEval)
#include "tst_liveeval.moc"
