// The offline face service's request handling, through its HTTP server on 127.0.0.1: the routes'
// JSON bodies (Baidu match and faceverify, Tencent CompareFace and DetectLiveFace), the token
// request, the TC3 header check, and requests as raw bytes.
//
// Input: parts separated by a line "--". Part 0 picks the request the harness builds:
//   "baidu match" / "baidu verify"   a POST with a valid access token; part 1 is the body
//   "baidu token"                    a POST to the token route; part 1 is the form body
//   "tencent ACTION VERSION"         a POST signed as the Tencent wrapper signs it; part 1 is the body
//   "raw"                            part 1 is sent as it is (the whole request, CRLF line ends)
// In the bodies, "@store@" stands for the file URL of the folder store, which holds
// fuzz-bucket/photo.jpg.
// Photos fetched by URL never leave the process: connections other than the harness's own to the
// service are refused here, and no host name is looked up.

#include "faceservice.h"
#include "fuzzcommon.h"
#include "tc3signer_p.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace
{
thread_local bool t_bHarness = false;
int g_iPort = 0;
QByteArray g_baToken;
FaceServiceSettings g_st;

// A socket connected to the service, or -1 with errno set. A signal that interrupts the connect
// (libFuzzer's timer) does not end it: the connection goes on, and is waited for.
int ConnectToService()
{
    t_bHarness = true;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(g_iPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    t_bHarness = false;
    if (rc != 0 && fd >= 0 && errno == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        while ((rc = poll(&p, 1, 30000)) < 0 && errno == EINTR) {
        }
        int iError = rc > 0 ? 0 : ETIMEDOUT;
        socklen_t iLen = sizeof iError;
        if (rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &iError, &iLen) != 0)
            iError = errno;
        rc = iError ? -1 : 0;
        errno = iError;
    }
    if (rc != 0 && fd >= 0) {
        const int iError = errno;
        close(fd);
        errno = iError;
    }
    return rc == 0 ? fd : -1;
}

// One exchange: the request, then the whole answer until the service closes. Empty on no answer.
// bHalfClose ends the sending side after the request, for raw requests that may never end by
// themselves (the server may then drop its answer).
QByteArray Exchange(const QByteArray& request, bool bHalfClose = false)
{
    const int fd = ConnectToService();
    if (fd < 0)
        DvzFuzz::Fail(("cannot reach the service: " + QByteArray(std::strerror(errno))).constData());
    for (int at = 0; at < request.size();) {
        const ssize_t n = send(fd, request.constData() + at, size_t(request.size() - at), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue; // libFuzzer's timer signal
        if (n <= 0)
            break; // the service may close early on a bad request
        at += int(n);
    }
    if (bHalfClose)
        shutdown(fd, SHUT_WR);
    QByteArray answer;
    char buf[16384];
    const qint64 iDeadline = QDateTime::currentMSecsSinceEpoch() + 30000;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int iWaitMs = int(qMax<qint64>(0, iDeadline - QDateTime::currentMSecsSinceEpoch()));
        const int r = poll(&p, 1, iWaitMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            DvzFuzz::Fail("the service did not answer within 30 s");
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, int(n));
    }
    // No TIME_WAIT left behind: the connection ends with a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    return answer;
}

QByteArray Post(const QByteArray& target, const QList<QByteArray>& headers, const QByteArray& body)
{
    QByteArray r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(g_iPort)
        + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const QByteArray& h : headers)
        r += h + "\r\n";
    return r + "\r\n" + body;
}

QJsonObject JsonBody(const QByteArray& answer)
{
    const int at = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 ") || at < 0)
DvzFuzz::Fail("the service's answer is not an HTTP response");
    const QJsonDocument doc = QJsonDocument::fromJson(answer.mid(at + 4));
    if (!doc.isObject())
        DvzFuzz::Fail("the service's answer is not a JSON object");
    return doc.object();
}
} // namespace

