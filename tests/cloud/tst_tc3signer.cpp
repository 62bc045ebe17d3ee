// The TC3-HMAC-SHA256 signer, step by step. The canonical request and its hash are those of the CVM
// DescribeInstances example of the Tencent Cloud "Signature v3" page; the published example's
// secret key is masked there, so the key derivation and the signature are checked against values
// worked out by hand with `openssl dgst -sha256 -hmac` for a test key of our own.

#include "tc3signer_p.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
const QByteArray kPayload = QByteArrayLiteral(
    "{\"Limit\": 1, \"Filters\": [{\"Values\": [\"\\u672a\\u547d\\u540d\"], \"Name\": \"instance-name\"}]}");
const qint64 kTimestamp = 1551113065;
const QByteArray kSecretId = "AKIDtestsecretid";
const QByteArray kSecretKey = "TestSecretKeyForTc3Signing000000";
const QByteArray kStringToSign = "TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n"
                                 "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84";
const QByteArray kSignature = "180b0fe5ad172c162642f7640a03b63b47a0cca23fa58549945efcc75c3f1d6d";

QList<Tc3::Header> ExampleHeaders()
{
    // As a client sends them: mixed case, any order, stray blanks.
    return {{"X-TC-Action", "DescribeInstances"},
            {"Host", " cvm.tencentcloudapi.com"},
            {"Content-Type", "application/json; charset=utf-8 "}};
}
} // namespace

class TestTc3Signer : public QObject
{
    Q_OBJECT

private slots:
    void canonicalRequestOfThePublishedExample()
    {
        const QByteArray baExpected =
            "POST\n/\n\n"
            "content-type:application/json; charset=utf-8\nhost:cvm.tencentcloudapi.com\nx-tc-action:describeinstances\n\n"
            "content-type;host;x-tc-action\n"
            "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064";
        const QByteArray baCanonical = Tc3::CanonicalRequest("POST", "/", QByteArray(), ExampleHeaders(), kPayload);
        QCOMPARE(baCanonical, baExpected);
        QCOMPARE(QCryptographicHash::hash(baCanonical, QCryptographicHash::Sha256).toHex(),
                 QByteArray("7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84"));
        QCOMPARE(Tc3::SignedHeaders(ExampleHeaders()), QByteArray("content-type;host;x-tc-action"));
    }

    void stringToSign()
    {
        const QByteArray baScope = Tc3::CredentialScope(kTimestamp, "cvm");
        QCOMPARE(baScope, QByteArray("2019-02-25/cvm/tc3_request"));
        QCOMPARE(Tc3::StringToSign(kTimestamp, baScope,
                                   Tc3::CanonicalRequest("POST", "/", QByteArray(), ExampleHeaders(), kPayload)),
                 kStringToSign);
    }

    // The scope's date is the UTC date of the timestamp, whatever the local zone says.
    void dateIsUtc_data()
    {
        QTest::addColumn<qint64>("timestamp");
        QTest::addColumn<QByteArray>("date");
        QTest::newRow("last second of a UTC day") << qint64(1551139199) << QByteArray("2019-02-25");
        QTest::newRow("first second of the next") << qint64(1551139200) << QByteArray("2019-02-26");
        QTest::newRow("next morning in Shanghai, still the day before in UTC") << qint64(1551135600) << QByteArray("2019-02-25");
    }
    void dateIsUtc()
    {
        QFETCH(qint64, timestamp);
        QFETCH(QByteArray, date);
        QCOMPARE(Tc3::Date(timestamp), date);
    }

