// The offline face service as a client sees it, started as its own process: Baidu token refusals and
// token checks (also across two instances), Tencent signature refusals, which photo addresses it
// serves (folder-store root confinement, schemes, allowed hosts and redirects, size limit, time-out),
// its answers on sample photos compared with the engine's own verdicts, photos the engine refuses,
// its request limit, no secret in its log, a clean stop on SIGTERM, hostile clients (heavy photos,
// oversized and chunked bodies, slow clients and bursts of connections), and what an operator
// meets: health, readiness and metrics, the drain on SIGTERM, the reload on SIGHUP, the listening
// address, worker counts under a CPU affinity, fetches apart from judging, and no service left
// behind by a test that dies.

#include "httpfixture.h"
#include "serviceprocess.h"
#include "tc3signer_p.h"
#include "vqfaceengine.h"

#include <httplib.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The id and secret that Token() sends together; the service has to be started knowing the same
// pair, or each Baidu call of the tests ends with invalid_client or error 110 instead of the
// answer under test.
const QByteArray kApiKey = "offline-api-key";
const QByteArray kSecretKey = "offline-secret-key";
const QByteArray kSecretId = "AKIDofflinefaceservice00000000000000";
const QByteArray kTencentKey = "offlinefaceservicesecretkey00000";
// Given to the shared service as faceservice/maxImageBytes. The fixtures are sized around it:
// big.jpg in the store has 300001 bytes, one over, /big.jpg on the photo server has 600000, and
// face_hopper.jpg has to stay below it.
const qint64 kMaxImageBytes = 300000;

// What Post() gives back. A status of 0 means that no HTTP answer came at all; json is an empty
// object when the body is not a JSON object, so looking up a field then yields its default.
struct Reply
{
    int status = 0;
    QJsonObject json;
};

// Percent-encodes everything that needs it, so the address can stand in JSON as it is, whatever
// characters the temporary directory's path has.
QString FileUrl(const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }

// A raw TCP connection to the service, for clients no HTTP library would be.
class RawClient
{
public:
    // Connects at once to the loopback address and throws nothing on failure: the caller has to
    // ask Connected(), or ConnectedWithin() when bBlocking is false, because a non-blocking
    // connect normally returns before the handshake is done.
    explicit RawClient(int port, bool bBlocking = true)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Has to come before connect(), which would otherwise wait for the handshake, and
        // burstOfConnections could not start all its connections side by side.
        if (!bBlocking)
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        // On Linux the send time-out also bounds a blocking connect(), so the constructor cannot
        // hang on a service that does not accept.
        timeval tv{5, 0}; // no send or receive of a test waits longer
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The object owns the descriptor; copying is deleted because two copies would both close it,
    // and the second close could hit a descriptor opened since.
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The result of the connect in the constructor, not the present state: it stays true after the
    // peer has closed.
    bool Connected() const { return m_bConnected; }
    // A non-blocking connect that completed within iMs.
    bool ConnectedWithin(int iMs)
    {
        // A socket becomes writable both when its connect succeeds and when it fails, so poll
        // alone does not tell; the pending error read through SO_ERROR does. With iMs 0 this only
        // looks at how things stand now.
        pollfd p{m_fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        return ::poll(&p, 1, iMs) == 1 && ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    // MSG_NOSIGNAL turns a send to a closed connection into a false result; without it SIGPIPE
    // would end the whole test program. A send cut short by the time-out counts as failed too,
    // since fewer bytes than asked were taken.
    bool Send(const QByteArray& data) { return ::send(m_fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size(); }
    // True when the service has closed the connection (after any reply it sent).
    bool ClosedByPeer()
    {
        // Reads off whatever has arrived, because the end of the stream only shows once the data
        // before it has been taken. The data is kept in m_received, so a later ReadAll() still
        // returns it.
        char buf[4096];
        for (;;) {
            // A zero time-out: the method must not wait, since slowClients asks it for each of its
            // connections in every round.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1)
                return false;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            // Zero bytes is an orderly close. An error such as a connection reset also means
            // closed; EAGAIN and EWOULDBLOCK only mean that nothing was there to read.
            if (n <= 0)
                return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            m_received.append(buf, int(n));
        }
    }
    // Everything until the service closes the connection (at most 5 s).
    QByteArray ReadAll()
    {
        // Loops until recv returns 0 (closed) or an error, which includes the receive time-out.
        // The five seconds run anew for each recv. The result begins with anything ClosedByPeer()
        // has already taken.
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buf, sizeof buf, 0)) > 0)
            m_received.append(buf, int(n));
        return m_received;
    }

private:
    int m_fd = -1;
    bool m_bConnected = false;
    // Everything received so far, filled by both ClosedByPeer() and ReadAll() in the order of
    // arrival.
    QByteArray m_received;
};

// The peak resident memory of a process, in kB.
qint64 PeakMemoryKb(qint64 pid)
{
    // The kernel keeps VmHWM as a high-water mark, so a buffer that was filled and freed between
    // two readings still shows in their difference. A caller gets -1 when the process or the line
    // is not there.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // From a line like "VmHWM:     5120 kB" the six characters of the label are cut, the blanks
    // trimmed, and the first word, 5120, is the number.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Whether a process is gone (a zombie counts as gone: it runs no more).
bool ProcessGone(qint64 pid)
{
    // Signal 0 delivers nothing and only checks that the process exists. ESRCH says it does not; a
    // refusal for lack of permission means it is there, so it does not count as gone.
    if (::kill(pid_t(pid), 0) != 0)
        return errno == ESRCH;
    // The process may end between the kill() above and this open; a missing file therefore means
    // gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last one is looked for. In "123 (svc) Z 1" it is at index 8, and the state letter two
    // further on, at 10.
    const int close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

// Whether this machine can listen on the numeric address; why not in strWhy.
bool CanBind(const QByteArray& address, QString& strWhy)
{
    // Only numeric addresses are taken, so no name lookup can slow the test or change its outcome.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    // Port "0" lets the kernel choose a free one: what is tried is the address alone, not whether
    // some port is taken.
    if (::getaddrinfo(address.constData(), "0", &hints, &ai) != 0 || !ai) {
        strWhy = QStringLiteral("%1 is not an address here").arg(QLatin1String(address));
        return false;
    }
    const int fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // The reason is built from errno before close() below, which could overwrite it. It covers a
    // failed socket() as well as a failed bind(), for instance on a machine without IPv6.
    if (!ok)
        strWhy = QStringLiteral("this machine cannot listen on %1: %2").arg(QLatin1String(address), QString::fromLocal8Bit(std::strerror(errno)));
    if (fd >= 0)
        ::close(fd);
    ::freeaddrinfo(ai);
    return ok;
}

// A Tencent request as the wrapper builds it, with a way to spoil it.
struct TencentCall
{
    // The defaults make up a correctly signed DetectLiveFace call once a body is set; a test
    // changes just the field it is about, so that a refusal can have only that cause.
    QByteArray action = "DetectLiveFace";
    QByteArray version = "2020-03-03";
    QByteArray secretId = kSecretId;
    QByteArray secretKey = kTencentKey;
    // Taken when the object is made, so a call should be made shortly before it is sent:
    // tencentSignature expects a signature 600 seconds old to be refused as expired.
    qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    QByteArray body;
    // The signature is computed over body in any case, which is why different bytes here make it
    // wrong. Empty means "send body", so an empty body cannot be sent in place of a signed one.
    QByteArray bodySent; // when set, sent instead of the signed body
    bool withAuthorization = true;
};
} // namespace

// initTestCase builds the photo store, three HTTP servers and one shared service, and the tests
// use them from then on, also in their _data functions, which need the paths and ports. A test
// that wants other settings, sends signals or measures the process starts a service of its own.
// cleanupTestCase closes with checks over the whole run: the exit code, the log, and the server
// that must not have been asked.
class TestFaceService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Its subfolder exams holds the sample copies; InRoot() builds paths there.
    QString m_root;      // the folder-store root
    // The target of link_out.jpg and of the "../" rows. It is a real face photo, so a refusal
    // cannot come from the file being missing or unreadable.
    QString m_outside;   // a face photo outside the root
    QDir m_samples;
    // Tests depend on its settings from initTestCase, for example the 500 ms fetch time-out and
    // the 300000 byte limit; changing them there changes what photoAddresses and
    // baiduLivenessSeries have to expect.
    ServiceProcess m_service;
    // True when the engine, called in this process, finds a face in face_hopper.jpg. Without the
    // models, tests that need a verdict are skipped, while some others go on and expect 222201
    // instead of 0.
    bool m_bEngine = false;
    HttpFixture m_photos;  // the object store's endpoint: an allowed photo host
    HttpFixture m_listed;  // a photo host the list allows
    // Its request count has to stay 0 for the whole run; photoAddresses checks it after each row
    // and cleanupTestCase once more.
    HttpFixture m_foreign; // a server on a host no setting allows
    QByteArray m_faceBytes;
    // Filled by Token() and searched for in the shared service's metrics and log. The list is not
    // locked, so Token() and Baidu() belong on the test's main thread only.
    QList<QByteArray> m_issued; // every access token the tests received

    // A service of its own with extra settings, beside the shared one.
    bool StartOwn(ServiceProcess& svc, QTemporaryDir& dir, const QVariantMap& settings)
    {
        // Declare dir before svc in a test: it is then destroyed after it, and the settings and
        // log stay in place as long as the service runs. reloadOnSighup relies on the name
        // own.ini.
        const QString ini = dir.filePath(QStringLiteral("own.ini"));
        {
            // The inner block matters: QSettings writes the file at the latest when it is
            // destroyed, and the service must find it complete when it starts.
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), m_root);
            // Comes after the default root, so a caller can replace storage/root too, as notReady
            // does to name a folder that is not there.
            for (auto it = settings.cbegin(); it != settings.cend(); ++it)
                s.setValue(it.key(), it.value());
        }
        return svc.Start(ini, dir.filePath(QStringLiteral("own.log")));
    }

    // Uses a new HTTP client for each call and touches no member, so several threads may call it
    // at once, as drainFinishesRequestsInHand and fetchesHoldNoJudgeWorker do.
    Reply Post(int port, const QByteArray& target, const QByteArray& body,
               const httplib::Headers& headers = httplib::Headers(), const char* type = "application/json")
    {
        httplib::Client c("127.0.0.1", port);
        // Longer than the longest request time-out a test sets for calls made through here, 20 s
        // in drainFinishesRequestsInHand, so it is the service that ends a slow request and not
        // the client.
        c.set_read_timeout(30, 0);
        auto res = c.Post(target.constData(), headers, body.constData(), size_t(body.size()), type);
        Reply r;
        // No answer, for example a refused connection or a time-out: the caller sees status 0 and
        // an empty object.
        if (!res)
            return r;
        r.status = res->status;
        r.json = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
        return r;
    }

    // Asks for a fresh token with the right credentials and returns an empty array if it gets
    // none. Each successful call adds a "baidu token issued" line to the service's log, which some
    // tests count, so an extra call there changes their numbers.
    QByteArray Token(int port)
    {
        const Reply r = Post(port, "/oauth/2.0/token?grant_type=client_credentials&client_id=" + kApiKey
                                       + "&client_secret=" + kSecretKey, QByteArray(), {}, "application/x-www-form-urlencoded");
        const QByteArray token = r.json.value(QStringLiteral("access_token")).toString().toUtf8();
        if (!token.isEmpty())
            m_issued << token;
        return token;
    }

    // Port 0 stands for the shared service. Every call first asks for a new token, so it costs two
    // requests; healthReadinessAndMetrics counts them, and a test about one particular token has
    // to use Post() instead.
    Reply Baidu(const QByteArray& api, const QJsonArray& images, int port = 0)
    {
        if (!port)
            port = m_service.Port();
        return Post(port, "/rest/2.0/face/v3/" + api + "?access_token=" + Token(port),
                    QJsonDocument(images).toJson(QJsonDocument::Compact));
    }

    static QJsonObject UrlImage(const QString& url, bool quality = true)
    {
        // The quality block is asked for by default; match calls pass false, since only the
        // faceverify checks look at it.
        QJsonObject o{{QStringLiteral("image"), url}, {QStringLiteral("image_type"), QStringLiteral("URL")}};
        if (quality)
            o.insert(QStringLiteral("face_field"), QStringLiteral("quality"));
        return o;
    }

    // Signs the call and sends it, returning the inner Response object. When no answer came that
    // object is empty and ErrorCode() gives an empty string just as for a success, so a test of a
    // success should also look at a field only a real answer has, such as RequestId or Score.
    QJsonObject Tencent(const TencentCall& call, int port = 0)
    {
        if (!port)
            port = m_service.Port();
        // The host is part of what is signed and has to equal the Host header the HTTP client
        // sends, which includes the port when it is not the default one.
        const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
        // The content type must be the same string as the one given to Post() below; a difference
        // in a single character would make even the valid row fail with SignatureFailure.
        const QList<Tc3::Header> signedHeaders = {{"Content-Type", "application/json; charset=utf-8"},
                                                  {"Host", host},
                                                  {"X-TC-Action", call.action}};
        // Version and region are sent but not signed. So the "unknown version" row still carries a
        // correct signature, and its answer can only come from the version.
        httplib::Headers h{{"X-TC-Action", call.action.toStdString()},
                           {"X-TC-Version", call.version.toStdString()},
                           {"X-TC-Region", "ap-guangzhou"},
                           {"X-TC-Timestamp", QByteArray::number(call.timestamp).toStdString()}};
        // Signs call.body even if bodySent goes out instead. Without authorization the header is
        // left out entirely, not sent empty.
        if (call.withAuthorization)
            h.emplace("Authorization", Tc3::Sign(call.secretId, call.secretKey, "iai", call.timestamp, "/",
                                                 signedHeaders, call.body).toStdString());
        const Reply r = Post(port, "/", call.bodySent.isEmpty() ? call.body : call.bodySent, h,
                             "application/json; charset=utf-8");
        return r.json.value(QStringLiteral("Response")).toObject();
    }

    static QString ErrorCode(const QJsonObject& response)
    {
        // Empty when the response has no Error object, which the tests read as success.
        return response.value(QStringLiteral("Error")).toObject().value(QStringLiteral("Code")).toString();
    }

    // Only joins strings; the file need not exist, which is how the tests get an address for the
    // missing nothing.jpg.
    QString InRoot(const QString& name) const { return m_root + QStringLiteral("/exams/") + name; }


    // The test program of serviceEndsWithItsTest: starts a service, writes its pid to the file, and
    // then aborts, or waits to be killed.
    void RunProbe(const QByteArray& probe)
    {
        // Split at the first colon, so a path may contain others: "abort:/tmp/x/service.pid" gives
        // the mode "abort" and the rest as the file.
        const QString mode = QString::fromUtf8(probe.left(probe.indexOf(':')));
        const QString pidFile = QString::fromUtf8(probe.mid(probe.indexOf(':') + 1));
        const QString ini = m_tmp.filePath(QStringLiteral("probe.ini"));
        // A temporary object: it is destroyed, and so writes the file, at the end of this
        // statement, before the service starts.
        QSettings(ini, QSettings::IniFormat).setValue(QStringLiteral("storage/root"), m_tmp.path());
        ServiceProcess svc;
        QVERIFY2(svc.Start(ini, m_tmp.filePath(QStringLiteral("probe.log"))), qPrintable(svc.Why()));
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file is closed before the process ends itself, because abort() would drop what is
        // still buffered. Its size rising above 0 is the signal serviceEndsWithItsTest waits for.
        f.write(QByteArray::number(svc.Pid()) + '\n');
        f.close();
        // Neither way out runs destructors, so svc gets no chance to stop its service here. That
        // is the situation under test.
        if (mode == QLatin1String("abort")) {
            const rlimit none{0, 0}; // no core file
            ::setrlimit(RLIMIT_CORE, &none);
            std::signal(SIGABRT, SIG_DFL); // no stack trace by the test library's handler
            std::abort();
        }
        ::pause(); // until killed
    }

    // The exposition of /metrics at a port, checked for its format on the way: every sample a
    // name, optional labels and a number, every histogram's buckets cumulative up to its count.
    QByteArray Metrics(int port)
    {
        // Returns an empty array for any failure, a status other than 200 or a line out of format,
        // so a caller has one thing to check; the reason for a format failure goes out as a
        // warning.
        const RawReply r = RawGet("127.0.0.1", port, "/metrics");
        if (r.status != 200)
            return QByteArray();
        // Group 1 is the name, group 4 the value: in faceservice_queue_depth{pool="judge"} 0 they
        // are faceservice_queue_depth and 0. Names and labels may have lower-case letters and
        // underscores only, so a new metric with a digit in its name would need a wider pattern.
        const QRegularExpression sample(QStringLiteral("^([a-z_]+)(\\{[a-z_]+=\"[^\"]*\"(,[a-z_]+=\"[^\"]*\")*\\})? (-?[0-9.e+]+|\\+Inf)$"));
        // Keyed by the metric's name without labels, which suits histograms whose only label is
        // the bucket's bound. With a further label the buckets of a second series could start
        // lower and be reported as not cumulative.
        QHash<QByteArray, double> lastBucket;
        for (const QByteArray& line : r.body.split('\n')) {
            if (line.isEmpty() || line.startsWith("# HELP ") || line.startsWith("# TYPE "))
                continue;
            const auto m = sample.match(QString::fromUtf8(line));
            if (!m.hasMatch()) {
                qWarning("not an exposition line: %s", line.constData());
                return QByteArray();
            }
            const QByteArray name = m.captured(1).toUtf8();
            const double value = m.captured(4).toDouble();
            if (name.endsWith("_bucket")) {
                // Seven is the length of "_bucket": faceservice_fetch_seconds_bucket becomes
                // faceservice_fetch_seconds. The "_count" below is cut by six to reach the same
                // key.
                const QByteArray base = name.left(name.size() - 7);
                if (value < lastBucket.value(base, 0)) {
                    qWarning("buckets of %s not cumulative", base.constData());
                    return QByteArray();
                }
                // The value left here after a histogram's last bucket has to equal its count, so
                // the count line must follow the buckets. Buckets 1, 3, 3 pass with a count of 3;
                // a count of 4 is refused.
                lastBucket[base] = value;
            } else if (name.endsWith("_count") && lastBucket.contains(name.left(name.size() - 6))
                       && value != lastBucket.value(name.left(name.size() - 6))) {
                qWarning("%s is not its +Inf bucket", name.constData());
                return QByteArray();
            }
        }
        return r.body;
    }

