#ifndef VERIFYINGS3_H
#define VERIFYINGS3_H

// A small S3 endpoint on the HTTP test fixture that checks every request as a store would: the
// SigV4 signature (header or presigned form) recomputed from the request as received, and the
// payload hash against the body. It keeps PUT objects in memory and serves them to GET.
// Its answers are scripted: refuse with a code, throttle the first n requests, or never answer.

#include "httpfixture.h"
#include "sigv4_p.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QUrl>

#include <mutex>

class VerifyingS3
{
public:
    enum Mode { Store, NoSuchBucket, SlowDownFirst, ServerErrorAlways, BadRequest, Never };

    struct Verdict
    {
        bool ok = false;
        QByteArray code; // S3 error code when not ok
    };

    explicit VerifyingS3(QByteArray accessKeyId = "AKIDVZTEST", QByteArray secret = "dvz-test-secret/0123456789")
        : m_id(std::move(accessKeyId)), m_secret(std::move(secret))
    {
        m_http.setHandler([this](const HttpFixture::Request& r) { return Handle(r); });
    }

    bool start() { return m_http.start(); }
    QString endpoint() const { return m_http.baseUrl(); }
    int port() const { return m_http.port(); }
    // The requests since the last reset.
    QList<HttpFixture::Request> requests() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // A copy of its own, not one sharing the list: the server thread appends to the list in place
        // once no copy shares it, and a shared copy read here would race with the append.
        QList<HttpFixture::Request> copy;
        copy.reserve(m_requests.size());
        for (const auto& r : m_requests)
            copy.append(r);
        return copy;
    }
    int requestCount() const { return requests().size(); }
    // Forgets requests and objects and goes back to storing, so one endpoint serves a whole test case
    // (the clients keep their connections alive).
    void reset()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_mode = Store;
        m_n = 0;
        m_seen = 0;
        m_requests.clear();
        m_objects.clear();
    }

    void setMode(Mode m, int n = 0)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_mode = m;
        m_n = n;
    }
    QByteArray object(const QByteArray& path) const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_objects.value(path);
    }
    int objectCount() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_objects.size();
    }

    // The check itself, on a parsed request.
    Verdict Verify(const HttpFixture::Request& r) const
    {
        const int q = r.target.indexOf('?');
        const QByteArray rawPath = q < 0 ? r.target : r.target.left(q);
        QList<SigV4::Pair> query;
        if (q >= 0) {
            for (const QByteArray& item : r.target.mid(q + 1).split('&')) {
                if (item.isEmpty())
                    continue;
                const int eq = item.indexOf('=');
                const QByteArray n = eq < 0 ? item : item.left(eq);
                const QByteArray v = eq < 0 ? QByteArray() : item.mid(eq + 1);
                query.append({QByteArray::fromPercentEncoding(n), QByteArray::fromPercentEncoding(v)});
            }
        }

        QByteArray credential, signedHeaders, signature, amzDate, payloadHash;
        QList<SigV4::Pair> signedQuery;
        const bool presigned = HasParam(query, "X-Amz-Signature");
        if (presigned) {
            for (const SigV4::Pair& p : query) {
                if (p.first == "X-Amz-Credential") credential = p.second;
                else if (p.first == "X-Amz-SignedHeaders") signedHeaders = p.second;
                else if (p.first == "X-Amz-Signature") signature = p.second;
                else if (p.first == "X-Amz-Date") amzDate = p.second;
                if (p.first != "X-Amz-Signature")
                    signedQuery.append(p);
            }
            payloadHash = SigV4::kUnsignedPayload;
        } else {
            const QByteArray auth = r.headers.value("authorization");
            if (!auth.startsWith(QByteArray(SigV4::kAlgorithm) + ' '))
                return {false, "AccessDenied"};
            for (QByteArray part : auth.mid(int(qstrlen(SigV4::kAlgorithm)) + 1).split(',')) {
                part = part.trimmed();
                if (part.startsWith("Credential=")) credential = part.mid(11);
                else if (part.startsWith("SignedHeaders=")) signedHeaders = part.mid(14);
                else if (part.startsWith("Signature=")) signature = part.mid(10);
            }
            amzDate = r.headers.value("x-amz-date");
            payloadHash = r.headers.value("x-amz-content-sha256");
            signedQuery = query;
            if (payloadHash != SigV4::HexSha256(r.body))
                return {false, "XAmzContentSHA256Mismatch"};
        }

        const QList<QByteArray> cred = credential.split('/');
        if (cred.size() != 5 || cred.at(0) != m_id || cred.at(4) != "aws4_request" || cred.at(3) != "s3"
            || cred.at(1) != amzDate.left(8))
            return {false, "InvalidAccessKeyId"};
        SigV4::Request req;
        req.method = r.method;
        req.canonicalUri = rawPath;
        req.query = signedQuery;
        req.payloadHash = payloadHash;
        for (const QByteArray& name : signedHeaders.split(';'))
            req.headers.append({name, r.headers.value(name)});
        if (!signedHeaders.split(';').contains("host"))
            return {false, "AccessDenied"};
        const QByteArray expected = SigV4::Signature(m_secret, amzDate, {cred.at(2), "s3"}, SigV4::CanonicalRequest(req));
        if (expected != signature)
            return {false, "SignatureDoesNotMatch"};
        return {true, QByteArray()};
    }

private:
    static bool HasParam(const QList<SigV4::Pair>& q, const QByteArray& name)
    {
        for (const SigV4::Pair& p : q)
            if (p.first == name)
                return true;
        return false;
    }

    static HttpFixture::Reply Error(int status, const QByteArray& code)
    {
        return HttpFixture::Reply::xml(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code
                                                   + "</Code><Message>test</Message></Error>");
    }

    HttpFixture::Reply Handle(const HttpFixture::Request& r)
    {
        Mode mode;
        int n;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            mode = m_mode;
            n = m_n;
            ++m_seen;
            m_requests.append(r);
            if (mode == SlowDownFirst && m_seen <= n)
                return Error(503, "SlowDown");
        }
        switch (mode) {
        case NoSuchBucket: return Error(404, "NoSuchBucket");
        case ServerErrorAlways: return Error(500, "InternalError");
        case BadRequest: return Error(400, "InvalidArgument");
        case Never: return HttpFixture::Reply::never();
        default: break;
        }
        const Verdict v = Verify(r);
        if (!v.ok)
            return Error(403, v.code);
        const int q = r.target.indexOf('?');
        const QByteArray path = QByteArray::fromPercentEncoding(q < 0 ? r.target : r.target.left(q));
        std::lock_guard<std::mutex> l(m_mutex);
        if (r.method == "PUT") {
            m_objects.insert(path, r.body);
            HttpFixture::Reply ok;
            ok.headers.append({"ETag", '"' + SigV4::HexSha256(r.body).left(32) + '"'});
            return ok;
        }
        if (r.method == "GET" && m_objects.contains(path)) {
            HttpFixture::Reply ok;
            ok.body = m_objects.value(path);
            ok.contentType = "application/octet-stream";
            return ok;
        }
        return Error(404, "NoSuchKey");
    }

    QByteArray m_id;
    QByteArray m_secret;
    mutable std::mutex m_mutex;
    Mode m_mode = Store;
    int m_n = 0;
    int m_seen = 0;
    QHash<QByteArray, QByteArray> m_objects;
    QList<HttpFixture::Request> m_requests;
    HttpFixture m_http;
};

#endif // VERIFYINGS3_H
