// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/Paths.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace com {
namespace {

// Makes a path absolute on the caller's side. A file URI loses its scheme and host before its
// escapes are decoded, or a leading tilde gives way to HOME; the result is then completed from the
// current folder and normalised. Every refusal hands back the given text unchanged, so the caller
// gets no separate sign of failure.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string Unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie within the text, so "%4" at the end or "%zz" is kept as
            // written, while "%2F" gives 2 * 16 + 15 = 47, a slash.
            const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::string AbsolutePath(const std::string& given)
{
    std::string path = given;
    if (path.rfind("file://", 0) == 0) {
        std::string rest = path.substr(7);
        // Ten characters are matched but nine dropped, so the slash that starts the path stays.
        if (rest.rfind("localhost/", 0) == 0)
            rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/')
            return given;
        path = Unescaped(rest);
        // An escaped NUL would end the path where it stands on the wire: another file than named.
        if (path.find('\0') != std::string::npos)
            return given;
    } else if (path == "~" || path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            return given;
        path = std::string(home) + path.substr(1);
    }
    if (path.empty())
        return given;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // Normalising works on the text alone: ".." is folded without following symbolic links.
    return error ? given : absolute.lexically_normal().string();
}

}  // namespace com
