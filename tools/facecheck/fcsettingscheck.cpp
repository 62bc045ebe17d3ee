#include "fcsettingscheck.h"

#include "fcknownsettings.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace
{
// Every group and key that the library, the service libraries and the offline face service read:
// those samples/dodivadezuz.ini documents, and the few it leaves out on purpose.
const QHash<QString, QStringList>& Known()
{
    static const QHash<QString, QStringList> known = []() {
        QHash<QString, QStringList> k;
        for (const auto& entry : kFcKnownSettings) {
            QStringList& keys = k[QString::fromLatin1(entry[0])];
            if (entry[1][0] != '\0')
                keys << QString::fromLatin1(entry[1]);
        }
        k[QStringLiteral("storage")] << QStringLiteral("attemptTimeoutMs"); // one S3 attempt; rarely changed
        return k;
    }();
    return known;
}

int Distance(const QString& a, const QString& b)
{
    std::vector<int> row(size_t(b.size()) + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[size_t(j)] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diag = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int up = row[size_t(j)];
            const bool same = a.at(i - 1).toLower() == b.at(j - 1).toLower();
            row[size_t(j)] = std::min({row[size_t(j)] + 1, row[size_t(j - 1)] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[size_t(b.size())];
}

QString Suggest(const QString& name, const QStringList& candidates)
{
    QString best;
    int bestD = 3; // a name within two edits (case aside) is likely meant
    for (const QString& c : candidates) {
        const int d = Distance(name, c);
        if (d < bestD) {
            bestD = d;
            best = c;
        }
    }
    return best.isEmpty() ? QString() : QStringLiteral(" (did you mean %1?)").arg(best);
}
} // namespace

QStringList FcCheckSettingsFile(const QString& strFile)
{
    QStringList warnings;
    QFile f(strFile);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return warnings;
    QTextStream in(&f);
    in.setCodec("UTF-8");
    QString group;
    bool groupKnown = true;
    QSet<QString> warned;
    int lineNo = 0;
    const int kMaxLines = 100000; // a settings file is short; a huge one is not read to its end
    while (!in.atEnd() && lineNo < kMaxLines) {
        const QString line = in.readLine(4096).trimmed();
        ++lineNo;
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const QString at = QStringLiteral("%1:%2").arg(strFile).arg(lineNo);
        if (line.startsWith(QLatin1Char('['))) {
            const int close = line.indexOf(QLatin1Char(']'));
            group = (close < 0 ? line.mid(1) : line.mid(1, close - 1)).trimmed();
            // Qt's reader takes "[baidu" for [baidu] and only marks the file as malformed.
            if (close < 0)
                warnings << QStringLiteral("%1: group header %2 has no closing ], taken as [%3]: write [%3]").arg(at, line, group);
            groupKnown = Known().contains(group);
            if (!groupKnown && !warned.contains(QLatin1Char('[') + group)) {
                warned.insert(QLatin1Char('[') + group);
                QStringList groups = Known().keys();
                groups.sort();
                warnings << QStringLiteral("%1: unknown settings group [%2], ignored%3").arg(at, group, Suggest(group, groups));
            }
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        const QString key = (eq < 0 ? line : line.left(eq)).trimmed();
        if (group.isEmpty()) {
            if (!warned.contains(QStringLiteral("/") + key)) {
                warned.insert(QStringLiteral("/") + key);
                warnings << QStringLiteral("%1: setting %2 is outside any group, ignored").arg(at, key);
            }
            continue;
        }
        if (!groupKnown)
            continue;
        const QStringList& keys = Known().value(group);
        const QString id = group + QLatin1Char('/') + key;
        if (!keys.contains(key) && !warned.contains(id)) {
            warned.insert(id);
            warnings << QStringLiteral("%1: unknown setting %2 in [%3], ignored%4").arg(at, key, group, Suggest(key, keys));
        }
    }
    return warnings;
}
