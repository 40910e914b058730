// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The window that shows one document inside a foreign host window: one page at a time on a neutral
// background, centred, scrolled by keys, wheel and dragging when it is larger than the window; or,
// in the continuous mode, the pages one under the other, scrolled through as one strip.
// It never draws a page itself: it asks the render scheduler and shows what the cache holds, a
// scaled older image of the page while the sharp one is on its way. It talks to the window system
// only through WindowSystem.h.

#include "Imports/Folio_Codes.h"
#include "server/render/RenderCache.h"
#include "server/render/RenderScheduler.h"
#include "server/view/History.h"
#include "server/render/TextSearch.h"
#include "server/view/HostWindow.h"
#include "server/view/ViewLayout.h"
#include "server/view/TextSelection.h"
#include "server/view/ViewPaint.h"
#include "server/view/WindowSystem.h"
#include "server/view/Zoom.h"

#include <QPoint>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace folio::server {

struct ViewServices {
    RenderScheduler& scheduler;
    RenderCache& cache;
};

struct ViewDocument {
    std::shared_ptr<EngineDocument> engine;
    std::uint64_t serial = 0;
    int pageCount = 0;
    // What is known of the pages when the view opens; at least the first page to show.
    KnownGeometry geometry;
};

// The sharp image on show: the page, scale and region it holds, kept also when the cache cannot
// keep it. The one place that says whether it covers a part of a page at a scale.
class ShownImage {
public:
    bool covers(int page, double scale, const PixelRect& region) const
    {
        return m_image && m_image->key.page == page && m_image->key.scale == scale && m_image->key.region.contains(region);
    }
    // Whether it shows another page or scale than these (and must be let go).
    bool isOther(int page, double scale) const { return m_image && (m_image->key.page != page || m_image->key.scale != scale); }
    const std::optional<CachedImage>& image() const { return m_image; }
    void show(CachedImage image) { m_image = std::move(image); }
    void reset() { m_image.reset(); }

private:
    std::optional<CachedImage> m_image;
};

class ViewWindow;
using ViewWindowPtr = std::unique_ptr<ViewWindow>;

class ViewWindow final : public WinEvents {
public:
    // Creates the view's window as a child of `host`, sized to it and not yet shown, so that it
    // can be made while the document is being opened. Nothing when the host's display cannot take
    // a window of ours (it went away, or has no visual the view can draw in).
    static ViewWindowPtr create(ViewServices services, std::unique_ptr<HostWindow> host);

    // Shows `page` of the document at `zoom`. By the time this returns the X server knows the
    // window, its class and its place in the window tree, and the page is being drawn.
    void show(ViewDocument document, int page, Zoom zoom, ViewCorner corner = {});

    // Shows `page` of another reading of the same file (rewritten or replaced) at the zoom on show,
    // keeping the place on the page. The window keeps what it shows until the new page is drawn
    // (for a moment at most), and nothing of the old document is drawn again.
    void reload(ViewDocument document, int page);

    ~ViewWindow();
    ViewWindow(const ViewWindow&) = delete;
    ViewWindow& operator=(const ViewWindow&) = delete;

    std::uint32_t windowId() const { return winId(*m_window); }
    double dotsPerInch() const { return m_host->dotsPerInch(); }

    int page() const { return m_layout.page(); }
    int pageCount() const { return m_layout.pageCount(); }
    Zoom zoom() const { return m_layout.zoom(); }
    // The scale on show as a percentage of the actual size; the fixed percentage before the page's
    // size is known.
    int effectivePercent() const { return m_layout.effectivePercent(); }
    // Whether the page on show is laid out for its own size, so that effectivePercent is its scale.
    bool placedCurrent() const { return m_layout.placedCurrent(); }
    // The top left corner of the window in page pixels; negative where the page is centred.
    QPoint scrollPosition() const;

    // The view mode (ViewLayout.h); a change keeps the page on show and the place on it.
    void setViewMode(ViewMode mode);
    ViewMode viewMode() const { return m_layout.mode(); }

    // Page and zoom requests answer false and change nothing when the request is out of range.
    bool goTo(int page);
    bool setZoom(Zoom zoom);
    bool scrollTo(int x, int y);    // in page pixels
    bool scrollToPoint(int x, int y); // in points of the page
    // Reading order: a window's height further down, or the next page's top at the page's end.
    bool readPageDown();
    bool readPageUp();

