#ifndef FACECHECKRECORDS_H
#define FACECHECKRECORDS_H

// The records, codes and detail keys that cross the library's boundary.
// Header-only, so that a service library can include it without linking the library.

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// How the images of a check are handed to the services.
enum EN_FACECheckImgType
{
    FC_IMG_LOCAL = 0, // not given as addresses
    FC_IMG_URL = 1    // given by their object-storage address
};

// Result code of a check and of the checkers' service operations.
enum EN_FACECHECK_RSLT_CODE
{
    FC_RSLT_NONE = -1,          // no verdict yet
    FC_RSLT_PASS = 1,           // faces match, or the subject is live
    FC_RSLT_LIVE_LOW = 2,       // liveness scores not above both pass marks
    FC_RSLT_SCORE_LOW = 3,      // score not above the pass mark
    FC_RSLT_NO_INPUT = 5,       // face count below 0, or no checker
    FC_RSLT_SERVICE_ERR = 6,    // service or engine call failed
    FC_RSLT_FILE_MISSING = 7,   // an image file of the local comparison is missing
    FC_RSLT_UPLOAD_FAIL = 8,    // upload of the live image failed, or no address
    FC_RSLT_LIVE_BUSY = 9,      // liveness service busy
    FC_RSLT_COMP_BUSY = 10,     // comparison service busy (or time limit in the liveness comparison)
    FC_RSLT_REJECTED = 11,      // request rejected by the service, or liveness upload phase failed
    FC_RSLT_QUALITY_3 = 13,     // poor photo quality, class 3
    FC_RSLT_QUALITY_2 = 14,     // poor photo quality, class 2
    FC_RSLT_QUALITY_1 = 15,     // poor photo quality, class 1
    FC_RSLT_SERVICE_ERR2 = 16,  // a further service error kind
    FC_RSLT_NO_FACE = 17,       // no face in the live image
    FC_RSLT_MULTI_FACE = 18     // several faces in the image
};

// The keys of the detail objects; every value stored under them is a JSON string.
namespace FCDetailKey
{
inline QString detectTime() { return QStringLiteral("detectTime"); }
inline QString detectResult() { return QStringLiteral("detectResult"); }
inline QString detectScore() { return QStringLiteral("detectScore"); }
inline QString detectService() { return QStringLiteral("detectService"); }
inline QString detectFileList() { return QStringLiteral("detectFileList"); }
// Liveness details of a series refused as copies: sameBytes, samePixels, registeredCopy or flatCopy.
inline QString seriesCheck() { return QStringLiteral("seriesCheck"); }
}

// The time form used in results.
inline QString FCTimeFormat() { return QStringLiteral("yyyy-MM-dd hh:mm:ss"); }

struct ST_ImgFaceCheckPath
{
    QString strLocalPath;  // image file on the local disk
    QString strOssUrl;     // address in object storage, as the upload reported it
    QString strOssKey;     // object key under which the image was uploaded
    QString strDetectTime; // time of the check, "yyyy-MM-dd hh:mm:ss"
    int iFaceNum;          // number of faces; 1 lets an uncounted image pass

    ST_ImgFaceCheckPath() : iFaceNum(1) {}
};

struct ST_ImgQUlityData : public ST_ImgFaceCheckPath
{
    double dQuality;        // image quality as measured
    int iDetectFaceNum;     // faces found; -1 when the measurement gave nothing
    int iQualityExt1;       // further measure, for the host
    int iQualityExt2;       // further measure, for the host
    double dMultiFaceScore; // above 0.2 means a real second face

    ST_ImgQUlityData()
        : dQuality(-1.0), iDetectFaceNum(-1), iQualityExt1(-1), iQualityExt2(-1), dMultiFaceScore(-1.0)
    {
    }
};

struct ST_FaceCheckRsult
{
    EN_FACECHECK_RSLT_CODE enRsltCode;
    QString strState;
    QJsonObject jsonRslt;     // overall details
    QJsonObject jsonLiveRslt; // liveness details
    QJsonObject jsonCompRslt; // comparison details
    int iQualityCode;

    ST_FaceCheckRsult() : enRsltCode(FC_RSLT_NONE), strState(QStringLiteral("PROC")), iQualityCode(0) {}
};

struct ST_FaceComp_Rule
{
    int iCompService;    // 0 Baidu, 1 Tencent, 2 local engine
    double dThreshold;   // pass mark: score must be above dThreshold x 100
    int iRetryInterval;  // milliseconds between attempts
    int iHostParam;      // carried for the host
    bool bQueryModality; // send the load notice before the call (Tencent comparison)

    ST_FaceComp_Rule() : iCompService(1), dThreshold(0.8), iRetryInterval(1000), iHostParam(10), bQueryModality(false) {}
};

struct ST_BDLiveChek_Rule
{
    int iHostParam;         // carried for the host
    double dLiveThreshold;  // pass mark of the liveness score
    double dLiveThreshold2; // pass mark of the second Baidu value
    bool bQueryModality;    // send the load notice before the call (Baidu liveness)

    ST_BDLiveChek_Rule() : iHostParam(0), dLiveThreshold(0.4), dLiveThreshold2(0.1), bQueryModality(false) {}
};

struct ST_LiveCheckRule
{
    int iHostParam1;
    int iHostParam2;
    int iLimitSecs;     // time limit of the check in seconds
    int iRetryInterval; // milliseconds between attempts
    int iHostParam3;
    int iHostParam4;
    int iHostParam5;
    bool bLiveCheck; // run the liveness step
    int iHostParam6;
    ST_BDLiveChek_Rule stLiveRule; // handed to the liveness checker
    ST_FaceComp_Rule stCompRule;   // handed to the comparison checker
    int iLiveService;              // 0 Baidu, 1 Tencent
    int iCompService;              // comparison service of the liveness threads

    ST_LiveCheckRule()
        : iHostParam1(-1), iHostParam2(300), iLimitSecs(10), iRetryInterval(1000), iHostParam3(-1), iHostParam4(1),
          iHostParam5(500), bLiveCheck(true), iHostParam6(5), iLiveService(0), iCompService(1)
    {
    }
};

Q_DECLARE_TYPEINFO(ST_FaceComp_Rule, Q_MOVABLE_TYPE);
Q_DECLARE_TYPEINFO(ST_BDLiveChek_Rule, Q_MOVABLE_TYPE);

Q_DECLARE_METATYPE(ST_FaceComp_Rule)
Q_DECLARE_METATYPE(ST_BDLiveChek_Rule)
Q_DECLARE_METATYPE(ST_ImgFaceCheckPath)
// QList<ST_ImgFaceCheckPath> is declared by Qt's template declaration for QList of a declared type;
// registering it also registers its conversion to QSequentialIterable, which Qt removes on unload.

#endif // FACECHECKRECORDS_H
