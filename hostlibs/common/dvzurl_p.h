#ifndef DVZ_URL_P_H
#define DVZ_URL_P_H

// The one form in which an address is shown in a cause, an error text or a log line: without its
// user info (user name and password), query and fragment, which may all carry credentials
// (http://user:secret@host/, ?access_token=.., a presigned query). Header-only, so that the service
// libraries and the tools share it without linking anything.
//
// Addresses are shown as configured, and a configured address may be broken: a password written
// unencoded may hold a '/', '?' or '#', which ends the address's authority early, so that a reading
// by the rules puts the rest of the password into the host, port or path. Whenever an '@' is left
// outside the user info of a valid reading, everything up to the last '@' is taken for user info;
// when that '@' may as well lie in the query, nothing but the scheme is shown.

#include <QString>
#include <QUrl>

namespace DvzUrl
{
// The index of the "://" that ends s's scheme (an ASCII letter, then letters, digits, '+', '-' or
// '.'), or -1 when s does not begin with "scheme://".
inline int SchemeEnd(const QString& s)
{
    const int iSep = s.indexOf(QLatin1String("://"));
    bool bScheme = iSep > 0 && s.at(0).isLetter() && s.at(0).unicode() < 128;
    for (int i = 1; bScheme && i < iSep; ++i) {
        const ushort c = s.at(i).unicode();
        bScheme = c < 128 && (QChar(c).isLetterOrNumber() || c == '+' || c == '-' || c == '.');
    }
    return bScheme ? iSep : -1;
}

inline QString Shown(const QString& strUrl, int iMax = 200)
{
    const QString s = strUrl.trimmed();
    const int iSep = SchemeEnd(s);
    const bool bScheme = iSep > 0;
    const QString strScheme = bScheme ? s.left(iSep + 3) : QString();
    const QString strRest = bScheme ? s.mid(iSep + 3) : s;

    QString strShown;
    const QUrl url(s, QUrl::StrictMode);
    const bool bValid = bScheme && url.isValid() && (!url.host().isEmpty() || url.isLocalFile());
    if (bValid && !url.path().contains(QLatin1Char('@')) && !url.query().contains(QLatin1Char('@'))
        && !url.fragment().contains(QLatin1Char('@'))) {
        strShown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    } else {
        const int iAt = strRest.lastIndexOf(QLatin1Char('@'));
        int iMark = strRest.indexOf(QLatin1Char('?'));
        const int iHash = strRest.indexOf(QLatin1Char('#'));
        if (iMark < 0 || (iHash >= 0 && iHash < iMark))
            iMark = iHash;
        if (iAt >= 0 && iMark >= 0 && iMark < iAt)
            return strScheme + QStringLiteral("(address not shown: its credentials and its query cannot be told apart)");
        QString strAddress = iAt >= 0 ? strRest.mid(iAt + 1) : strRest;
        for (const QChar c : {QLatin1Char('?'), QLatin1Char('#')}) {
            const int iEnd = strAddress.indexOf(c);
            if (iEnd >= 0)
                strAddress.truncate(iEnd);
        }
        strShown = strScheme + strAddress;
    }
    QString strOut = strShown.left(iMax);
    for (QChar& c : strOut)
        if (!c.isPrint())
            c = QLatin1Char(' ');
    if (strShown.size() > iMax)
        strOut += QStringLiteral("...");
    return strOut;
}
} // namespace DvzUrl

#endif // DVZ_URL_P_H