    // Navigation (ViewNavigation.cpp). A jump shows a place (a page, and the point of it at the
    // window's corner where given) and notes where the view was on the history; paging and
    // scrolling are no jumps. GoTo_ is one unless it turns to a neighbouring page.
    bool jumpTo(int page, std::optional<PagePoint> at = std::nullopt);
    // Back and forward through the history; false at either end.
    bool goBack();
    bool goForward();
    // One of the zoom steps (kZoomSteps) up (`direction` > 0) or down from the scale on show,
    // keeping the page's point under the window's pixel `around` (else its centre) in place; false
    // past the last step.
    bool zoomStep(int direction, std::optional<PixelPoint> around = std::nullopt);
    // Shows the part `box` of `page` (page space; a point where it is empty) as a jump, brought into
    // the window (a third of the way down and centred across, as far as the page scrolls), and
    // marks it with a ring for a moment: a forward search's target.
    bool showMarked(int page, const PageRect& box);
    // Whether the ring of showMarked is on show.
    bool placeMarked() const { return m_placeMark.has_value(); }
    // The link of the page on show under the window's pixel, once the page's links are known.
    const PageLink* linkAt(int x, int y) const;
    const ViewLayout& layout() const { return m_layout; }
    // The text selected in the view (TextSelection.h), painted over its glyphs while its page is
    // on show. select replaces it (an empty one clears it) and tells onSelectionChanged when it
    // changed.
    const SelectedText& selection() const { return m_selection; }
    void select(SelectedText selection);
    void clearSelection() { select({}); }
    // Shows `area` of `page`: that page, scrolled so that the area is in the window. False for a
    // page outside the document.
    bool showArea(int page, const PageRect& area);

    // Looks for `query` after the selection (from the start of the page on show when `fromStart`
    // or nothing is selected), once round the document on the render threads, and selects and
    // shows the first hit. `done` is called once: with the outcome, or Cancelled when another
    // search, a page change, a reload or the view's end came first.
    enum class SearchEnd { Found, NotFound, TimedOut, Cancelled };
    void find(const SearchQuery& query, bool fromStart, std::chrono::milliseconds bound, std::function<void(SearchEnd)> done);

    // Hides or shows the window.
    void setShown(bool shown);
    // Puts the window above its siblings in the host.
    void raise();

    // Whether the host window has been destroyed since the view was made.
    bool hostGone() const { return m_hostGone; }

    // Whether the page on show is drawn at its current scale (not a scaled older image).
    bool isSharp() const;
    // How many times the window has been painted with the sharp page, for measurements.
    int sharpFrames() const { return m_sharpFrames; }
    // How many times the window has been painted at all, for measurements.
    int frames() const { return m_frames; }
    // Waits until the X server has carried out everything the view asked of it, for measurements.
    void sync() { winSync(*m_window); }
    // Whether the window's pictures reach the X server through shared memory.
    bool sharesMemory() const { return winSharesMemory(*m_window); }

    // Called from the event loop once the host window has been destroyed; the view is then blank
    // and waits to be deleted.
    std::function<void()> onHostDestroyed;
    // Called whenever the view has been laid out anew (another page, zoom, scroll or size, whatever
    // asked for it), so that its owner can tell others what is on show now.
    std::function<void()> onLaidOut;
    // Called when a link to outside the document was clicked, with its address as the file gives
    // it: the view follows none of them itself, its owner tells the host.
    std::function<void(const std::string& uri)> onLinkActivated;
    // Called whenever the selection changed, whatever changed it.
    std::function<void()> onSelectionChanged;
    // Called when the page was clicked with Control held (an inverse search), with the page and
    // the point of it under the pointer.
    std::function<void(int page, PagePoint at)> onInverseSearch;

    // What the window system tells the view (WindowSystem.h); tests call them as X would.
    void winExposed() override;
    void winKey(WinKey key, bool shift) override;
    void winWheel(int angleX, int angleY) override;
    void winPressed(WinButton button, int x, int y) override;
    void winMoved(int x, int y) override;
    void winReleased(WinButton button, int x, int y) override;
    void winResized(ViewportSize size) override;
    void winZoomWheel(int angleY, int x, int y) override;

private:
    ViewWindow(ViewServices services, std::unique_ptr<HostWindow> host);

