// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/ViewLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace folio::server {

namespace {

// Pages up to this many pixels are drawn whole; larger ones only around the part on show.
constexpr long long kWholePagePixels = 4ll << 20;
// Regions of large pages are snapped to this grid so that small scrolls find them again.
constexpr int kRegionGrid = 256;

int toPixels(double points, double scale)
{
    // Rounds to the nearest pixel, halves away from zero: 7 points at scale 1.5 are 10.5, so 11.
    return static_cast<int>(std::lround(points * scale));
}

} // namespace

PixelRect intersect(const PixelRect& a, const PixelRect& b)
{
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that do not meet give a size of 0, not a negative one: spans 0 to 10 and 20 to 30
    // give x 20, width 0.
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Drops what belonged to the last document before laying out the new one; the view mode stays. A
// negative corner coordinate means that it was not given.
void ViewLayout::open(int pageCount, KnownGeometry geometry, int page, Zoom zoom, ViewportSize window, ViewCorner corner)
{
    m_pageCount = pageCount;
    m_geometry = std::move(geometry);
    m_geometryFailed.clear();
    m_renderFailed.clear();
    m_page = page;
    m_zoom = zoom;
    m_window = window;
    m_placement = {};
    m_scroll = {};
    m_strip = {};
    m_stripX = m_stripY = 0;
    m_pendingAt.reset();
    // The strip takes the corner through m_pendingAt, so it has to be set before relayout(); it
    // then also outlasts a wait for the page's size. A coordinate not given counts as 0 here.
    if (continuous() && (corner.x >= 0 || corner.y >= 0))
        m_pendingAt = PagePoint{std::max(corner.x, 0) * 1.0, std::max(corner.y, 0) * 1.0};
    relayout(Placement::Top);
    // On a single page the corner is applied after relayout(), because the scale and the scroll
    // limits it is converted and clamped with come from there. Fit visible width keeps the x that
    // relayout() chose for the content.
    if (!continuous() && m_placement.valid && (corner.x >= 0 || corner.y >= 0)) {
        const bool keepX = corner.x < 0 || m_zoom.type == ZoomType::FitVisibleWidth;
        const int x = keepX ? m_scroll.x : toPixels(corner.x, m_placement.scale);
        const int y = corner.y < 0 ? m_scroll.y : toPixels(corner.y, m_placement.scale);
        m_scroll = {std::clamp(x, 0, m_placement.maxScroll.x), std::clamp(y, 0, m_placement.maxScroll.y)};
        placeOrigin();
    }
}

bool ViewLayout::resize(ViewportSize window)
{
    m_window = window;
    // Qt reports a resize when the window is first shown; the layout is made for that size already.
    if (m_placement.valid && window == m_laidOutFor)
        return false;
    // Fit zoom types follow the window.
    relayout(Placement::KeepCentre);
    return true;
}

const PageGeometry* ViewLayout::knownGeometry(int page) const
{
    // The pointer is into m_geometry, so it must not be kept past open(), which replaces the map.
    auto it = m_geometry.find(page);
    return it == m_geometry.end() ? nullptr : &it->second;
}

const PageGeometry* ViewLayout::usableGeometry(int page) const
{
    if (page < 0 || page >= m_pageCount)
        return nullptr;
    const PageGeometry* geometry = knownGeometry(page);
    if (!geometry)
        return nullptr;
    // Fit visible width cannot be worked out without the content box, so a page whose box is still
    // to come counts as unknown. Once finding it has failed, the bounds will do, and scaleFor()
    // falls back to them.
    if (m_zoom.type == ZoomType::FitVisibleWidth && !geometry->content && !m_geometryFailed.contains(page))
        return nullptr;
    return geometry;
}

double ViewLayout::scaleFor(const PageGeometry& geometry) const
{
    const PageRect content = geometry.content.value_or(geometry.bounds);
    return zoomScale(m_zoom, geometry.bounds, content, m_window, m_dotsPerInch);
}

// Works out the single page's new layout in `next` and puts it in place only at the end. If the
// page's size is not known yet, the wish is left in m_pending, and geometryFound() calls again
// with it.
void ViewLayout::relayout(Placement placement)
{
    if (continuous()) {
        relayoutStrip(placement);
        return;
    }
    const PageGeometry* geometry = usableGeometry(m_page);
    // A page that cannot be read shows at the first page's size, or another known page's.
    if (!geometry && m_geometryFailed.contains(m_page)) {
        geometry = knownGeometry(0);
        if (!geometry && !m_geometry.empty())
            geometry = &m_geometry.begin()->second;
    }
    if (!geometry) {
        // The old layout may stay on show while the same page waits for its content box, but a
        // layout of another page must not pass for this one. m_pendingAt is left alone so that the
        // later call still finds it.
        if (m_placement.page != m_page)
            m_placement.valid = false;
        m_pending = placement;
        return;
    }

    const int width = m_window.width, height = m_window.height;
    const PagePlacement old = m_placement;
    PagePlacement next;
    next.valid = true;
    next.page = m_page;
    next.scale = scaleFor(*geometry);
    next.pixels = pagePixelRect(geometry->bounds, next.scale);
    // A limit of 0 also means that the page fits that way; arrow(), setZoom() and KeepCentre below
    // rely on this.
    next.maxScroll = {std::max(0, next.pixels.width - width), std::max(0, next.pixels.height - height)};

    PixelPoint scroll = m_scroll;
    // With content from x 100, 400 wide, at scale 2 in a window 1000 wide, the left edge is 200 -
    // (1000 - 800) / 2 = 100. Without a box this is off and the sideways scroll is treated as in
    // other zooms.
    const bool visibleWidth = m_zoom.type == ZoomType::FitVisibleWidth && geometry->content;
    // Fit visible width centres the content's width in the window, cropping the empty margins.
    const int contentLeft = visibleWidth
        ? static_cast<int>(std::lround(geometry->content->x0 * next.scale - (width - geometry->content->width() * next.scale) / 2))
        : 0;
    switch (placement) {
    case Placement::Top:
    case Placement::Bottom:
        // Only y is set for other zooms, so the sideways scroll carries over from page to page,
        // within the new page's limits.
        scroll.y = placement == Placement::Top ? 0 : next.maxScroll.y;
        if (visibleWidth)
            scroll.x = contentLeft;
        break;
    case Placement::KeepCentre:
        // The page's point under the window's centre stays there, along each way in which the old
        // layout scrolled. Along a way in which the whole page was on show (zooming in from the
        // whole page), the page starts at its own edge, its left margin or its top, where lines and
        // text begin: centring it would cut the start of every line, and the same part of every
        // page is then shown.
        if (old.valid && old.page == m_page && old.pixels.width > 0 && old.pixels.height > 0) {
            // The share of the page under the window's centre. Zooming in a window 1000 wide, a
            // page 2000 wide scrolled by 500 has origin -500, so fx is (500 + 500) / 2000 = 0.5;
            // at 4000 wide the scroll becomes 2000 - 500 = 1500.
            const double fx = (width / 2.0 - old.origin.x) / old.pixels.width;
            const double fy = (height / 2.0 - old.origin.y) / old.pixels.height;
            scroll = {old.maxScroll.x == 0 ? 0 : static_cast<int>(std::lround(fx * next.pixels.width - width / 2.0)),
                      old.maxScroll.y == 0 ? 0 : static_cast<int>(std::lround(fy * next.pixels.height - height / 2.0))};
        }
        if (visibleWidth)
            scroll.x = contentLeft;
        break;
    }
    // A place asked for replaces the page's top, though not the x that fit visible width has set.
    if (m_pendingAt && placement == Placement::Top) {
        if (!visibleWidth)
            scroll.x = toPixels(m_pendingAt->x, next.scale);
        scroll.y = toPixels(m_pendingAt->y, next.scale);
    }
    // A place is used once: left here, it would pull a later Top layout back to it.
    m_pendingAt.reset();
    // Both the centred and the asked-for scroll can lie outside the page. The clamp uses the new
    // limits, and m_scroll and m_placement must both be set before placeOrigin() reads them.
    m_scroll = {std::clamp(scroll.x, 0, next.maxScroll.x), std::clamp(scroll.y, 0, next.maxScroll.y)};
    m_placement = next;
    // Lets resize() tell that a reported size is already laid out.
    m_laidOutFor = m_window;
    placeOrigin();
}

void ViewLayout::placeOrigin()
{
    // A page narrower (or shorter) than the window is centred in it; a larger one is scrolled.
    const int width = m_window.width, height = m_window.height;
    const PixelRect& pixels = m_placement.pixels;
    // In a window 1000 wide, a page 600 wide gets origin 200, and one 1400 wide scrolled by 300
    // gets -300. The origin has to be renewed after each change of m_scroll.
    m_placement.origin = {pixels.width <= width ? (width - pixels.width) / 2 : -m_scroll.x,
                          pixels.height <= height ? (height - pixels.height) / 2 : -m_scroll.y};
}

PixelRect ViewLayout::visibleRegion() const { return visibleRegionOf(m_placement); }

PixelRect ViewLayout::visibleRegionOf(const PagePlacement& placement) const
{
    // Negating the origin puts the window in the page's pixels. For a centred page with origin 200
    // it starts at -200, and the intersection cuts that margin off.
    const PixelRect window{-placement.origin.x, -placement.origin.y, m_window.width, m_window.height};
    return intersect(window, placement.pixels);
}

std::optional<PagePlacement> ViewLayout::placementOf(int page) const
{
    if (!continuous()) {
        if (!placedCurrent() || page != m_placement.page || !(m_placement.scale > 0))
            return std::nullopt;
        return m_placement;
    }
    // A page whose size is not known holds its slot at the reference size only, so no point on it
    // can be told and it has no placement here.
    if (!m_strip.valid || page < 0 || page >= m_pageCount || !sized(page))
        return std::nullopt;
    return stripPlacement(page);
}

PixelRect ViewLayout::windowRectOf(int page, const PageRect& rect) const
{
    const std::optional<PagePlacement> placed = placementOf(page);
    if (!placed || !(placed->scale > 0))
        return {};
    const double scale = placed->scale;
    // Outwards, but with the same allowance as pagePixelRect, so that a side that lands on a
    // pixel's edge but for the scale's rounding stays on it.
    const auto outwards = [](double value, bool up) {
        // Clamped while still a double, because converting a value outside int's range is
        // undefined.
        const double held = std::clamp(value, -double(kMaxPixelSide), double(kMaxPixelSide));
        // The allowance keeps 300.0004 at 300 when rounding up, where a plain ceil would give 301.
        return static_cast<int>(up ? std::ceil(held - 0.001) : std::floor(held + 0.001));
    };
    const int x0 = outwards(rect.x0 * scale, false) + placed->origin.x;
    const int y0 = outwards(rect.y0 * scale, false) + placed->origin.y;
    const int x1 = outwards(rect.x1 * scale, true) + placed->origin.x;
    const int y1 = outwards(rect.y1 * scale, true) + placed->origin.y;
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

std::optional<PagePoint> ViewLayout::pointOn(int page, int x, int y) const
{
    const std::optional<PagePlacement> placed = placementOf(page);
    if (!placed || !(placed->scale > 0))
        return std::nullopt;
    // Does not check that the point is on the page: one beside it gives coordinates outside the
    // page. pageAt() makes that check first.
    return PagePoint{(x - placed->origin.x) / placed->scale, (y - placed->origin.y) / placed->scale};
}

bool ViewLayout::scrollToShow(const PageRect& rect)
{
    if (!placedCurrent())
        return false;
    const double scale = m_placement.scale;
    const PixelRect visible = visibleRegion();
    // Each way is decided on its own. A span wholly in view keeps its scroll; otherwise its middle
    // goes to the window's middle: 900 to 940 in a window of 600 gives 920 - 300 = 620. scrollTo()
    // then holds the result within the limits.
    const auto across = [](double from, double to, int shown, int length, int scroll, int window) {
        const int lo = static_cast<int>(std::floor(from)), hi = static_cast<int>(std::ceil(to));
        if (lo >= shown && hi <= shown + length)
            return scroll;
        return (lo + hi) / 2 - window / 2;
    };
    const int x = across(rect.x0 * scale, rect.x1 * scale, visible.x, visible.width, m_scroll.x, m_window.width);
    const int y = across(rect.y0 * scale, rect.y1 * scale, visible.y, visible.height, m_scroll.y, m_window.height);
    return scrollTo(x, y);
}

std::optional<std::pair<int, PagePoint>> ViewLayout::pageAt(int x, int y) const
{
    if (continuous()) {
        if (!m_strip.valid)
            return std::nullopt;
        // From window to strip: add the scroll, take off the offset of a strip shorter than the
        // window.
        const int page = pageAtStripY(m_stripY + y - stripOffsetY());
        const std::optional<PagePlacement> placed = placementOf(page);
        if (!placed)
            return std::nullopt;
        const int px = x - placed->origin.x, py = y - placed->origin.y;
        // pageAtStripY() gives a gap to the page below it, so a point in a gap has a negative py
        // here and counts as no page, as does one beside the page.
        if (px < 0 || py < 0 || px >= placed->pixels.width || py >= placed->pixels.height)
            return std::nullopt;
        return std::pair{page, *pointOn(page, x, y)};
    }
    if (!placedCurrent())
        return std::nullopt;
    const PixelRect& pixels = m_placement.pixels;
    const int px = x - m_placement.origin.x, py = y - m_placement.origin.y;
    if (px < 0 || py < 0 || px >= pixels.width || py >= pixels.height)
        return std::nullopt;
    return std::pair{m_placement.page, *pointOn(m_placement.page, x, y)};
}

PixelRect ViewLayout::renderRegion(const PixelRect& pixels, const PixelRect& visible) const
{
    // Multiplied as long long, since two large sides can overflow an int. The limit is 4194304
    // pixels: 2000 by 2000 is drawn whole, 2100 by 2100 in part.
    if (static_cast<long long>(pixels.width) * pixels.height <= kWholePagePixels)
        return pixels;
    // Half a window more on every side, so that scrolling a little shows drawn pixels at once.
    const int mx = m_window.width / 2, my = m_window.height / 2;
    // Left and top snap down and right and bottom up. With a window 1000 wide showing 1000 to
    // 2000, x0 is 500 snapped to 256 and x1 is 2500 snapped to 2560. Edges beyond the page are cut
    // by the intersection.
    const int x0 = (visible.x - mx) / kRegionGrid * kRegionGrid;
    const int y0 = (visible.y - my) / kRegionGrid * kRegionGrid;
    const int x1 = (visible.x + visible.width + mx + kRegionGrid - 1) / kRegionGrid * kRegionGrid;
    const int y1 = (visible.y + visible.height + my + kRegionGrid - 1) / kRegionGrid * kRegionGrid;
    return intersect({x0, y0, x1 - x0, y1 - y0}, pixels);
}

bool ViewLayout::showPage(int page, Placement placement)
{
    if (page < 0 || page >= m_pageCount)
        return false;
    // A place still waiting was meant for an earlier request; kept, a Top layout would land on it.
    m_pendingAt.reset();
    m_page = page;
    // Part of a notch gathered on the last page must not count towards turning this one.
    m_wheelRest = 0;
    relayout(placement);
    return true;
}

bool ViewLayout::showPlace(int page, std::optional<PagePoint> at)
{
    if (page < 0 || page >= m_pageCount)
        return false;
    m_page = page;
    m_wheelRest = 0;
    // Set before relayout(), which uses it at once or, with the page's size unknown, leaves it for
    // geometryFound(). Without a place the page shows from its top.
    m_pendingAt = at;
    relayout(Placement::Top);
    return true;
}

void ViewLayout::setZoom(Zoom zoom, PixelPoint around)
{
    // The page and point under the pointer, as plain values: GCC 12 at -O2 takes the members of an
    // optional pair read after the zoom for uninitialised.
    int underPage = -1;
    PagePoint underPoint;
    // Must be read before the zoom, since relayout() replaces the placement that pageAt() works
    // from.
    if (placedCurrent()) {
        if (const std::optional<std::pair<int, PagePoint>> at = pageAt(around.x, around.y)) {
            underPage = at->first;
            underPoint = at->second;
        }
    }
    const bool under = underPage >= 0;
    const PagePlacement old = m_placement;
    // First zooms about the window's centre; the rest only corrects the scroll, so returning early
    // leaves a complete layout.
    setZoom(zoom);
    if (continuous()) {
        // The point under the pointer stays there, across the strip where it scrolls that way.
        if (!under || !m_strip.valid)
            return;
        const std::optional<PagePlacement> placed = placementOf(underPage);
        if (!placed)
            return;
        const long long top = slotTop(underPage) + kPageGap;
        // The strip scroll that puts the point back under the pointer: with the page's top at
        // 5000, a point 100 points down at scale 2 lies at 5200, so a pointer at 300 needs 4900.
        const long long y = top + toPixels(underPoint.y, placed->scale) - (around.y - stripOffsetY());
        // Where the strip does not scroll sideways, or fit visible width has placed the content, x
        // stays as it is.
        const long long x = m_zoom.type == ZoomType::FitVisibleWidth || stripMaxScroll().x == 0
                                ? m_stripX
                                : pageLeft(underPage) + toPixels(underPoint.x, placed->scale) - around.x;
        // The page on show is kept, even if the correction moves another page under the window's
        // upper third.
        scrollStrip(x, y, true);
        return;
    }
    // Fit visible width sets its own x and may still be showing the old layout while it waits for
    // the box, so nothing is corrected.
    if (!under || !placedCurrent() || m_zoom.type == ZoomType::FitVisibleWidth)
        return;
    const double scale = m_placement.scale;
    const int x = m_placement.maxScroll.x > 0 ? toPixels(underPoint.x, scale) - around.x : m_scroll.x;
    const int y = m_placement.maxScroll.y > 0 ? toPixels(underPoint.y, scale) - around.y : m_scroll.y;
    if (old.valid)
        scrollTo(x, y);
}

std::optional<PixelPoint> ViewLayout::windowPointOf(int page, PagePoint at) const
{
    const std::optional<PagePlacement> placed = placementOf(page);
    if (!placed || !(placed->scale > 0))
        return std::nullopt;
    const double scale = placed->scale;
    const auto pixel = [scale](double points) {
        // Clamped before rounding, so that a far point still fits an int once the origin is added.
        return static_cast<int>(std::lround(std::clamp(points * scale, -double(kMaxPixelSide), double(kMaxPixelSide))));
    };
    return PixelPoint{pixel(at.x) + placed->origin.x, pixel(at.y) + placed->origin.y};
}

ViewPlace ViewLayout::place() const
{
    // Before the page is laid out, the place still waiting is the answer, so a place asked for is
    // not lost when the mode changes meanwhile.
    if (!placedCurrent() || m_placement.scale <= 0)
        return {m_page, m_pendingAt.value_or(PagePoint{})};
    // In the strip m_scroll is negative when the page starts below the window's top, as with the
    // gap showing; that counts as the page's own top.
    if (continuous())
        return {m_page, {std::max(0, m_scroll.x) / m_placement.scale, std::max(0, m_scroll.y) / m_placement.scale}};
    return {m_page, {m_scroll.x / m_placement.scale, m_scroll.y / m_placement.scale}};
}

void ViewLayout::setZoom(Zoom zoom)
{
    // A zoom that needs the content box keeps the old layout on show until the box is known.
    m_zoom = zoom;
    relayout(Placement::KeepCentre);
}

bool ViewLayout::scrollTo(int x, int y)
{
    if (continuous()) {
        if (!m_strip.valid)
            return false;
        // x and y count from the top left of the page on show, so its place in the strip is added.
        // The sum is long long because strip positions can outgrow an int.
        scrollStrip(pageLeft(m_page) + static_cast<long long>(x),
                    slotTop(m_page) + kPageGap + static_cast<long long>(y), true);
        return true;
    }
    if (!m_placement.valid)
        return false;
    m_scroll = {std::clamp(x, 0, m_placement.maxScroll.x), std::clamp(y, 0, m_placement.maxScroll.y)};
    placeOrigin();
    // True means that there was a layout to scroll, not that it moved; scrollBy() compares the
    // scroll itself.
    return true;
}

bool ViewLayout::scrollToPoint(int x, int y)
{
    if (!m_placement.valid)
        return false;
    return scrollTo(toPixels(x, m_placement.scale), toPixels(y, m_placement.scale));
}

bool ViewLayout::scrollBy(int dx, int dy)
{
    if (continuous())
        return m_strip.valid && scrollStrip(m_stripX + dx, m_stripY + dy);
    if (!m_placement.valid)
        return false;
    const PixelPoint before = m_scroll;
    scrollTo(m_scroll.x + dx, m_scroll.y + dy);
    // True only if the clamped scroll changed. The reading keys, arrows and wheel take false as
    // having reached the edge.
    return !(m_scroll == before);
}

void ViewLayout::setMode(ViewMode mode)
{
    if (mode == m_mode)
        return;
    // The page on show and the point of it at the window's corner stay; the other mode places
    // the page from there.
    const ViewPlace at = place();
    // place() and this are read before m_mode changes, because they describe the layout of the old
    // mode.
    const bool placed = placedCurrent();
    m_mode = mode;
    m_strip = {};
    m_stripX = m_stripY = 0;
    m_wheelRest = 0;
    m_page = at.page;
    // At the page's top left the page shows from its top (in the strip, with the gap above it).
    const bool corner = at.corner.x > 0 || at.corner.y > 0;
    m_pendingAt = (placed || m_pendingAt) && corner ? std::optional<PagePoint>(at.corner) : std::nullopt;
    relayout(Placement::Top);
}

// A page that cannot be read counts as sized, at the reference size, since no better size will
// come to wait for.
bool ViewLayout::sized(int page) const { return m_strip.sized.contains(page) || m_geometryFailed.contains(page); }

// The reference returned is into m_strip and does not outlast rebuildStrip(); relayoutStrip()
// therefore fetches its slots after rebuilding.
const ViewLayout::Slot& ViewLayout::slotOf(int page) const
{
    const auto it = m_strip.sized.find(page);
    return it == m_strip.sized.end() ? m_strip.reference : it->second;
}

void ViewLayout::rebuildStrip()
{
    m_strip = {};
    const auto slotFor = [this](const PageGeometry& geometry) {
        Slot slot;
        slot.scale = scaleFor(geometry);
        const PixelRect pixels = pagePixelRect(geometry.bounds, slot.scale);
        slot.width = pixels.width;
        slot.height = pixels.height;
        if (m_zoom.type == ZoomType::FitVisibleWidth && geometry.content) {
            // The same sum as in relayout(), kept for each page because its content may sit
            // elsewhere; pageLeft() negates it.
            slot.contentLeft = static_cast<int>(std::lround(
                geometry.content->x0 * slot.scale - (m_window.width - geometry.content->width() * slot.scale) / 2));
        }
        return slot;
    };
    // The reference size: the first page's, else the page on show's, else the first page known.
    const PageGeometry* reference = usableGeometry(0);
    if (!reference)
        reference = usableGeometry(m_page);
    // The page count stands for none found. The loop looks for the lowest usable page only when
    // neither the first page nor the one on show will do.
    int referencePage = m_pageCount;
    for (const auto& [page, geometry] : m_geometry) {
        if (!reference && page < referencePage && usableGeometry(page)) {
            referencePage = page;
        }
        if (const PageGeometry* usable = usableGeometry(page))
            m_strip.sized.emplace(page, slotFor(*usable));
    }
    if (!reference && referencePage < m_pageCount)
        reference = usableGeometry(referencePage);
    // Nothing to measure the unknown pages by: the strip stays invalid, which the callers test
    // before using it.
    if (!reference)
        return;
    m_strip.valid = true;
    m_strip.reference = slotFor(*reference);
    int widest = m_strip.reference.width;
    // Counts each page at the reference size with a gap above, plus one gap at the end. The loop
    // below adds the differences: with reference height 1000, a page 1400 high adds 400.
    long long height = static_cast<long long>(m_pageCount) * (m_strip.reference.height + kPageGap) + kPageGap;
    for (const auto& [page, slot] : m_strip.sized) {
        widest = std::max(widest, slot.width);
        height += slot.height - m_strip.reference.height;
    }
    // Fit visible width lays each page's content across the window, its margins cut.
    m_strip.width = m_zoom.type == ZoomType::FitVisibleWidth ? m_window.width : std::max(widest, m_window.width);
    m_strip.height = height;
}

long long ViewLayout::slotTop(int page) const
{
    long long y = static_cast<long long>(page) * (m_strip.reference.height + kPageGap);
    // Corrects only for sized pages above this one and stops at the first key not below it, so it
    // needs the keys in ascending order. With reference height 1000 and page 1 at 1400, page 3
    // starts 400 lower than by the reference alone.
    for (auto it = m_strip.sized.begin(); it != m_strip.sized.end() && it->first < page; ++it)
        y += it->second.height - m_strip.reference.height;
    return y;
}

int ViewLayout::pageAtStripY(long long y) const
{
    // Each page's slot is the gap above it and the page: a point in a gap is the next page's.
    const long long reference = m_strip.reference.height + kPageGap;
    // `at` is the top of page `next`; each round skips the run of unsized pages, then the sized
    // one. With slots of 1000 including the gap and page 2's of 1500, y 2200 is past the run's
    // 2000 and before 3500, so page 2; y 4600 gives 3 + 1100 / 1000 = 4.
    long long at = 0;
    int next = 0;
    for (const auto& [page, slot] : m_strip.sized) {
        if (page >= m_pageCount)
            break;
        const long long run = static_cast<long long>(page - next) * reference;
        if (y < at + run)
            return std::clamp(static_cast<int>(next + std::max(0ll, y - at) / reference), 0, m_pageCount - 1);
        at += run + slot.height + kPageGap;
        if (y < at)
            return page;
        next = page + 1;
    }
    // Past the last sized page the reference slots go on. The clamp gives the last page for a
    // point below the strip, as a point above it gives the first.
    return std::clamp(static_cast<long long>(next) + std::max(0ll, y - at) / reference, 0ll,
                      static_cast<long long>(m_pageCount - 1));
}

int ViewLayout::stripOffsetY() const
{
    // A strip shorter than the window is centred in it. Going from window to strip this is taken
    // off, and the other way it is added.
    return m_strip.height < m_window.height ? static_cast<int>((m_window.height - m_strip.height) / 2) : 0;
}

int ViewLayout::pageLeft(int page) const
{
    const Slot& slot = slotOf(page);
    // The strip is only as wide as the window here, so a page with a left margin to cut starts
    // left of it.
    if (m_zoom.type == ZoomType::FitVisibleWidth)
        return -slot.contentLeft;
    return (m_strip.width - slot.width) / 2;
}

PixelPoint ViewLayout::stripMaxScroll() const
{
    const auto held = [](long long v) {
        return static_cast<int>(std::clamp(v, 0ll, static_cast<long long>(kMaxPixelSide)));
    };
    return {held(static_cast<long long>(m_strip.width) - m_window.width), held(m_strip.height - m_window.height)};
}

PagePlacement ViewLayout::stripPlacement(int page) const { return stripPlacement(page, slotTop(page)); }

PagePlacement ViewLayout::stripPlacement(int page, long long top) const
{
    const Slot& slot = slotOf(page);
    PagePlacement placed;
    // False marks a slot that merely has the reference size; pagesNear() passes this on as the
    // page's `sized`.
    placed.valid = sized(page);
    placed.page = page;
    placed.scale = slot.scale;
    placed.pixels = {0, 0, slot.width, slot.height};
    placed.maxScroll = stripMaxScroll();
    // Strip positions are long long but an origin is int, so pages far from the window are held at
    // the limit.
    const auto held = [](long long v) {
        return static_cast<int>(
            std::clamp(v, -static_cast<long long>(kMaxPixelSide), static_cast<long long>(kMaxPixelSide)));
    };
    placed.origin = {held(pageLeft(page) - m_stripX), held(top + kPageGap - m_stripY + stripOffsetY())};
    return placed;
}

std::vector<StripPage> ViewLayout::pagesNear(int margin) const
{
    std::vector<StripPage> pages;
    // A single page has no neighbours in the layout, so the margin plays no part.
    if (!continuous()) {
        if (placedCurrent())
            pages.push_back({m_page, true, m_placement});
        return pages;
    }
    if (!m_strip.valid || m_pageCount <= 0)
        return pages;
    // The margin counts window heights: with 1 and a window of 800, pages from 800 above the
    // window to 800 below it are taken.
    const long long above = static_cast<long long>(margin) * m_window.height;
    const long long below = m_window.height + above;
    // The slots' tops summed from the first page near, not each counted from the strip's start.
    const int first = pageAtStripY(m_stripY - above - stripOffsetY());
    long long top = slotTop(first);
    for (int page = first; page < m_pageCount; ++page) {
        const PagePlacement placed = stripPlacement(page, top);
        // Tops only grow from page to page, so none after this one can be near.
        if (placed.origin.y >= below)
            break;
        if (placed.origin.y + placed.pixels.height > -above)
            pages.push_back({page, placed.valid, placed});
        // Has to advance just as slotTop() counts, or the pages here would drift from those placed
        // singly.
        top += slotOf(page).height + kPageGap;
    }
    return pages;
}

void ViewLayout::placeStrip()
{
    const PagePlacement placed = stripPlacement(m_page);
    m_placement = placed;
    // In the strip, m_scroll is where the window's corner lies on the page on show. It is negative
    // when that page starts below or to the right of the corner.
    m_scroll = {-placed.origin.x, -placed.origin.y};
}

// Scrolling and layout end here, so that the limits are applied and m_placement follows the strip.
// `keepPage` is for layouts and jumps: near the strip's end the page asked for may not reach the
// upper third, yet must stay the page on show.
bool ViewLayout::scrollStrip(long long x, long long y, bool keepPage)
{
    const PixelPoint most = stripMaxScroll();
    x = std::clamp(x, 0ll, static_cast<long long>(most.x));
    y = std::clamp(y, 0ll, static_cast<long long>(most.y));
    const bool moved = x != m_stripX || y != m_stripY;
    m_stripX = x;
    m_stripY = y;
    if (!keepPage && moved) {
        // The page on show is the one under the window's upper third: the page being read.
        m_page = pageAtStripY(m_stripY + m_window.height / 3 - stripOffsetY());
        // Once the reader has scrolled, a size that arrives later must not pull the strip back to
        // a place asked for earlier.
        m_pendingAt.reset();
        m_pending = Placement::KeepCentre;
    }
    // Done even without a move, since the slots or the page may have changed under the same
    // scroll.
    placeStrip();
    return moved;
}

void ViewLayout::relayoutStrip(Placement placement)
{
    // Where the window's centre was, as a part of the page under it, for KeepCentre.
    struct Centre {
        int page;
        double fx, fy;
        bool fitsAcross;
    };
    std::optional<Centre> centre;
    // Taken from the old strip, so it has to come before rebuildStrip(). The page under the centre
    // is used, which need not be the page on show.
    if (placement == Placement::KeepCentre && m_strip.valid) {
        const ViewportSize old = m_laidOutFor.width > 0 ? m_laidOutFor : m_window;
        const long long cy = m_stripY + old.height / 2 - stripOffsetY();
        const int page = std::clamp(pageAtStripY(cy), 0, m_pageCount - 1);
        const Slot& slot = slotOf(page);
        // A share of the page's height, so that it holds at the new scale; it is a little below 0
        // when the centre lies in the gap above the page.
        const double fy = slot.height > 0 ? double(cy - slotTop(page) - kPageGap) / slot.height : 0;
        const double fx = slot.width > 0 ? double(m_stripX + old.width / 2 - pageLeft(page)) / slot.width : 0;
        centre = Centre{page, fx, fy, stripMaxScroll().x == 0};
    }
    rebuildStrip();
    // Keeps the wish, and any m_pendingAt, for geometryFound() to carry out once a size is known.
    if (!m_strip.valid) {
        m_placement.valid = false;
        m_pending = placement;
        return;
    }
    long long x = m_stripX, y = m_stripY;
    const Slot& slot = slotOf(m_page);
    switch (placement) {
    case Placement::Top:
        // The slot's top, not the page's, so that the gap above the page shows.
        y = slotTop(m_page);
        // A place at the page's top shows the gap above it, as the page's top does.
        if (m_pendingAt) {
            if (m_pendingAt->y > 0)
                y = slotTop(m_page) + kPageGap + toPixels(m_pendingAt->y, slot.scale);
            if (m_zoom.type != ZoomType::FitVisibleWidth)
                x = pageLeft(m_page) + toPixels(m_pendingAt->x, slot.scale);
        }
        break;
    // One gap leads down to the page and one follows it, so the window's lower edge lies a gap
    // below the page's end.
    case Placement::Bottom: y = slotTop(m_page) + slot.height + 2 * kPageGap - m_window.height; break;
    case Placement::KeepCentre:
        if (centre) {
            const Slot& under = slotOf(centre->page);
            // The reverse of the measuring above: a centre halfway down a page that was 1000 high
            // lies 1000 down once it is 2000 high, and half the window is taken off to get the
            // top.
            y = slotTop(centre->page) + kPageGap + std::llround(centre->fy * under.height) - m_window.height / 2 +
                stripOffsetY();
            // A strip that fitted across starts at its left edge when zoomed in, as a single page
            // does.
            x = centre->fitsAcross
                    ? 0
                    : pageLeft(centre->page) + std::llround(centre->fx * under.width) - m_window.width / 2;
        }
        break;
    }
    // A place asked for before its page's size was known is kept until it is, and so is where the
    // page was to land (KeepCentre: nothing to do but keep the page where it is).
    if (sized(m_page)) {
        m_pendingAt.reset();
        m_pending = Placement::KeepCentre;
    } else if (placement != Placement::KeepCentre) {
        m_pending = placement;
    }
    m_laidOutFor = m_window;
    // Last, because it clamps with the rebuilt strip's limits; the page asked for stays the page
    // on show.
    scrollStrip(x, y, true);
}

ViewLayout::Step ViewLayout::readPageDown()
{
    // A step is nine tenths of the window, so that some lines stay in view: 900 of 1000. At the
    // strip's end nothing moves and the answer is None.
    if (continuous())
        return scrollBy(0, m_window.height * 9 / 10) ? Step::Scroll : Step::None;
    if (m_placement.valid && m_scroll.y < m_placement.maxScroll.y)
        return scrollBy(0, m_window.height * 9 / 10) ? Step::Scroll : Step::None;
    // Reached at the page's bottom, or with nothing laid out. showPage() refuses a page past the
    // last, which gives None.
    return showPage(m_page + 1, Placement::Top) ? Step::Turn : Step::None;
}

ViewLayout::Step ViewLayout::readPageUp()
{
    if (continuous())
        return scrollBy(0, -m_window.height * 9 / 10) ? Step::Scroll : Step::None;
    if (m_placement.valid && m_scroll.y > 0)
        return scrollBy(0, -m_window.height * 9 / 10) ? Step::Scroll : Step::None;
    // Going back lands at the previous page's bottom, so that reading up goes on from there.
    return showPage(m_page - 1, Placement::Bottom) ? Step::Turn : Step::None;
}

ViewLayout::Step ViewLayout::arrow(Arrow arrow, int amount)
{
    const bool fitsAcross = !m_placement.valid || m_placement.maxScroll.x == 0;
    // The strip scrolls on from page to page: up and down never turn a page.
    if (continuous() && (arrow == Arrow::Down || arrow == Arrow::Up))
        return scrollBy(0, arrow == Arrow::Down ? amount : -amount) ? Step::Scroll : Step::None;
    switch (arrow) {
    case Arrow::Down:
        // scrollBy() is false only when nothing moved, so a page that fits, or is at its bottom,
        // turns at once.
        if (scrollBy(0, amount))
            return Step::Scroll;
        return showPage(m_page + 1, Placement::Top) ? Step::Turn : Step::None;
    case Arrow::Up:
        if (scrollBy(0, -amount))
            return Step::Scroll;
        return showPage(m_page - 1, Placement::Bottom) ? Step::Turn : Step::None;
    case Arrow::Right:
        // Sideways keys turn pages only if the page fits across; on a wider page they stop at its
        // edge. Left goes to the previous page's top, where Up goes to its bottom.
        if (fitsAcross)
            return showPage(m_page + 1, Placement::Top) ? Step::Turn : Step::None;
        return scrollBy(amount, 0) ? Step::Scroll : Step::None;
    case Arrow::Left:
        if (fitsAcross)
            return showPage(m_page - 1, Placement::Top) ? Step::Turn : Step::None;
        return scrollBy(-amount, 0) ? Step::Scroll : Step::None;
    }
    return Step::None;
}

ViewLayout::Step ViewLayout::wheel(int angleX, int angleY, int amountPerNotch)
{
    Step step = Step::None;
    // The angle's sign is opposite to the scroll's, and 120 is one notch: an angle of -60 with 90
    // pixels a notch scrolls by 45.
    if (angleX != 0 && scrollBy(-angleX * amountPerNotch / 120, 0))
        step = Step::Scroll;
    if (angleY == 0)
        return step;
    if (continuous())
        return scrollBy(0, -angleY * amountPerNotch / 120) ? Step::Scroll : step;
    if (scrollBy(0, -angleY * amountPerNotch / 120)) {
        // Real scrolling starts the count again, so only turning done at the edge adds up to a
        // page turn.
        m_wheelRest = 0;
        return Step::Scroll;
    }
    // Scrolled to the edge: a whole notch there turns the page.
    m_wheelRest += angleY;
    bool turned = false;
    if (m_wheelRest >= 120)
        turned = showPage(m_page - 1, Placement::Bottom);
    else if (m_wheelRest <= -120)
        turned = showPage(m_page + 1, Placement::Top);
    // Also cleared when no page could be turned to, so that turns at the document's end do not
    // pile up.
    if (std::abs(m_wheelRest) >= 120)
        m_wheelRest = 0;
    return turned ? Step::Turn : step;
}

bool ViewLayout::geometryFound(int page, const std::optional<PageGeometry>& geometry)
{
    if (page < 0 || page >= m_pageCount)
        return false;
    if (!geometry) {
        m_geometryFailed.insert(page);
    } else {
        // A size found without the content box keeps a box found before.
        PageGeometry merged = *geometry;
        if (const PageGeometry* known = knownGeometry(page); known && !merged.content)
            merged.content = known->content;
        m_geometry[page] = merged;
    }
    if (continuous()) {
        // The page on show keeps its place; a page that meets the window is painted anew.
        const bool wasPlaced = placedCurrent();
        bool near = false;
        // Checked before and after the rebuild, because the new size can move the page out of the
        // window or into it.
        for (const StripPage& p : pagesNear())
            near = near || p.page == page;
        // The scroll measured from the top of the page on show. With that top at 5000 and the
        // scroll at 5200 this is 200; if a page above grows by 400, the scroll becomes 5600 and
        // the view stands still.
        const long long within = m_strip.valid ? m_stripY - slotTop(m_page) : 0;
        const bool wasValid = m_strip.valid;
        rebuildStrip();
        // The strip has just become possible, or the page on show has got its size while a place
        // or landing was waiting: only a full layout can carry that out.
        if (!wasValid || (page == m_page && !wasPlaced && (m_pendingAt || m_pending != Placement::KeepCentre))) {
            relayoutStrip(m_pendingAt ? Placement::Top : m_pending);
            return true;
        }
        if (m_strip.valid)
            scrollStrip(m_stripX, slotTop(m_page) + within, true);
        for (const StripPage& p : pagesNear())
            near = near || p.page == page;
        return near;
    }
    if (page != m_page)
        return false;
    // The page was waiting for this size, so the placement that relayout() put off is done now.
    if (!placedCurrent()) {
        relayout(m_pending);
        return true;
    }
    // The box may have just come for a zoom that kept the old layout on show; in other zooms a
    // page already placed stays as it is.
    if (m_zoom.type == ZoomType::FitVisibleWidth) {
        relayout(Placement::KeepCentre);
        return true;
    }
    return false;
}

bool ViewLayout::renderFailed(int page)
{
    m_renderFailed.insert(page);
    if (continuous()) {
        // The answer is whether the failure shows: in the strip, any page near the window counts,
        // not just the page on show.
        for (const StripPage& p : pagesNear())
            if (p.page == page)
                return true;
        return false;
    }
    return page == m_page;
}

int ViewLayout::effectivePercent() const
{
    // Fit zooms get their percentage from the scale laid out; before there is one, the zoom's own
    // figure stands in.
    if (m_zoom.type == ZoomType::FixedScale || !m_placement.valid)
        return m_zoom.percent;
    return zoomPercent(m_placement.scale, m_dotsPerInch);
}

std::size_t ViewLayout::drawnPixels() const
{
    // Negative sides are raised to 0 first, since converted to an unsigned type they would become
    // huge.
    const auto window = static_cast<std::size_t>(std::max(m_window.width, 0)) * static_cast<std::size_t>(std::max(m_window.height, 0));
    if (continuous()) {
        // The pages on show and those a window above and below, drawn ahead.
        std::size_t pixels = 0;
        for (const StripPage& p : pagesNear(1)) {
            const PixelRect region = renderRegion(p.placement.pixels, visibleRegionOf(p.placement));
            pixels += static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height);
        }
        return std::max(window, pixels);
    }
    if (!m_placement.valid)
        return window;
    const PixelRect region = renderRegion(m_placement.pixels, visibleRegion());
    // At least a window's worth, even for a page smaller than the window.
    return std::max(window, static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height));
}

} // namespace folio::server
