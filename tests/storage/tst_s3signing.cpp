// The SigV4 signer against the examples published with AWS Signature Version 4, and the S3 request
// side (names, addressing styles, content types) built on it.

#include "s3request_p.h"
#include "sigv4_p.h"

#include <QUrlQuery>
#include <QtTest>

namespace
{
const QByteArray kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const QByteArray kIamSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const QByteArray kKeyId = "AKIAIOSFODNN7EXAMPLE";
const QByteArray kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QList<SigV4::Pair> Pairs(const QByteArray& text, char sep, char eq)
{
    QList<SigV4::Pair> out;
    for (const QByteArray& item : text.split(sep)) {
        if (item.isEmpty())
            continue;
        const int i = item.indexOf(eq);
        out.append(i < 0 ? SigV4::Pair(item, QByteArray()) : SigV4::Pair(item.left(i), item.mid(i + 1)));
    }
    return out;
}
} // namespace

class TestS3Signing : public QObject
{
    Q_OBJECT
private slots:
    void headerSignature_data();
    void headerSignature();
    void canonicalRequestOfGetObject();
    void iamDerivedValues();
    void presignedGet();
    void uriEncode_data();
    void uriEncode();
    void canonicalHeadersTrimAndJoin();
    void target_data();
    void target();
    void names_data();
    void names();
    void contentType_data();
    void contentType();
    void signedPutIsSelfConsistent();
};