    // The sharp image of the page on show, from what is on show or the cache, where it is marked
    // used; the question alone leaves the cache's order as it is.
    std::optional<CachedImage> sharpImage();
    bool hasSharpImage() const;
    // Whether the page's part `visible` at `scale` is drawn: on show, or in the cache. isDrawn
    // also counts a zoom's scale that failed to draw ahead, which planning must not ask for again.
    bool isSharpAt(int page, double scale, const PixelRect& visible) const;
    bool isDrawn(int page, double scale, const PixelRect& visible) const;
    // Jobs of `kind` for the page on show (in the continuous mode, each page of the strip near the
    // window) where `has` has nothing of it yet, after the pixels' jobs.
    void addPageJobs(std::vector<RenderJob>& jobs, RenderJob::Kind kind, const std::function<bool(int)>& has) const;
    void refreshJobs();
    void receive(RenderOutcome outcome);
    // After the layout changed: the sharp image of another page or scale is let go, new jobs are
    // asked for, and the window is painted (at once where `paintSharpNow` and the page is sharp).
    void laidOut(bool paintSharpNow);
    bool showPage(int page, Placement placement);
    bool step(ViewLayout::Step step);
    void resized(ViewportSize size);
    void firstPageReady();
    // Paints the window now, when it is shown.
    void paintNow();
    // What the window shows now, for paintFrame.
    ViewFrame frame(std::optional<CachedImage>& sharp, std::optional<CachedImage>& stale);
    // Asks for a paint from the event loop, once however often asked.
    void update();
    // Navigation's part of the events (ViewNavigation.cpp): each answers whether it used the event.
    bool navigationKey(WinKey key);
    bool navigationPress(WinButton button, int x, int y);
    bool navigationRelease(WinButton button, int x, int y);
    void hovered(int x, int y);
    void linksFound(const RenderOutcome& outcome);
    bool showPlace(const ViewPlace& place);
    void forgetNavigation();
    // Selection's part of the events (ViewSelection.cpp): each answers whether it used the event.
    bool selectionKey(WinKey key);
    bool selectionPress(WinButton button, int x, int y);
    bool selectionMove(int x, int y);
    bool selectionRelease(WinButton button, int x, int y);
    // The text of the page on show once read (asked for after its pixels), and whether a window
    // pixel is on a line of it.
    const PageText* textOnShow() const;
    const PageText* textOf(int page) const;
    bool overText(int x, int y) const;
    void textFound(const RenderOutcome& outcome);
    // Offers the selection to other X programs as `which`.
    void offerSelection(XSelectionKind which);
    // Ends the search under way, telling its caller `why`.
    void endSearch(SearchEnd why);
    void searched(DocumentSearch::End end, SearchHit hit);
    void setUpNavigation();
    // Where the ring of showMarked goes in the window now; empty when it is not on show.
    PixelRect placeMarkOnShow() const;
    // The continuous mode's part (ViewStrip.cpp): what the window shows of the pages on show,
    // whether all of them are drawn, keeping their images while on show, an image that came for
    // one of them.
    ViewFrame stripFrame(std::vector<CachedImage>& images);
    bool stripSharp() const;
    void keepStripImages(std::vector<CachedImage> images);
    bool stripImageCame(const RenderKey& key, const PageImage& image);
    // A drag of the strip, from one pointer position to the next.
    void dragStrip(int x, int y);

    ViewServices m_services;
    ViewDocument m_document;
    std::unique_ptr<HostWindow> m_host;
    WinWindowPtr m_window;
    RenderScheduler::Client m_client = 0;

    ViewLayout m_layout;
    ShownImage m_current;
    std::optional<std::pair<int, double>> m_failedAhead; // a page that failed to draw ahead at a zoom's scale
    QTimer m_lookAheadTimer; // started when the page on show changes
    QTimer m_firstPageTimer;
    QTimer m_updateTimer;
    int m_lookAheadPage = -1;
    bool m_lookAhead = false; // the page on show has been on show for a moment
    std::optional<QPoint> m_dragFrom;
    QPoint m_dragScroll;
    bool m_hostGone = false;
    History m_history;
    // The links of the pages whose links were read, by page, for the document on show.
    std::unordered_map<int, std::shared_ptr<const PageLinks>> m_links;
    // Where the left button went down on a link, and the link's target.
    std::optional<std::pair<QPoint, LinkTarget>> m_linkPress;
    // The place that showMarked marks, until the mark's time is up.
    std::optional<std::pair<int, PageRect>> m_placeMark;
    QTimer m_placeMarkTimer;
    int m_sharpFrames = 0;
    int m_frames = 0;
    bool m_shown = true;
    bool m_firstPageReady = false;
    bool m_painted = false;
    SelectedText m_selection;
    // The texts read of the pages on show (and of the selection's page), by page.
    std::map<int, std::shared_ptr<const PageText>> m_texts;
    // The images on show of the continuous mode's pages, kept also when the cache cannot keep them.
    std::vector<ShownImage> m_stripImages;
    struct Selecting {
        PointerSelection drag;
        QPoint from;
        bool moved = false; // past the click's slop, or a double click's word selected at once
        int page = -1; // the page where the drag started
    };
    std::optional<Selecting> m_selecting;
    std::optional<QPoint> m_clickToClear; // a press beside the text: a click there clears
    struct LastPress {
        std::chrono::steady_clock::time_point at;
        int x = 0, y = 0, clicks = 0;
    };
    std::optional<LastPress> m_lastPress;
    std::vector<PixelRect> m_highlights; // the selection's boxes in the window, as last painted
    std::unique_ptr<DocumentSearch> m_search;
    std::unique_ptr<DocumentSearch> m_endedSearch; // the last one, which ended from inside itself
    int m_searchPage = -1; // the page on show when it started
    std::function<void(SearchEnd)> m_searchDone;
    // An area to bring into view once its page is laid out.
    std::optional<std::pair<int, PageRect>> m_pendingArea;
    // Tells work queued for the event loop whether the view is still there.
    std::shared_ptr<ViewWindow*> m_self = std::make_shared<ViewWindow*>(this);
};

} // namespace folio::server
