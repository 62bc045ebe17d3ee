// Per-call overhead of the cloud wrappers against a stand-in on 127.0.0.1 that answers at once:
// settings read, token cache, JSON, signing, one libcurl handle and one loopback round trip.
//   bench_cloud [--benchmark_filter=...]     (writes its settings to a temporary file)

#include "cloudcommon_p.h"
#include "httpfixture.h"
#include "tc3signer_p.h"
#include "vqbaidu.h"
#include "vqtencent.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

namespace
{

void BM_Tc3Sign(benchmark::State& state)
{
    const QByteArray payload = R"({"UrlA":"https://oss.example/examserver/a.jpg","UrlB":"https://oss.example/examserver/b.jpg"})";
    const QList<Tc3::Header> headers = {{"Content-Type", "application/json; charset=utf-8"},
                                        {"Host", "iai.tencentcloudapi.com"}, {"X-TC-Action", "CompareFace"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(Tc3::Sign("AKIDbench", "benchsecretkey", "iai", 1700000000, "/", headers, payload));
}
BENCHMARK(BM_Tc3Sign);

void BM_ReadSettings(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(DvzCloud::ReadSettings(QStringLiteral("baidu"), QStringLiteral("http://127.0.0.1:1")));
}
BENCHMARK(BM_ReadSettings);

void BM_BaiduCompare(benchmark::State& state)
{
    QByteArray a = "http://oss.example/a.jpg", b = "http://oss.example/b.jpg";
    ST_BaiduFaceData img[2];
    img[0].pImage = a.constData();
    img[1].pImage = b.constData();
    for (auto _ : state) {
        ST_BaiduFaceCompRst rst;
        if (VQ_BDVerifyFaceCompare(img, 2, rst) != VQBD_OK)
            state.SkipWithError("comparison failed");
    }
}
BENCHMARK(BM_BaiduCompare)->UseRealTime();

void BM_TencentCompare(benchmark::State& state)
{
    VQ_InitTencentFaceApp("1250000000", "AKIDbench", "benchsecretkey", false);
    const QString req = R"({"appid": "1250000000", "urlA": "http://oss.example/a.jpg", "urlB": "http://oss.example/b.jpg"})";
    for (auto _ : state) {
        QString reply;
        double d = -1;
        if (VQ_TencentNewFaceComp(req, reply, d) != VQTC_OK)
            state.SkipWithError("comparison failed");
    }
}
BENCHMARK(BM_TencentCompare)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString ini = dir.filePath("bench_cloud.ini");
    qputenv("DODIVADEZUZ_CONFIG", ini.toLocal8Bit());

    HttpFixture server;
    server.setHandler([](const HttpFixture::Request& r) {
        if (r.path == "/oauth/2.0/token")
            return HttpFixture::Reply::json(200, R"({"access_token":"bench-token","expires_in":2592000})");
        if (r.path.startsWith("/rest/"))
            return HttpFixture::Reply::json(200, R"({"error_code":0,"error_msg":"SUCCESS","result":{"score":88.5}})");
        return HttpFixture::Reply::json(200, R"({"Response":{"Score":88.5,"RequestId":"r"}})");
    });
    if (!server.start())
        return 1;
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("log/level", 3); // keep the per-call lines out of the measurement
        s.setValue("log/file", dir.filePath("bench_cloud.log"));
        s.setValue("baidu/endpoint", server.baseUrl());
        s.setValue("tencent/endpoint", server.baseUrl());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
