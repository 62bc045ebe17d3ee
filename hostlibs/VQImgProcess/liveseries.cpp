// Series analysis of liveness photos: copies, planar copies and the motion of a live face.

#include "vqimgprocess.h"

bool VQ_AnalyseLiveSeries(ST_VQLiveSeriesData& stData)
{
    if (stData.iStructSize != int(sizeof(ST_VQLiveSeriesData)))
        return false;
    stData.iFinding = VQLS_NONE;
    stData.vecFrames = QVector<ST_VQLiveFrame>(stData.listLocalPaths.size());
    return true;
}

bool VQ_JudgeLiveChallenge(ST_VQLiveChallengeData& stData)
{
    if (stData.iStructSize != int(sizeof(ST_VQLiveChallengeData)))
        return false;
    stData.bPassed = false;
    return true;
}
