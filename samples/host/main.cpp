// A minimal host of the face-check library, driving its threads the way an exam client does: each
// thread object is created on the main thread, whose event loop runs; the inputs and the rule are set,
// the time limit and the thread are started, and the result is read after finished().
//   sample_host detect PHOTO                       face count and quality
//   sample_host compare REGISTERED LIVE            measure the live photo, then compare (local engine)
//   sample_host liveness REGISTERED_URL PHOTO...   liveness, then comparison, through the face services
// Exit status: 0 passed (detect: measured), 1 not, 2 usage, 3 the local engine's models are missing.
// REGISTERED_URL is the storage address of the registered photo, as the exam server knows it.
// detect and compare use the local face engine: the host first checks that it can load its models,
// and says which are missing where, instead of reporting photos without faces.
#include <qfacecompthread.h>
#include <qfacedetectthread.h>
#include <qlivenesscheckurlthread.h>
#include <vqimgprocess.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLibrary>
#include <QTextStream>

namespace
{
QTextStream& Out()
{
    static QTextStream out(stdout);
    return out;
}

QString Details(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Measures a photo; done() gets the record once the thread has finished.
template <typename Done>
void Detect(const QString& photo, Done done)
{
    auto* t = new QFaceDetectThread(qApp);
    ST_ImgFaceCheckPath img;
    img.strLocalPath = photo;
    t->SetDetectImg(img);
    QObject::connect(t, &QThread::finished, qApp, [t, done]() {
        const ST_ImgQUlityData r = t->GetDetectRslt();
        t->deleteLater();
        done(r);
    });
    t->start();
}

void Compare(const QString& registered, const QString& live)
{
    // A host measures the live photo first: the comparison thread screens it by that face count.
    Detect(live, [registered, live](const ST_ImgQUlityData& measured) {
        auto* t = new QFaceCompThread(qApp);
        ST_ImgFaceCheckPath stand;
        stand.strLocalPath = registered;
        ST_ImgFaceCheckPath current = measured;
        current.iFaceNum = measured.iDetectFaceNum;
        t->SetFaceCompData(stand, current);
        ST_FaceComp_Rule rule;
        rule.iCompService = 2; // the local engine
        t->SetCheckRule(rule);
        t->SetLimitSecs(10);
        QObject::connect(t, &QThread::finished, qApp, [t]() {
            const ST_FaceCheckRsult r = t->GetCompDetectRslt();
            Out() << "result code: " << int(r.enRsltCode) << ", check code: " << t->GetCheckCode()
                  << "\ncomparison: " << Details(r.jsonCompRslt) << "\n";
            Out().flush();
            t->deleteLater();
            qApp->exit(r.enRsltCode == FC_RSLT_PASS ? 0 : 1);
        });
        t->StartLimitTimer();
        t->start();
    });
}

void Liveness(const QString& registeredUrl, const QStringList& photos)
{
    auto* t = new QLivenessCheckURLThread(qApp);
    t->SetLiveCheckImgList(photos);
    ST_LiveCheckRule rule; // Baidu liveness, Tencent comparison, as the records default
    rule.iLimitSecs = 30;
    t->SetLiveCheckRule(rule, registeredUrl);
    // The stages come from the check thread: queued onto this one.
    QObject::connect(t, &QLivenessCheckThread::SignalChkProcess, qApp, [](int iState) { Out() << "stage " << iState << "\n"; },
                     Qt::QueuedConnection);
    QObject::connect(t, &QThread::finished, qApp, [t]() {
        const ST_FaceCheckRsult r = t->GetLiveCheckRslt();
        Out() << "result code: " << int(r.enRsltCode) << ", check code: " << t->GetCheckCode()
              << "\nliveness: " << Details(r.jsonLiveRslt) << "\ncomparison: " << Details(r.jsonCompRslt) << "\n";
        Out().flush();
        t->deleteLater();
        qApp->exit(r.enRsltCode == FC_RSLT_PASS ? 0 : 1);
    });
    t->StartLimitTimer();
    t->start();
}

// The start-up check of the local engine: its models found and intact. The check is resolved at run
// time, as an engine of another build may lack it (then the first call tells).
bool EngineReady()
{
    QLibrary lib(QStringLiteral("VQImgProcess")); // the one the library loaded
    const auto check = reinterpret_cast<PFN_VQ_CheckFaceModels>(lib.resolve("VQ_CheckFaceModels"));
    if (!check)
        return true;
    QString why;
    if (check(why))
        return true;
    QTextStream(stderr) << "sample_host: the face engine cannot load its models: " << why << "\n";
    return false;
}

bool Readable(const QStringList& files)
{
    for (const QString& f : files) {
        if (!QFileInfo(f).isReadable()) {
            QTextStream(stderr) << "sample_host: cannot read " << f << "\n";
            return false;
        }
    }
    return true;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // The single-photo form of earlier versions: sample_host PHOTO.
    if (args.size() == 1)
        args.prepend(QStringLiteral("detect"));
    const QString command = args.value(0);
    if ((command == QLatin1String("detect") || command == QLatin1String("compare")) && !EngineReady())
        return 3;
    if (command == QLatin1String("detect") && args.size() == 2 && Readable({args.at(1)})) {
        Detect(args.at(1), [](const ST_ImgQUlityData& r) {
            Out() << "faces: " << r.iDetectFaceNum << ", quality: " << r.dQuality << "\n";
            Out().flush();
            qApp->exit(r.iDetectFaceNum >= 0 ? 0 : 1);
        });
    } else if (command == QLatin1String("compare") && args.size() == 3 && Readable(args.mid(1))) {
        Compare(args.at(1), args.at(2));
    } else if (command == QLatin1String("liveness") && args.size() >= 3 && Readable(args.mid(2))) {
        Liveness(args.at(1), args.mid(2));
    } else {
        QTextStream(stderr) << "usage: sample_host detect PHOTO\n"
                               "       sample_host compare REGISTERED LIVE\n"
                               "       sample_host liveness REGISTERED_URL PHOTO...\n";
        return 2;
    }
    return app.exec();
}
