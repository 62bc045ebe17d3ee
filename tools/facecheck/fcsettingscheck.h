#ifndef FCSETTINGSCHECK_H
#define FCSETTINGSCHECK_H

// Misspelt settings are otherwise silently ignored: each unknown group, each unknown key of a known
// group, and each group header without its closing ], is named with its file and line.

#include <QStringList>

// The warnings for the settings file strFile (none when it does not exist).
QStringList FcCheckSettingsFile(const QString& strFile);

#endif // FCSETTINGSCHECK_H
