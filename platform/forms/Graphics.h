// SPDX-License-Identifier: AGPL-3.0-or-later
// Colours and fonts of controls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/Set.h"

class QColor;
class QFont;

namespace forms {

// A colour is either an RGB value (0x00BBGGRR) or, with the top bit set, one of the system's
// colours, which follow the toolkit's palette.
enum TColor : uint32_t {
    clBlack = 0x000000,
    clWhite = 0xFFFFFF,
    clWindowText = 0x80000008,
    clBtnFace = 0x8000000F,
    clBtnShadow = 0x80000010,
    clBtnText = 0x80000012,
    clBtnHighlight = 0x80000014,
};

QColor ToQColor(TColor color);

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = Set<TFontStyle>;

enum TFontCharset : uint8_t { ANSI_CHARSET = 0, DEFAULT_CHARSET = 1, SHIFTJIS_CHARSET = 128 };

struct TFont {
    std::u16string Name = u"Tahoma";
    // Negative: the height of the characters in pixels; positive: the cell height, leading included.
    int Height = -11;
    TFontCharset Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    TFontStyles Style;
};

// The toolkit's font for these settings. A face that fontconfig does not list but that sits in one
// of the known extra font folders (Wine's, for the classic desktop faces) is loaded first.
QFont ToQFont(const TFont& font);

}  // namespace forms
