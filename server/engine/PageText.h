// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The text of a page as the engine reads it: its characters in reading order, each with its box,
// grouped into lines and the lines into blocks (paragraphs, columns). Ligatures come apart into
// their letters; other scripts come as the engine gives them. A page without text (a scan) has
// none. What selects, copies and searches a page's text works on this, without the engine.

#include "server/engine/Geometry.h"

#include <cstddef>
#include <string>
#include <vector>

namespace folio::server {

struct TextChar {
    char32_t code = 0;
    PageRect box;
};

struct TextLine {
    int first = 0, end = 0; // its characters, [first, end)
    PageRect box;
};

struct TextBlock {
    int firstLine = 0, endLine = 0; // its lines, [firstLine, endLine)
    PageRect box;
};

struct PageText {
    std::vector<TextChar> chars;
    std::vector<TextLine> lines;
    std::vector<TextBlock> blocks;

    bool empty() const { return chars.empty(); }
    // What it holds in memory, for the bounds of what is kept.
    std::size_t bytes() const;
    // The line and the block that the character `index` is on.
    int lineOf(int index) const;
    int blockOfLine(int line) const;
};

// A run of characters in reading order, [from, to).
struct TextRange {
    int from = 0, to = 0;
    bool empty() const { return to <= from; }
    bool operator==(const TextRange&) const = default;
};

// The characters of `ranges` (in reading order, not overlapping) as UTF-8: a line break between
// two lines, an empty line between two blocks, nothing after the last character.
std::string textOf(const PageText& text, const std::vector<TextRange>& ranges);
// One box for each line, or part of a line, that `ranges` cover, in reading order.
std::vector<PageRect> boxesOf(const PageText& text, const std::vector<TextRange>& ranges);
// The characters whose box's centre is inside `rect`, as runs in reading order.
std::vector<TextRange> rangesIn(const PageText& text, const PageRect& rect);
// The character under `point`; with `nearest`, the one nearest to it on the nearest line when
// none is under it. -1 for none (no text, or nothing under the point without `nearest`).
int charAt(const PageText& text, PagePoint point, bool nearest);
// The word (letters and digits, or one other character) and the line that a character is in.
TextRange wordAt(const PageText& text, int index);
TextRange lineAt(const PageText& text, int index);
// Whether a character counts as a word's: letters and digits of every script, not spaces or marks.
bool isWordChar(char32_t code);
// Appends a character as UTF-8.
void appendUtf8(std::string& out, char32_t code);

} // namespace folio::server