private slots:
    // The steps depend on each other: the files come first, then the servers, because their ports
    // are only known once they run, then the settings naming those ports, and the service last. If
    // a check fails here, Qt Test does not run the tests.
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // Run by serviceEndsWithItsTest as a test program that dies with its service running.
        const QByteArray probe = qgetenv("DVZ_SERVICE_PROBE");
        // Leaves before the samples, servers and shared service are set up; the probe needs
        // nothing but m_tmp, which serves as its store root.
        if (!probe.isEmpty())
            return RunProbe(probe);
        // Without DVZ_SOURCE_DIR in the environment the path would be just "/samples", and the
        // check on the next line stops the run.
        m_samples = QDir(qEnvironmentVariable("DVZ_SOURCE_DIR") + QStringLiteral("/samples"));
        QVERIFY(m_samples.exists(QStringLiteral("face_hopper.jpg")));
        m_root = m_tmp.filePath(QStringLiteral("store"));
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/exams")));
        for (const char* name : {"face_hopper.jpg", "face_astronaut.jpg", "face_astronaut_derived.jpg", "face_cameraman.jpg",
                                 "noface_coffee.jpg", "animal_cat.jpg"})
            QVERIFY(QFile::copy(m_samples.filePath(QLatin1String(name)), InRoot(QLatin1String(name))));
        m_outside = m_tmp.filePath(QStringLiteral("outside.jpg"));
        QVERIFY(QFile::copy(m_samples.filePath(QStringLiteral("face_hopper.jpg")), m_outside));
        // Both links lie inside the root; this one points out of it and the next one stays in.
        // photoAddresses expects the first to be refused and the second served, so it is the
        // target that decides.
        QVERIFY(QFile::link(m_outside, InRoot(QStringLiteral("link_out.jpg"))));
        QVERIFY(QFile::link(InRoot(QStringLiteral("face_hopper.jpg")), InRoot(QStringLiteral("link_in.jpg"))));
        {
            // The content is no image at all. The test still expects the size error, 222304, and
            // not 222203 for an undecodable photo, so the size has to be judged first. The block
            // closes the file so that all its bytes are on disk.
            QFile big(InRoot(QStringLiteral("big.jpg")));
            QVERIFY(big.open(QIODevice::WriteOnly));
            big.write(QByteArray(int(kMaxImageBytes) + 1, 'x'));
        }
        QFile face(InRoot(QStringLiteral("face_hopper.jpg")));
        QVERIFY(face.open(QIODevice::ReadOnly));
        m_faceBytes = face.readAll();
        // Rows that expect this photo to be served would fail on its size if the sample ever grew
        // past the limit; this check names the cause.
        QVERIFY(m_faceBytes.size() < kMaxImageBytes);

        VQFaceAnalysis a;
        // Calls the engine directly in the test process. A failure here is no test failure, as the
        // models are optional.
        m_bEngine = VQ_AnalyseImage(m_faceBytes, a, true) && !a.faces.isEmpty();

        // Runs per request, so the redirect addresses are built when they are asked for, at a time
        // when m_foreign and m_listed have their ports, though both are started after this server.
        m_photos.setHandler([this](const HttpFixture::Request& r) {
            if (r.path == "/face.jpg")
                return HttpFixture::Reply::json(200, m_faceBytes);
            if (r.path == "/big.jpg")
                return HttpFixture::Reply::json(200, QByteArray(int(kMaxImageBytes) * 2, 'x'));
            // Accepts the request and sends nothing, so the fetch can end only by the service's
            // own time-out.
            if (r.path == "/slow.jpg")
                return HttpFixture::Reply::never();
            auto redirect = [](const QString& to) {
                HttpFixture::Reply rep = HttpFixture::Reply::json(302, QByteArray());
                rep.headers.append(qMakePair(QByteArray("Location"), to.toUtf8()));
                return rep;
            };
            if (r.path == "/to-file.jpg")
                return redirect(FileUrl(m_outside));
            if (r.path == "/to-foreign.jpg")
                return redirect(m_foreign.url(QStringLiteral("/face.jpg")));
            if (r.path == "/to-listed.jpg")
                return redirect(m_listed.url(QStringLiteral("/face.jpg")));
            return HttpFixture::Reply::json(404, "missing");
        });
        m_listed.setHandler([this](const HttpFixture::Request& r) {
            return r.path == "/face.jpg" ? HttpFixture::Reply::json(200, m_faceBytes) : HttpFixture::Reply::json(404, "");
        });
        // The odd status and the text are markers: photoAddresses looks for both in the messages
        // to the client, where they must not turn up.
        m_foreign.setHandler([](const HttpFixture::Request&) { return HttpFixture::Reply::json(418, "internal banner"); });
        QVERIFY(m_photos.start());
        QVERIFY(m_listed.start());
        QVERIFY(m_foreign.start());

        // The settings file the environment names for this test run; the service is started on the
        // same one. It is cleared first so that values of an earlier run cannot leak in.
        QSettings s(qEnvironmentVariable("DODIVADEZUZ_CONFIG"), QSettings::IniFormat);
        s.clear();
        s.setValue(QStringLiteral("storage/root"), m_root);
        // Naming the endpoint is enough to allow its host and port for photos; m_photos is not in
        // the photoHosts list below.
        s.setValue(QStringLiteral("storage/endpoint"), m_photos.baseUrl());
        // One entry without a port and one with. The first is there for the row that tries that
        // name on port 8080, which must be refused.
        s.setValue(QStringLiteral("faceservice/photoHosts"), QStringLiteral("photos.example.org, 127.0.0.1:%1").arg(m_listed.port()));
        s.setValue(QStringLiteral("faceservice/maxImageBytes"), kMaxImageBytes);
        // Short, so that the time-out row, which fetches /slow.jpg twice, costs about a second.
        s.setValue(QStringLiteral("faceservice/fetchTimeoutMs"), 500);
        s.setValue(QStringLiteral("log/file"), m_tmp.filePath(QStringLiteral("test.log")));
        // s lives until the end of the function, so the file has to be written out explicitly
        // before the service reads it.
        s.sync();
        QVERIFY2(m_service.Start(s.fileName(), m_tmp.filePath(QStringLiteral("service.log"))), qPrintable(m_service.Why()));
    }

    // The service is stopped before its log is read, so the log is complete, with whatever it
    // writes while ending.
    void cleanupTestCase()
    {
        m_photos.stop();
        m_listed.stop();
        m_foreign.stop();
        QCOMPARE(m_foreign.requestCount(), 0); // no setting allows its host
        QCOMPARE(m_service.Stop(), 0); // SIGTERM ends it cleanly
        const QByteArray log = m_service.Log();
        // Shows that the log does record token requests; otherwise the search for secrets below
        // would pass on an empty file. The check of m_issued guards the loop in the same way.
        QVERIFY(log.contains("baidu token issued"));
        QVERIFY(!m_issued.isEmpty());
        // "access_token" is searched for as well, as it would reveal a logged request address even
        // if the token in it were cut or altered.
        for (const QByteArray& secret : QList<QByteArray>{kSecretKey, kTencentKey, "access_token"} + m_issued)
            QVERIFY2(!log.contains(secret), secret.constData());
    }

    // An empty error marks the one row that has to get a token; baiduTokenRequest derives its
    // other expectations from that.
    void baiduTokenRequest_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("issued") << "grant_type=client_credentials&client_id=" + kApiKey + "&client_secret=" + kSecretKey << 200 << QString();
        QTest::newRow("other grant type") << "grant_type=password&client_id=" + kApiKey + "&client_secret=" + kSecretKey << 400 << "unsupported_grant_type";
        QTest::newRow("unknown client") << "grant_type=client_credentials&client_id=someone&client_secret=" + kSecretKey << 401 << "invalid_client";
        QTest::newRow("wrong secret") << "grant_type=client_credentials&client_id=" + kApiKey + "&client_secret=guess" << 401 << "invalid_client";
        QTest::newRow("no secret") << "grant_type=client_credentials&client_id=" + kApiKey << 401 << "invalid_client";
    }
    void baiduTokenRequest()
    {
        QFETCH(QByteArray, query);
        QFETCH(int, status);
        QFETCH(QString, error);
        // Goes through Post() and not Token(), which would reduce each refusal to an empty token
        // and hide the status and error.
        const Reply r = Post(m_service.Port(), "/oauth/2.0/token?" + query, QByteArray(), {}, "application/x-www-form-urlencoded");
        QCOMPARE(r.status, status);
        QCOMPARE(r.json.value(QStringLiteral("error")).toString(), error);
        // Cuts both ways: a refusal must not carry a token, and the issued row must.
        QCOMPARE(r.json.contains(QStringLiteral("access_token")), error.isEmpty());
        // 30 days in seconds, 30 x 86400. The shared service sets no tokenLifetimeSecs, so this is
        // the default.
        if (error.isEmpty())
            QCOMPARE(r.json.value(QStringLiteral("expires_in")).toInt(), 2592000);
    }

    void baiduCallsNeedAValidToken_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::newRow("no token") << QByteArray();
        QTest::newRow("empty token") << QByteArray("?access_token=");
        // Has the five parts of a real token, and the fourth, its expiry, is 1, long past. The
        // test still wants 110 (invalid) and not 111 (expired), so a token that is not the
        // service's own has to be refused as such before its expiry counts.
        QTest::newRow("made-up token") << QByteArray("?access_token=24.0123456789abcdef.2592000.1.282335-offline");
    }
    void baiduCallsNeedAValidToken()
    {
        QFETCH(QByteArray, query);
        // A photo the service would serve, so that nothing but the token can be the reason for the
        // refusal.
        const QByteArray body = QJsonDocument(QJsonArray{UrlImage(FileUrl(InRoot(QStringLiteral("face_hopper.jpg"))))}).toJson();
        for (const char* api : {"match", "faceverify"}) {
            const Reply r = Post(m_service.Port(), "/rest/2.0/face/v3/" + QByteArray(api) + query, body);
            QCOMPARE(r.json.value(QStringLiteral("error_code")).toInt(), 110);
        }
    }

    void expiredTokenGives111()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("short.ini"));
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), m_root);
            // One second is the shortest whole lifetime; the wait of 2.1 s below is past the
            // expiry even when both times are cut to whole seconds.
            s.setValue(QStringLiteral("faceservice/tokenLifetimeSecs"), 1);
        }
        ServiceProcess svc;
        QVERIFY2(svc.Start(ini, dir.filePath(QStringLiteral("svc.log"))), qPrintable(svc.Why()));
        const QByteArray token = Token(svc.Port());
        QVERIFY(!token.isEmpty());
        QTest::qWait(2100);
        // Sends the old token by hand, because Baidu() would fetch a fresh one and miss the point.
        const Reply r = Post(svc.Port(), "/rest/2.0/face/v3/faceverify?access_token=" + token,
                             QJsonDocument(QJsonArray{UrlImage(FileUrl(InRoot(QStringLiteral("face_hopper.jpg"))))}).toJson());
        QCOMPARE(r.json.value(QStringLiteral("error_code")).toInt(), 111);
        QCOMPARE(svc.Stop(), 0);
    }

    void tencentSignature_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<QString>("code");
        // The empty code stands for success. All other rows change exactly one thing about this
        // call.
        QTest::newRow("valid") << QString() << QString();
        QTest::newRow("wrong secret key") << "key" << "AuthFailure.SignatureFailure";
        QTest::newRow("unknown secret id") << "id" << "AuthFailure.SecretIdNotFound";
        QTest::newRow("body changed after signing") << "body" << "AuthFailure.SignatureFailure";
        QTest::newRow("signed ten minutes ago") << "old" << "AuthFailure.SignatureExpire";
        QTest::newRow("no Authorization") << "noauth" << "AuthFailure.SignatureFailure";
        QTest::newRow("unknown version") << "version" << "NoSuchVersion";
        QTest::newRow("unknown action") << "action" << "InvalidAction";
    }
    void tencentSignature()
    {
        QFETCH(QString, spoil);
        QFETCH(QString, code);
        // Only the valid row gets as far as judging the photo; the refusals have to come without
        // the models too.
        if (code.isEmpty() && !m_bEngine)
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        TencentCall call;
        call.body = QJsonDocument(QJsonObject{{QStringLiteral("Url"), FileUrl(InRoot(QStringLiteral("face_hopper.jpg")))}})
                        .toJson(QJsonDocument::Compact);
        // Differs from kTencentKey in the last character only.
        if (spoil == QLatin1String("key")) call.secretKey = "offlinefaceservicesecretkey00001";
        if (spoil == QLatin1String("id")) call.secretId = "AKIDsomeoneelse";
        // The replaced body is itself well formed and names a photo that exists, so it is the
        // signature that must catch it, not the parsing or the fetch.
        if (spoil == QLatin1String("body")) call.bodySent = QJsonDocument(QJsonObject{{QStringLiteral("Url"), FileUrl(InRoot(QStringLiteral("face_astronaut.jpg")))}}).toJson(QJsonDocument::Compact);
        if (spoil == QLatin1String("old")) call.timestamp -= 600;
        if (spoil == QLatin1String("noauth")) call.withAuthorization = false;
        if (spoil == QLatin1String("version")) call.version = "2017-01-01";
        if (spoil == QLatin1String("action")) call.action = "SearchFaces";
        const QJsonObject response = Tencent(call);
        QCOMPARE(ErrorCode(response), code);
        // A refusal has to carry a request id like a success. This also fails if no answer came at
        // all, which the comparison of the code cannot notice in the valid row.
        QVERIFY(!response.value(QStringLiteral("RequestId")).toString().isEmpty());
        QCOMPARE(response.contains(QStringLiteral("Score")), code.isEmpty());
    }

    // Which photo addresses are served, through faceverify (error_code) and DetectLiveFace (Error.Code).
    void photoAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("baiduCode");
        QTest::addColumn<QString>("tencentCode");
        // One code for nearly all refusals, Baidu's 222204 likewise: the client is not told
        // whether a file is missing, outside the root or on a host that is not allowed.
        const QString dl = QStringLiteral("FailedOperation.ImageDownloadError");
        QTest::newRow("inside the root") << FileUrl(InRoot(QStringLiteral("face_hopper.jpg"))) << 0 << QString();
        QTest::newRow("link to a file inside") << FileUrl(InRoot(QStringLiteral("link_in.jpg"))) << 0 << QString();
        QTest::newRow("outside the root") << FileUrl(m_outside) << 222204 << dl;
        // Put together by hand so that the dots reach the service as written. From store/exams two
        // steps up lead to outside.jpg, which exists, so only the confinement to the root can
        // refuse it.
        QTest::newRow("../ escape") << QStringLiteral("file://") + m_root + QStringLiteral("/exams/../../outside.jpg") << 222204 << dl;
        // %2E is an encoded dot, so the same path appears once the address is decoded; a check
        // made on the encoded text alone would miss it.
        QTest::newRow("encoded ../ escape") << QStringLiteral("file://") + m_root + QStringLiteral("/exams/%2E%2E/%2E%2E/outside.jpg") << 222204 << dl;
        QTest::newRow("link out of the root") << FileUrl(InRoot(QStringLiteral("link_out.jpg"))) << 222204 << dl;
        QTest::newRow("the root itself") << FileUrl(m_root) << 222204 << dl;
        QTest::newRow("missing file") << FileUrl(InRoot(QStringLiteral("nothing.jpg"))) << 222204 << dl;
        // The path behind the host exists on this machine; it must be refused because of the host,
        // not looked up with the host ignored.
        QTest::newRow("file on another host") << QStringLiteral("file://example.org") + InRoot(QStringLiteral("face_hopper.jpg")) << 222204 << dl;
        QTest::newRow("ftp scheme") << QStringLiteral("ftp://127.0.0.1/face.jpg") << 222204 << dl;
        // Carries a good photo in the address itself, so the scheme is the only reason to refuse
        // it.
        QTest::newRow("data scheme") << QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(m_faceBytes.toBase64()) << 222204 << dl;
        QTest::newRow("not a URL") << QStringLiteral("face_hopper.jpg") << 222204 << dl;
        QTest::newRow("file over the size limit") << FileUrl(InRoot(QStringLiteral("big.jpg"))) << 222304 << "FailedOperation.ImageSizeExceed";
        QTest::newRow("http photo") << m_photos.url(QStringLiteral("/face.jpg")) << 0 << QString();
        QTest::newRow("http not found") << m_photos.url(QStringLiteral("/none.jpg")) << 222204 << dl;
        QTest::newRow("http over the size limit") << m_photos.url(QStringLiteral("/big.jpg")) << 222304 << "FailedOperation.ImageSizeExceed";
        QTest::newRow("http time-out") << m_photos.url(QStringLiteral("/slow.jpg")) << 222204 << dl;
        // The first address is allowed and the target is a real photo outside the root: a redirect
        // must not lead from http to a local file.
        QTest::newRow("http redirect to file") << m_photos.url(QStringLiteral("/to-file.jpg")) << 222204 << dl;
        QTest::newRow("http on a listed host") << m_listed.url(QStringLiteral("/face.jpg")) << 0 << QString();
        // Together with the row for the foreign host below, this shows that the allowed list is
        // applied to the target of a redirect as well, not only to the first address.
        QTest::newRow("http redirect to a listed host") << m_photos.url(QStringLiteral("/to-listed.jpg")) << 0 << QString();
        QTest::newRow("http on a host no setting allows") << m_foreign.url(QStringLiteral("/face.jpg")) << 222204 << dl;
        QTest::newRow("http redirect to a host no setting allows") << m_photos.url(QStringLiteral("/to-foreign.jpg")) << 222204 << dl;
        QTest::newRow("allowed host by another name") << QStringLiteral("http://localhost:%1/face.jpg").arg(m_photos.port()) << 222204 << dl;
        // What stands before the @ is user information, here made to look like the allowed host
        // and port; the host really addressed is the foreign server's. A check that only compares
        // the beginning of the address would let it through.
        QTest::newRow("allowed host named in the user info") << QStringLiteral("http://127.0.0.1:%1@127.0.0.1:%2/face.jpg").arg(m_photos.port()).arg(m_foreign.port()) << 222204 << dl;
        QTest::newRow("listed name on another port") << QStringLiteral("http://photos.example.org:8080/face.jpg") << 222204 << dl;
    }
    void photoAddresses()
    {
        QFETCH(QString, url);
        QFETCH(int, baiduCode);
        QFETCH(QString, tencentCode);
        // Refused addresses need no verdict on a photo, so those rows also run without the models.
        if (baiduCode == 0 && !m_bEngine)
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        // Each address goes through both protocols, because the two must agree on what is served.
        QCOMPARE(Baidu("faceverify", QJsonArray{UrlImage(url)}).json.value(QStringLiteral("error_code")).toInt(), baiduCode);
        TencentCall call;
        call.body = QJsonDocument(QJsonObject{{QStringLiteral("Url"), url}}).toJson(QJsonDocument::Compact);
        const QJsonObject response = Tencent(call);
        QCOMPARE(ErrorCode(response), tencentCode);
        // What a server answered never reaches the client.
        const QString message = response.value(QStringLiteral("Error")).toObject().value(QStringLiteral("Message")).toString();
        // The words come from the test's own servers, such as the foreign banner with its 418 and
        // the photo server's 404 "missing", or from a transfer error's text.
        for (const char* echo : {"banner", "418", "404", "missing", "Couldn't"})
            QVERIFY2(!message.contains(QLatin1String(echo)), qPrintable(message));
        // Checked per row, so that a request to the foreign server is reported at the address that
        // caused it.
        QCOMPARE(m_foreign.requestCount(), 0);
    }

    void baiduRequestErrors_data()
    {
        QTest::addColumn<QByteArray>("api");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        const QByteArray face = QJsonDocument(UrlImage(FileUrl(InRoot(QStringLiteral("face_hopper.jpg"))))).toJson(QJsonDocument::Compact);
        const QByteArray noFace = QJsonDocument(UrlImage(FileUrl(InRoot(QStringLiteral("noface_coffee.jpg"))))).toJson(QJsonDocument::Compact);
        QTest::newRow("not JSON") << QByteArray("match") << QByteArray("image=abc") << 222200;
        // The same valid photo, once: match compares two, so the number of images is at fault and
        // not the photo.
        QTest::newRow("match of one image") << QByteArray("match") << "[" + face + "]" << 222208;
        QTest::newRow("faceverify of none") << QByteArray("faceverify") << QByteArray("[]") << 222208;
        QTest::newRow("image missing") << QByteArray("faceverify") << QByteArray("[{\"image_type\":\"URL\"}]") << 222001;
        QTest::newRow("unknown image type") << QByteArray("faceverify") << QByteArray("[{\"image\":\"x\",\"image_type\":\"PNG\"}]") << 222015;
        QTest::newRow("bad base64") << QByteArray("faceverify") << QByteArray("[{\"image\":\"***\",\"image_type\":\"BASE64\"}]") << 222203;
        // Valid base64 this time, but the bytes are no photo. It shares 222203 with the row above,
        // where the base64 itself is broken.
        QTest::newRow("base64 not an image") << QByteArray("faceverify") << "[{\"image\":\"" + QByteArray("hello world").toBase64() + "\",\"image_type\":\"BASE64\"}]" << 222203;
        QTest::newRow("no face") << QByteArray("faceverify") << "[" + noFace + "]" << 222202;
        QTest::newRow("no face in one of two") << QByteArray("match") << "[" + face + "," + noFace + "]" << 222202;
    }
    void baiduRequestErrors()
    {
        QFETCH(QByteArray, api);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        // These two codes are left out without the models; the other rows are faults of the
        // request's form and need no engine.
        if (!m_bEngine && (code == 222202 || code == 222203))
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        const Reply r = Post(m_service.Port(), "/rest/2.0/face/v3/" + api + "?access_token=" + Token(m_service.Port()), body);
        // Baidu's protocol reports its errors in the body, so the HTTP status stays 200 even for a
        // bad request.
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value(QStringLiteral("error_code")).toInt(), code);
        QVERIFY(!r.json.value(QStringLiteral("error_msg")).toString().isEmpty());
    }

    // The service reports what the engine finds on the same bytes.
    void answersAreTheEngines_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::newRow("same person") << "face_astronaut.jpg" << "face_astronaut_derived.jpg";
        QTest::newRow("other person") << "face_astronaut.jpg" << "face_hopper.jpg";
    }
    void answersAreTheEngines()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        if (!m_bEngine)
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        // A file that cannot be read gives an empty array, which the checks on the engine's calls
        // below then catch.
        auto bytes = [this](const QString& name) {
            QFile f(InRoot(name));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        float engineScore = -1;
        // The reference values: the engine runs here on the same bytes the service gets, so the
        // test holds for any model version and no score is written down.
        QVERIFY(VQ_CompareImages(bytes(a), bytes(b), engineScore));
        VQFaceAnalysis live;
        QVERIFY(VQ_AnalyseImage(bytes(b), live, true));

        // Baidu: the second photo as base64, to cover that form too.
        const QJsonObject imgB{{QStringLiteral("image"), QString::fromLatin1(bytes(b).toBase64())},
                               {QStringLiteral("image_type"), QStringLiteral("BASE64")}};
        const Reply match = Baidu("match", QJsonArray{UrlImage(FileUrl(InRoot(a)), false), imgB});
        QCOMPARE(match.json.value(QStringLiteral("error_code")).toInt(), 0);
        const QJsonObject matchResult = match.json.value(QStringLiteral("result")).toObject();
        // The score travels as decimal text, so it is compared with a small tolerance and not for
        // equality.
        QVERIFY(std::fabs(matchResult.value(QStringLiteral("score")).toDouble() - engineScore) < 1e-3);
        QCOMPARE(matchResult.value(QStringLiteral("face_list")).toArray().size(), 2);

        const Reply verify = Baidu("faceverify", QJsonArray{UrlImage(FileUrl(InRoot(a))), UrlImage(FileUrl(InRoot(b)))});
        QCOMPARE(verify.json.value(QStringLiteral("error_code")).toInt(), 0);
        const QJsonObject vr = verify.json.value(QStringLiteral("result")).toObject();
        const QJsonArray faces = vr.value(QStringLiteral("face_list")).toArray();
        QCOMPARE(faces.size(), 2);
        // Entry 1 belongs to photo b, the one live was computed for; the order of face_list has to
        // follow the order of the request.
        const QJsonObject faceB = faces.at(1).toObject();
        QVERIFY(std::fabs(faceB.value(QStringLiteral("liveness")).toObject().value(QStringLiteral("livemapscore")).toDouble() - live.liveness) < 1e-5);
        QVERIFY(vr.value(QStringLiteral("face_liveness")).toDouble() <= live.liveness + 1e-5); // the weakest photo's, or less
        // The service sends whole pixels, so the engine's width is rounded the same way before
        // comparing.
        QCOMPARE(faceB.value(QStringLiteral("location")).toObject().value(QStringLiteral("width")).toInt(), int(std::lround(live.faces.first().w)));
        const QJsonObject q = faceB.value(QStringLiteral("quality")).toObject();
        // Scales the engine's exposure by 2.55 to Baidu's range: 100 becomes 255, 40 becomes 102.
        QCOMPARE(q.value(QStringLiteral("illumination")).toInt(), int(std::lround(live.exposure * 2.55)));
        QCOMPARE(q.value(QStringLiteral("completeness")).toInt(), 1);
        QVERIFY(q.value(QStringLiteral("blur")).toDouble() >= 0 && q.value(QStringLiteral("blur")).toDouble() <= 1);

        // Tencent.
        TencentCall cmp;
        cmp.action = "CompareFace";
        // One photo by address and one inline, so that both forms are covered in a single
        // comparison.
        cmp.body = QJsonDocument(QJsonObject{{QStringLiteral("UrlA"), FileUrl(InRoot(a))},
                                             {QStringLiteral("ImageB"), QString::fromLatin1(bytes(b).toBase64())}})
                       .toJson(QJsonDocument::Compact);
        const QJsonObject cr = Tencent(cmp);
        QCOMPARE(ErrorCode(cr), QString());
        QVERIFY(std::fabs(cr.value(QStringLiteral("Score")).toDouble() - engineScore) < 1e-3);

        TencentCall det;
        det.body = QJsonDocument(QJsonObject{{QStringLiteral("Url"), FileUrl(InRoot(b))}}).toJson(QJsonDocument::Compact);
        const QJsonObject dr = Tencent(det);
        QCOMPARE(ErrorCode(dr), QString());
        // The engine's liveness is a fraction and Tencent's score a percentage: 0.8 is reported as
        // 80. The yes-or-no answer turns at 0.5 of the engine's value.
        QVERIFY(std::fabs(dr.value(QStringLiteral("Score")).toDouble() - live.liveness * 100.0) < 1e-3);
        QCOMPARE(dr.value(QStringLiteral("IsLiveness")).toBool(), live.liveness >= 0.5);
    }

    // A faceverify series is judged photo by photo and answered by its weakest photo's engine score; a
    // photo without a face scores 0 (its entry empty, the others' indices kept); copies score the series 0.
    void baiduLivenessSeries_data()
    {
        QTest::addColumn<QStringList>("photos");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("copies"); // face_liveness 0 by the series analysis
        const QString hopper = QStringLiteral("face_hopper.jpg"), astronaut = QStringLiteral("face_astronaut.jpg");
        const QString cameraman = QStringLiteral("face_cameraman.jpg"), coffee = QStringLiteral("noface_coffee.jpg");
        const QString cat = QStringLiteral("animal_cat.jpg"), junk = QStringLiteral("junk");
        QTest::newRow("good photos") << QStringList{hopper, astronaut} << 0 << false;
        QTest::newRow("one low photo among good ones") << QStringList{hopper, cameraman, astronaut} << 0 << false;
        QTest::newRow("a faceless photo among good ones") << QStringList{hopper, coffee, astronaut} << 0 << false;
        // The photo without a face stands at index 0, so a service that left it out would put the
        // astronaut's entry there and fail the check by index.
        QTest::newRow("faceless first") << QStringList{cat, astronaut} << 0 << false;
        // Only when no photo at all has a face does the series become an error; with one face
        // among them, as in the rows above, it is answered with 0.
        QTest::newRow("every photo faceless") << QStringList{coffee, cat} << 222202 << false;
        QTest::newRow("copies of one photo") << QStringList{hopper, hopper, hopper} << 0 << true;
        // More photos than the engine analyses in one call (16), fewer than a request may carry (20).
        QTest::newRow("copies in a long series") << QStringList(QVector<QString>(19, QStringLiteral("face_astronaut_derived.jpg")).toList())
                                                 << 0 << true;
        // The faceless photo is no error by itself, but the unreadable one is, and its code has to
        // win although it comes second.
        QTest::newRow("an unreadable photo after a faceless one") << QStringList{coffee, junk, hopper} << 222203 << false;
        QTest::newRow("a photo not there") << QStringList{hopper, QStringLiteral("nothing.jpg")} << 222204 << false;
        // 11 x 88 kB by address: more than one request body may carry (3 x maxImageBytes and 64 kB).
        QTest::newRow("more photo bytes than a request body") << QStringList(QVector<QString>(11, hopper).toList()) << 222304 << false;
    }
    void baiduLivenessSeries()
    {
        QFETCH(QStringList, photos);
        QFETCH(int, code);
        QFETCH(bool, copies);
        if (!m_bEngine)
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        QJsonArray images;
        // One entry per photo, in the order sent; the unreadable and the missing photo keep an
        // empty analysis so that the indices match those of face_list.
        QVector<VQFaceAnalysis> engine;
        // The starting values leave the first score in charge, as scores lie between 0 and 1. With
        // scores of 0.9, 0 for a faceless photo and 0.8, weakest ends at 0 and strongest at 0.9.
        double weakest = 1, strongest = 0; // the engine's own scores, a faceless photo's 0
        for (const QString& name : photos) {
            VQFaceAnalysis a;
            if (name == QLatin1String("junk")) {
                images.append(QJsonObject{{QStringLiteral("image"), QString::fromLatin1(QByteArray("not a photo").toBase64())},
                                          {QStringLiteral("image_type"), QStringLiteral("BASE64")}});
            } else {
                images.append(UrlImage(FileUrl(InRoot(name))));
                QFile f(InRoot(name));
                if (f.open(QIODevice::ReadOnly))
                    VQ_AnalyseImage(f.readAll(), a, true);
            }
            engine.append(a);
            // Without a face the score is taken as 0 whatever the liveness field holds, as the
            // service is expected to do.
            const double score = a.faces.isEmpty() ? 0.0 : a.liveness;
            weakest = qMin(weakest, score);
            strongest = qMax(strongest, score);
        }
        // The service and its log are shared by all rows; remembering the length here lets the
        // last check look only at lines this call has written.
        const qint64 logBefore = m_service.Log().size();
        const Reply r = Baidu("faceverify", images);
        QCOMPARE(r.json.value(QStringLiteral("error_code")).toInt(), code);
        if (code != 0)
            return;
        const QJsonObject result = r.json.value(QStringLiteral("result")).toObject();
        const QJsonArray faces = result.value(QStringLiteral("face_list")).toArray();
        // Faceless photos have an entry too, an empty object, so the sizes are equal and entry i
        // belongs to photo i.
        QCOMPARE(faces.size(), photos.size());
        for (int i = 0; i < photos.size(); ++i) {
            const QJsonObject face = faces.at(i).toObject();
            QCOMPARE(face.isEmpty(), engine.at(i).faces.isEmpty());
            if (!face.isEmpty())
                QVERIFY(std::fabs(face.value(QStringLiteral("liveness")).toObject().value(QStringLiteral("livemapscore")).toDouble()
                                  - engine.at(i).liveness) < 1e-5);
        }
        // Distinct photos score differently, or the row could not tell the weakest from the best.
        QVERIFY(copies || weakest < strongest);
        // The default of -1 keeps a missing field from passing as the 0 that the rows with copies
        // expect.
        const double liveness = result.value(QStringLiteral("face_liveness")).toDouble(-1);
        QVERIFY2(std::fabs(liveness - (copies ? 0.0 : weakest)) < 1e-5, qPrintable(QStringLiteral("%1, the weakest photo %2").arg(liveness).arg(weakest)));
        // Confirms that the 0 came from recognising equal bytes and not from some photo that
        // happened to score nothing.
        if (copies)
            QVERIFY(m_service.Log().mid(int(logBefore)).contains("faceverify: face_liveness 0 (same bytes)"));
    }

    void tencentPhotoErrors_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("code");
        const QString face = FileUrl(InRoot(QStringLiteral("face_hopper.jpg")));
        const QString noFace = FileUrl(InRoot(QStringLiteral("noface_coffee.jpg")));
        QTest::newRow("no photo") << QByteArray("DetectLiveFace") << QJsonObject() << "InvalidParameterValue.ImageEmpty";
        // UrlA is fine, so the answer has to come from noticing that B is absent, not from judging
        // A alone.
        QTest::newRow("second photo missing") << QByteArray("CompareFace") << QJsonObject{{QStringLiteral("UrlA"), face}} << "InvalidParameterValue.ImageEmpty";
        QTest::newRow("no face") << QByteArray("DetectLiveFace") << QJsonObject{{QStringLiteral("Url"), noFace}} << "InvalidParameterValue.NoFaceInPhoto";
        QTest::newRow("no face in B") << QByteArray("CompareFace") << QJsonObject{{QStringLiteral("UrlA"), face}, {QStringLiteral("UrlB"), noFace}} << "InvalidParameterValue.NoFaceInPhoto";
        QTest::newRow("undecodable") << QByteArray("DetectLiveFace") << QJsonObject{{QStringLiteral("Image"), QString::fromLatin1(QByteArray("not a photo").toBase64())}} << "FailedOperation.ImageDecodeFailed";
    }
    void tencentPhotoErrors()
    {
        QFETCH(QByteArray, action);
        QFETCH(QJsonObject, params);
        QFETCH(QString, code);
        // An absent photo is noticed without the engine, so those two rows run in any case.
        if (!m_bEngine && code != QLatin1String("InvalidParameterValue.ImageEmpty"))
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        TencentCall call;
        call.action = action;
        call.body = QJsonDocument(params).toJson(QJsonDocument::Compact);
        QCOMPARE(ErrorCode(Tencent(call)), code);
    }

    // A script's background job inherits SIGINT ignored; the service must still stop on it.
    void stopsOnSigintAlsoWhenStartedIgnoringIt()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("int.ini"));
        QSettings(ini, QSettings::IniFormat).setValue(QStringLiteral("storage/root"), m_root);
        ServiceProcess svc;
        // A signal that is ignored stays ignored across fork and exec, so the service starts out
        // deaf to SIGINT, as a background job of a shell script would.
        void (*previous)(int) = std::signal(SIGINT, SIG_IGN);
        const bool started = svc.Start(ini, dir.filePath(QStringLiteral("svc.log")));
        // Restored before the result is checked: QVERIFY2 returns on failure and would leave this
        // test program ignoring Ctrl-C.
        std::signal(SIGINT, previous);
        QVERIFY2(started, qPrintable(svc.Why()));
        QCOMPARE(::kill(pid_t(svc.Pid()), SIGINT), 0);
        QCOMPARE(svc.WaitForExit(10000), 0);
    }

    void requestLimit()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("qps.ini"));
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), m_root);
            s.setValue(QStringLiteral("faceservice/qpsLimit"), 1);
        }
        ServiceProcess svc;
        QVERIFY2(svc.Start(ini, dir.filePath(QStringLiteral("svc.log"))), qPrintable(svc.Why()));
        // Three calls within well under two seconds: at least one is over one per second.
        QList<int> baidu;
        QStringList tencent;
        // A missing photo keeps the calls short and independent of the models; calls that are let
        // through answer 222204.
        const QJsonArray none{UrlImage(FileUrl(InRoot(QStringLiteral("nothing.jpg"))))};
        TencentCall call;
        call.body = "{}";
        // The two protocols take turns, but their answers are kept apart, because each has its own
        // way to say "too many": 18 for Baidu, RequestLimitExceeded for Tencent.
        for (int i = 0; i < 3; ++i) {
            baidu << Baidu("faceverify", none, svc.Port()).json.value(QStringLiteral("error_code")).toInt();
            tencent << ErrorCode(Tencent(call, svc.Port()));
        }
        QVERIFY2(baidu.contains(18), qPrintable(QString::number(baidu.count(18))));
        QVERIFY(tencent.contains(QStringLiteral("RequestLimitExceeded")));
        QCOMPARE(svc.Stop(), 0);
    }

    // Tokens carry their expiry and a signature: any instance with the same secret accepts them.
    void tokensAcrossInstances_data()
    {
        QTest::addColumn<QString>("secretA");
        QTest::addColumn<QString>("secretB");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("shared secret") << "tokens-shared-by-both-0123456789" << "tokens-shared-by-both-0123456789" << true;
        QTest::newRow("different secrets") << "tokens-of-instance-a-0123456789" << "tokens-of-instance-b-0123456789" << false;
        // Two empty secrets are equal as settings but must not make the tokens interchangeable;
        // each instance then uses a secret of its own.
        QTest::newRow("no secret set: one of its own each") << QString() << QString() << false;
    }
    void tokensAcrossInstances()
    {
        QFETCH(QString, secretA);
        QFETCH(QString, secretB);
        QFETCH(bool, accepted);
        QTemporaryDir dirA, dirB;
        ServiceProcess a, b;
        QVERIFY2(StartOwn(a, dirA, {{QStringLiteral("faceservice/tokenSecret"), secretA}}), qPrintable(a.Why()));
        QVERIFY2(StartOwn(b, dirB, {{QStringLiteral("faceservice/tokenSecret"), secretB}}), qPrintable(b.Why()));
        const QByteArray token = Token(a.Port());
        QVERIFY(!token.isEmpty());
        // A photo that is not there: 222204 shows the token was taken, 110 that it was not.
        const QByteArray body = QJsonDocument(QJsonArray{UrlImage(FileUrl(InRoot(QStringLiteral("nothing.jpg"))))}).toJson();
        const QByteArray target = "/rest/2.0/face/v3/faceverify?access_token=" + token;
        // The issuing instance has to take its own token in each row; without this a refusal by
        // the other one would prove little.
        QCOMPARE(Post(a.Port(), target, body).json.value(QStringLiteral("error_code")).toInt(), 222204);
        QCOMPARE(Post(b.Port(), target, body).json.value(QStringLiteral("error_code")).toInt(), accepted ? 222204 : 110);
        // The hint that tokens are not shared has to appear when no secret is set, and only then.
        QCOMPARE(a.Log().contains("valid at this instance only"), secretA.isEmpty());
        QCOMPARE(a.Stop(), 0);
        QCOMPARE(b.Stop(), 0);
    }

    void tamperedTokens_data()
    {
        QTest::addColumn<int>("field"); // of "24.<nonce>.<lifetime>.<expiry>.<signature>-offline"
        QTest::addColumn<QByteArray>("value");
        // A holder who could move the expiry would have a token for good; the signature covers
        // that field, so the change must be noticed.
        QTest::newRow("expiry moved later") << 3 << QByteArray("9999999999");
        QTest::newRow("another nonce") << 1 << QByteArray("00000000000000000000000000000000");
        QTest::newRow("signature changed") << 4 << QByteArray("0000000000000000000000000000000000000000-offline");
        // Leaves the suffix in place and nothing before it: an empty signature must not count as a
        // match.
        QTest::newRow("signature left out") << 4 << QByteArray("-offline");
    }
    void tamperedTokens()
    {
        QFETCH(int, field);
        QFETCH(QByteArray, value);
        QList<QByteArray> parts = Token(m_service.Port()).split('.');
        // The fields are replaced by index, so a token of another shape has to stop the test here;
        // field 4 is the last one and includes the "-offline" suffix.
        QCOMPARE(parts.size(), 5);
        // The other four parts stay as issued. 110 and not 222204 shows that the call ended at the
        // token and did not go on to the missing photo.
        parts[field] = value;
        const QByteArray body = QJsonDocument(QJsonArray{UrlImage(FileUrl(InRoot(QStringLiteral("nothing.jpg"))))}).toJson();
        QCOMPARE(Post(m_service.Port(), "/rest/2.0/face/v3/faceverify?access_token=" + parts.join('.'), body)
                     .json.value(QStringLiteral("error_code")).toInt(), 110);
    }

    // A photo the engine refuses is the photo's fault; only the engine's own failure is the service's.
    void refusedPhotos_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("baiduCode");
        QTest::addColumn<QString>("tencentCode");
        // The sample has more than 1000 pixels, so the engine refuses it although the file is in
        // order. That counts as a fault of the photo.
        QTest::newRow("over the engine's pixel limit") << "imgprocess/maxPixels" << "1000" << 222203 << "FailedOperation.ImageDecodeFailed";
        // Here the photo is good and the engine cannot work, which has to be reported as a server
        // error and not blamed on the photo.
        QTest::newRow("face models missing") << "imgprocess/modelDir" << m_tmp.filePath(QStringLiteral("no-models")) << 222201 << "FailedOperation.ServerError";
    }
    void refusedPhotos()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, baiduCode);
        QFETCH(QString, tencentCode);
        if (!m_bEngine && baiduCode == 222203)
            QSKIP("the face models are not installed (scripts/fetch-models.sh)");
        QTemporaryDir dir;
        ServiceProcess svc;
        QVERIFY2(StartOwn(svc, dir, {{key, value}}), qPrintable(svc.Why()));
        const QString face = FileUrl(InRoot(QStringLiteral("face_hopper.jpg")));
        QCOMPARE(Baidu("faceverify", QJsonArray{UrlImage(face)}, svc.Port()).json.value(QStringLiteral("error_code")).toInt(), baiduCode);
        // Both codes are checked for match as well as faceverify, since each call turns the
        // engine's refusal into an answer of its own kind.
        QCOMPARE(Baidu("match", QJsonArray{UrlImage(face, false), UrlImage(face, false)}, svc.Port()).json.value(QStringLiteral("error_code")).toInt(), baiduCode);
        TencentCall live;
        live.body = QJsonDocument(QJsonObject{{QStringLiteral("Url"), face}}).toJson(QJsonDocument::Compact);
        QCOMPARE(ErrorCode(Tencent(live, svc.Port())), tencentCode);
        TencentCall cmp;
        cmp.action = "CompareFace";
        cmp.body = QJsonDocument(QJsonObject{{QStringLiteral("UrlA"), face}, {QStringLiteral("UrlB"), face}}).toJson(QJsonDocument::Compact);
        QCOMPARE(ErrorCode(Tencent(cmp, svc.Port())), tencentCode);
        QCOMPARE(svc.Stop(), 0);
    }

    // Photos that take long (here: a store that never delivers) take the two fetch workers and two
    // places in their queue; the rest get the busy answer at once, the taken ones at their deadline,
    // and a token request is answered meanwhile. A stop lets the requests in flight end at their
    // deadline, no later.
    void heavyPhotosAreBounded()
    {
        HttpFixture store;
        store.setHandler([](const HttpFixture::Request&) { return HttpFixture::Reply::never(); });
        QVERIFY(store.start());
        QTemporaryDir dir;
        ServiceProcess svc;
        // Two workers and two places in the queue hold four requests; of the 16 sent, the others
        // have to be turned away at once. The request time-out of 1 s is far below the fetch
        // time-out of 30 s, so it is the deadline of the request that ends a fetch.
        QVERIFY2(StartOwn(svc, dir, {{QStringLiteral("storage/endpoint"), store.baseUrl()},
                                     {QStringLiteral("faceservice/judgeWorkers"), 2},
                                     {QStringLiteral("faceservice/fetchWorkers"), 2},
                                     {QStringLiteral("faceservice/maxPendingJobs"), 2},
                                     {QStringLiteral("faceservice/requestTimeoutMs"), 1000},
                                     {QStringLiteral("faceservice/fetchTimeoutMs"), 30000}}),
                 qPrintable(svc.Why()));
        const int port = svc.Port();
        // Taken once, before the threads start: Baidu() would ask for a token in each of them and
        // write to m_issued from several threads.
        const QByteArray token = Token(port);
        const QByteArray body = QJsonDocument(QJsonArray{UrlImage(store.url(QStringLiteral("/heavy.jpg")), false),
                                                         UrlImage(store.url(QStringLiteral("/heavy.jpg")), false)}).toJson();
        // Half of them Baidu matches, half Tencent comparisons, all on the same workers.
        const int kHeavy = 16;
        // Has its full size before the threads start, and each thread writes only its own element,
        // so no lock is needed; the results are read after the joins.
        std::vector<QString> answers(kHeavy);
        TencentCall compare;
        compare.action = "CompareFace";
        compare.body = QJsonDocument(QJsonObject{{QStringLiteral("UrlA"), store.url(QStringLiteral("/heavy.jpg"))},
                                                 {QStringLiteral("UrlB"), store.url(QStringLiteral("/heavy.jpg"))}})
                           .toJson(QJsonDocument::Compact);
        std::vector<std::thread> callers;
        for (int i = 0; i < kHeavy; ++i)
            callers.emplace_back([&, i] {
                if (i % 2) {
                    answers[size_t(i)] = ErrorCode(Tencent(compare, port));
                    return;
                }
                httplib::Client c("127.0.0.1", port);
                c.set_read_timeout(60, 0);
                auto res = c.Post(("/rest/2.0/face/v3/match?access_token=" + token).constData(), body.constData(),
                                  size_t(body.size()), "application/json");
                // A caller without an answer leaves its string empty, which matches neither
                // expected code below.
                if (res)
                    answers[size_t(i)] = QString::number(QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object()
                                                             .value(QStringLiteral("error_code")).toInt(-1));
            });
        // Two requests at the store mean that both fetch workers are occupied; only then does the
        // token request below show that it needs neither of them.
        QTRY_VERIFY_WITH_TIMEOUT(store.requestCount() >= 2, 10000);
        QVERIFY(!Token(port).isEmpty());
        for (std::thread& t : callers)
            t.join();
        // The same busy code is expected from all 16, whether turned away at once, ended at the
        // deadline or run out of time in the queue; odd indices were sent as Tencent calls.
        for (int i = 0; i < kHeavy; ++i)
            QCOMPARE(answers[size_t(i)], i % 2 ? QStringLiteral("RequestLimitExceeded") : QStringLiteral("18"));
        // Only the taken ones were ever started (a worker freed at a deadline may take a queued one).
        QVERIFY2(store.requestCount() <= 4, qPrintable(QString::number(store.requestCount())));

        // Both workers busy again; the stop comes all the same.
        callers.clear();
        for (int i = 0; i < 2; ++i)
            callers.emplace_back([&] {
                httplib::Client c("127.0.0.1", port);
                c.set_read_timeout(60, 0);
                c.Post(("/rest/2.0/face/v3/match?access_token=" + token).constData(), body.constData(), size_t(body.size()), "application/json");
            });
        // Gives the two requests time to reach the workers, so that the stop finds them in the
        // middle of a fetch.
        QTest::qWait(200);
        // The store still delivers nothing, so the service can end only because the requests run
        // into their 1 s deadline. The callers are joined afterwards, when their connections have
        // been answered or closed.
        QCOMPARE(svc.Stop(), 0);
        for (std::thread& t : callers)
            t.join();
        store.stop();
    }

    // A body over the limit is refused before it is buffered, however it is framed.
    void bodiesOverTheLimit_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("status");
        const QByteArray chunked = "Host: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The token in this row is made up, and yet 413 is expected: the size of the body has to
        // be decided before the token is looked at.
        QTest::newRow("POST chunked") << "POST /rest/2.0/face/v3/match?access_token=x HTTP/1.1\r\n" + chunked << true << 413;
        QTest::newRow("POST chunked token request") << "POST /oauth/2.0/token HTTP/1.1\r\n" + chunked << true << 413;
        // Announces 209715200 bytes, 200 MB and exactly what the loop below is ready to send; the
        // refusal can come from the header alone.
        QTest::newRow("POST with Content-Length") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n") << false << 413;
        // A POST that announces neither a length nor chunks. It is answered with 411, whatever
        // bytes follow.
        QTest::newRow("POST without a length") << QByteArray("POST /oauth/2.0/token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << false << 411;
        QTest::newRow("GET chunked") << "GET /rest/2.0/face/v3/match HTTP/1.1\r\n" + chunked << true << 400;
        QTest::newRow("PUT chunked") << "PUT / HTTP/1.1\r\n" + chunked << true << 400;
    }
    void bodiesOverTheLimit()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, chunked);
        QFETCH(int, status);
        QTemporaryDir dir;
        ServiceProcess svc;
        QVERIFY2(StartOwn(svc, dir, {{QStringLiteral("faceservice/maxImageBytes"), 100000}}), qPrintable(svc.Why()));
        // Lets the service handle one complete request before its memory is measured, so that what
        // a first request allocates is not counted against the refused body.
        QVERIFY(!Token(svc.Port()).isEmpty());
        const qint64 before = PeakMemoryKb(svc.Pid());
        QVERIFY(before > 0);

        RawClient c(svc.Port());
        QVERIFY(c.Connected());
        QVERIFY(c.Send(head));
        const QByteArray piece(64 * 1024, '[');
        // A chunk starts with its length in hexadecimal: 10000 is 65536, the size of piece. The
        // two must be changed together, or the service would see broken framing instead of a long
        // body.
        const QByteArray framed = chunked ? "10000\r\n" + piece + "\r\n" : piece;
        const qint64 total = 200LL * 1024 * 1024;
        qint64 sent = 0;
        // Ends when the service closes the connection and a send fails. sent counts the payload
        // only, and includes what merely sits in the socket buffers, so the check below allows far
        // more than the body limit itself.
        while (sent < total && c.Send(framed))
            sent += piece.size();
        const QByteArray answer = c.ReadAll();
        // The answer may be lost to the reset of a connection closed with unread data; never another one.
        if (!answer.isEmpty())
            QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.left(80).constData());
        QVERIFY2(sent < 32LL * 1024 * 1024, qPrintable(QString::number(sent)));
        const qint64 after = PeakMemoryKb(svc.Pid());
        // Both readings are in kB, so the allowance is 32 MB. A service that buffered the body
        // before refusing it would grow by up to 200 MB.
        QVERIFY2(after - before < 32 * 1024, qPrintable(QStringLiteral("%1 kB -> %2 kB").arg(before).arg(after)));
        QVERIFY(!Token(svc.Port()).isEmpty());
        // The two lines belong to the Token() calls before and after. In the row with the token
        // request, a handler run on the refused body could have added a third.
        QCOMPARE(svc.Log().count("baidu token issued"), 2); // the handler never ran on the refused body
        QCOMPARE(svc.Stop(), 0);
    }

    // Clients that send a byte now and then are cut at the deadline of the whole request, and
    // hold no thread others need meanwhile.
    void slowClients_data()
    {
        QTest::addColumn<QByteArray>("atOnce");
        QTest::addColumn<QByteArray>("byteByByte");
        // A complete and valid token request apart from its slowness: if one of them were served,
        // it would show as an additional issued token in the log.
        const QByteArray head = "POST /oauth/2.0/token?grant_type=client_credentials&client_id=" + kApiKey + "&client_secret=" + kSecretKey
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
        QTest::newRow("head one byte at a time") << QByteArray() << head;
        // 200 bytes at one per 100 ms take 20 s, far beyond the 3 s deadline, although no single
        // pause is long. A time-out that starts again with each byte would not catch this.
        QTest::newRow("body one byte at a time") << head << QByteArray(200, ' ');
    }
    void slowClients()
    {
        QFETCH(QByteArray, atOnce);
        QFETCH(QByteArray, byteByByte);
        QTemporaryDir dir;
        ServiceProcess svc;
        QVERIFY2(StartOwn(svc, dir, {{QStringLiteral("faceservice/readTimeoutMs"), 3000}}), qPrintable(svc.Why()));
        const int kSlow = 24;
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < kSlow; ++i) {
            // Held by pointer because RawClient can be neither copied nor moved.
            slow.emplace_back(new RawClient(svc.Port()));
            QVERIFY(slow.back()->Connected());
            QVERIFY(atOnce.isEmpty() || slow.back()->Send(atOnce));
        }
        // One byte every 100 ms: none of them could finish within the 6 s the test waits.
        std::vector<bool> closed(kSlow, false);
        int open = kSlow;
        QElapsedTimer t;
        t.start();
        for (int step = 0; open > 0 && t.elapsed() < 6000; ++step) {
            for (int i = 0; i < kSlow; ++i) {
                if (closed[size_t(i)])
                    continue;
                // Looks for the close first, because a send right after the peer has closed may
                // still succeed; the failed send is the second sign. Past the end of byteByByte,
                // mid() gives nothing and nothing is sent.
                if (slow[size_t(i)]->ClosedByPeer() || !slow[size_t(i)]->Send(byteByByte.mid(step, 1))) {
                    closed[size_t(i)] = true;
                    --open;
                }
            }
            // Some 300 ms in, well before the 3 s deadline: all 24 have to be connected still, and
            // another client has to get its token all the same.
            if (step == 3) {
                QCOMPARE(open, kSlow);
                QVERIFY(!Token(svc.Port()).isEmpty()); // while all of them are connected
            }
            QTest::qWait(100);
        }
        QCOMPARE(open, 0);
        // The one token is that of the Token() call above; none of the slow requests may have been
        // completed.
        QCOMPARE(svc.Log().count("baidu token issued"), 1);
        QCOMPARE(svc.Stop(), 0);
    }

    // Health, readiness and metrics of the shared service; the counters and histograms move with
    // the requests, and no secret or token shows in the exposition.
    void healthReadinessAndMetrics()
    {
        const int port = m_service.Port();
        const RawReply alive = RawGet("127.0.0.1", port, "/healthz");
        QCOMPARE(alive.status, 200);
        // Readiness changes while the models load after the start, so the test waits for the
        // answer to settle before judging it; a service without models settles as well, on another
        // answer.
        QTRY_VERIFY_WITH_TIMEOUT(!RawGet("127.0.0.1", port, "/readyz").body.contains("loading"), 20000);
        const RawReply ready = RawGet("127.0.0.1", port, "/readyz");
        QCOMPARE(ready.status, 200);
        QCOMPARE(ready.body, QByteArray("ready\n"));

        // The service is shared and has counted the requests of earlier tests, so only differences
        // between two readings can be compared with fixed numbers.
        const QByteArray before = Metrics(port);
        QVERIFY(!before.isEmpty());
        QVERIFY(!Token(port).isEmpty());
        const QJsonArray missing{UrlImage(FileUrl(InRoot(QStringLiteral("nothing.jpg"))))};
        // Each call from here to the second reading is part of the sums below: adding or removing
        // one means adjusting them.
        QCOMPARE(Baidu("faceverify", missing).json.value(QStringLiteral("error_code")).toInt(), 222204);
        TencentCall call;
        call.body = "{}";
        QCOMPARE(ErrorCode(Tencent(call)), QStringLiteral("InvalidParameterValue.ImageEmpty"));
        const QString face = FileUrl(InRoot(QStringLiteral("face_hopper.jpg")));
        const int matchCode = Baidu("match", QJsonArray{UrlImage(face, false), UrlImage(face, false)}).json.value(QStringLiteral("error_code")).toInt();
        QCOMPARE(matchCode, m_bEngine ? 0 : 222201);
        const QByteArray after = Metrics(port);
        QVERIFY(!after.isEmpty());

        auto moved = [&](const QByteArray& sample) { return Metric(after, sample) - Metric(before, sample); };
        // Three tokens: one asked here, one for each Baidu call.
        QCOMPARE(moved("faceservice_requests_total{api=\"baidu_token\",answer=\"ok\"}"), 3.0);
        // A photo that cannot be fetched is booked as the service's error, while the Tencent call
        // without any photo is booked as the client's.
        QCOMPARE(moved("faceservice_requests_total{api=\"baidu_faceverify\",answer=\"service_error\"}"), 1.0);
        QCOMPARE(moved("faceservice_requests_total{api=\"tencent_DetectLiveFace\",answer=\"client_error\"}"), 1.0);
        QCOMPARE(moved(m_bEngine ? "faceservice_requests_total{api=\"baidu_match\",answer=\"ok\"}"
                                 : "faceservice_requests_total{api=\"baidu_match\",answer=\"service_error\"}"), 1.0);
        QCOMPARE(moved("faceservice_busy_answers_total"), 0.0);
        // Both file photos fetched (the match's one address once); the match judged, the missing photo not.
        QCOMPARE(moved("faceservice_fetch_seconds_count"), 2.0);
        // The Tencent call and the match judged; the missing photo's error needs no judge worker.
        QCOMPARE(moved("faceservice_judge_seconds_count"), 2.0);
        // A gauge and not a counter: with no request running it has to be 0 itself, not just
        // unchanged.
        QCOMPARE(Metric(after, "faceservice_queue_depth{pool=\"judge\"}"), 0.0);
        QCOMPARE(Metric(after, "faceservice_draining"), 0.0);
        for (const QByteArray& secret : QList<QByteArray>{kSecretKey, kTencentKey} + m_issued)
            QVERIFY2(!after.contains(secret), secret.constData());
        // Only GET (and HEAD) reach them; a POST is an unknown request.
        QCOMPARE(Post(port, "/healthz", "{}").status, 404);
    }

    // Not ready, but alive, while a part the service needs is missing.
    void notReady_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("why");
        // Nothing is expected to listen on port 1 of this machine, so the connection is refused at
        // once and the row needs no time-out.
        QTest::newRow("object store unreachable") << "storage/endpoint" << "http://127.0.0.1:1" << QByteArray("object store cannot be reached");
        QTest::newRow("folder store missing") << "storage/root" << m_tmp.filePath(QStringLiteral("no-store")) << QByteArray("folder store's root");
        QTest::newRow("face models missing") << "imgprocess/modelDir" << m_tmp.filePath(QStringLiteral("no-models")) << QByteArray("face models are not loaded");
    }
    void notReady()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, why);
        QTemporaryDir dir;
        ServiceProcess svc;
        QVERIFY2(StartOwn(svc, dir, {{key, value}}), qPrintable(svc.Why()));
        QTRY_VERIFY_WITH_TIMEOUT(!RawGet("127.0.0.1", svc.Port(), "/readyz").body.contains("loading"), 20000);
        const RawReply ready = RawGet("127.0.0.1", svc.Port(), "/readyz");
        QCOMPARE(ready.status, 503);
        QVERIFY2(ready.body.contains(why), ready.body.constData());
        // Alive and ready are separate questions: a missing part must not make the process look
        // dead, or a supervisor would restart it in vain.
        QCOMPARE(RawGet("127.0.0.1", svc.Port(), "/healthz").status, 200);
        QCOMPARE(Metric(Metrics(svc.Port()), "faceservice_models_loaded"), key.startsWith(QLatin1String("imgprocess")) ? 0.0 : 1.0);
        QCOMPARE(svc.Stop(), 0);
    }

    // SIGTERM drains: the request in hand (its photo still being fetched) gets its real answer, no new
    // connection is accepted, a request begun before the signal is answered not ready, and the
    // service exits 0 once it has answered.
    void drainFinishesRequestsInHand()
    {
        HttpFixture store;
        store.setHandler([this](const HttpFixture::Request&) {
            HttpFixture::Reply r = HttpFixture::Reply::json(200, m_faceBytes);
            r.delayMs = 3000; // long enough for the checks below while it is in hand
            return r;
        });
        QVERIFY(store.start());
        QTemporaryDir dir;
        ServiceProcess svc;
        // The request may take 20 s, so the photo's delay of 3 s fits in, and a busy answer could
        // come only from the drain going wrong.
        QVERIFY2(StartOwn(svc, dir, {{QStringLiteral("storage/endpoint"), store.baseUrl()},
                                     {QStringLiteral("faceservice/requestTimeoutMs"), 20000}}),
                 qPrintable(svc.Why()));
        const int port = svc.Port();
        const QByteArray token = Token(port);
        const QString slow = store.url(QStringLiteral("/slow-face.jpg"));
        // Written by the caller's thread and read after the join; -1 stays if no answer with an
        // error code comes.
        int code = -1;
        std::thread caller([&] {
            const QByteArray body = QJsonDocument(QJsonArray{UrlImage(slow, false), UrlImage(slow, false)}).toJson();
            code = Post(port, "/rest/2.0/face/v3/match?access_token=" + token, body).json.value(QStringLiteral("error_code")).toInt(-1);
        });
        // Connected before the signal, with only the first line of its request sent. It is
        // completed after the signal, to see what a request gets that was begun but not yet in the
        // service's hands.
        RawClient begun(port);
        QVERIFY(begun.Connected());
        QVERIFY(begun.Send("GET /readyz HTTP/1.1\r\n"));
        // The store has been asked, so the match is in the middle of its fetch when SIGTERM
        // arrives.
        QTRY_VERIFY_WITH_TIMEOUT(store.requestCount() >= 1, 10000);

        QCOMPARE(::kill(pid_t(svc.Pid()), SIGTERM), 0);
        // kill() returns before the service has reacted; its log line tells when the drain has
        // begun and the checks below make sense.
        QTRY_VERIFY_WITH_TIMEOUT(svc.Log().contains("draining"), 10000);
        QVERIFY(!RawClient(port).Connected());
        // Asks for the connection to be closed so that ReadAll() ends with the answer and does not
        // wait for its time-out.
        QVERIFY(begun.Send("Host: service\r\nConnection: close\r\n\r\n"));
        const QByteArray notReady = begun.ReadAll();
        QVERIFY2(notReady.startsWith("HTTP/1.1 503") && notReady.contains("draining"), notReady.constData());
        caller.join();
        // 18 would mean that the drain cut the request short, -1 that the answer was lost. Any
        // other code is a real answer, and with the models it has to be 0.
        QVERIFY2(code != 18 && code != -1, qPrintable(QString::number(code)));
        if (m_bEngine)
            QCOMPARE(code, 0);
        QCOMPARE(svc.WaitForExit(30000), 0);
        QVERIFY(!svc.Log().contains("still in hand"));
        store.stop();
    }

    // SIGHUP takes over a changed limit without a restart, and says so in one line.
    void reloadOnSighup()
    {
        QTemporaryDir dir;
        ServiceProcess svc;
        QVERIFY2(StartOwn(svc, dir, {}), qPrintable(svc.Why()));
        TencentCall call;
        call.body = "{}";
        // Sends three calls in a row and counts the refused ones. The empty body would otherwise
        // end in ImageEmpty, so no photo or model is involved.
        auto limited = [&] {
            int n = 0;
            for (int i = 0; i < 3; ++i)
                n += ErrorCode(Tencent(call, svc.Port())) == QLatin1String("RequestLimitExceeded") ? 1 : 0;
            return n;
        };
        // Shows that no limit applies at first, so that the refusals after the signal can come
        // only from the new value.
        QCOMPARE(limited(), 0);
        // The temporary writes own.ini, the file made by StartOwn(), at the end of this statement;
        // the signal must come after that, or the service would read the old settings again.
        QSettings(dir.filePath(QStringLiteral("own.ini")), QSettings::IniFormat).setValue(QStringLiteral("faceservice/qpsLimit"), 1);
        QCOMPARE(::kill(pid_t(svc.Pid()), SIGHUP), 0);
        QTRY_VERIFY_WITH_TIMEOUT(svc.Log().contains("settings reloaded: qpsLimit 1"), 10000);
        // Three calls within well under two seconds: at least one is over one per second.
        QVERIFY(limited() >= 1);
        QCOMPARE(svc.Log().count("settings reloaded"), 1);
        QCOMPARE(svc.Stop(), 0);
    }

    // The service listens on the address it is given, and on no other.
    void listenAddress_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<bool>("byArgument");
        QTest::addColumn<QString>("printed");
        QTest::newRow("127.0.0.2 by the setting") << QByteArray("127.0.0.2") << false << "127.0.0.2";
        // An IPv6 address is printed in brackets, so that a port can follow its colons without
        // ambiguity.
        QTest::newRow("::1 by --listen") << QByteArray("::1") << true << "[::1]";
    }
    void listenAddress()
    {
        QFETCH(QByteArray, address);
        QFETCH(bool, byArgument);
        QFETCH(QString, printed);
        QString why;
        // A machine or container may have no IPv6 loopback; that says nothing about the service,
        // so the row is skipped with the reason.
        if (!CanBind(address, why))
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("listen.ini"));
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), m_root);
            if (!byArgument)
                s.setValue(QStringLiteral("faceservice/listenAddress"), QString::fromLatin1(address));
        }
        ServiceProcess svc;
        // When the address comes by argument, the settings file does not name one, so each row
        // tests one way alone.
        const QStringList args = byArgument ? QStringList{QStringLiteral("--listen"), QString::fromLatin1(address)} : QStringList();
        QVERIFY2(svc.Start(ini, dir.filePath(QStringLiteral("svc.log")), args), qPrintable(svc.Why()));
        QCOMPARE(svc.Address(), printed);
        QCOMPARE(RawGet(address, svc.Port(), "/healthz").status, 200);
        // RawClient connects to 127.0.0.1. A service that listened on all addresses would accept
        // it, although the request above would look just the same.
        QVERIFY(!RawClient(svc.Port()).Connected()); // not on 127.0.0.1
        QCOMPARE(svc.Stop(), 0);
    }

    // Under a two-core affinity the default worker counts follow the two cores, not the machine's.
    void workersFollowTheAffinity_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<int>("judge");
        QTest::addColumn<int>("fetch");
        // The fetch workers follow as twice the judge workers: 2 cores give 2 and 4, and
        // judgeWorkers 3 gives 6. Setting fetchWorkers does not act back on the judges, as the
        // last row shows.
        QTest::newRow("defaults") << QVariantMap() << 2 << 4;
        QTest::newRow("judgeWorkers set") << QVariantMap{{QStringLiteral("faceservice/judgeWorkers"), 3}} << 3 << 6;
        QTest::newRow("fetchWorkers set") << QVariantMap{{QStringLiteral("faceservice/fetchWorkers"), 5}} << 2 << 5;
    }
    void workersFollowTheAffinity()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(int, judge);
        QFETCH(int, fetch);
        const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
        if (taskset.isEmpty())
            QSKIP("no taskset on this machine (util-linux)");
        // Two of the cores this test may use (any two: a CI runner or a pinned run may exclude 0 and 1).
        cpu_set_t set;
        // If the affinity cannot be read the set stays empty, no core is found, and the test is
        // skipped below.
        CPU_ZERO(&set);
        QStringList cores;
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
                if (CPU_ISSET(c, &set))
                    cores << QString::number(c);
        if (cores.size() < 2)
            QSKIP("this test needs two cores it may run on");
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("own.ini"));
        {
            QSettings s(ini, QSettings::IniFormat);
            s.setValue(QStringLiteral("storage/root"), m_root);
            for (auto it = settings.cbegin(); it != settings.cend(); ++it)
                s.setValue(it.key(), it.value());
        }
        ServiceProcess svc;
        // The last argument is the command the service is started under, here "taskset -c" with
        // the two cores; the affinity set by it is kept by the program it runs. The empty list
        // before it means no arguments for the service.
        QVERIFY2(svc.Start(ini, dir.filePath(QStringLiteral("svc.log")), {}, {taskset, QStringLiteral("-c"), cores.join(QLatin1Char(','))}),
                 qPrintable(svc.Why()));
        const QByteArray metrics = Metrics(svc.Port());
        QCOMPARE(Metric(metrics, "faceservice_workers{pool=\"judge\"}"), double(judge));
        QCOMPARE(Metric(metrics, "faceservice_workers{pool=\"fetch\"}"), double(fetch));
        // The number in the log has to agree with the metric, since operators read either.
        QVERIFY2(svc.Log().contains(QStringLiteral("%1 judge workers").arg(judge).toUtf8()), svc.Log().constData());
        QCOMPARE(svc.Stop(), 0);
    }

    // A photo being fetched holds a fetch worker, not the only judge worker: a request with its
    // photo inline is judged meanwhile.
    void fetchesHoldNoJudgeWorker()
    {
        HttpFixture store;
        store.setHandler([](const HttpFixture::Request&) { return HttpFixture::Reply::never(); });
        QVERIFY(store.start());
        QTemporaryDir dir;
        ServiceProcess svc;
        // One judge worker and no waiting place make the test sharp: if a fetch held the judge,
        // the inline request would be answered busy at once.
        QVERIFY2(StartOwn(svc, dir, {{QStringLiteral("storage/endpoint"), store.baseUrl()},
                                     {QStringLiteral("faceservice/judgeWorkers"), 1},
                                     {QStringLiteral("faceservice/fetchWorkers"), 4},
                                     {QStringLiteral("faceservice/maxPendingJobs"), 0},
                                     {QStringLiteral("faceservice/requestTimeoutMs"), 6000},
                                     {QStringLiteral("faceservice/fetchTimeoutMs"), 30000}}),
                 qPrintable(svc.Why()));
        const int port = svc.Port();
        std::vector<QString> hung(2);
        std::vector<std::thread> callers;
        // The two photos have different addresses, so two requests at the store prove two fetches
        // under way.
        for (size_t i = 0; i < hung.size(); ++i)
            callers.emplace_back([&, i] {
                TencentCall live;
                live.body = QJsonDocument(QJsonObject{{QStringLiteral("Url"), store.url(QStringLiteral("/hung%1.jpg").arg(i))}})
                                .toJson(QJsonDocument::Compact);
                hung[i] = ErrorCode(Tencent(live, port));
            });
        QTRY_VERIFY_WITH_TIMEOUT(store.requestCount() >= 2, 10000);
        const QByteArray metrics = Metrics(port);
        // The state the test is about: both requests sit in fetch workers and the judge is free.
        // If this failed, the answer below would prove nothing.
        QCOMPARE(Metric(metrics, "faceservice_busy_workers{pool=\"fetch\"}"), 2.0);
        QCOMPARE(Metric(metrics, "faceservice_busy_workers{pool=\"judge\"}"), 0.0);
        // No place waits for the judge worker (maxPendingJobs 0): only a free one takes this request.
        const QJsonObject inline_{{QStringLiteral("image"), QString::fromLatin1(m_faceBytes.toBase64())},
                                  {QStringLiteral("image_type"), QStringLiteral("BASE64")}};
        const int code = Baidu("faceverify", QJsonArray{inline_}, port).json.value(QStringLiteral("error_code")).toInt(-1);
        // Without the models 222201 still shows that the judge worker took the request; a busy
        // answer would be 18.
        QCOMPARE(code, m_bEngine ? 0 : 222201);
        for (std::thread& t : callers)
            t.join();
        // The store never delivered: both were answered busy at their deadline.
        for (const QString& c : hung)
            QCOMPARE(c, QStringLiteral("RequestLimitExceeded"));
        QCOMPARE(svc.Stop(), 0);
        store.stop();
    }

    // A test program that dies while its service runs (an abort, or its runner's SIGKILL at a
    // time-out) leaves no service behind.
    void serviceEndsWithItsTest_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("the test aborts") << "abort";
        QTest::newRow("the test is killed") << "kill";
    }
    void serviceEndsWithItsTest()
    {
        QFETCH(QString, mode);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("service.pid"));
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The variable makes the new process take the way through RunProbe(); the mode and the
        // file for the pid travel in it, joined by a colon.
        env.insert(QStringLiteral("DVZ_SERVICE_PROBE"), mode + QLatin1Char(':') + pidFile);
        env.insert(QStringLiteral("QTEST_DISABLE_STACK_DUMP"), QStringLiteral("1"));
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs this same test program. Naming a single test keeps the run short should the probe
        // fail, but initTestCase is run first in any case, and there the probe dies.
        probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("baiduTokenRequest")}); // never reached
        // The size of a missing file is 0, so this waits for the file to be created and written,
        // which happens once the service is up.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 30000);
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const qint64 pid = f.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
        if (mode == QLatin1String("kill"))
            probe.kill();
        // waitForFinished() returns false for a process that has already ended, and the event loop
        // in the wait above may have noticed the abort by then; hence the look at the state first.
        QVERIFY(probe.state() == QProcess::NotRunning || probe.waitForFinished(20000));
        // Both ways end the probe by a signal. A normal exit would mean that it returned, ran its
        // destructors and so did not test what it should.
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        // The service needs a moment to notice its parent's death, so its end is waited for and
        // not checked once.
        QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(pid), 10000);
    }

    // A burst of connections waits in the listen backlog while the service is busy accepting.
    void burstOfConnections()
    {
        QTemporaryDir dir;
        ServiceProcess svc;
        QVERIFY2(StartOwn(svc, dir, {}), qPrintable(svc.Why()));
        // Stopped, the service accepts nothing: every connection has to wait in the backlog.
        QCOMPARE(::kill(pid_t(svc.Pid()), SIGSTOP), 0);
        const int kBurst = 24;
        std::vector<std::unique_ptr<RawClient>> burst;
        // Non-blocking, so that all 24 connects are started at once and no slow one holds up those
        // after it.
        for (int i = 0; i < kBurst; ++i)
            burst.emplace_back(new RawClient(svc.Port(), false));
        int connected = 0;
        QElapsedTimer t;
        t.start();
        // The connections share one budget of 800 ms: after 300 ms the next one may wait 500, and
        // after 800 each is only looked at once. A connect dropped by a full backlog is tried
        // again by the kernel after about a second, so it would come too late to be counted.
        for (auto& c : burst)
            connected += c->ConnectedWithin(int(qMax<qint64>(0, 800 - t.elapsed()))) ? 1 : 0;
        // Continued before the result is checked: a failing check returns at once, and a stopped
        // process would not act on SIGTERM.
        QCOMPARE(::kill(pid_t(svc.Pid()), SIGCONT), 0);
        QCOMPARE(connected, kBurst);
        QVERIFY(!Token(svc.Port()).isEmpty());
        QCOMPARE(svc.Stop(), 0);
    }
};

// A console program with a QCoreApplication only, so it needs no display. The class with Q_OBJECT
// is defined in this source file, which is why the generated moc code has to be included below it.
QTEST_GUILESS_MAIN(TestFaceService)
#include "tst_faceservice.moc"
