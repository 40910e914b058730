// SPDX-License-Identifier: AGPL-3.0-or-later
// The view window's selection of text with the pointer and the keys: a drag selects the text it
// covers, a double click a word, a triple click a line, Shift+click extends, a click elsewhere
// clears, Ctrl+A selects the page's text; what is selected is offered to other X programs as the
// PRIMARY selection at once and as the CLIPBOARD on Ctrl+C.
#include "server/view/ViewWindow.h"

#include <cstdlib>
#include <set>

namespace folio::server {

namespace {

// Presses this close in time and place count as one double or triple click.
constexpr std::chrono::milliseconds kMultiClickTime {400};
constexpr int kMultiClickSlop = 4;
// A press that moves no further than this before its release is a click, not a drag.
constexpr int kDragSlop = 3;

} // namespace

const PageText* ViewWindow::textOf(int page) const
{
    const auto it = m_texts.find(page);
    return it == m_texts.end() ? nullptr : it->second.get();
}

const PageText* ViewWindow::textOnShow() const { return textOf(m_layout.page()); }

void ViewWindow::textFound(const RenderOutcome& outcome)
{
    // A page whose text cannot be read has none; it is not asked again while it is on show. Only
    // the texts of the pages on show and of the selection's page are kept.
    std::set<int> keep{outcome.job.page, m_layout.page(), m_selection.page};
    if (m_selecting)
        keep.insert(m_selecting->page);
    if (m_layout.continuous())
        for (const StripPage& near : m_layout.pagesNear())
            keep.insert(near.page);
    std::erase_if(m_texts, [&](const auto& entry) { return !keep.contains(entry.first); });
    m_texts[outcome.job.page] = outcome.text ? outcome.text : std::make_shared<const PageText>();
    refreshJobs();
}

bool ViewWindow::overText(int x, int y) const
{
    const auto under = m_layout.pageAt(x, y);
    const PageText* text = under ? textOf(under->first) : nullptr;
    if (!text || !under)
        return false;
    for (const TextLine& line : text->lines) {
        const PageRect& b = line.box;
        if (under->second.x >= b.x0 && under->second.x <= b.x1 && under->second.y >= b.y0 && under->second.y <= b.y1)
            return true;
    }
    return false;
}

void ViewWindow::offerSelection(XSelectionKind which)
{
    if (!m_selection.empty() && !m_selection.text.empty())
        winOwnSelection(*m_window, which, m_selection.text);
}

bool ViewWindow::selectionKey(WinKey key)
{
    switch (key) {
    case WinKey::SelectAll:
        if (const PageText* text = textOnShow(); text && !text->empty()) {
            select(selectedOf(*text, m_layout.page(), {{0, static_cast<int>(text->chars.size())}}));
            offerSelection(XSelectionKind::Primary);
        }
        return true;
    case WinKey::Copy: offerSelection(XSelectionKind::Clipboard); return true;
    default: return false;
    }
}

bool ViewWindow::selectionPress(WinButton button, int x, int y)
{
    m_selecting.reset();
    m_clickToClear.reset();
    if (button != WinButton::Left)
        return false;
    const auto now = std::chrono::steady_clock::now();
    const bool again = m_lastPress && now - m_lastPress->at < kMultiClickTime && std::abs(x - m_lastPress->x) <= kMultiClickSlop
        && std::abs(y - m_lastPress->y) <= kMultiClickSlop;
    const int clicks = again ? std::min(m_lastPress->clicks + 1, 3) : 1;
    m_lastPress = LastPress {now, x, y, clicks};
    const bool shift = winModifiers(*m_window) & WinShift;
    // The page under the pointer (in the continuous mode one of several on show); beside every
    // page, the page on show.
    const auto under = m_layout.pageAt(x, y);
    const int page = under ? under->first : m_layout.page();
    const PageText* text = textOf(page);
    // A click on a link is the link's, and one beside the text scrolls a large page; either
    // clears the selection if it stays a click.
    if (!text || text->empty() || (clicks == 1 && !shift && (linkAt(x, y) || !overText(x, y)))) {
        if (!linkAt(x, y))
            m_clickToClear = QPoint(x, y);
        return false;
    }
    const auto point = m_layout.pointOn(page, x, y);
    if (!point)
        return false;
    const auto unit = clicks == 3 ? PointerSelection::Unit::Line : clicks == 2 ? PointerSelection::Unit::Word
                                                                              : PointerSelection::Unit::Character;
    const TextRange* extending =
        shift && m_selection.page == page && !m_selection.ranges.empty() ? &m_selection.ranges.front() : nullptr;
    PointerSelection drag;
    if (!drag.start(*text, *point, unit, extending))
        return false;
    m_selecting = Selecting{drag, QPoint(x, y), clicks > 1 || extending, page};
    // A double or triple click selects its word or line at once; Shift+click its stretch.
    if (m_selecting->moved)
        select(selectedOf(*text, page, {drag.to(*text, *point)}));
    return true;
}

bool ViewWindow::selectionMove(int x, int y)
{
    if (m_clickToClear && (std::abs(x - m_clickToClear->x()) > kDragSlop || std::abs(y - m_clickToClear->y()) > kDragSlop))
        m_clickToClear.reset();
    if (!m_selecting)
        return false;
    // A drag stays on the page where it started, also where it leaves that page.
    const int page = m_selecting->page;
    const PageText* text = textOf(page);
    const auto point = m_layout.pointOn(page, x, y);
    if (!text || !point)
        return true;
    if (!m_selecting->moved) {
        if (std::abs(x - m_selecting->from.x()) <= kDragSlop && std::abs(y - m_selecting->from.y()) <= kDragSlop)
            return true;
        m_selecting->moved = true;
    }
    select(selectedOf(*text, page, {m_selecting->drag.to(*text, *point)}));
    // Painted now, not at the next turn of the loop: the highlight follows the pointer.
    paintNow();
    return true;
}

bool ViewWindow::selectionRelease(WinButton button, int, int)
{
    if (button != WinButton::Left)
        return false;
    if (m_clickToClear) {
        m_clickToClear.reset();
        clearSelection();
    }
    if (!m_selecting)
        return false;
    const bool moved = m_selecting->moved;
    m_selecting.reset();
    // A click on the text without a drag selects nothing.
    if (!moved)
        clearSelection();
    else
        offerSelection(XSelectionKind::Primary);
    return true;
}

} // namespace folio::server
