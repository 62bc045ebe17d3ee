// The series analysis and the challenge of the real face engine: copies by bytes, pixels and planar
// transforms (of each other and of the registered photo), a pose that copies keep and a mirror image
// reverses, photos without a face, refused and hostile input, moves judged in order, many calls at once.

#include "vqfaceengine.h"
#include "vqimgprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <thread>
#include <vector>

namespace
{

// Without DVZ_SOURCE_DIR the path becomes relative to the working directory; initTestCase() stops
// the run if the samples are not found there.
QString samplePath(const QString& name)
{
    return QDir(QString::fromLocal8Bit(qgetenv("DVZ_SOURCE_DIR"))).filePath(QStringLiteral("samples/") + name);
}

// IMREAD_COLOR gives three channels even for a grey picture, which stillFrames() needs for adding
// its three-channel noise. A file that cannot be read gives an empty image and no error.
cv::Mat loadSample(const char* name)
{
    return cv::imread(samplePath(QLatin1String(name)).toStdString(), cv::IMREAD_COLOR);
}

// A file that cannot be opened gives the same empty array as an empty file, so a missing sample
// shows up only in the test that uses it.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A short write counts as a failure too, since the number of bytes written has to match the whole
// array.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// One planar transform of a photo, as a print held in front of the camera shows it.
struct Move
{
    // The field order matters, as the lists below fill it by position: {5, 5, 1, 12} is a shift of
    // 5 and 5 pixels at full size with a turn of 12 degrees. Fields left out keep the photo as it
    // is.
    double dx = 0, dy = 0; // shift, pixels
    double scale = 1;
    double turn = 0;       // in-plane, degrees (counter-clockwise on the photo, as OpenCV turns)
    double keystone = 0;   // perspective: the photo's top tilted away from the camera
};

// Builds one 3x3 matrix out of all parts of the move and warps once, so the photo is resampled a
// single time however many parts are set.
cv::Mat moved(const cv::Mat& src, const Move& m)
{
    // Turn and scale act about the centre of the photo. The shift is added to the finished matrix,
    // so it counts in output pixels and is not itself scaled: 10 stays 10 at scale 0.9.
    cv::Mat a = cv::getRotationMatrix2D(cv::Point2f(src.cols / 2.f, src.rows / 2.f), m.turn, m.scale);
    a.at<double>(0, 2) += m.dx;
    a.at<double>(1, 2) += m.dy;
    // The affine matrix has two rows; the identity supplies the third, which the perspective term
    // needs.
    cv::Mat h = cv::Mat::eye(3, 3, CV_64F);
    a.copyTo(h(cv::Rect(0, 0, 3, 2)));
    // Makes the divisor 1 + keystone * y. At 2e-4 a point in row 500 is divided by 1.1 and one in
    // row 0 by 1, so the change grows down the photo. Zero leaves a plain shift, scale and turn.
    h.at<double>(2, 1) = m.keystone;
    cv::Mat out;
    // The output keeps the size of the source, so whatever moves past the edge is lost. Uncovered
    // borders are filled by mirroring the photo, which avoids black bars that would differ between
    // copies.
    cv::warpPerspective(src, out, h, src.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

QByteArray jpeg(const cv::Mat& m, int quality)
{
    std::vector<uchar> buf;
    cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    // QByteArray copies the bytes here, so the local buffer may go when the function returns.
    return QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size()));
}

// Five frames of one unmoving scene, each with its own camera noise, as a candidate sitting still
// gives them.
QList<QByteArray> stillFrames(const cv::Mat& scene)
{
    QList<QByteArray> out;
    // The fixed seed gives the same noise in every run. The generator runs on from frame to frame,
    // so the five frames still differ from each other in bytes and pixels.
    cv::RNG rng(7);
    for (int k = 0; k < 5; ++k) {
        cv::Mat noise(scene.size(), CV_32FC3), frame;
        // Noise around 0 with a spread of 2.5 grey levels: enough to change pixels throughout the
        // frame, while nothing in the scene changes its place.
        rng.fill(noise, cv::RNG::NORMAL, 0, 2.5);
        // The sum is formed in floating point, because 8-bit values could not hold the negative
        // half of the noise. The conversion back rounds and clips to 0..255.
        scene.convertTo(frame, CV_32FC3);
        frame += noise;
        frame.convertTo(frame, CV_8UC3);
        out.append(jpeg(frame, 88));
    }
    return out;
}

// Five copies of one photo, each under its own move, recompressed at 75 to 91.
QList<QByteArray> copies(const cv::Mat& src, const std::vector<Move>& moves)
{
    // The results keep the order of the moves, so copy i belongs to moves[i]; pose() needs this to
    // look up the turn of each copy.
    QList<QByteArray> out;
    int q = 75;
    for (const Move& m : moves) {
        out.append(jpeg(moved(src, m), q));
        q += 4;
    }
    return out;
}

// In each of the four lists the first move leaves the photo in place, so every set holds the plain
// recompressed photo beside four moved ones.
const std::vector<Move> kShifts = {{}, {30, 0}, {-25, 18}, {12, -30}, {-35, -10}};
const std::vector<Move> kScales = {{0, 0, 1.0}, {0, 0, 0.8}, {0, 0, 1.15}, {10, 5, 0.9}, {-8, 0, 1.25}};
const std::vector<Move> kTurns = {{0, 0, 1, 0}, {0, 0, 1, 8}, {0, 0, 1, -6}, {5, 5, 1, 12}, {0, 0, 1, -10}};
// The last two combine the tilt with scale and turn, so a method that could undo just one kind of
// change at a time would miss them.
const std::vector<Move> kTilts = {{0, 0, 1, 0, 0}, {0, 0, 1, 0, 2e-4}, {0, 0, 1, 0, -2e-4}, {10, 0, 0.95, 3, 1.5e-4}, {0, 0, 1.05, -3, -1e-4}};

// Drops the return value and hands back the whole record, since a refused call also says so in
// iFinding. Tests that need the return value call the engine directly.
ST_VQLiveSeriesData analyse(const QList<QByteArray>& photos, const QByteArray& registered = QByteArray(), bool strict = false)
{
    ST_VQLiveSeriesData d;
    d.listEncoded = photos;
    d.baRegistered = registered;
    d.bStrict = strict;
    VQ_AnalyseLiveSeries(d);
    return d;
}

// Text for failure messages, so that a failed row shows the pair and the engine's own reason and
// not just a wrong number.
QString describe(const ST_VQLiveSeriesData& d)
{
    return QStringLiteral("finding %1 (%2, %3): %4").arg(d.iFinding).arg(d.iPhotoA).arg(d.iPhotoB).arg(d.strDetail);
}

} // namespace