void TestS3Signing::headerSignature_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("uri");
    QTest::addColumn<QByteArray>("query");   // name=value&...
    QTest::addColumn<QByteArray>("headers"); // name:value|...
    QTest::addColumn<QByteArray>("payloadHash");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("amzDate");
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<QByteArray>("signedHeaders");
    QTest::addColumn<QByteArray>("signature");

    QTest::newRow("S3 GET object with range")
        << QByteArray("GET") << QByteArray("/test.txt") << QByteArray()
        << QByteArray("Host:examplebucket.s3.amazonaws.com|Range:bytes=0-9|x-amz-content-sha256:" + kEmptyHash
                      + "|x-amz-date:20130524T000000Z")
        << kEmptyHash << kS3Secret << QByteArray("20130524T000000Z") << QByteArray("s3")
        << QByteArray("host;range;x-amz-content-sha256;x-amz-date")
        << QByteArray("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    QTest::newRow("S3 PUT object with storage class")
        << QByteArray("PUT") << SigV4::UriEncode("/test$file.text", false) << QByteArray()
        << QByteArray("Host:examplebucket.s3.amazonaws.com|Date:Fri, 24 May 2013 00:00:00 GMT"
                      "|x-amz-date:20130524T000000Z|x-amz-storage-class:REDUCED_REDUNDANCY"
                      "|x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072")
        << QByteArray("44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072") << kS3Secret
        << QByteArray("20130524T000000Z") << QByteArray("s3")
        << QByteArray("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class")
        << QByteArray("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
    QTest::newRow("S3 GET bucket lifecycle")
        << QByteArray("GET") << QByteArray("/") << QByteArray("lifecycle")
        << QByteArray("Host:examplebucket.s3.amazonaws.com|x-amz-date:20130524T000000Z|x-amz-content-sha256:"
                      + kEmptyHash)
        << kEmptyHash << kS3Secret << QByteArray("20130524T000000Z") << QByteArray("s3")
        << QByteArray("host;x-amz-content-sha256;x-amz-date")
        << QByteArray("fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
    QTest::newRow("S3 list objects, query out of order")
        << QByteArray("GET") << QByteArray("/") << QByteArray("prefix=J&max-keys=2")
        << QByteArray("Host:examplebucket.s3.amazonaws.com|x-amz-date:20130524T000000Z|x-amz-content-sha256:"
                      + kEmptyHash)
        << kEmptyHash << kS3Secret << QByteArray("20130524T000000Z") << QByteArray("s3")
        << QByteArray("host;x-amz-content-sha256;x-amz-date")
        << QByteArray("34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
    QTest::newRow("IAM ListUsers")
        << QByteArray("GET") << QByteArray("/") << QByteArray("Action=ListUsers&Version=2010-05-08")
        << QByteArray("Host:iam.amazonaws.com|Content-Type:application/x-www-form-urlencoded; charset=utf-8"
                      "|X-Amz-Date:20150830T123600Z")
        << kEmptyHash << kIamSecret << QByteArray("20150830T123600Z") << QByteArray("iam")
        << QByteArray("content-type;host;x-amz-date")
        << QByteArray("5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

void TestS3Signing::headerSignature()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, uri);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, payloadHash);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, amzDate);
    QFETCH(QByteArray, service);
    QFETCH(QByteArray, signedHeaders);
    QFETCH(QByteArray, signature);

    SigV4::Request req;
    req.method = method;
    req.canonicalUri = uri;
    req.query = Pairs(query, '&', '=');
    req.headers = Pairs(headers, '|', ':');
    req.payloadHash = payloadHash;
    const SigV4::Scope scope{"us-east-1", service};

    const QByteArray auth = SigV4::AuthorizationHeader(req, {kKeyId, secret}, amzDate, scope);
    QCOMPARE(auth, QByteArray("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/" + amzDate.left(8) + "/us-east-1/"
                              + service + "/aws4_request,SignedHeaders=" + signedHeaders + ",Signature=" + signature));
}

void TestS3Signing::canonicalRequestOfGetObject()
{
    SigV4::Request req;
    req.method = "GET";
    req.canonicalUri = "/test.txt";
    req.headers = Pairs("Host:examplebucket.s3.amazonaws.com|Range:bytes=0-9|x-amz-content-sha256:" + kEmptyHash
                            + "|x-amz-date:20130524T000000Z",
                        '|', ':');
    req.payloadHash = kEmptyHash;
    const QByteArray creq = SigV4::CanonicalRequest(req);
    QCOMPARE(creq, QByteArray("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                              "x-amz-content-sha256:" + kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n"
                              "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash));
    QCOMPARE(SigV4::StringToSign("20130524T000000Z", {"us-east-1", "s3"}, creq),
             QByteArray("AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                        "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972"));
}

void TestS3Signing::iamDerivedValues()
{
    const SigV4::Scope scope{"us-east-1", "iam"};
    QCOMPARE(SigV4::SigningKey(kIamSecret, "20150830T123600Z", scope).toHex(),
             QByteArray("c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"));
    SigV4::Request req;
    req.method = "GET";
    req.canonicalUri = "/";
    req.query = Pairs("Action=ListUsers&Version=2010-05-08", '&', '=');
    req.headers = Pairs("Host:iam.amazonaws.com|Content-Type:application/x-www-form-urlencoded; charset=utf-8"
                        "|X-Amz-Date:20150830T123600Z",
                        '|', ':');
    req.payloadHash = kEmptyHash;
    QCOMPARE(SigV4::HexSha256(SigV4::CanonicalRequest(req)),
             QByteArray("f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59"));
}

void TestS3Signing::presignedGet()
{
    SigV4::Request req;
    req.method = "GET";
    req.canonicalUri = "/test.txt";
    req.headers = {{"Host", "examplebucket.s3.amazonaws.com"}};
    const QList<SigV4::Pair> q =
        SigV4::PresignQuery(req, {kKeyId, kS3Secret}, "20130524T000000Z", {"us-east-1", "s3"}, 86400);
    const QList<SigV4::Pair> expected = {
        {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
        {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
        {"X-Amz-Date", "20130524T000000Z"},
        {"X-Amz-Expires", "86400"},
        {"X-Amz-SignedHeaders", "host"},
        {"X-Amz-Signature", "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"}};
    QCOMPARE(q, expected);

    // The same through the S3 request side, as the URL a face service would fetch.
    const S3Request::Target t = S3Request::MakeTarget(QUrl("https://s3.amazonaws.com"), false, "examplebucket", "test.txt");
    const QUrl url = S3Request::MakePresignedGet(t, {kKeyId, kS3Secret}, {"us-east-1", "s3"},
                                                 QDateTime(QDate(2013, 5, 24), QTime(0, 0), Qt::UTC), 86400);
    QCOMPARE(url.toString(QUrl::FullyEncoded),
             QStringLiteral("https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
                            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
                            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"));
}

void TestS3Signing::uriEncode_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<bool>("encodeSlash");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("unreserved stay") << QByteArray("AZaz09-._~") << true << QByteArray("AZaz09-._~");
    QTest::newRow("space is %20, not +") << QByteArray("a b") << false << QByteArray("a%20b");
    QTest::newRow("reserved, upper-case hex") << QByteArray("+*=&$") << false << QByteArray("%2B%2A%3D%26%24");
    QTest::newRow("slash kept in paths") << QByteArray("a/b") << false << QByteArray("a/b");
    QTest::newRow("slash encoded in query") << QByteArray("a/b") << true << QByteArray("a%2Fb");
    QTest::newRow("UTF-8 bytes") << QString::fromUtf8("é").toUtf8() << false << QByteArray("%C3%A9");
}

void TestS3Signing::uriEncode()
{
    QFETCH(QByteArray, in);
    QFETCH(bool, encodeSlash);
    QFETCH(QByteArray, out);
    QCOMPARE(SigV4::UriEncode(in, encodeSlash), out);
}

void TestS3Signing::canonicalHeadersTrimAndJoin()
{
    QByteArray names;
    const QByteArray block =
        SigV4::CanonicalHeaders({{"X-B", "  two   words  "}, {"x-a", "1"}, {"X-A", "2"}, {"Host", "h"}}, &names);
    QCOMPARE(block, QByteArray("host:h\nx-a:1,2\nx-b:two words\n"));
    QCOMPARE(names, QByteArray("host;x-a;x-b"));
}

void TestS3Signing::target_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("pathStyle");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("host");

    QTest::newRow("virtual-hosted") << "https://s3.eu-central-1.amazonaws.com" << false << "a/b.jpg"
                                    << QByteArray("https://lumenvault.s3.eu-central-1.amazonaws.com/a/b.jpg")
                                    << QByteArray("lumenvault.s3.eu-central-1.amazonaws.com");
    QTest::newRow("path-style with port") << "http://store.example:9000" << true << "a/b.jpg"
                                          << QByteArray("http://store.example:9000/lumenvault/a/b.jpg")
                                          << QByteArray("store.example:9000");
    QTest::newRow("default port left out") << "https://store.example:443/" << true << "k"
                                           << QByteArray("https://store.example/lumenvault/k")
                                           << QByteArray("store.example");
    QTest::newRow("IP endpoint falls back to path-style") << "http://127.0.0.1:4567" << false << "k.jpg"
                                                          << QByteArray("http://127.0.0.1:4567/lumenvault/k.jpg")
                                                          << QByteArray("127.0.0.1:4567");
    QTest::newRow("endpoint path prefix kept") << "http://gw.example/s3/" << true << "k"
                                               << QByteArray("http://gw.example/s3/lumenvault/k")
                                               << QByteArray("gw.example");
    QTest::newRow("key bytes encoded, slashes kept") << "http://gw.example" << true << "dir/a b+c.JPG"
                                                     << QByteArray("http://gw.example/lumenvault/dir/a%20b%2Bc.JPG")
                                                     << QByteArray("gw.example");
}

void TestS3Signing::target()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, pathStyle);
    QFETCH(QString, key);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, host);
    const S3Request::Target t = S3Request::MakeTarget(QUrl(endpoint), pathStyle, QStringLiteral("lumenvault"), key);
    QCOMPARE(S3Request::TargetUrl(t).toEncoded(), url);
    QCOMPARE(t.host, host);
    QCOMPARE(t.origin + t.canonicalUri, url);
}

void TestS3Signing::names_data()
{
    QTest::addColumn<bool>("isBucket");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("default bucket") << true << "lumenvault" << true;
    QTest::newRow("bucket with dots and dashes") << true << "exam-2026.photos" << true;
    QTest::newRow("bucket too short") << true << "ab" << false;
    QTest::newRow("bucket upper case") << true << "Lumenvault" << false;
    QTest::newRow("bucket with slash") << true << "a/b" << false;
    QTest::newRow("bucket ..") << true << "a..b" << false;
    QTest::newRow("bucket like an IP") << true << "192.168.5.4" << false;
    QTest::newRow("bucket empty") << true << "" << false;
    QTest::newRow("key of the upload step") << false << "examserver/examMonitorData/img/faceComp/0123abcd.jpg" << true;
    QTest::newRow("key ending in a dot") << false << "p/0123abcd." << true;
    QTest::newRow("key empty") << false << "" << false;
    QTest::newRow("key absolute") << false << "/etc/passwd" << false;
    QTest::newRow("key with ..") << false << "a/../../b" << false;
    QTest::newRow("key with .") << false << "a/./b" << false;
    QTest::newRow("key with backslash") << false << "a\\..\\b" << false;
    QTest::newRow("key with empty segment") << false << "a//b" << false;
    QTest::newRow("key with control char") << false << "a\nb" << false;
    QTest::newRow("key too long") << false << QString(1025, QLatin1Char('k')) << false;
}

void TestS3Signing::names()
{
    QFETCH(bool, isBucket);
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(isBucket ? S3Request::IsValidBucket(name) : S3Request::IsValidKey(name), valid);
}

void TestS3Signing::contentType_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("jpg") << "jpg" << QByteArray("image/jpeg");
    QTest::newRow("JPG") << "JPG" << QByteArray("image/jpeg");
    QTest::newRow("jpeg") << "jpeg" << QByteArray("image/jpeg");
    QTest::newRow("png") << "png" << QByteArray("image/png");
    QTest::newRow("bmp") << "bmp" << QByteArray("image/bmp");
    QTest::newRow("none") << "" << QByteArray("application/octet-stream");
    QTest::newRow("unknown") << "xyz" << QByteArray("application/octet-stream");
}

void TestS3Signing::contentType()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, type);
    QCOMPARE(S3Request::ContentTypeForSuffix(suffix), type);
}

void TestS3Signing::signedPutIsSelfConsistent()
{
    // A server that recomputes the signature from what it receives gets the one in the header.
    const S3Request::Target t = S3Request::MakeTarget(QUrl("http://127.0.0.1:9000"), true, "lumenvault", "a b/c.jpg");
    const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    const QByteArray body = "photo bytes";
    const S3Request::SignedPut put = S3Request::MakeSignedPut(t, body, "image/jpeg", {"id", "secret"}, {"eu-west-1", "s3"}, now);

    QMap<QByteArray, QByteArray> h;
    for (const SigV4::Pair& p : put.headers)
        h.insert(p.first.toLower(), p.second);
    QCOMPARE(h.value("x-amz-content-sha256"), SigV4::HexSha256(body));
    QCOMPARE(h.value("x-amz-date"), QByteArray("20260102T030405Z"));
    QCOMPARE(put.url.path(QUrl::FullyEncoded), QStringLiteral("/lumenvault/a%20b/c.jpg"));

    SigV4::Request req;
    req.method = "PUT";
    req.canonicalUri = put.url.path(QUrl::FullyEncoded).toUtf8();
    req.headers = {{"host", "127.0.0.1:9000"},
                   {"content-type", h.value("content-type")},
                   {"x-amz-content-sha256", h.value("x-amz-content-sha256")},
                   {"x-amz-date", h.value("x-amz-date")}};
    req.payloadHash = SigV4::HexSha256(body);
    QCOMPARE(h.value("authorization"), SigV4::AuthorizationHeader(req, {"id", "secret"}, "20260102T030405Z", {"eu-west-1", "s3"}));
    QVERIFY(h.value("authorization").contains("/20260102/eu-west-1/s3/aws4_request,SignedHeaders=content-type;host;"));
}

int main(int argc, char** argv)
{
    // A system locale with other digits: an X-Amz-Date put together from a format string would come
    // out in them, and the signature with it.
    qputenv("LC_ALL", "ar_EG.UTF-8");
    TestS3Signing t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_s3signing.moc"
