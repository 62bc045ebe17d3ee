#ifndef VQIMGPROCESS_H
#define VQIMGPROCESS_H

// Image analysis of the library VQImgProcess.

#include <QString>
#include <QtCore/qglobal.h>

#include "facecheckrecords.h"

#if defined(VQIMGPROCESS_LIBRARY)
#  define VQIMGPROCESS_EXPORT Q_DECL_EXPORT
#else
#  define VQIMGPROCESS_EXPORT Q_DECL_IMPORT
#endif

// Measures the image named by stData.strLocalPath: fills dQuality, iDetectFaceNum, iQualityExt1,
// iQualityExt2 and dMultiFaceScore, and leaves at -1 what it cannot measure.
VQIMGPROCESS_EXPORT bool VQ_DetectFaceQuality(ST_ImgQUlityData& stData);

// Compares the faces of two local image files; on true fScore holds a similarity from 0 to 100.
VQIMGPROCESS_EXPORT bool VQ_PerformFaceComparison(const QString& strImgA, const QString& strImgB, float& fScore);

// ---- Series analysis ------------------------------------------------------------------------------
// Newer than the two calls above, so a host's own VQImgProcess may lack them: the face-check library
// resolves them at run time by these unmangled names and checks a series itself (by the bytes) when
// they are missing.

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVector>

// What speaks against a series of liveness photos, most certain first.
enum EN_VQLiveSeriesFinding
{
    VQLS_NONE = 0,             // nothing: no copies, and the series shows a live face or is too short to tell
    VQLS_SAME_BYTES = 1,       // two photos are the same file
    VQLS_SAME_PIXELS = 2,      // two photos decode to the same pixels
    VQLS_REGISTERED_COPY = 3,  // a live photo is the registered photo: the same bytes or pixels, or the same
                               // picture under one planar transform (shifted, scaled, turned, recompressed)
    VQLS_FLAT_COPY = 4,        // two photos are one picture under one planar transform within camera-noise
                               // level that moved it as a whole (a print waved in front of the camera), and
                               // the series shows no motion of a live face either; frames of a candidate
                               // sitting still are as close, but unmoved, and are not taken for copies
    VQLS_UNREADABLE = 5        // a photo could not be read or decoded (nothing else was concluded)
};

// The measures of one photo of a series (the largest face). "Left" and "right" are the candidate's
// own: the camera's image is not mirrored, so a candidate turning to his left turns towards the
// photo's right.
struct ST_VQLiveFrame
{
    bool bFace;        // a face was found (the rest is -1 / 0 otherwise)
    double dYaw;       // degrees, from a generic 3-D face fitted to the landmarks; a turn to the candidate's
                       // own left negative; the same for a shifted or rescaled copy of the photo
    double dPitch;     // degrees; head up negative
    double dRoll;      // degrees, clockwise on the photo positive (follows the photo's in-plane turn)
    double dEyeOpen;   // mean eye opening (height over width of the eye's landmarks), about 0.3 open, under 0.15 shut
    double dMouthOpen; // mouth opening (inner lips' height over the mouth's width)
    ST_VQLiveFrame() : bFace(false), dYaw(0), dPitch(0), dRoll(0), dEyeOpen(-1), dMouthOpen(-1) {}
};

struct ST_VQLiveSeriesData
{
    int iStructSize;                  // sizeof(ST_VQLiveSeriesData), set by the constructor; another value is refused
    // In:
    QStringList listLocalPaths;       // the live photos, local files, in the order they were taken (at most 16)
    QList<QByteArray> listEncoded;    // ... or their encoded bytes (used when listLocalPaths is empty)
    QString strRegisteredPath;        // the registered photo's local file, or empty
    QByteArray baRegistered;          // ... or its encoded bytes; neither: the registered photo is not compared
    bool bStrict;                     // in-exam form: one live photo, judged against the registered photo only
    // Out:
    int iFinding;                     // EN_VQLiveSeriesFinding
    int iPhotoA;                      // the photos the finding concerns: indexes into listLocalPaths, -1 for the
    int iPhotoB;                      // registered photo, or -1 when none
    double dMotion;                   // 0..1 evidence of a live, three-dimensional face moving across the series
                                      // (-1: fewer than two photos with a face)
    double dPlanarResidual;           // smallest residual of a planar fit between two photos, in grey levels
                                      // (-1: no pair could be fitted)
    QVector<ST_VQLiveFrame> vecFrames; // one per live photo, in order (left unmeasured, bFace false, when a copy
                                      // by bytes or pixels ends the analysis before any face is looked at)
    QString strDetail;                // one line saying what was found, for a log line (no secrets, no pixels)
    ST_VQLiveSeriesData()
        : iStructSize(int(sizeof(ST_VQLiveSeriesData))), bStrict(false), iFinding(VQLS_NONE), iPhotoA(-1),
          iPhotoB(-1), dMotion(-1), dPlanarResidual(-1)
    {
    }
};