    // Check threads sign at once, each maybe the process's first date. Qt 5 fills shared tables on
    // its first date formatting without a lock, which gave some threads an empty date or a crash: in
    // fresh processes, 16 threads make their first dates together, through the signer before any
    // application object exists, and through Qt's own ISO form after the library's start-up.
    void concurrentFirstDates_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("signer, no application object") << QStringLiteral("--first-dates-signer");
        QTest::newRow("Qt's ISO form, after the start-up") << QStringLiteral("--first-dates-qt");
    }
    void concurrentFirstDates()
    {
        QFETCH(QString, mode);
#ifdef Q_OS_WIN
        const int processes = 5; // a process start under Wine takes most of a second
#else
        const int processes = 50;
#endif
        for (int i = 0; i < processes; ++i) {
            QProcess p;
            p.start(QCoreApplication::applicationFilePath(), {mode});
            QVERIFY(p.waitForFinished(20000));
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                     qPrintable(QStringLiteral("process %1: %2").arg(i).arg(QString::fromLatin1(p.readAllStandardError()))));
        }
    }

    void derivedKeyAndSignature()
    {
        const QByteArray baKey = Tc3::DerivedKey(kSecretKey, "2019-02-25", "cvm");
        QCOMPARE(baKey.toHex(), QByteArray("a1cf6da6f01bac9b396d464a5fc5c14e38ae61996b046b96c04ff35480da77e9"));
        QCOMPARE(Tc3::Signature(baKey, kStringToSign), kSignature);
    }

    void authorizationHeader()
    {
        QCOMPARE(Tc3::Sign(kSecretId, kSecretKey, "cvm", kTimestamp, "/", ExampleHeaders(), kPayload),
                 QByteArray("TC3-HMAC-SHA256 Credential=AKIDtestsecretid/2019-02-25/cvm/tc3_request, "
                            "SignedHeaders=content-type;host;x-tc-action, Signature=") + kSignature);
    }

    // Every signed input changes the signature.
    void everyInputCounts()
    {
        const QByteArray baBase = Tc3::Sign(kSecretId, kSecretKey, "cvm", kTimestamp, "/", ExampleHeaders(), kPayload);
        QList<Tc3::Header> otherHost = ExampleHeaders();
        otherHost[1].second = "cvm.tencentcloudapi.com:8443";
        QVERIFY(Tc3::Sign(kSecretId, kSecretKey + "x", "cvm", kTimestamp, "/", ExampleHeaders(), kPayload) != baBase);
        QVERIFY(Tc3::Sign(kSecretId, kSecretKey, "iai", kTimestamp, "/", ExampleHeaders(), kPayload) != baBase);
        QVERIFY(Tc3::Sign(kSecretId, kSecretKey, "cvm", kTimestamp + 1, "/", ExampleHeaders(), kPayload) != baBase);
        QVERIFY(Tc3::Sign(kSecretId, kSecretKey, "cvm", kTimestamp, "/", otherHost, kPayload) != baBase);
        QVERIFY(Tc3::Sign(kSecretId, kSecretKey, "cvm", kTimestamp, "/", ExampleHeaders(), kPayload + " ") != baBase);
    }
};

// The child of concurrentFirstDates: 16 threads make the process's first dates at the same moment.
int ConcurrentFirstDates(bool bThroughQt)
{
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            const QByteArray date = bThroughQt ? QDate(2019, 2, 25).toString(Qt::ISODate).toLatin1() : Tc3::Date(1551139199);
            if (date != "2019-02-25")
                ++wrong;
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    if (wrong.load() > 0)
        std::fprintf(stderr, "%d of 16 threads got a wrong date\n", wrong.load());
    return wrong.load() > 0 ? 1 : 0;
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--first-dates-signer") == 0)
        return ConcurrentFirstDates(false);
    if (argc > 1 && qstrcmp(argv[1], "--first-dates-qt") == 0) {
        QCoreApplication app(argc, argv); // runs the library's start-up, as in a host
        return ConcurrentFirstDates(true);
    }
    // A system locale with other digits: a date put together from a format string would come out in
    // them, and the signature with it.
    qputenv("LC_ALL", "ar_EG.UTF-8");
    qputenv("TZ", "Asia/Shanghai"); // a zone whose date differs from UTC for part of the day
    QCoreApplication app(argc, argv);
    TestTc3Signer t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_tc3signer.moc"
