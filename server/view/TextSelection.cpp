// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/TextSelection.h"

#include <algorithm>

namespace folio::server {

SelectedText selectedOf(const PageText& text, int page, std::vector<TextRange> ranges)
{
    // Empty runs go before the text and boxes are built, so both come from the same runs and
    // searchFrom(), which reads the front run, cannot start from an empty one.
    std::erase_if(ranges, [](const TextRange& r) { return r.empty(); });
    SelectedText selected {page, std::move(ranges), {}, {}};
    selected.text = textOf(text, selected.ranges);
    selected.boxes = boxesOf(text, selected.ranges);
    // Page -1 makes empty() true.
    if (selected.ranges.empty())
        selected.page = -1;
    return selected;
}

PageRect boundsOf(const std::vector<PageRect>& boxes)
{
    if (boxes.empty())
        return {};
    // Seeded with the first box, since a default rectangle would join its own corners into the
    // result.
    PageRect all = boxes.front();
    for (const PageRect& b : boxes)
        all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1), std::max(all.y1, b.y1)};
    return all;
}

TextRange PointerSelection::unitAt(const PageText& text, int index) const
{
    switch (m_unit) {
    case Unit::Word: return wordAt(text, index);
    case Unit::Line: return lineAt(text, index);
    case Unit::Character: break;
    }
    return {index, index + 1};
}

bool PointerSelection::start(const PageText& text, PagePoint point, Unit unit, const TextRange* extending)
{
    m_unit = unit;
    // Only the old selection's first character becomes the anchor, whatever the unit: a run from
    // 10 to 20 leaves 10 to 11.
    if (extending && !extending->empty()) {
        m_anchor = {extending->from, extending->from + 1};
        return true;
    }
    const int at = charAt(text, point, true);
    if (at < 0)
        return false;
    m_anchor = unitAt(text, at);
    return true;
}

TextRange PointerSelection::to(const PageText& text, PagePoint point) const
{
    const int at = charAt(text, point, true);
    if (at < 0)
        return m_anchor;
    const TextRange here = unitAt(text, at);
    // The anchor stays covered whichever way the drag goes: anchor 10 to 15 and pointer unit 3 to
    // 7 give 3 to 15.
    return {std::min(m_anchor.from, here.from), std::max(m_anchor.to, here.to)};
}

} // namespace folio::server