// Moves a host can ask the candidate for, one per photo or group of photos, in order. Each is judged
// against the baseline, the series' first photo with a face (the candidate facing the camera): a turn
// to the candidate's own left or right by 15 degrees of yaw, a look up or down by 10 degrees of pitch,
// eyes at most 0.6 of the baseline's opening and under 0.2, the mouth's opening up by 0.2.
enum EN_VQLiveMove
{
    VQLM_TURN_LEFT = 1,
    VQLM_TURN_RIGHT = 2,
    VQLM_LOOK_UP = 3,
    VQLM_LOOK_DOWN = 4,
    VQLM_BLINK = 5,
    VQLM_OPEN_MOUTH = 6
};

struct ST_VQLiveChallengeData
{
    int iStructSize;                  // sizeof(ST_VQLiveChallengeData), set by the constructor
    // In:
    QStringList listLocalPaths;       // the photos taken while the moves were asked for, in order
    QList<QByteArray> listEncoded;    // ... or their encoded bytes (used when listLocalPaths is empty)
    QVector<int> vecMoves;            // EN_VQLiveMove values, in the order they were asked for
    // Out:
    bool bPassed;                     // every move was seen, in the order asked, each after the one before,
                                      // and the series holds no copies (VQ_AnalyseLiveSeries' findings)
    int iMovesSeen;                   // how many of the moves, from the first, were seen in order
    QVector<int> vecMovePhoto;        // for each move seen, the index of the photo that shows it
    QVector<ST_VQLiveFrame> vecFrames;
    QString strDetail;                // one line: which move was missing or out of order
    ST_VQLiveChallengeData() : iStructSize(int(sizeof(ST_VQLiveChallengeData))), bPassed(false), iMovesSeen(0) {}
};

// Analyses a series of liveness photos (and the registered photo, when given): copies, planar copies,
// motion of a live face. false when it could not analyse (iFinding then VQLS_UNREADABLE, iPhotoA the
// photo at fault or -1, strDetail why: more than 16 photos, none, a photo unreadable or refused by the
// image limits, the face models missing), or the record's size is wrong (then nothing is touched);
// true with iFinding set otherwise. A photo without a face is a frame with bFace false.
extern "C" VQIMGPROCESS_EXPORT bool VQ_AnalyseLiveSeries(ST_VQLiveSeriesData& stData);
// Judges a series taken while the host prompted the candidate for vecMoves, with their order checked.
// false (bPassed false, strDetail why) when the series could not be analysed or a move is unknown.
extern "C" VQIMGPROCESS_EXPORT bool VQ_JudgeLiveChallenge(ST_VQLiveChallengeData& stData);

// Whether the engine can detect: the model folder found and the models a detection needs (detector,
// landmarks, embedding) there and intact, read and checked as the first call would read them. false
// with strError naming each missing or damaged file and its folder, or the folders searched and the
// setting [imgprocess] modelDir; the same text goes to the log. For a host's start-up check.
extern "C" VQIMGPROCESS_EXPORT bool VQ_CheckFaceModels(QString& strError);

// The signatures the library resolves at run time.
typedef bool (*PFN_VQ_AnalyseLiveSeries)(ST_VQLiveSeriesData&);
typedef bool (*PFN_VQ_JudgeLiveChallenge)(ST_VQLiveChallengeData&);
typedef bool (*PFN_VQ_CheckFaceModels)(QString&);

#endif // VQIMGPROCESS_H