// Harness only: everything but the harness's connection to the service is refused, so that a photo
// address never reaches another server, and no name is looked up.
extern "C" int connect(int fd, const sockaddr* pAddr, socklen_t iLen)
{
    using Fn = int (*)(int, const sockaddr*, socklen_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
    if (t_bHarness)
        return real(fd, pAddr, iLen);
    errno = ECONNREFUSED;
    return -1;
}

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** ppResult)
{
    if (ppResult)
        *ppResult = nullptr;
    return EAI_NONAME;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    DvzFuzz::Setup(argc, argv);
    const QDir work(DvzFuzz::WorkDir().path());
    work.mkpath(QStringLiteral("store/fuzz-bucket"));
    QFile photo(work.filePath(QStringLiteral("store/fuzz-bucket/photo.jpg")));
    QFile sample(QStringLiteral(DVZ_SAMPLES_DIR "/face_astronaut_derived.jpg"));
    if (!photo.open(QIODevice::WriteOnly) || !sample.open(QIODevice::ReadOnly) || photo.write(sample.readAll()) <= 0)
        DvzFuzz::Fail("cannot prepare the folder store");
    photo.close();
    g_st.strStoreRoot = work.filePath(QStringLiteral("store"));
    g_st.iMaxImageBytes = 256 * 1024;
    g_st.iFetchTimeoutMs = 2000;

    static FaceService service(g_st);
    g_iPort = service.Bind(0, QStringLiteral("127.0.0.1"));
    if (g_iPort <= 0)
        DvzFuzz::Fail("the service cannot bind");
    std::thread([] { service.Serve(); }).detach();
    // The first exchange waits for the server to listen, and fetches the token of the Baidu routes.
    for (int i = 0; i < 100 && g_baToken.isEmpty(); ++i) {
        const int fd = ConnectToService();
        if (fd < 0) {
            usleep(50000);
            continue;
        }
        close(fd);
        const QByteArray body = "grant_type=client_credentials&client_id=" + g_st.strBaiduApiKey.toUtf8()
            + "&client_secret=" + g_st.strBaiduSecretKey.toUtf8();
        g_baToken = JsonBody(Exchange(Post("/oauth/2.0/token", {"Content-Type: application/x-www-form-urlencoded"}, body)))
                        .value(QStringLiteral("access_token")).toString().toUtf8();
    }
    if (g_baToken.isEmpty())
        DvzFuzz::Fail("no access token from the service");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize)
{
    const QList<QByteArray> parts = DvzFuzz::Parts(pData, iSize);
    const QList<QByteArray> call = DvzFuzz::FirstLine(parts.first()).simplified().split(' ');
    QByteArray body = parts.value(1);
    body.replace("@store@", QUrl::fromLocalFile(g_st.strStoreRoot).toEncoded());
    const QByteArray kind = call.value(0) + ' ' + call.value(1);

    if (call.value(0) == "raw") {
        const QByteArray answer = Exchange(body, true);
        DVZ_FUZZ_CHECK(answer.isEmpty() || answer.startsWith("HTTP/1.1 "));
        return 0;
    }
    if (kind == "baidu match" || kind == "baidu verify") {
        const QByteArray path = kind == "baidu match" ? "/rest/2.0/face/v3/match" : "/rest/2.0/face/v3/faceverify";
        const QJsonObject o = JsonBody(Exchange(Post(path + "?access_token=" + g_baToken, {"Content-Type: application/json"}, body)));
        DVZ_FUZZ_CHECK(o.value(QStringLiteral("error_code")).isDouble());
        if (o.value(QStringLiteral("error_code")).toInt() == 0)
            DVZ_FUZZ_CHECK(o.value(QStringLiteral("result")).isObject());
        return 0;
    }
    if (kind == "baidu token") {
        const QJsonObject o = JsonBody(Exchange(Post("/oauth/2.0/token", {"Content-Type: application/x-www-form-urlencoded"}, body)));
        DVZ_FUZZ_CHECK(o.contains(QStringLiteral("access_token")) != o.contains(QStringLiteral("error")));
        return 0;
    }
    if (call.value(0) == "tencent") {
        const qint64 iNow = QDateTime::currentSecsSinceEpoch();
        // Header values the wrapper could send: the harness builds the headers, the body is the input.
        auto token = [](QByteArray b, int iMax) {
            QByteArray out;
            for (const char c : b.left(iMax))
                if (QChar::isLetterOrNumber(uchar(c)) && uchar(c) < 0x80)
                    out += c;
                else if (c == '-' || c == '.' || c == '_')
                    out += c;
            return out;
        };
        QByteArray action = token(call.value(1), 64);
        const QByteArray version = token(call.value(2), 32);
        if (action.isEmpty())
            action = "CompareFace"; // an empty action header is no Tencent request at all

        const QByteArray host = "127.0.0.1:" + QByteArray::number(g_iPort);
        const QList<Tc3::Header> listSigned = {{"Content-Type", "application/json; charset=utf-8"}, {"Host", host}, {"X-TC-Action", action}};
        const QByteArray auth = Tc3::Sign(g_st.strTencentSecretId.toUtf8(), g_st.strTencentSecretKey.toUtf8(), "iai", iNow, "/",
                                          listSigned, body);
        QByteArray r = "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const Tc3::Header& h : listSigned)
            r += h.first + ": " + h.second + "\r\n";
        r += "X-TC-Timestamp: " + QByteArray::number(iNow) + "\r\nX-TC-Version: " + version + "\r\nAuthorization: " + auth
            + "\r\n\r\n" + body;
        const QJsonObject resp = JsonBody(Exchange(r)).value(QStringLiteral("Response")).toObject();
        DVZ_FUZZ_CHECK(resp.value(QStringLiteral("RequestId")).isString());
        // A correctly signed request is never refused for its signature.
        DVZ_FUZZ_CHECK(!resp.value(QStringLiteral("Error")).toObject().value(QStringLiteral("Code")).toString()
                            .startsWith(QLatin1String("AuthFailure")));
        return 0;
    }
    return 0;
}
