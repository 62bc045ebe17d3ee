// The series check against our real image library (no doubles): copies that differ in their bytes,
// one photo shifted and rescaled, are refused by the engine's series analysis, which the library finds
// at run time; photos of different people pass the screening.

#include "facecheckrecords.h"
#include "qlivenesscheckthread.h"
#include "runtoend.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

namespace
{
QString Sample(const char* pszName)
{
    return qEnvironmentVariable("DVZ_SOURCE_DIR") + QStringLiteral("/samples/") + QLatin1String(pszName);
}

QString FileUrl(const QString& strPath)
{
    return QUrl::fromLocalFile(strPath).toString(QUrl::FullyEncoded);
}

bool HaveModels()
{
    QString models = qEnvironmentVariable("DVZ_MODEL_DIR");
    if (models.isEmpty()) {
        const QString cache = qEnvironmentVariable("XDG_CACHE_HOME", QDir::homePath() + QStringLiteral("/.cache"));
        models = cache + QStringLiteral("/dodivadezuz/models");
    }
    return QFileInfo::exists(models + QStringLiteral("/fr_detect.onnx"));
}
} // namespace

class TestLiveSeriesEngine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Copies of one photo as a hand moving a print before the camera gives them: each shifted and
    // rescaled a little, each encoded anew, so that no two share their bytes or pixels.
    QStringList ShiftedCopies(const QString& strSource, int n)
    {
        const cv::Mat src = cv::imread(strSource.toStdString(), cv::IMREAD_COLOR);
        QStringList out;
        if (src.empty())
            return out;
        for (int i = 0; i < n; ++i) {
            const int dx = 6 + 7 * i, dy = 4 + 5 * (i % 3);
            const cv::Rect crop(dx, dy, src.cols - 48, src.rows - 40);
            cv::Mat img;
            cv::resize(src(crop), img, cv::Size(), 0.9 + 0.04 * i, 0.9 + 0.04 * i, cv::INTER_AREA);
            const QString path = m_dir.filePath(QStringLiteral("shifted-%1.jpg").arg(i));
            cv::imwrite(path.toStdString(), img, {cv::IMWRITE_JPEG_QUALITY, 88 + i});
            out << path;
        }
        return out;
    }

    // Runs the check by address, as a host with the folder store does; the result and the stages.
    ST_FaceCheckRsult Run(const QStringList& listFiles, const QString& strRegistered, QList<int>& stages)
    {
        QStringList urls;
        for (const QString& f : listFiles)
            urls << FileUrl(f);
        std::unique_ptr<QLivenessCheckThread> t(new QLivenessCheckThread);
        t->SetLiveCheckImgList(urls);
        ST_LiveCheckRule rule;
        rule.iLiveService = 9; // no checker: a series that passes the screening ends at the liveness step, offline
        rule.iRetryInterval = 1;
        t->SetLiveCheckRule(rule, strRegistered.isEmpty() ? QStringLiteral("https://store.example/std.jpg") : FileUrl(strRegistered));
        QSignalSpy spy(t.get(), SIGNAL(SignalChkProcess(int)));
        DvzTestKit::RunToEnd(t.get(), 60000);
        for (const QList<QVariant>& args : qAsConst(spy))
            stages << args.at(0).toInt();
        return t->GetLiveCheckRslt();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        if (!HaveModels())
            QSKIP("no face models (scripts/fetch-models.sh)");
    }

    void copiesTheEngineFinds_data()
    {
        QTest::addColumn<int>("copies");
        QTest::addColumn<bool>("registered"); // the source photo is the registered one
        QTest::addColumn<QString>("reason");

        QTest::newRow("five shifted copies of one photo") << 5 << false << "flatCopy";
        QTest::newRow("a shifted copy of the registered photo") << 1 << true << "registeredCopy";
    }

    void copiesTheEngineFinds()
    {
        QFETCH(int, copies);
        QFETCH(bool, registered);
        QFETCH(QString, reason);
        const QStringList photos = ShiftedCopies(Sample("face_astronaut.jpg"), copies);
        QCOMPARE(photos.size(), copies);

        QList<int> stages;
        const ST_FaceCheckRsult r = Run(photos, registered ? Sample("face_astronaut.jpg") : QString(), stages);
        QCOMPARE(r.jsonLiveRslt.value(QStringLiteral("seriesCheck")).toString(), reason);
        QCOMPARE(int(r.enRsltCode), 2);
        QCOMPARE(stages, QList<int>{0});
    }

    // Three people, three pictures: nothing for the series check, the screening passes.
    void differentPeoplePass()
    {
        QList<int> stages;
        const ST_FaceCheckRsult r =
            Run({Sample("face_astronaut.jpg"), Sample("face_hopper.jpg"), Sample("face_cameraman.jpg")}, QString(), stages);
        QVERIFY(!r.jsonLiveRslt.contains(QStringLiteral("seriesCheck")));
        QCOMPARE(stages, (QList<int>{0, 1}));
        QCOMPARE(int(r.enRsltCode), 5); // no liveness checker for service 9
    }
};

QTEST_MAIN(TestLiveSeriesEngine)
#include "tst_liveseriesengine.moc"
