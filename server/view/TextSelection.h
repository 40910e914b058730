// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The text selected in a view and what the pointer selects: characters of one page in reading
// order between where a drag started and where it is, by character, word (a double click) or line
// (a triple click), without the window.

#include "server/engine/PageText.h"

#include <string>
#include <vector>

namespace folio::server {

struct SelectedText {
    int page = -1;
    std::vector<TextRange> ranges; // runs of the page's text; none for a selection handed in by boxes
    std::string text;              // UTF-8
    std::vector<PageRect> boxes;   // in page space, one for each line or part of one
    bool empty() const { return page < 0 || (text.empty() && boxes.empty()); }
    // Where a search after this selection goes on from: the character after its first one.
    int searchFrom() const { return ranges.empty() ? 0 : ranges.front().from + 1; }
};

SelectedText selectedOf(const PageText& text, int page, std::vector<TextRange> ranges);
// The smallest rectangle that holds every box; empty without boxes.
PageRect boundsOf(const std::vector<PageRect>& boxes);

// A drag over one page's text: what it started on (a character, a word or a line, by the number
// of clicks) and what it covers now.
class PointerSelection {
public:
    enum class Unit { Character, Word, Line };
    // Starts at the character nearest to `point`, or extends `current` (a Shift+click) from its
    // first character. False when the page has no text.
    bool start(const PageText& text, PagePoint point, Unit unit, const TextRange* extending = nullptr);
    // The run from the start to the unit under `point`, in reading order.
    TextRange to(const PageText& text, PagePoint point) const;
    // The run the start alone covers (a double click's word).
    TextRange anchor() const { return m_anchor; }
    Unit unit() const { return m_unit; }

private:
    TextRange unitAt(const PageText& text, int index) const;

    TextRange m_anchor;
    Unit m_unit = Unit::Character;
};

} // namespace folio::server
