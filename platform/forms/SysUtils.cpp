// SPDX-License-Identifier: AGPL-3.0-or-later
#include "SysUtils.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace forms {

Exception::Exception(std::u16string message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}

Exception::~Exception() = default;

std::u16string ExecutablePath()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? FromUtf8(std::string_view(buffer, static_cast<size_t>(n))) : std::u16string();
}

std::u16string ExtractFileDir(const std::u16string& path)
{
    size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos)
        return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::u16string ExpandFileName(const std::u16string& name)
{
    std::u16string path = name;
    if (path.empty() || path.front() != u'/') {
        char buffer[PATH_MAX];
        const std::u16string cwd = getcwd(buffer, sizeof buffer) != nullptr ? FromUtf8(buffer) : u"";
        path = cwd + u"/" + path;
    }
    std::vector<std::u16string> steps;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find(u'/', start);
        if (slash == std::u16string::npos)
            slash = path.size();
        std::u16string step = path.substr(start, slash - start);
        if (step == u"..") {
            if (!steps.empty())
                steps.pop_back();
        } else if (!step.empty() && step != u".") {
            steps.push_back(std::move(step));
        }
        start = slash + 1;
    }
    std::u16string result;
    for (const std::u16string& step : steps)
        result += u"/" + step;
    return result.empty() ? u"/" : result;
}

}  // namespace forms
