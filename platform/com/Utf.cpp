// SPDX-License-Identifier: AGPL-3.0-or-later
#include "Utf.h"

namespace com {
namespace {

// Decodes one code point from UTF-16; returns false on a lone surrogate.
bool Next16(std::u16string_view s, size_t& i, char32_t& c)
{
    // i moves on even when decoding then fails; Convert relies on its saved start position, not on
    // i, to resume.
    char32_t u = s[i++];
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            c = 0x10000 + ((u - 0xD800) << 10) + (s[i++] - 0xDC00);
            return true;
        }
        // The unit after a lone high surrogate is not consumed, so it is decoded on its own next.
        return false;
    }
    if (u >= 0xDC00 && u <= 0xDFFF)
        return false;
    c = u;
    return true;
}

void Put8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC splits into 4, 6 and 6 bits and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point from UTF-8, refusing overlong forms, surrogates and values past U+10FFFF.
bool Next8(std::string_view s, size_t& i, char32_t& c)
{
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t min;
    if (b < 0x80) { c = b; ++i; return true; }
    // min is the smallest code point that needs n bytes. C0 80 would decode to 0, below 0x80, and
    // so is refused as overlong.
    if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; min = 0x10000; }
    else return false;
    // A sequence cut off by the end of the text fails before any byte past it is read.
    if (i + n > s.size())
        return false;
    for (size_t k = 1; k < n; ++k) {
        auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return false;
        c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return false;
    // Moved only once the whole sequence has passed, so a refusal leaves i on the lead byte.
    i += n;
    return true;
}

void Put16(std::u16string& out, char32_t c)
{
    if (c >= 0x10000) {
        // U+1F600 leaves 0xF600, whose upper ten bits 0x3D and lower ten 0x200 give D83D DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// One loop for the four conversions. Ill-formed input ends a strict conversion; a lenient one puts
// U+FFFD for the unit that starts it and goes on after that unit.
template <class Out, class In>
std::optional<Out> Convert(In text, bool (*next)(In, size_t&, char32_t&), void (*put)(Out&, char32_t), bool lenient)
{
    Out out;
    // Only a first guess: U+20AC is one UTF-16 unit but three bytes, and the string grows as
    // needed.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        char32_t c;
        if (!next(text, i, c)) {
            if (!lenient)
                return std::nullopt;
            c = 0xFFFD;
            // One unit is skipped, not the whole broken sequence: a text ending in E2 82 yields
            // two U+FFFD.
            i = start + 1;
        }
        put(out, c);
    }
    return out;
}

}  // namespace

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text)
{
    // Empty text gives an empty string, not nullopt, which is kept for ill-formed input.
    return Convert<std::string, std::u16string_view>(text, Next16, Put8, false);
}

std::optional<std::u16string> Utf8ToUtf16Strict(std::string_view text)
{
    return Convert<std::u16string, std::string_view>(text, Next8, Put16, false);
}

std::string ToUtf8(std::u16string_view text)
{
    // A lenient conversion has no path to nullopt, so the result can be dereferenced unchecked.
    return *Convert<std::string, std::u16string_view>(text, Next16, Put8, true);
}

std::u16string FromUtf8(std::string_view text)
{
    return *Convert<std::u16string, std::string_view>(text, Next8, Put16, true);
}

}  // namespace com
