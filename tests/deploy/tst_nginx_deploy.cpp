// The deployment of deploy/ on 127.0.0.1: Debian's nginx with the site of deploy/, two faceservice
// instances sharing a token secret (one from its settings file, one from the environment) and an S3
// store (s3rver) holding the photos. Library checks through the balancer, with one instance killed
// (SIGKILL) or stopped (SIGTERM, a drain) while they run, each end with the verdict they gave
// before; the balancer answers
// /healthz, /readyz and /metrics; a token issued through it holds at both instances; a photo body
// over nginx's default limit reaches the service.

#include "deploykit.h"
#include "storagetestutil.h"
#include "vqbaidu.h"
#include "vqfaceengine.h"
#include "vqtencent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace DeployKit;

namespace
{
const QString kBucket = QStringLiteral("lumenvault");
const QByteArray kTokenSecret = "deploy-test-shared-token-secret-0123456789";

enum Kind { BaiduCompare, BaiduLive, TencentCompare, TencentLive, KindCount };
const char* const kKindNames[] = {"Baidu match", "Baidu faceverify", "Tencent CompareFace", "Tencent DetectLiveFace"};

struct Outcome
{
    bool verdict = false; // the call ended with the service's judgment (no service or transport error)
    double score = -1;
    QString why;
};

struct HttpAnswer
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QString error;
};

// One request, waited for within iMs (the caller's thread runs its own event loop).
HttpAnswer Http(const QByteArray& verb, const QUrl& url, const QByteArray& body = QByteArray(), int iMs = 20000)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!body.isEmpty() || verb == "POST")
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = nam.sendCustomRequest(req, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(iMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    HttpAnswer a;
    if (!reply->isFinished()) {
        reply->abort();
        a.error = QStringLiteral("no answer within %1 ms").arg(iMs);
    } else {
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.body = reply->readAll();
        a.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        if (a.status == 0)
            a.error = reply->errorString();
    }
    delete reply;
    return a;
}

// Every line of the Prometheus text format: comments (# HELP, # TYPE), samples, blank lines.
QString MetricsFault(const QByteArray& text)
{
    static const QRegularExpression sample(QStringLiteral(
        "^[a-zA-Z_:][a-zA-Z0-9_:]*(\\{([a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\]|\\\\.)*\",?)*\\})? "
        "([-+]?([0-9]*\\.?[0-9]+([eE][-+]?[0-9]+)?|Inf|NaN))( -?[0-9]+)?$"));
    static const QRegularExpression type(QStringLiteral("^# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram|summary|untyped)$"));
    int samples = 0, types = 0;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line.startsWith(QLatin1String("# HELP ")))
            continue;
        if (line.startsWith(QLatin1String("# TYPE "))) {
            if (!type.match(line).hasMatch())
                return QStringLiteral("bad TYPE line: ") + line;
            ++types;
        } else if (line.startsWith(QLatin1Char('#'))) {
            continue;
        } else if (!sample.match(line).hasMatch()) {
            return QStringLiteral("not a sample line: ") + line;
        } else {
            ++samples;
        }
    }
    if (types == 0 || samples == 0)
        return QStringLiteral("no TYPE line or no sample");
    return QString();
}
} // namespace