Q_DECLARE_METATYPE(QList<QByteArray>)

class TestLiveSeries : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    // The decoded images serve as sources for warping, the byte arrays below as the photos handed
    // in. Both are filled once and then only read, which lets concurrent() share them between
    // threads.
    cv::Mat m_astronaut, m_hopper, m_cameraman, m_cameramanMirrored;
    QByteArray m_astronautJpg, m_hopperJpg, m_cameramanJpg, m_cameramanMirroredJpg;

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY2(QFileInfo::exists(samplePath(QStringLiteral("face_astronaut.jpg"))), "samples/ not found (DVZ_SOURCE_DIR)");
        // A settings file left by an earlier run is deleted before the engine is first called
        // here, so that it cannot influence the findings.
        QFile::remove(QString::fromLocal8Bit(qgetenv("DODIVADEZUZ_CONFIG")));
        VQFaceAnalysis a;
        // A trial run tells a missing engine from a wrong finding. Skipping here skips every test
        // of the class, whereas missing samples make the run fail.
        if (!VQ_AnalyseImageFile(samplePath(QStringLiteral("face_astronaut.jpg")), a, false))
            QSKIP(qPrintable(QStringLiteral("face engine unusable (run scripts/fetch-models.sh): ") + a.error));
        m_astronaut = loadSample("face_astronaut.jpg");
        m_hopper = loadSample("face_hopper.jpg");
        m_cameraman = loadSample("face_cameraman.jpg");
        // Flip code 1 swaps left and right. No shift, scale, turn or tilt can undo that, so the
        // pair serves as two views of a turning head.
        cv::flip(m_cameraman, m_cameramanMirrored, 1);
        // The bytes are taken from the files and not encoded again, so the rows on equal bytes use
        // the photos as they are stored. Only the mirrored one has no file and has to be encoded.
        m_astronautJpg = readAll(samplePath(QStringLiteral("face_astronaut.jpg")));
        m_hopperJpg = readAll(samplePath(QStringLiteral("face_hopper.jpg")));
        m_cameramanJpg = readAll(samplePath(QStringLiteral("face_cameraman.jpg")));
        m_cameramanMirroredJpg = jpeg(m_cameramanMirrored, 92);
    }

    // What a series shows: copies found by bytes, pixels or a planar transform, and none among
    // different people or a live turn of the head.
    void findings_data()
    {
        QTest::addColumn<QList<QByteArray>>("photos");
        QTest::addColumn<QByteArray>("registered");
        QTest::addColumn<int>("finding");
        // For the photo columns -1 means that no live photo fills that place, and -2 that any pair
        // will do, since among five copies of one photo no particular pair has to be named.
        QTest::addColumn<int>("photoA");
        QTest::addColumn<int>("photoB");

        std::vector<uchar> png;
        // PNG is lossless, so decoding it gives back exactly the pixels decoded from the JPEG,
        // while the bytes of the two files have nothing in common.
        cv::imencode(".png", cv::imread(samplePath(QStringLiteral("face_hopper.jpg")).toStdString()), png);
        const QByteArray hopperPng(reinterpret_cast<const char*>(png.data()), int(png.size()));
        const QByteArray none;

        // The indices are those of the equal photos, the lower one first: Hopper stands at 1 and
        // 3.
        QTest::newRow("same bytes") << QList<QByteArray>{m_astronautJpg, m_hopperJpg, m_cameramanJpg, m_hopperJpg} << none
                                    << int(VQLS_SAME_BYTES) << 1 << 3;
        QTest::newRow("same pixels: JPEG decoded and saved as PNG")
            << QList<QByteArray>{m_hopperJpg, m_astronautJpg, hopperPng} << none << int(VQLS_SAME_PIXELS) << 0 << 2;
        QTest::newRow("registered photo's bytes") << QList<QByteArray>{m_hopperJpg, m_astronautJpg} << m_astronautJpg
                                                  << int(VQLS_REGISTERED_COPY) << 1 << -1;
        // The live photos are also copies of each other here. The finding has to name the
        // registered photo all the same, with the first match, photo 0.
        QTest::newRow("registered photo handed in as every live photo")
            << QList<QByteArray>{m_hopperJpg, m_hopperJpg, m_hopperJpg} << m_hopperJpg << int(VQLS_REGISTERED_COPY) << 0 << -1;
        QTest::newRow("registered photo's pixels") << QList<QByteArray>{hopperPng, m_astronautJpg} << m_hopperJpg
                                                   << int(VQLS_REGISTERED_COPY) << 0 << -1;
        // All the changes at once in one copy. The astronaut at index 0 is no match, so the
        // finding must name photo 1.
        QTest::newRow("registered photo shifted, scaled, turned and recompressed")
            << QList<QByteArray>{m_astronautJpg, jpeg(moved(m_hopper, {20, -15, 0.85, 6}), 80)} << m_hopperJpg
            << int(VQLS_REGISTERED_COPY) << 1 << -1;
        // Four kinds of move for two people give eight rows. newRow() keeps its own copy of the
        // tag, so the temporary string built for it may go.
        for (const auto& set : {std::make_pair("shifted", &kShifts), std::make_pair("rescaled", &kScales),
                                std::make_pair("turned", &kTurns), std::make_pair("tilted", &kTilts)}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 copies of Hopper").arg(QLatin1String(set.first))))
                << copies(m_hopper, *set.second) << none << int(VQLS_FLAT_COPY) << -2 << -2;
            QTest::newRow(qPrintable(QStringLiteral("%1 copies of the astronaut").arg(QLatin1String(set.first))))
                << copies(m_astronaut, *set.second) << none << int(VQLS_FLAT_COPY) << -2 << -2;
        }
        // Frames as close as copies, but nothing moved them: a candidate sitting still is not refused.
        QTest::newRow("Hopper sitting still") << stillFrames(m_hopper) << none << int(VQLS_NONE) << -1 << -1;
        QTest::newRow("three people") << QList<QByteArray>{m_astronautJpg, m_hopperJpg, m_cameramanJpg} << none
                                      << int(VQLS_NONE) << -1 << -1;
        // The mirrored cameraman counts as a picture of his own: neither the pair with his
        // original nor any pairing with the registered Hopper may be reported.
        QTest::newRow("three people, the registered photo a fourth")
            << QList<QByteArray>{m_astronautJpg, m_cameramanJpg, m_cameramanMirroredJpg} << m_hopperJpg << int(VQLS_NONE) << -1 << -1;
        QTest::newRow("a head turning from one side to the other (a mirror image is no planar copy)")
            << QList<QByteArray>{m_cameramanJpg, m_cameramanMirroredJpg} << none << int(VQLS_NONE) << -1 << -1;
    }

    void findings()
    {
        QFETCH(QList<QByteArray>, photos);
        QFETCH(QByteArray, registered);
        QFETCH(int, finding);
        QFETCH(int, photoA);
        QFETCH(int, photoB);
        const ST_VQLiveSeriesData d = analyse(photos, registered);
        QCOMPARE(d.vecFrames.size(), photos.size());
        // QVERIFY2 is used in place of QCOMPARE because its message can carry describe(), which
        // names the pair and the reason.
        QVERIFY2(d.iFinding == finding, qPrintable(describe(d)));
        if (photoA >= -1) {
            QCOMPARE(d.iPhotoA, photoA);
            QCOMPARE(d.iPhotoB, photoB);
        } else { // some pair of the copies
            QVERIFY2(d.iPhotoA >= 0 && d.iPhotoA < d.iPhotoB && d.iPhotoB < photos.size(), qPrintable(describe(d)));
        }
        // The detail text is filled in even when nothing was found, so a log can always say how
        // the series was judged.
        QVERIFY(!d.strDetail.isEmpty());
        // Flat copies are found by measurement, so both values must have been taken: -1 stands for
        // not measured. The motion has to stay under 0.5, while the mirrored pair in pose() must
        // reach at least 0.5.
        if (finding == VQLS_FLAT_COPY) {
            QVERIFY2(d.dPlanarResidual >= 0, qPrintable(describe(d)));
            QVERIFY2(d.dMotion >= 0 && d.dMotion < 0.5, qPrintable(describe(d)));
            for (const ST_VQLiveFrame& f : d.vecFrames)
                QVERIFY(f.bFace);
        }
    }

    // The in-exam form judges its photo against the registered photo only.
    void strict_data()
    {
        QTest::addColumn<QByteArray>("live");
        QTest::addColumn<int>("finding");
        QTest::newRow("a copy of the registered photo") << jpeg(moved(m_hopper, {-12, 10, 1.1, -4}), 85) << int(VQLS_REGISTERED_COPY);
        QTest::newRow("another person") << m_astronautJpg << int(VQLS_NONE);
    }

    void strict()
    {
        QFETCH(QByteArray, live);
        QFETCH(int, finding);
        const ST_VQLiveSeriesData d = analyse({live}, m_hopperJpg, true);
        QVERIFY2(d.iFinding == finding, qPrintable(describe(d)));
        // A single live photo has no second one to move against, so the motion stays at -1, not
        // measured.
        QCOMPARE(d.dMotion, -1.0);
        QCOMPARE(d.vecFrames.size(), 1);
    }

    // Copies under shifts, scales and turns keep the head's yaw and pitch within a few degrees; the
    // roll follows the turn; a mirror image reverses the yaw.
    void pose_data()
    {
        QTest::addColumn<int>("sample");
        QTest::newRow("Hopper, frontal") << 0;
        QTest::newRow("the astronaut, frontal") << 1;
        QTest::newRow("the cameraman, half profile") << 2;
    }

    void pose()
    {
        QFETCH(int, sample);
        const cv::Mat& src = sample == 0 ? m_hopper : sample == 1 ? m_astronaut : m_cameraman;
        // The limits are in degrees and apply to yaw, pitch and roll alike.
        const double tolerance = sample == 2 ? 7 : 4; // the half profile's face is small: its landmarks jitter more
        // Three lists of five make 15 photos, just within the 16 that one call accepts. Adding the
        // tilts would make 20, and the analysis would refuse them all.
        std::vector<Move> moves = kShifts;
        moves.insert(moves.end(), kScales.begin(), kScales.end());
        moves.insert(moves.end(), kTurns.begin(), kTurns.end());
        const ST_VQLiveSeriesData d = analyse(copies(src, moves));
        QCOMPARE(d.vecFrames.size(), int(moves.size()));
        // Copy 0 comes from the first shift, which moves nothing, so its angles are the reference
        // for all the others.
        const ST_VQLiveFrame& ref = d.vecFrames.front();
        QVERIFY(ref.bFace);
        // Example for the roll: copy 11 is the second entry of kTurns, 8 degrees
        // counter-clockwise. If the reference roll is 1, about -7 is expected. Copies 0 to 9 have
        // no turn and must keep the roll.
        for (int i = 1; i < d.vecFrames.size(); ++i) {
            const ST_VQLiveFrame& f = d.vecFrames[i];
            const QByteArray what = QStringLiteral("copy %1: yaw %2 pitch %3 roll %4, first yaw %5 pitch %6 roll %7")
                                        .arg(i).arg(f.dYaw).arg(f.dPitch).arg(f.dRoll).arg(ref.dYaw).arg(ref.dPitch).arg(ref.dRoll).toUtf8();
            QVERIFY2(f.bFace, what.constData());
            QVERIFY2(std::fabs(f.dYaw - ref.dYaw) <= tolerance, what.constData());
            QVERIFY2(std::fabs(f.dPitch - ref.dPitch) <= tolerance, what.constData());
            // OpenCV turns counter-clockwise; the roll counts clockwise.
            QVERIFY2(std::fabs(f.dRoll - (ref.dRoll - moves[size_t(i)].turn)) <= tolerance, what.constData());
        }
        if (sample != 2)
            return;
        // The candidate's own left: the cameraman looks to the photo's right.
        const ST_VQLiveSeriesData m = analyse({m_cameramanJpg, m_cameramanMirroredJpg});
        // Checked before the angles, because the yaw of a photo without a face would mean nothing.
        QVERIFY(m.vecFrames[0].bFace && m.vecFrames[1].bFace);
        QVERIFY2(m.vecFrames[0].dYaw < -15, qPrintable(QString::number(m.vecFrames[0].dYaw)));
        QVERIFY2(m.vecFrames[1].dYaw > 15, qPrintable(QString::number(m.vecFrames[1].dYaw)));
        // Mirrored yaws should cancel out, for instance -25 and 24 to -1. Each may be off by the
        // tolerance of 7, so the sum may be off by 14.
        QVERIFY2(std::fabs(m.vecFrames[0].dYaw + m.vecFrames[1].dYaw) <= 2 * tolerance,
                 qPrintable(QStringLiteral("%1 %2").arg(m.vecFrames[0].dYaw).arg(m.vecFrames[1].dYaw)));
        // The other side of the bound in findings(): a real change of view must reach 0.5, where
        // flat copies stay below it.
        QVERIFY2(m.dMotion >= 0.5, qPrintable(describe(m)));
    }

    // A photo without a face is measured as such and never fails the call.
    void photoWithoutFace()
    {
        const QByteArray coffee = readAll(samplePath(QStringLiteral("noface_coffee.jpg")));
        const ST_VQLiveSeriesData d = analyse({m_astronautJpg, coffee, m_hopperJpg});
        QCOMPARE(d.iFinding, int(VQLS_NONE));
        QCOMPARE(d.vecFrames.size(), 3);
        // The photo without a face keeps its place in vecFrames, so the frames still match the
        // photos by index.
        QVERIFY(d.vecFrames[0].bFace && !d.vecFrames[1].bFace && d.vecFrames[2].bFace);
        QCOMPARE(d.vecFrames[1].dEyeOpen, -1.0);
        // Neither photo gives a face, so there is nothing to compare: motion and residual both
        // stay at -1, and the finding is none and not unreadable.
        const ST_VQLiveSeriesData alone = analyse({coffee, readAll(samplePath(QStringLiteral("animal_cat.jpg")))});
        QCOMPARE(alone.iFinding, int(VQLS_NONE));
        QCOMPARE(alone.dMotion, -1.0);
        QCOMPARE(alone.dPlanarResidual, -1.0);
    }

    // Input the analysis refuses: a result saying which photo and why, never a crash.
    void refused_data()
    {
        QTest::addColumn<QList<QByteArray>>("photos");
        QTest::addColumn<int>("photo");
        QTest::addColumn<QString>("detail");

        // One more than the limit. Each copy is shifted one pixel further, so the photos differ
        // and only their number is wrong.
        QList<QByteArray> many;
        for (int i = 0; i < 17; ++i)
            many.append(jpeg(moved(m_hopper, {double(i), 0}), 80));
        // A PNG header declaring 60000 x 60000 pixels, with a little data after it.
        QByteArray huge = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray::fromHex("0000ea600000ea600806000000");
        // The whole array holds 97 bytes, while the declared size at three bytes a pixel would
        // need about 10.8 GB.
        huge += QByteArray::fromHex("00000000") + QByteArray(64, '\0');
        // The photo column is -1 when the list as a whole is refused, otherwise the index of the
        // bad photo. The bad one stands first in one row and second in others, so a fixed index
        // would not pass.
        QTest::newRow("no photo") << QList<QByteArray>{} << -1 << "no live photo";
        QTest::newRow("17 photos") << many << -1 << "at most 16";
        QTest::newRow("an unreadable photo") << QList<QByteArray>{m_hopperJpg, QByteArray("not an image at all")} << 1 << "photo[1]";
        // Starts like any good JPEG and breaks off halfway, so looking at the beginning of the
        // data is not enough to refuse it.
        QTest::newRow("a truncated JPEG") << QList<QByteArray>{m_astronautJpg.left(m_astronautJpg.size() / 2), m_hopperJpg} << 0 << "photo[0]";
        QTest::newRow("a huge declared image") << QList<QByteArray>{m_hopperJpg, huge} << 1 << "photo[1]";
    }

    void refused()
    {
        QFETCH(QList<QByteArray>, photos);
        QFETCH(int, photo);
        QFETCH(QString, detail);
        ST_VQLiveSeriesData d;
        d.listEncoded = photos;
        QVERIFY(!VQ_AnalyseLiveSeries(d));
        QCOMPARE(d.iFinding, int(VQLS_UNREADABLE));
        QCOMPARE(d.iPhotoA, photo);
        QVERIFY2(d.strDetail.contains(detail), qPrintable(d.strDetail));
        ST_VQLiveChallengeData c;
        c.listEncoded = photos;
        // A valid move, so that the refusal can only come from the photos. Both calls have to turn
        // down the same input with the same detail.
        c.vecMoves = {VQLM_BLINK};
        QVERIFY(!VQ_JudgeLiveChallenge(c));
        QVERIFY(!c.bPassed);
        QVERIFY2(c.strDetail.contains(detail), qPrintable(c.strDetail));
    }

    void refusedFiles()
    {
        const QString missing = m_tmp.filePath(QStringLiteral("missing.jpg"));
        const QString garbage = m_tmp.filePath(QStringLiteral("garbage.jpg"));
        // This file can be opened and read but holds no image, unlike the missing one, so the two
        // cases fail at different points.
        QVERIFY(writeFile(garbage, QByteArray(4096, 'x')));
        ST_VQLiveSeriesData d;
        d.listLocalPaths = QStringList{samplePath(QStringLiteral("face_hopper.jpg")), missing};
        QVERIFY(!VQ_AnalyseLiveSeries(d));
        QCOMPARE(d.iFinding, int(VQLS_UNREADABLE));
        QCOMPARE(d.iPhotoA, 1);
        ST_VQLiveSeriesData g;
        g.listLocalPaths = QStringList{samplePath(QStringLiteral("face_hopper.jpg"))};
        g.strRegisteredPath = garbage;
        QVERIFY(!VQ_AnalyseLiveSeries(g));
        QCOMPARE(g.iFinding, int(VQLS_UNREADABLE));
        // The index counts live photos only. A bad registered photo therefore gives -1, although
        // the live photo at index 0 is fine.
        QCOMPARE(g.iPhotoA, -1);
        // Files are read as the bytes are: the same findings.
        ST_VQLiveSeriesData f;
        // The astronaut is second in the list and also the registered photo, so the same finding
        // as with bytes must name photo 1.
        f.listLocalPaths = QStringList{samplePath(QStringLiteral("face_hopper.jpg")), samplePath(QStringLiteral("face_astronaut.jpg"))};
        f.strRegisteredPath = samplePath(QStringLiteral("face_astronaut.jpg"));
        QVERIFY(VQ_AnalyseLiveSeries(f));
        QCOMPARE(f.iFinding, int(VQLS_REGISTERED_COPY));
        QCOMPARE(f.iPhotoA, 1);
    }

    // A record of another size (an older or newer host) is not touched.
    void wrongStructSize()
    {
        ST_VQLiveSeriesData d;
        // Two equal photos would give a finding at once if they were looked at. VQLS_NONE and no
        // frames thus show that the call returned before reading the list.
        d.listEncoded = {m_hopperJpg, m_hopperJpg};
        d.iStructSize -= 4;
        QVERIFY(!VQ_AnalyseLiveSeries(d));
        QCOMPARE(d.iFinding, int(VQLS_NONE));
        QVERIFY(d.vecFrames.isEmpty());
        ST_VQLiveChallengeData c;
        c.listEncoded = {m_hopperJpg};
        c.vecMoves = {VQLM_BLINK};
        c.iStructSize = 0;
        QVERIFY(!VQ_JudgeLiveChallenge(c));
        QVERIFY(c.vecFrames.isEmpty());
    }

    // Moves are judged against the baseline (the first photo), each after the one before.
    void challenge_data()
    {
        QTest::addColumn<QList<QByteArray>>("photos");
        QTest::addColumn<QVector<int>>("moves");
        QTest::addColumn<bool>("passed");
        // seenAt holds one photo index for each move found, in the order asked. The judgement
        // stops at the first move it cannot find, so the list may be shorter than the list of
        // moves.
        QTest::addColumn<QVector<int>>("seenAt");
        QTest::addColumn<QString>("detail");

        // A frontal baseline, then the half profile (the candidate's own left) and its mirror image.
        const QList<QByteArray> turns{m_hopperJpg, m_cameramanJpg, m_cameramanMirroredJpg};
        QTest::newRow("left then right, as asked") << turns << QVector<int>{VQLM_TURN_LEFT, VQLM_TURN_RIGHT} << true
                                                   << QVector<int>{1, 2} << "in order";
        // The right turn is found at photo 2. The search for the left turn goes on after it, where
        // no photo is left; the left turn at photo 1 does not count, as it came too early.
        QTest::newRow("right then left: the left turn came first")
            << turns << QVector<int>{VQLM_TURN_RIGHT, VQLM_TURN_LEFT} << false << QVector<int>{2} << "move 1 (turn left)";
        // Photo 1 shows the other turn and is passed over: a photo that fits no move does not
        // spoil the challenge.
        QTest::newRow("right only") << turns << QVector<int>{VQLM_TURN_RIGHT} << true << QVector<int>{2} << "in order";
        QTest::newRow("a blink never seen") << turns << QVector<int>{VQLM_TURN_LEFT, VQLM_BLINK} << false << QVector<int>{1}
                                            << "move 1 (blink)";
        // The baseline already looks to the left, and the next photo turns away from that, so
        // measured from the baseline there is no left turn at all.
        QTest::newRow("no turn from the baseline itself")
            << QList<QByteArray>{m_cameramanJpg, m_cameramanMirroredJpg} << QVector<int>{VQLM_TURN_LEFT} << false << QVector<int>{}
            << "move 0 (turn left)";
        QTest::newRow("copies of one photo show no move") << copies(m_hopper, kShifts) << QVector<int>{VQLM_LOOK_UP}
                                                          << false << QVector<int>{} << "copies";
        // Photos 1 and 3 are the same bytes. The turns at 1 and 2 would satisfy the moves, yet the
        // challenge fails because a repeated photo is refused first.
        QTest::newRow("the moves shown by repeated photos")
            << QList<QByteArray>{m_hopperJpg, m_cameramanJpg, m_cameramanMirroredJpg, m_cameramanJpg}
            << QVector<int>{VQLM_TURN_LEFT, VQLM_TURN_RIGHT} << false << QVector<int>{} << "copies";
        // An empty list of moves must not count as fulfilled: the call succeeds, but the challenge
        // is not passed.
        QTest::newRow("no moves asked for") << turns << QVector<int>{} << false << QVector<int>{} << "no moves";
    }

    void challenge()
    {
        QFETCH(QList<QByteArray>, photos);
        QFETCH(QVector<int>, moves);
        QFETCH(bool, passed);
        QFETCH(QVector<int>, seenAt);
        QFETCH(QString, detail);
        ST_VQLiveChallengeData c;
        c.listEncoded = photos;
        c.vecMoves = moves;
        // True says that the photos could be judged, not that the moves were shown; the verdict is
        // in bPassed. A false return is kept for input that is refused.
        QVERIFY(VQ_JudgeLiveChallenge(c));
        QVERIFY2(c.bPassed == passed, qPrintable(c.strDetail));
        // When copies are the reason for failing, the positions are left unchecked, because the
        // verdict does not rest on them.
        if (detail != QLatin1String("copies")) {
            QCOMPARE(c.vecMovePhoto, seenAt);
            QCOMPARE(c.iMovesSeen, seenAt.size());
        }
        QVERIFY2(c.strDetail.contains(detail), qPrintable(c.strDetail));
        QCOMPARE(c.vecFrames.size(), photos.size());
    }

    void unknownMove()
    {
        ST_VQLiveChallengeData c;
        c.listEncoded = {m_hopperJpg, m_cameramanJpg};
        // The left turn is there to be seen in photo 1, so the failure can only come from 99.
        // Unlike a move that is not seen, an unknown one makes the call itself return false.
        c.vecMoves = {VQLM_TURN_LEFT, 99};
        QVERIFY(!VQ_JudgeLiveChallenge(c));
        QVERIFY(!c.bPassed);
        QVERIFY2(c.strDetail.contains(QLatin1String("99")), qPrintable(c.strDetail));
    }

    // Many analyses at once, each on its own thread, conclude what one alone does.
    void concurrent()
    {
        // Two series with different outcomes run side by side, flat copies on the even threads and
        // three people on the odd ones, so results mixed up between calls would show.
        const QList<QByteArray> flat = copies(m_astronaut, kScales);
        const QList<QByteArray> people{m_astronautJpg, m_hopperJpg, m_cameramanJpg};
        const int kThreads = 6;
        // Both vectors get their full size before any thread starts. Each thread then writes only
        // its own element, so no lock is needed and nothing is moved meanwhile.
        std::vector<int> finding(kThreads, -1);
        std::vector<QVector<ST_VQLiveFrame>> frames(kThreads);
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop goes on changing it; the rest
        // may be captured by reference, as all threads are joined before these variables go.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                const ST_VQLiveSeriesData d = analyse(t % 2 ? people : flat);
                finding[size_t(t)] = d.iFinding;
                frames[size_t(t)] = d.vecFrames;
            });
        // All threads are joined before the first comparison. A failing QCOMPARE returns from the
        // function, and destroying a std::thread that is still joinable would end the whole
        // program.
        for (std::thread& th : threads)
            th.join();
        for (int t = 0; t < kThreads; ++t) {
            QCOMPARE(finding[size_t(t)], t % 2 ? int(VQLS_NONE) : int(VQLS_FLAT_COPY));
            // Threads 0 and 1 serve as the reference for their kind: thread 4 is compared with 0,
            // thread 5 with 1. The yaw of every frame must agree, not just the finding.
            for (int i = 0; i < frames[size_t(t)].size(); ++i)
                QCOMPARE(frames[size_t(t)][i].dYaw, frames[size_t(t % 2)][i].dYaw);
        }
    }
};

// Needs no display: the images are handled by OpenCV and the engine, so a core application without
// a GUI is enough.
QTEST_GUILESS_MAIN(TestLiveSeries)
#include "tst_liveseries.moc"
