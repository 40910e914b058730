// SPDX-License-Identifier: AGPL-3.0-or-later
#include "app/LinkOpener.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>

bool OpensOutsideLink(const std::string& uri)
{
    for (const unsigned char c : uri) {
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    const std::size_t colon = uri.find(':');
    if (colon == std::string::npos)
        return false;
    std::string scheme = uri.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string rest = uri.substr(colon + 1);
    if (scheme == "mailto")
        return !rest.empty();
    // A web address names a host: "http:" alone or "http:/x" is no address to open.
    return (scheme == "http" || scheme == "https") && rest.size() > 2 && rest.compare(0, 2, "//") == 0;
}

std::string LinkOpenerProgram()
{
    const char* set = std::getenv("FOLIO_LINK_OPENER");
    return set && *set ? set : "xdg-open";
}

void OpenOutsideLink(const std::string& uri)
{
    if (!OpensOutsideLink(uri))
        return;
    // One argument, no shell: nothing in the address is read as a command or an option.
    QProcess::startDetached(QString::fromStdString(LinkOpenerProgram()), QStringList{QString::fromStdString(uri)});
}
