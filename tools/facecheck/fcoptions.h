#ifndef FCOPTIONS_H
#define FCOPTIONS_H

// Command line of facecheck: the command, its photos and the rule options.

#include <QString>
#include <QStringList>

#include <optional>

enum class FcCommand { None, Detect, Compare, Liveness, ExamLiveness, Identify, Codes, Store, Gallery };

// Service numbers of the rules: 0 Baidu, 1 Tencent, 2 the local engine.
enum FcService { FcBaidu = 0, FcTencent = 1, FcLocal = 2 };

struct FcOptions
{
    FcCommand command = FcCommand::None;
    QStringList photos;  // detect: PHOTO; compare: LIVE; liveness: PHOTO...; exam-liveness: CURRENT
    QString registered;  // compare: REGISTERED; liveness commands: --registered
    int compService = FcLocal;
    int liveService = FcBaidu;
    double passMark = 0.8;
    double livePassMark = 0.4;
    double livePassMark2 = 0.1;
    int limitSecs = 10;
    int retryMs = 1000;
    bool liveStep = true;
    QStringList challenge; // liveness: the moves asked for, in order (left, right, up, down, blink, mouth)
    std::optional<int> faces;
    bool json = false;
    QString annotate;
    QString batch;
    int jobs = 2;
    QString output;
    QString config;
    QString gallery;     // identify: one photo per known person, named after the person
    QString galleryIndex; // identify, gallery update: the index file (empty: FcGallery::DefaultIndexPath)
    int top = 3;         // identify: best matches shown
    bool noKeep = false; // delete the copies a check put into the folder store when it ends
    bool csv = false;    // batch: one CSV row per check instead of JSON lines
    QString report;      // batch: a self-contained HTML page of the results
    bool prune = false;  // store: delete the stored copies
    bool list = false;   // store: list the stored copies
    std::optional<int> olderThanDays; // store --prune: only copies older than this
    bool help = false;
    bool version = false;
};

struct FcParseResult
{
    bool ok = true;
    QString error; // names the option or argument at fault
};

// Parses the arguments after the program name. Files are not looked at here.
FcParseResult FcParseArgs(const QStringList& args, FcOptions& opt);

QString FcUsage();
// The moves --challenge takes, in the engine's numbering (EN_VQLiveMove); 0 for another name.
int FcChallengeMove(const QString& name);
QString FcCommandName(FcCommand c);
QString FcServiceName(int iService);

#endif // FCOPTIONS_H
