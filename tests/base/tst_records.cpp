// The shared records: defaults as the host and the checkers rely on them, and field-by-field copies.

#include "facecheckrecords.h"

#include <QtTest>

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void imageAndQualityDefaults()
    {
        const ST_ImgFaceCheckPath img;
        QVERIFY(img.strLocalPath.isEmpty() && img.strOssUrl.isEmpty() && img.strOssKey.isEmpty() && img.strDetectTime.isEmpty());
        QCOMPARE(img.iFaceNum, 1);

        const ST_ImgQUlityData q;
        QCOMPARE(q.iFaceNum, 1);
        QCOMPARE(q.dQuality, -1.0);
        QCOMPARE(q.iDetectFaceNum, -1);
        QCOMPARE(q.iQualityExt1, -1);
        QCOMPARE(q.iQualityExt2, -1);
        QCOMPARE(q.dMultiFaceScore, -1.0);
    }

    void resultDefaults()
    {
        const ST_FaceCheckRsult r;
        QCOMPARE(int(r.enRsltCode), -1);
        QCOMPARE(r.strState, QStringLiteral("PROC"));
        QVERIFY(r.jsonRslt.isEmpty() && r.jsonLiveRslt.isEmpty() && r.jsonCompRslt.isEmpty());
        QCOMPARE(r.iQualityCode, 0);
    }

    void ruleDefaults()
    {
        const ST_FaceComp_Rule c;
        QCOMPARE(c.iCompService, 1);
        QCOMPARE(c.dThreshold, 0.8);
        QCOMPARE(c.iRetryInterval, 1000);
        QCOMPARE(c.iHostParam, 10);
        QCOMPARE(c.bQueryModality, false);

        const ST_BDLiveChek_Rule l;
        QCOMPARE(l.iHostParam, 0);
        QCOMPARE(l.dLiveThreshold, 0.4);
        QCOMPARE(l.dLiveThreshold2, 0.1);
        QCOMPARE(l.bQueryModality, false);

        const ST_LiveCheckRule r;
        QCOMPARE(r.iHostParam1, -1);
        QCOMPARE(r.iHostParam2, 300);
        QCOMPARE(r.iLimitSecs, 10);
        QCOMPARE(r.iRetryInterval, 1000);
        QCOMPARE(r.iHostParam3, -1);
        QCOMPARE(r.iHostParam4, 1);
        QCOMPARE(r.iHostParam5, 500);
        QCOMPARE(r.bLiveCheck, true);
        QCOMPARE(r.iHostParam6, 5);
        QCOMPARE(r.iLiveService, 0);
        QCOMPARE(r.iCompService, 1);
        QCOMPARE(r.stLiveRule.dLiveThreshold, 0.4);
        QCOMPARE(r.stCompRule.dThreshold, 0.8);
    }

    void copiesAreWholeAndIndependent()
    {
        ST_ImgQUlityData q;
        q.strLocalPath = QStringLiteral("/photos/a.jpg");
        q.strOssUrl = QStringLiteral("file:///store/a.jpg");
        q.strOssKey = QStringLiteral("k");
        q.strDetectTime = QStringLiteral("2026-01-02 03:04:05");
        q.iFaceNum = 2;
        q.dMultiFaceScore = 0.7;

        // Passed where an image record is expected: the five image fields come along.
        const ST_ImgFaceCheckPath img = q;
        QCOMPARE(img.strLocalPath, q.strLocalPath);
        QCOMPARE(img.strOssUrl, q.strOssUrl);
        QCOMPARE(img.strOssKey, q.strOssKey);
        QCOMPARE(img.strDetectTime, q.strDetectTime);
        QCOMPARE(img.iFaceNum, 2);

        ST_LiveCheckRule a;
        a.stCompRule.dThreshold = 0.5;
        ST_LiveCheckRule b = a;
        b.stCompRule.dThreshold = 0.9;
        QCOMPARE(a.stCompRule.dThreshold, 0.5);
        QCOMPARE(b.stCompRule.dThreshold, 0.9);

        ST_FaceCheckRsult r;
        r.jsonRslt.insert(FCDetailKey::detectResult(), QStringLiteral("17"));
        ST_FaceCheckRsult r2 = r;
        r2.jsonRslt.insert(FCDetailKey::detectResult(), QStringLiteral("1"));
        QCOMPARE(r.jsonRslt.value(FCDetailKey::detectResult()).toString(), QStringLiteral("17"));
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
