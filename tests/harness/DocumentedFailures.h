// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The failures that doc/automation.md lists for other programs ("Failures": one row per failure
// or group of failures, every name written out whole, then its HRESULT), read back so that tests
// can hold the documentation to the tables that the code answers from.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace folio::test {

// Each documented error name with its HRESULT; empty when the file cannot be read.
inline std::map<std::string, std::uint32_t> documentedFailures(const char* path)
{
    std::map<std::string, std::uint32_t> failures;
    std::ifstream file(path);
    bool inSection = false;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Failures";
            continue;
        }
        if (!inSection || line.rfind("| `Folio.", 0) != 0)
            continue;
        const auto firstEnd = line.find(" | ", 2);
        const auto codeStart = line.find("`0x", firstEnd);
        if (firstEnd == std::string::npos || codeStart == std::string::npos)
            continue;
        const auto code = static_cast<std::uint32_t>(std::stoul(line.substr(codeStart + 1, 10), nullptr, 16));
        const std::string names = line.substr(2, firstEnd - 2);
        for (std::size_t at = names.find('`'); at != std::string::npos;) {
            const auto end = names.find('`', at + 1);
            if (end == std::string::npos)
                break;
            failures[names.substr(at + 1, end - at - 1)] = code;
            at = names.find('`', end + 1);
        }
    }
    return failures;
}

} // namespace folio::test
