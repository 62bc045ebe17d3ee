// DvzUrl::Shown, the form in which every cause, error text and log line shows an address: never a
// user name, password, query or fragment, also when the configured address is broken.

#include "dvzurl_p.h"

#include <QtTest>

class TestDvzUrl : public QObject
{
    Q_OBJECT

private slots:
    void credentialsNeverShown_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");       // empty: the address is withheld, only its scheme is shown
        QTest::addColumn<QStringList>("secrets"); // none of them may appear

        QTest::newRow("plain endpoint") << "http://127.0.0.1:18780" << "http://127.0.0.1:18780" << QStringList{};
        QTest::newRow("user and password") << "http://user:Pw9x@127.0.0.1:1/" << "http://127.0.0.1:1/" << QStringList{"user", "Pw9x"};
        QTest::newRow("S3 keys as user info") << "https://AKIDk3y:S3cr3tK@s3.example.org:9000/bucket"
                                              << "https://s3.example.org:9000/bucket" << QStringList{"AKIDk3y", "S3cr3tK"};
        QTest::newRow("user name only") << "http://operator@127.0.0.1:1/" << "http://127.0.0.1:1/" << QStringList{"operator"};
        QTest::newRow("percent-encoded password") << "http://user:P%40w%2F9x@127.0.0.1:1/" << "http://127.0.0.1:1/"
                                                  << QStringList{"P%40w", "P@w", "9x"};
        QTest::newRow("token in the query") << "http://127.0.0.1:18780/rest/2.0/face/v3/match?access_token=24.Tk77.x"
                                            << "http://127.0.0.1:18780/rest/2.0/face/v3/match" << QStringList{"Tk77", "access_token"};
        QTest::newRow("presigned address") << "https://s3.example.org/b/k.jpg?X-Amz-Credential=AKIDk3y%2F20270101&X-Amz-Signature=5ig9"
                                           << "https://s3.example.org/b/k.jpg" << QStringList{"AKIDk3y", "5ig9"};
        QTest::newRow("secret in the fragment") << "http://127.0.0.1:1/#key=Fr4g" << "http://127.0.0.1:1/" << QStringList{"Fr4g"};
        QTest::newRow("IPv6 host") << "http://u:Pw9x@[::1]:9000/" << "http://[::1]:9000/" << QStringList{"Pw9x"};
        // Passwords written unencoded: a '/', '?', '#' or '@' in them ends the authority early.
        QTest::newRow("password with a slash") << "http://user:Pw/9x@127.0.0.1:1/" << "http://127.0.0.1:1/" << QStringList{"Pw", "9x"};
        QTest::newRow("password of digits, then a slash") << "http://user:4711/Pw9x@127.0.0.1:1/" << "http://127.0.0.1:1/"
                                                          << QStringList{"4711", "Pw9x"};
        QTest::newRow("password of digits, then a question mark") << "http://user:4711?Pw9x@127.0.0.1:1/" << QString()
                                                                  << QStringList{"4711", "Pw9x", "user"};
        QTest::newRow("password with a hash") << "http://user:Pw#9x@127.0.0.1:1/" << QString() << QStringList{"Pw", "9x", "user"};
        QTest::newRow("password with an at sign") << "http://user:Pw@9x@127.0.0.1:1/" << "http://127.0.0.1:1/"
                                                  << QStringList{"Pw", "9x"};
        QTest::newRow("an at sign in the query") << "http://127.0.0.1:1/p.jpg?owner=a@b.org&sig=Sg55" << QString()
                                                 << QStringList{"Sg55", "owner"};
        QTest::newRow("no scheme") << "user:Pw9x@127.0.0.1:9000" << "127.0.0.1:9000" << QStringList{"user", "Pw9x"};
        QTest::newRow("no scheme, a query") << "127.0.0.1:9000/b?token=Tk77" << "127.0.0.1:9000/b" << QStringList{"Tk77"};
        QTest::newRow("not a URL at all") << "face_hopper.jpg" << "face_hopper.jpg" << QStringList{};
        QTest::newRow("empty") << "" << "" << QStringList{};
    }
    void credentialsNeverShown()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QFETCH(QStringList, secrets);
        const QString s = DvzUrl::Shown(url);
        if (shown.isEmpty() && !url.isEmpty())
            QVERIFY2(s.startsWith(QLatin1String("http://(address not shown")), qPrintable(s));
        else
            QCOMPARE(s, shown);
        for (const QString& secret : secrets)
            QVERIFY2(!s.contains(secret), qPrintable(s));
    }

    // A line of the log stays one bounded line, whatever the setting holds.
    void boundedAndPrintable()
    {
        const QString s = DvzUrl::Shown(QStringLiteral("http://127.0.0.1:1/a\nb\tc/") + QString(500, QLatin1Char('x')));
        QVERIFY(!s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\t')));
        QVERIFY(s.size() <= 203);
        QVERIFY(s.endsWith(QLatin1String("...")));
    }
};

QTEST_GUILESS_MAIN(TestDvzUrl)
#include "tst_dvzurl.moc"
