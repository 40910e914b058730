// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/PageText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace folio::server {

// Everything here works on character indices into a finished PageText, where lines hold half-open
// runs of characters and blocks half-open runs of lines. The functions find a character's line and
// block by binary search, so the ends in both vectors must ascend. Points and rectangles are
// turned into indices or ranges by testing the characters' boxes, and ranges are turned back into
// UTF-8 text or into boxes. Nothing here changes the PageText. Its size in memory is counted from
// the vectors' capacity, so reserved but unused room counts too.
std::size_t PageText::bytes() const
{
    return sizeof(PageText) + chars.capacity() * sizeof(TextChar) + lines.capacity() * sizeof(TextLine)
        + blocks.capacity() * sizeof(TextBlock);
}

int PageText::lineOf(int index) const
{
    const auto it = std::upper_bound(lines.begin(), lines.end(), index, [](int i, const TextLine& l) { return i < l.end; });
    return it == lines.end() ? static_cast<int>(lines.size()) - 1 : static_cast<int>(it - lines.begin());
}

// The same search as lineOf, over the blocks' endLine; -1 when there are no blocks.
int PageText::blockOfLine(int line) const
{
    const auto it = std::upper_bound(blocks.begin(), blocks.end(), line, [](int l, const TextBlock& b) { return l < b.endLine; });
    return it == blocks.end() ? static_cast<int>(blocks.size()) - 1 : static_cast<int>(it - blocks.begin());
}

