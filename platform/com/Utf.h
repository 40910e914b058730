// SPDX-License-Identifier: AGPL-3.0-or-later
// UTF-16 <-> UTF-8 conversion. The strict forms refuse ill-formed input instead of altering it,
// which is what the bus transport needs; the lenient forms replace it with U+FFFD for display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace com {

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view text);

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace com
