// SPDX-License-Identifier: AGPL-3.0-or-later
// The view window's navigation: links under the pointer and their clicks, the back and forward
// history, and the zoom steps of the keys and of the wheel with Control.

#include "server/view/ViewWindow.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

namespace folio::server {

namespace {

// The zoom steps, as percentages of the actual size, as other viewers offer them.
constexpr std::array kZoomSteps{50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300, 400};
// A press and release that moved no further than this many pixels either way is a click.
constexpr int kClickSlop = 3;
// How long the ring around a forward search's target stays.
constexpr std::chrono::milliseconds kPlaceMarkTime {1500};
// The ring's smallest size in pixels, so that a point is marked as a place one can see.
constexpr int kPlaceMarkSide = 12;

} // namespace

void ViewWindow::setUpNavigation()
{
    m_placeMarkTimer.setSingleShot(true);
    m_placeMarkTimer.callOnTimeout([this] {
        m_placeMark.reset();
        update();
    });
}

bool ViewWindow::showPlace(const ViewPlace& place)
{
    if (!m_layout.showPlace(place.page, place.corner))
        return false;
    laidOut(true);
    return true;
}

bool ViewWindow::jumpTo(int page, std::optional<PagePoint> at)
{
    if (page < 0 || page >= m_layout.pageCount())
        return false;
    const ViewPlace from = m_layout.place();
    if (!m_layout.showPlace(page, at))
        return false;
    m_history.jumped(from);
    laidOut(true);
    return true;
}

bool ViewWindow::goBack()
{
    const std::optional<ViewPlace> to = m_history.back(m_layout.place());
    return to && showPlace({std::clamp(to->page, 0, m_layout.pageCount() - 1), to->corner});
}

bool ViewWindow::goForward()
{
    const std::optional<ViewPlace> to = m_history.forward(m_layout.place());
    return to && showPlace({std::clamp(to->page, 0, m_layout.pageCount() - 1), to->corner});
}

bool ViewWindow::zoomStep(int direction, std::optional<PixelPoint> around)
{
    const int now = m_layout.effectivePercent();
    int next = 0;
    if (direction > 0) {
        const auto* it = std::upper_bound(kZoomSteps.begin(), kZoomSteps.end(), now);
        if (it == kZoomSteps.end())
            return false;
        next = *it;
    } else {
        const auto* it = std::lower_bound(kZoomSteps.begin(), kZoomSteps.end(), now);
        if (it == kZoomSteps.begin())
            return false;
        next = *(it - 1);
    }
    const Zoom zoom{ZoomType::FixedScale, next};
    if (around)
        m_layout.setZoom(zoom, *around);
    else
        m_layout.setZoom(zoom);
    laidOut(false);
    return true;
}

bool ViewWindow::showMarked(int page, const PageRect& box)
{
    if (page < 0 || page >= m_layout.pageCount())
        return false;
    // Where the page's size is not known yet, the scale of the page on show stands in for it.
    const double scale = m_layout.placement().scale > 0 ? m_layout.placement().scale : 1;
    const ViewportSize window = m_layout.window();
    const PagePoint corner {box.x0 - std::max(0.0, (window.width / scale - box.width()) / 2), box.y0 - window.height / scale / 3};
    if (!jumpTo(page, PagePoint {std::max(0.0, corner.x), std::max(0.0, corner.y)}))
        return false;
    m_placeMark = std::pair {page, box};
    m_placeMarkTimer.start(kPlaceMarkTime);
    update();
    return true;
}

PixelRect ViewWindow::placeMarkOnShow() const
{
    // The continuous mode shows the ring wherever its page is laid out.
    if (!m_placeMark || (!m_layout.continuous() && m_placeMark->first != m_layout.page()))
        return {};
    PixelRect r = m_layout.windowRectOf(m_placeMark->first, m_placeMark->second);
    if (!m_layout.placementOf(m_placeMark->first))
        return {};
    // A point (or a box smaller than the ring) is marked by a ring of the smallest size around it.
    if (r.width < kPlaceMarkSide) {
        r.x -= (kPlaceMarkSide - r.width) / 2;
        r.width = kPlaceMarkSide;
    }
    if (r.height < kPlaceMarkSide) {
        r.y -= (kPlaceMarkSide - r.height) / 2;
        r.height = kPlaceMarkSide;
    }
    return r;
}

const PageLink* ViewWindow::linkAt(int x, int y) const
{
    const auto under = m_layout.pageAt(x, y);
    if (!under)
        return nullptr;
    const auto known = m_links.find(under->first);
    if (known == m_links.end() || !known->second)
        return nullptr;
    const PagePoint at = under->second;
    // The last one drawn is on top where links overlap.
    for (auto it = known->second->rbegin(); it != known->second->rend(); ++it) {
        if (at.x >= it->area.x0 && at.x < it->area.x1 && at.y >= it->area.y0 && at.y < it->area.y1)
            return &*it;
    }
    return nullptr;
}

void ViewWindow::linksFound(const RenderOutcome& outcome)
{
    // A page whose links cannot be read has none; it is not asked again.
    m_links[outcome.job.page] = outcome.links ? outcome.links : std::make_shared<const PageLinks>();
    refreshJobs();
}

void ViewWindow::forgetNavigation()
{
    m_placeMark.reset();
    m_links.clear();
    m_history.clear();
    m_linkPress.reset();
}

bool ViewWindow::navigationKey(WinKey key)
{
    switch (key) {
    case WinKey::ZoomIn: zoomStep(1); return true;
    case WinKey::ZoomOut: zoomStep(-1); return true;
    case WinKey::ZoomWhole: setZoom({ZoomType::FitPage, 100}); return true;
    case WinKey::Back: goBack(); return true;
    case WinKey::Forward: goForward(); return true;
    default: return false;
    }
}

bool ViewWindow::navigationPress(WinButton button, int x, int y)
{
    // Control and a click: an inverse search from that point, and nothing else (no drag, no link).
    if (button == WinButton::Left && (winModifiers(*m_window) & WinControl)) {
        if (const auto under = m_layout.pageAt(x, y); under && onInverseSearch)
            onInverseSearch(under->first, under->second);
        m_linkPress.reset();
        return true;
    }
    switch (button) {
    case WinButton::Back: goBack(); return true;
    case WinButton::Forward: goForward(); return true;
    case WinButton::Left:
        // A click on a link follows it once the button is released where it went down.
        m_linkPress.reset();
        if (const PageLink* link = linkAt(x, y))
            m_linkPress = std::pair{QPoint(x, y), link->target};
        return false;
    default: return false;
    }
}

bool ViewWindow::navigationRelease(WinButton button, int x, int y)
{
    if (button == WinButton::Back || button == WinButton::Forward)
        return true;
    if (button != WinButton::Left || !m_linkPress)
        return false;
    const auto [pressed, target] = std::move(*m_linkPress);
    m_linkPress.reset();
    // The link where the button went down: a click that scrolled the page a little still follows it.
    if (std::abs(x - pressed.x()) > kClickSlop || std::abs(y - pressed.y()) > kClickSlop)
        return false;
    if (target.internal())
        jumpTo(target.page, target.at);
    else if (onLinkActivated)
        onLinkActivated(target.uri);
    return false;
}

void ViewWindow::hovered(int x, int y)
{
    // While the page is dragged the cursor is the drag's.
    if (m_dragFrom)
        return;
    // The hand over a link wins over the text cursor over text.
    winSetCursor(*m_window, linkAt(x, y) ? WinCursor::Link : overText(x, y) ? WinCursor::Text : WinCursor::Host);
}

void ViewWindow::winZoomWheel(int angleY, int x, int y) { zoomStep(angleY, PixelPoint{x, y}); }

} // namespace folio::server