void appendUtf8(std::string& out, char32_t c)
{
    // Surrogates and values beyond Unicode's range have no valid UTF-8 form, so they become U+FFFD
    // and the output stays well formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes take 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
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

namespace {

// Bounds each end on its own, so {-3, 50} on ten characters becomes {0, 10}. A reversed range
// stays reversed, and the callers' loops then run zero times.
TextRange clamped(const PageText& text, TextRange r)
{
    const int count = static_cast<int>(text.chars.size());
    return {std::clamp(r.from, 0, count), std::clamp(r.to, 0, count)};
}

PageRect united(const PageRect& a, const PageRect& b)
{
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Zero inside the box or on its edge, otherwise the straight distance to the nearest edge or
// corner: 3 across and 4 down give 5.
double distanceTo(const PageRect& box, PagePoint p)
{
    const double dx = p.x < box.x0 ? box.x0 - p.x : (p.x > box.x1 ? p.x - box.x1 : 0);
    const double dy = p.y < box.y0 ? box.y0 - p.y : (p.y > box.y1 ? p.y - box.y1 : 0);
    return std::hypot(dx, dy);
}

bool inside(const PageRect& box, PagePoint p)
{
    return p.x >= box.x0 && p.x <= box.x1 && p.y >= box.y0 && p.y <= box.y1;
}

} // namespace

std::string textOf(const PageText& text, const std::vector<TextRange>& ranges)
{
    std::string out;
    // Kept across ranges, so two ranges on one line join without a break, while a range that
    // starts on another line gets one. -1 keeps a break from going before the first character.
    int lastLine = -1;
    for (TextRange r : ranges) {
        r = clamped(text, r);
        for (int i = r.from; i < r.to; ++i) {
            const int line = text.lineOf(i);
            if (lastLine >= 0 && line != lastLine) {
                // A space that ends a line is the line break's.
                while (!out.empty() && out.back() == ' ')
                    out.pop_back();
                out += text.blockOfLine(line) != text.blockOfLine(lastLine) ? "\n\n" : "\n";
            }
            lastLine = line;
            appendUtf8(out, text.chars[static_cast<std::size_t>(i)].code);
        }
    }
    return out;
}

// A box grows only while the characters stay on one line and in one range. Ranges [0, 2) and [3,
// 5) on the same line therefore give two boxes, leaving the gap between them uncovered.
std::vector<PageRect> boxesOf(const PageText& text, const std::vector<TextRange>& ranges)
{
    std::vector<PageRect> boxes;
    int lastLine = -1;
    for (TextRange r : ranges) {
        r = clamped(text, r);
        for (int i = r.from; i < r.to; ++i) {
            const PageRect& box = text.chars[static_cast<std::size_t>(i)].box;
            const int line = text.lineOf(i);
            if (line == lastLine && !boxes.empty() && i != r.from)
                boxes.back() = united(boxes.back(), box);
            else
                boxes.push_back(box);
            lastLine = line;
        }
    }
    return boxes;
}

std::vector<TextRange> rangesIn(const PageText& text, const PageRect& rect)
{
    std::vector<TextRange> ranges;
    for (int i = 0; i < static_cast<int>(text.chars.size()); ++i) {
        const PageRect& box = text.chars[static_cast<std::size_t>(i)].box;
        const PagePoint centre {(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2};
        if (!inside(rect, centre))
            continue;
        // Extends the last run when this character directly follows it: hits at 4, 5 and 7 give
        // [4, 6) and [7, 8).
        if (!ranges.empty() && ranges.back().to == i)
            ++ranges.back().to;
        else
            ranges.push_back({i, i + 1});
    }
    return ranges;
}

int charAt(const PageText& text, PagePoint point, bool nearest)
{
    if (text.chars.empty())
        return -1;
    // Where boxes overlap, the character earliest in reading order wins.
    for (int i = 0; i < static_cast<int>(text.chars.size()); ++i)
        if (inside(text.chars[static_cast<std::size_t>(i)].box, point))
            return i;
    if (!nearest)
        return -1;
    // The nearest line first, then the nearest character on it: a point beside a line picks its
    // end, not a character of a line above or below that happens to be closer. Lines are told
    // apart by how far they are up or down before how far across.
    int bestLine = 0;
    double best = std::numeric_limits<double>::infinity();
    for (int l = 0; l < static_cast<int>(text.lines.size()); ++l) {
        const PageRect& box = text.lines[static_cast<std::size_t>(l)].box;
        const double dy = point.y < box.y0 ? box.y0 - point.y : (point.y > box.y1 ? point.y - box.y1 : 0);
        const double dx = point.x < box.x0 ? box.x0 - point.x : (point.x > box.x1 ? point.x - box.x1 : 0);
        // One unit up or down weighs as much as 100 across: a line level with the point but 60 to
        // its side scores 60 and beats one directly above at a distance of 1, which scores 100. On
        // a tie the earlier line stays.
        const double d = dy * 100 + dx;
        if (d < best) {
            best = d;
            bestLine = l;
        }
    }
    const TextLine& line = text.lines[static_cast<std::size_t>(bestLine)];
    // Stands as the answer until a nearer character is found.
    int bestChar = line.first;
    best = std::numeric_limits<double>::infinity();
    for (int i = line.first; i < line.end; ++i) {
        const double d = distanceTo(text.chars[static_cast<std::size_t>(i)].box, point);
        if (d < best) {
            best = d;
            bestChar = i;
        }
    }
    return bestChar;
}

bool isWordChar(char32_t c)
{
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // Outside ASCII: everything but the spaces, punctuation and symbols that the engine writes
    // between words (general punctuation, CJK punctuation, full-width forms' punctuation).
    if (c == 0xA0 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3011)
        || c == 0xFF0C || c == 0xFF0E || c == 0xFF1A || c == 0xFF1B || c == 0xFF01 || c == 0xFF1F || c == 0xFEFF)
        return false;
    // Whatever is not excluded counts as part of a word, so scripts need no tables of their own:
    // 0x3042 passes, while 0x00D7 and 0x00F7, which sit among the Latin letters, are taken out
    // singly.
    return !(c >= 0x00A1 && c <= 0x00BF) && c != 0x00D7 && c != 0x00F7;
}

// Grows outwards from `index` while the neighbours are word characters, stopping at the line's
// ends, so a word broken over two lines gives only the part on this line. An index outside the
// text gives an empty range.
TextRange wordAt(const PageText& text, int index)
{
    if (index < 0 || index >= static_cast<int>(text.chars.size()))
        return {};
    const TextLine& line = text.lines[static_cast<std::size_t>(text.lineOf(index))];
    if (!isWordChar(text.chars[static_cast<std::size_t>(index)].code))
        return {index, index + 1};
    int from = index, to = index + 1;
    while (from > line.first && isWordChar(text.chars[static_cast<std::size_t>(from - 1)].code))
        --from;
    while (to < line.end && isWordChar(text.chars[static_cast<std::size_t>(to)].code))
        ++to;
    return {from, to};
}

// Includes any spaces the line holds; an index outside the text gives an empty range.
TextRange lineAt(const PageText& text, int index)
{
    if (index < 0 || index >= static_cast<int>(text.chars.size()))
        return {};
    const TextLine& line = text.lines[static_cast<std::size_t>(text.lineOf(index))];
    return {line.first, line.end};
}

} // namespace folio::server
