// SPDX-License-Identifier: AGPL-3.0-or-later
#include "SysUtils.h"

#include <unistd.h>

#include <climits>

namespace forms {

// Keeps exception text in both UTF-16 and UTF-8, and finds the program's path and a path's folder.
Exception::Exception(std::u16string message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}

Exception::~Exception() = default;

std::u16string ExecutablePath()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink writes no terminating NUL, so the length comes from n.
    return n > 0 ? FromUtf8(std::string_view(buffer, static_cast<size_t>(n))) : std::u16string();
}

std::u16string ExtractFileDir(const std::u16string& path)
{
    size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos)
        return {};
    // "/app" gives "/", "/usr/bin" gives "/usr".
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace forms