class TestNginxDeploy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    Child m_s3;
    Child m_services[2];
    int m_servicePorts[2] = {0, 0};
    Child m_nginx;
    int m_nginxPort = 0;
    QString m_s3Endpoint;
    QHash<QString, QString> m_photoUrls; // sample name -> presigned address in the S3 store
    double m_reference[KindCount] = {-1, -1, -1, -1};

    QString ServiceLog(int i) const { return m_tmp.filePath(QStringLiteral("service%1.log").arg(i)); }
    QUrl Balancer(const QString& pathAndQuery) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_nginxPort).arg(pathAndQuery));
    }

    Outcome Check(Kind kind) const
    {
        const QByteArray a = m_photoUrls.value(QStringLiteral("face_astronaut.jpg")).toUtf8();
        const QByteArray b = m_photoUrls.value(QStringLiteral("face_astronaut_derived.jpg")).toUtf8();
        const QByteArray c = m_photoUrls.value(QStringLiteral("face_hopper.jpg")).toUtf8();
        Outcome o;
        QString reply;
        switch (kind) {
        case BaiduCompare: {
            ST_BaiduFaceData img[2];
            img[0].pImage = a.constData();
            img[1].pImage = b.constData();
            ST_BaiduFaceCompRst rst;
            const int r = VQ_BDVerifyFaceCompare(img, 2, rst);
            o.verdict = r == VQBD_OK && rst.iErrCode == 0;
            o.score = rst.dScore;
            o.why = QStringLiteral("result %1, error_code %2").arg(r).arg(rst.iErrCode);
            break;
        }
        case BaiduLive: {
            ST_BaiduFaceData img;
            img.pImage = c.constData();
            img.pFaceField = "quality";
            ST_BaiduFaceLiveRst rst;
            const int r = VQ_BDVerifyFaceLiveness(&img, 1, rst);
            o.verdict = r == VQBD_OK && rst.iErrCode == 0;
            o.score = rst.dScore;
            o.why = QStringLiteral("result %1, error_code %2").arg(r).arg(rst.iErrCode);
            break;
        }
        case TencentCompare: {
            const QJsonObject req{{QStringLiteral("appid"), QStringLiteral("1250000000")},
                                  {QStringLiteral("urlA"), QString::fromUtf8(a)},
                                  {QStringLiteral("urlB"), QString::fromUtf8(c)}};
            const int r = VQ_TencentNewFaceComp(QString::fromUtf8(QJsonDocument(req).toJson(QJsonDocument::Compact)), reply, o.score);
            o.verdict = r == VQTC_OK;
            o.why = QStringLiteral("result %1: %2").arg(r).arg(reply.left(300));
            break;
        }
        case TencentLive: {
            const int r = VQ_TencentLiveCHK(QString::fromUtf8(b), reply, o.score);
            o.verdict = r == VQTC_OK;
            o.why = QStringLiteral("result %1: %2").arg(r).arg(reply.left(300));
            break;
        }
        case KindCount:
            break;
        }
        return o;
    }

    // Judged requests in an instance's log so far.
    int JudgedAt(int i) const
    {
        static const QRegularExpression judged(
            QStringLiteral("faceservice: (baidu (match|faceverify)|tencent (CompareFace|DetectLiveFace))"));
        return int(QString::fromUtf8(ReadFile(ServiceLog(i))).count(judged));
    }

    // Instance i on its settings (again on its port once it had one), waited for until it says it
    // is ready (or has no such endpoint, which endpointsThroughTheBalancer reports), within 60 s.
    void StartInstance(int i)
    {
        const QString ini = m_tmp.filePath(QStringLiteral("service%1.ini").arg(i));
        const QStringList env = i == 1 ? QStringList{QStringLiteral("DVZ_FACESERVICE_TOKEN_SECRET=") + QString::fromLatin1(kTokenSecret)}
                                       : QStringList();
        QString why;
        const int port = StartService(m_services[i], ini, ServiceLog(i), why, env, QStringList(), m_servicePorts[i]);
        QVERIFY2(port != 0, qPrintable(why));
        m_servicePorts[i] = port;
        QVERIFY2(!ReadFile(ServiceLog(i)).contains("tokenSecret set"), qPrintable(QStringLiteral("instance %1 has no shared token secret").arg(i)));
        QElapsedTimer t;
        t.start();
        int status = 0;
        while (t.elapsed() < 60000) {
            status = Http("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/readyz").arg(port)), QByteArray(), 5000).status;
            if (status == 200 || status == 404)
                break;
            QThread::msleep(100);
        }
        QVERIFY2(status == 200 || status == 404, qPrintable(QStringLiteral("instance %1 not ready: HTTP %2").arg(i).arg(status)));
    }

    void CheckEndpoint(const QString& path, int expected)
    {
        const HttpAnswer a = Http("GET", Balancer(path));
        QVERIFY2(a.error.isEmpty(), qPrintable(path + QStringLiteral(": ") + a.error));
        QVERIFY2(a.status == expected, qPrintable(QStringLiteral("%1: HTTP %2 %3").arg(path).arg(a.status).arg(QString::fromUtf8(a.body.left(300)))));
        if (path == QLatin1String("/metrics")) {
            QVERIFY2(a.contentType.startsWith("text/plain"), a.contentType.constData());
            const QString fault = MetricsFault(a.body);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        const QString src = qEnvironmentVariable("DVZ_SOURCE_DIR");
        if (NginxExecutable().isEmpty())
            QSKIP("nginx missing: install Debian's nginx (scripts/install-deps.sh; CI installs it)");
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() || S3rverScript(src).isEmpty())
            QSKIP("node or s3rver missing: run scripts/deps.d/storage.sh (CI installs both)");
        {
            VQFaceAnalysis probe;
            if (!VQ_AnalyseImage(ReadFile(src + QStringLiteral("/samples/face_hopper.jpg")), probe, true) || probe.faces.isEmpty())
                QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        }
        StorageTest::UseOwnLogFile();

        // The store, and the photos in it, reported as presigned addresses.
        QString why;
        QVERIFY(QDir().mkpath(m_tmp.filePath(QStringLiteral("s3data"))));
        m_s3Endpoint = StartS3rver(m_s3, src, m_tmp.filePath(QStringLiteral("s3data")), kBucket, why);
        QVERIFY2(!m_s3Endpoint.isEmpty(), qPrintable(why));
        StorageTest::WriteSettings({{QStringLiteral("backend"), QStringLiteral("s3")},
                                    {QStringLiteral("endpoint"), m_s3Endpoint},
                                    {QStringLiteral("region"), QStringLiteral("us-east-1")},
                                    {QStringLiteral("addressing"), QStringLiteral("path")},
                                    {QStringLiteral("accessKeyId"), QStringLiteral("S3RVER")},
                                    {QStringLiteral("secretAccessKey"), QStringLiteral("S3RVER")},
                                    {QStringLiteral("maxRetries"), 1},
                                    {QStringLiteral("totalTimeoutMs"), 10000}});
        {
            StorageTest::Requester r;
            QVERIFY(r.Worker());
            for (const char* name : {"face_astronaut.jpg", "face_astronaut_derived.jpg", "face_hopper.jpg"}) {
                const QString n = QLatin1String(name);
                const StorageTest::Report rep = r.Upload(src + QStringLiteral("/samples/") + n, kBucket, QStringLiteral("deploy/") + n);
                QVERIFY2(rep.state == int(VQOSS_UPLOAD_OK), qPrintable(QStringLiteral("upload of %1: state %2").arg(n).arg(rep.state)));
                m_photoUrls.insert(n, rep.url);
            }
        }

        // Two instances on the settings of deploy/ with the store's address (no S3 credentials: the
        // photos come by presigned address): the first has the token secret in its settings file,
        // the second in its environment only.
        const QString sample = src + QStringLiteral("/deploy/faceservice.ini");
        QVERIFY2(QFile::exists(sample), "deploy/faceservice.ini missing");
        for (int i = 0; i < 2; ++i) {
            const QString ini = m_tmp.filePath(QStringLiteral("service%1.ini").arg(i));
            QVERIFY(QFile::copy(sample, ini));
            QVERIFY(QFile::setPermissions(ini, QFile::ReadOwner | QFile::WriteOwner));
            {
                QSettings s(ini, QSettings::IniFormat);
                QCOMPARE(s.value(QStringLiteral("faceservice/tokenSecret")).toString(), QString()); // no secret in the sample
                QCOMPARE(s.value(QStringLiteral("storage/backend")).toString(), QStringLiteral("s3"));
                if (i == 0)
                    s.setValue(QStringLiteral("faceservice/tokenSecret"), QString::fromLatin1(kTokenSecret));
                s.setValue(QStringLiteral("faceservice/judgeWorkers"), 2);
                s.setValue(QStringLiteral("storage/endpoint"), m_s3Endpoint);
                s.setValue(QStringLiteral("storage/addressing"), QStringLiteral("path"));
                s.setValue(QStringLiteral("log/file"), m_tmp.filePath(QStringLiteral("service%1.lib.log").arg(i)));
            }
            StartInstance(i);
            if (QTest::currentTestFailed())
                return;
        }

        const QByteArray site = ReadFile(src + QStringLiteral("/deploy/nginx-faceservice.conf"));
        QVERIFY2(!site.isEmpty(), "deploy/nginx-faceservice.conf missing");
        m_nginxPort = StartNginx(m_nginx, m_tmp.filePath(QStringLiteral("nginx")), site,
                                 {QStringLiteral("127.0.0.1:%1").arg(m_servicePorts[0]), QStringLiteral("127.0.0.1:%1").arg(m_servicePorts[1])},
                                 why);
        QVERIFY2(m_nginxPort != 0, qPrintable(why));

        // The wrappers call the balancer.
        QSettings s(qEnvironmentVariable("DODIVADEZUZ_CONFIG"), QSettings::IniFormat);
        s.setValue(QStringLiteral("baidu/endpoint"), Balancer(QString()).toString());
        s.setValue(QStringLiteral("tencent/endpoint"), Balancer(QString()).toString());
        s.sync();
        VQ_InitTencentFaceApp(QStringLiteral("1250000000"), QStringLiteral("AKIDofflinefaceservice00000000000000"),
                              QStringLiteral("offlinefaceservicesecretkey00000"), false);
    }

    void cleanupTestCase()
    {
        m_nginx.Stop(5000);
        for (Child& c : m_services)
            c.Stop(10000);
        m_s3.Stop(5000);
    }

    void endpointsThroughTheBalancer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("alive") << "/healthz" << 200;
        QTest::newRow("ready") << "/readyz" << 200;
        QTest::newRow("metrics") << "/metrics" << 200;
    }
    void endpointsThroughTheBalancer()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        CheckEndpoint(path, status);
    }

    // Every kind of check through the balancer gives the verdict of the sample photos (these scores
    // are the reference of the run with an instance killed). The Tencent calls fail unless nginx
    // passes the signed Host header on.
    void checksThroughTheBalancer()
    {
        for (int k = 0; k < KindCount; ++k) {
            const Outcome o = Check(Kind(k));
            QVERIFY2(o.verdict, qPrintable(QLatin1String(kKindNames[k]) + QStringLiteral(": ") + o.why));
            m_reference[k] = o.score;
        }
        QVERIFY2(m_reference[BaiduCompare] > 80, qPrintable(QString::number(m_reference[BaiduCompare])));   // same person
        QVERIFY2(m_reference[TencentCompare] < 60, qPrintable(QString::number(m_reference[TencentCompare]))); // two people
    }

    // A token issued through the balancer is accepted by each instance directly (the token secret
    // shared through the settings file and the environment): a body that is no JSON gets 222200, not 110.
    void tokenFromTheBalancerHoldsAtEachInstance()
    {
        const HttpAnswer t = Http("POST", Balancer(QStringLiteral("/oauth/2.0/token?grant_type=client_credentials&client_id=offline-api-key&client_secret=offline-secret-key")),
                                  QByteArray());
        const QString token = QJsonDocument::fromJson(t.body).object().value(QStringLiteral("access_token")).toString();
        QVERIFY2(!token.isEmpty(), qPrintable(QStringLiteral("HTTP %1 %2").arg(t.status).arg(t.error)));
        for (int i = 0; i < 2; ++i) {
            const HttpAnswer a = Http("POST", QUrl(QStringLiteral("http://127.0.0.1:%1/rest/2.0/face/v3/match?access_token=%2").arg(m_servicePorts[i]).arg(token)),
                                      "not json");
            QCOMPARE(a.status, 200);
            QCOMPARE(QJsonDocument::fromJson(a.body).object().value(QStringLiteral("error_code")).toInt(), 222200);
        }
    }

    // A body over nginx's default limit of 1 MB (a base64 photo of 0.75 MB) reaches the service,
    // which answers it (here: token missing, 110), instead of nginx's 413.
    void largeBodyReachesTheService()
    {
        QByteArray photo(4 * 1024 * 1024, 'A');
        const QByteArray body = "[{\"image\":\"" + photo + "\",\"image_type\":\"BASE64\"},{\"image\":\"" + photo + "\",\"image_type\":\"BASE64\"}]";
        const HttpAnswer a = Http("POST", Balancer(QStringLiteral("/rest/2.0/face/v3/match?access_token=24.x")), body);
        QVERIFY2(a.status == 200, qPrintable(QStringLiteral("HTTP %1 %2").arg(a.status).arg(QString::fromUtf8(a.body.left(200)))));
        QCOMPARE(QJsonDocument::fromJson(a.body).object().value(QStringLiteral("error_code")).toInt(), 110);
    }

    // The balancer's access log has a line for each call above, by its path, and no secret of their
    // queries: neither the client_secret of the token request nor an access_token.
    void accessLogHoldsNoSecret()
    {
        const QByteArray log = ReadFile(m_tmp.filePath(QStringLiteral("nginx/faceservice.access.log")));
        QVERIFY2(log.contains("POST /oauth/2.0/token HTTP/1.1"), log.left(2000).constData());
        QVERIFY2(log.contains("POST /rest/2.0/face/v3/match HTTP/1.1"), log.left(2000).constData());
        QVERIFY2(!log.contains("offline-secret-key") && !log.contains("client_secret") && !log.contains("access_token"),
                 log.left(2000).constData());
    }

    // Callers run checks through the balancer; once both instances have judged some, the second
    // one goes while calls are in flight: killed (SIGKILL), or stopped (SIGTERM), which drains it.
    // Every check still ends with the verdict it gave before: nginx sends a request the instance
    // dropped or refused to the other one, and a draining instance answers what it holds.
    void checksEndWithAVerdictWhileAnInstanceGoes_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("killed") << int(SIGKILL);
        QTest::newRow("stopped, draining") << int(SIGTERM);
    }
    void checksEndWithAVerdictWhileAnInstanceGoes()
    {
        QFETCH(int, signal);
        for (double r : m_reference)
            if (r < 0)
                QSKIP("no reference verdicts (checksThroughTheBalancer failed)");
        if (m_services[1].state() == QProcess::NotRunning) {
            StartInstance(1);
            if (QTest::currentTestFailed())
                return;
            // nginx leaves a failed instance out for its fail_timeout, then tries it again with a
            // request: calls until the instance judges one again, within 30 s.
            const int before = JudgedAt(1);
            QElapsedTimer back;
            back.start();
            while (JudgedAt(1) == before && back.elapsed() < 30000) {
                QVERIFY(Check(TencentLive).verdict);
                QThread::msleep(50);
            }
            QVERIFY2(JudgedAt(1) > before, "the restarted instance got no request through the balancer within 30 s");
        }
        const int kCallers = 4, kCallsEach = 16, kGoAfter = 12;
        const int judgedBefore = JudgedAt(1);
        std::atomic<int> done{0};
        std::mutex mutex;
        QStringList faults;
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                for (int i = 0; i < kCallsEach; ++i) {
                    const Kind kind = Kind((c + i) % KindCount);
                    const Outcome o = Check(kind);
                    const bool same = std::fabs(o.score - m_reference[kind]) < 1e-3;
                    if (!o.verdict || !same) {
                        std::lock_guard<std::mutex> lock(mutex);
                        faults << QStringLiteral("%1 (call %2 of caller %3): %4, score %5 instead of %6")
                                      .arg(QLatin1String(kKindNames[kind])).arg(i).arg(c).arg(o.why)
                                      .arg(o.score).arg(m_reference[kind]);
                    }
                    ++done;
                }
            });
        // Bounded: the calls have the wrappers' time limits; the signal comes after kGoAfter calls or 60 s.
        QElapsedTimer t;
        t.start();
        while (done < kGoAfter && t.elapsed() < 60000)
            QThread::msleep(5);
        const int judgedAtSignal = JudgedAt(1) - judgedBefore;
        const int doneAtSignal = done;
        ::kill(pid_t(m_services[1].processId()), signal);
        for (auto& th : callers)
            th.join();
        const bool exited = m_services[1].waitForFinished(40000);
        if (!exited)
            m_services[1].KillHard();

        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QVERIFY2(doneAtSignal < kCallers * kCallsEach, "every call was over before the signal");
        // least_conn gave the instance that went part of the work.
        QVERIFY2(judgedAtSignal > 0, qPrintable(QString::fromUtf8(ReadFile(ServiceLog(1)).right(1000))));
        if (signal == SIGTERM) {
            QVERIFY2(exited, "the stopped instance did not exit within 40 s");
            QCOMPARE(m_services[1].exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_services[1].exitCode(), 0);
        }

        // The balancer still answers for the instance left.
        CheckEndpoint(QStringLiteral("/healthz"), 200);
        CheckEndpoint(QStringLiteral("/readyz"), 200);
        CheckEndpoint(QStringLiteral("/metrics"), 200);
    }
};

QTEST_GUILESS_MAIN(TestNginxDeploy)
#include "tst_nginx_deploy.moc"
