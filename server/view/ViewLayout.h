// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Where a view puts its page. This is the view's arithmetic without the window: page placement
// for each zoom type, the limits of scrolling and page turns. The window feeds it its size, what
// the render threads found out and the user's requests, and paints what it says; what it asks the
// render threads for follows from it (RenderPlan.h).

#include "server/engine/Engine.h"
#include "server/render/RenderJob.h"
#include "server/view/History.h"
#include "server/view/Zoom.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace folio::server {

// What is known of a document's pages, by page. Only pages someone asked about are in it: the page
// count is the file's word, and nothing is sized by it.
using KnownGeometry = std::unordered_map<int, PageGeometry>;

struct PixelPoint {
    int x = 0;
    int y = 0;
    bool operator==(const PixelPoint&) const = default;
};

// The page's point, in points from its top left corner, that the window's top left corner starts
// at where the page is larger than the window; negative coordinates keep the page's own corner
// (or, for FitVisibleWidth, the content's left edge).
struct ViewCorner {
    int x = -1;
    int y = -1;
};

// Where a page lands when it is laid out anew: from its top, at its bottom (reading backwards), or
// keeping the point at the window's centre where it was (a zoom or a resize), except along a way in
// which the whole page was on show: there the page starts at its edge (its left margin, its top).
enum class Placement { Top, Bottom, KeepCentre };

// How the view shows the document (Folio_Codes.h): one page at a time (the pages turn), or all of
// them one under the other with a gap between them, scrolled through as one strip.
using folio::ViewMode;

// The gap between two pages of the continuous strip, and above the first and below the last, in
// pixels.
inline constexpr int kPageGap = 8;

// The page on show as laid out for the window (in the continuous mode, any page of the strip).
struct PagePlacement {
    bool valid = false;
    int page = -1;
    double scale = 0;
    PixelRect pixels;     // the whole page at that scale
    PixelPoint maxScroll; // zero where the page fits
    PixelPoint origin;    // where the page's top left corner is in the window
};

// A page of the continuous strip that meets the window (or is near it): where it is, and whether
// its size is known (else it is laid out at the size of a page that is known, until it comes).
struct StripPage {
    int page = -1;
    bool sized = false;
    PagePlacement placement;
};

class ViewLayout {
public:
    explicit ViewLayout(double dotsPerInch = 96) : m_dotsPerInch(dotsPerInch) {}

    // Starts showing `page` of a document of `pageCount` pages of which `geometry` is known, in a
    // window of `window`.
    void open(int pageCount, KnownGeometry geometry, int page, Zoom zoom, ViewportSize window, ViewCorner corner = {});

    // The window's new size; the page is laid out for it, keeping its centre. False when it is
    // the size the page is laid out for already.
    bool resize(ViewportSize window);

    // The view mode. A change keeps the page on show and the point of it at the window's corner.
    void setMode(ViewMode mode);
    ViewMode mode() const { return m_mode; }
    bool continuous() const { return m_mode == ViewMode::Continuous; }

    // Page and zoom changes answer false and change nothing when out of range or when nothing can
    // be scrolled yet. In the continuous mode a page is shown by scrolling the strip to it: Top
    // puts the gap above it at the window's top, Bottom the gap below it at the window's bottom;
    // the page on show is then the one shown, until a scroll makes it the page under the window's
    // upper third.
    bool showPage(int page, Placement placement);
    // Shows `page` with the point `at` of it (in page space) at the window's top left corner, as
    // far as the page can be scrolled there, or from its top without one; also before the page's
    // size is known, once it is.
    bool showPlace(int page, std::optional<PagePoint> at);
    void setZoom(Zoom zoom);
    // A zoom that keeps the page's point under the window's pixel `around` where it is, along each
    // way in which the page can be scrolled.
    void setZoom(Zoom zoom, PixelPoint around);
    // In pixels of the page on show (continuous: from its top left corner, across the strip), held
    // to what can be scrolled.
    bool scrollTo(int x, int y);
    bool scrollToPoint(int x, int y); // in points of the page
    // Whether the scroll moved.
    bool scrollBy(int dx, int dy);

    // What reading a window further down or up does: scroll within the page, turn to the next
    // page's top (or the previous page's bottom), or nothing at the document's end.
    enum class Step { None, Scroll, Turn };
    Step readPageDown();
    Step readPageUp();

    // An arrow key's scroll of `amount` pixels. Down and up scroll while the page goes on and turn
    // it at its edge (down: the next page's top; up: the previous page's bottom). Right and left
    // scroll across a page wider than the window and turn a page that fits (to the next or the
    // previous page's top).
    enum class Arrow { Up, Down, Left, Right };
    Step arrow(Arrow arrow, int amount);
    // The wheel's turn by `angleX`, `angleY` (in eighths of a degree, 120 a notch; positive is up
    // and left), scrolling `amountPerNotch` pixels a notch. At the page's top or bottom edge a
    // whole notch, summed over the wheel's turns there, turns the page.
    Step wheel(int angleX, int angleY, int amountPerNotch);

    // What the render threads found out about a page; both lay out the page on show anew where it
    // needed that. They answer whether the window has to be painted again.
    bool geometryFound(int page, const std::optional<PageGeometry>& geometry); // nothing: it cannot be read
    bool renderFailed(int page);

    int page() const { return m_page; }
    int pageCount() const { return m_pageCount; }
    Zoom zoom() const { return m_zoom; }
    ViewportSize window() const { return m_window; }
    const PagePlacement& placement() const { return m_placement; }
    // The placement is for the page on show (not the previous page's, kept while this one's size
    // is unknown).
    bool placedCurrent() const { return m_placement.valid && m_placement.page == m_page; }
    // The window's top left corner in pixels of the page on show. In the continuous mode it may be
    // negative (the gap above the page, or the background beside a page narrower than the window).
    PixelPoint scroll() const { return m_scroll; }
    // The continuous strip's pages that meet the window, top to bottom, and with `margin` windows'
    // height more above and below it; in the single-page mode the page on show alone, once placed.
    std::vector<StripPage> pagesNear(int margin = 0) const;
    // Where `page` is laid out now; nothing where it is not (single-page mode: another page than
    // the one on show; continuous: a page whose size is not known).
    std::optional<PagePlacement> placementOf(int page) const;
    // The part of a placed page that the window shows, in page pixels; empty where none.
    PixelRect visibleRegionOf(const PagePlacement& placement) const;
    bool pageFailed(int page) const { return m_renderFailed.contains(page); }
    // Whether the page could not be read or drawn: it shows the error mark.
    bool pageBroken(int page) const { return m_renderFailed.contains(page) || m_geometryFailed.contains(page); }
    // The scale on show as a percentage of the actual size; the fixed percentage before the page's
    // size is known.
    int effectivePercent() const;
    // The part of the page that the window shows, in page pixels.
    PixelRect visibleRegion() const;
    // The pixels of one drawn page as this view shows it now (the part drawn of the page on show,
    // at least the window's size): what keeping a page drawn costs it.
    std::size_t drawnPixels() const;

    // The one mapping between page space and the window's pixels, for everything that points at
    // a place on a page (selections, links, a search's hit). windowRectOf is where a rectangle of
    // `page` lands in the window, rounded outwards to whole pixels; empty when that page is not
    // laid out on show. pageAt is the page under the window's pixel (x, y) and the point on it;
    // nothing off every page. pointOn is the point of `page` under the pixel wherever it is, also
    // off the page's edge (a drag that leaves the page); nothing when the page is not laid out.
    PixelRect windowRectOf(int page, const PageRect& rect) const;
    std::optional<std::pair<int, PagePoint>> pageAt(int x, int y) const;
    std::optional<PagePoint> pointOn(int page, int x, int y) const;
    // The window's pixel of the point `at` of `page`, rounded to the nearest (PointToDevice); off
    // the window where the point is not on show; nothing when that page is not laid out.
    std::optional<PixelPoint> windowPointOf(int page, PagePoint at) const;
    // The place on show, for the history: the page and the point of it at the window's corner.
    ViewPlace place() const;
    // Scrolls the page on show so that `rect` of it is in the window: as it is where it shows
    // already, else with its middle at the window's. Whether the scroll moved.
    bool scrollToShow(const PageRect& rect);

    // What is known of a page's geometry (its box, and its content box once found); null when
    // nothing is known yet.
    const PageGeometry* knownGeometry(int page) const;
    // Whether the page's geometry could not be read.
    bool geometryFailed(int page) const { return m_geometryFailed.contains(page); }
    // The scale that the zoom gives a page of that geometry in the window.
    double scaleFor(const PageGeometry& geometry) const;
    // What is kept drawn of a page of `pixels` whose part `visible` is on show: all of it, or for
    // a large page the part on show with half a window around it.
    PixelRect renderRegion(const PixelRect& pixels, const PixelRect& visible) const;

private:
    const PageGeometry* usableGeometry(int page) const;
    void relayout(Placement placement);
    void placeOrigin();

    // The continuous strip. Every page has a slot: the gap above it and the page. Pages whose
    // size is known have slots of their own; the others take the size of a reference page (the
    // first page, else one whose size is known), so that nothing is sized by the page count. The
    // strip keeps the page on show in place when a size above it becomes known.
    struct Slot {
        double scale = 0;
        int width = 0, height = 0;
        int contentLeft = 0; // FitVisibleWidth: the content's left edge from the window's
    };
    struct Strip {
        bool valid = false;
        Slot reference;
        std::map<int, Slot> sized; // the pages whose size is known
        int width = 0; // the widest page, at least the window
        long long height = 0; // every slot and the gap below the last page
    };
    void rebuildStrip();
    const Slot& slotOf(int page) const;
    bool sized(int page) const;
    long long slotTop(int page) const; // in strip pixels, the top of the gap above the page
    int pageAtStripY(long long y) const;
    int stripOffsetY() const; // where the strip starts in the window: centred when shorter
    int pageLeft(int page) const; // where the page's left edge is in the strip
    PagePlacement stripPlacement(int page) const;
    PagePlacement stripPlacement(int page, long long slotTop) const;
    void relayoutStrip(Placement placement);
    // Scrolls the strip to (x, y), held to it; the page on show follows unless `keepPage`.
    bool scrollStrip(long long x, long long y, bool keepPage = false);
    void placeStrip();
    PixelPoint stripMaxScroll() const;

    ViewMode m_mode = ViewMode::SinglePage;
    Strip m_strip;
    long long m_stripX = 0, m_stripY = 0; // the window's top left corner in the strip

    double m_dotsPerInch;
    int m_pageCount = 0;
    KnownGeometry m_geometry;
    std::set<int> m_geometryFailed;
    std::set<int> m_renderFailed;
    int m_page = 0;
    Zoom m_zoom;
    ViewportSize m_window;
    ViewportSize m_laidOutFor;
    PagePlacement m_placement;
    PixelPoint m_scroll;
    Placement m_pending = Placement::Top;
    std::optional<PagePoint> m_pendingAt; // showPlace's point, until the page is placed
    int m_wheelRest = 0; // the wheel's turn at a page edge, not yet a whole notch
};

// The part of `a` inside `b`; empty (zero-sized) where they do not meet.
PixelRect intersect(const PixelRect& a, const PixelRect& b);

} // namespace folio::server
