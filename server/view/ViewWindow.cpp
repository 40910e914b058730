// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/ViewWindow.h"

#include "server/view/RenderPlan.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>

namespace folio::server {

namespace {

// How long a new view shows only its background while its first page is drawn.
constexpr std::chrono::milliseconds kFirstPageWait {100};
// How long a page is on show before the view draws ahead for a zoom of it: longer than the pause
// between the steps of a reader paging quickly (a key held down repeats every 40 ms or so), who
// would otherwise pay for drawings of pages passed by, and short enough for a zoom soon after a
// step to find its drawing under way.
constexpr std::chrono::milliseconds kLookAheadAfter {80};
// Drawn pages kept for a view: the one on show, a neighbour drawn ahead on either side, and the
// page as it was before a zoom (shown scaled while the sharp one is drawn).
constexpr std::size_t kPagesKeptPerView = 4;

ViewportSize viewportOf(QSize size)
{
    return {std::max(size.width(), 1), std::max(size.height(), 1)};
}

} // namespace

ViewWindowPtr ViewWindow::create(ViewServices services, std::unique_ptr<HostWindow> host)
{
    ViewWindowPtr view(new ViewWindow(services, std::move(host)));
    // The host's size as the watcher asked the X server for it.
    view->m_window = winCreate(*view->m_host, viewportOf(view->m_host->size()), kViewBackground, *view);
    if (!view->m_window)
        return nullptr;
    return view;
}

ViewWindow::ViewWindow(ViewServices services, std::unique_ptr<HostWindow> host)
    : m_services(services)
    , m_host(std::move(host))
    , m_layout(m_host->dotsPerInch())
{
    m_client = m_services.scheduler.addClient([this](RenderOutcome outcome) { receive(std::move(outcome)); });
    m_lookAheadTimer.setSingleShot(true);
    m_lookAheadTimer.setInterval(kLookAheadAfter);
    m_lookAheadTimer.callOnTimeout([this] {
        m_lookAhead = true;
        refreshJobs();
    });
    m_firstPageTimer.setSingleShot(true);
    m_firstPageTimer.setInterval(kFirstPageWait);
    m_firstPageTimer.callOnTimeout([this] { firstPageReady(); });
    // A view asks for a paint only when the picture has changed: it comes at the next turn of the
    // event loop, once however often it was asked for.
    m_updateTimer.setSingleShot(true);
    m_updateTimer.setInterval(0);
    m_updateTimer.callOnTimeout([this] { paintNow(); });
    setUpNavigation();
    m_host->onResized = [this](QSize size) { resized(viewportOf(size)); };
    m_host->onDestroyed = [this] {
        // The X server destroyed this window with its parent. Leave the deleting to whoever owns
        // the view, after the watcher's callback has returned.
        m_hostGone = true;
        m_services.scheduler.setQueue(m_client, {});
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = std::weak_ptr<ViewWindow*>(m_self)] {
                // A copy, since the callback may delete the view and the callback with it.
                auto alive = self.lock();
                if (auto callback = alive ? (*alive)->onHostDestroyed : nullptr)
                    callback();
            },
            Qt::QueuedConnection);
    };
}

ViewWindow::~ViewWindow()
{
    endSearch(SearchEnd::Cancelled);
    m_endedSearch.reset();
    m_services.scheduler.removeClient(m_client);
    m_services.cache.setNeed(this, 0);
    // The window goes before the host's watch, on the same connection.
    m_window.reset();
}

void ViewWindow::show(ViewDocument document, int page, Zoom zoom, ViewCorner corner)
{
    m_document = std::move(document);
    forgetNavigation();
    m_texts.clear();
    m_stripImages.clear();
    m_layout.open(m_document.pageCount, std::move(m_document.geometry), page, zoom, viewportOf(m_host->size()), corner);
    m_document.geometry.clear();
    // The page is asked for before the window is mapped, so that it renders while the window is
    // being shown.
    refreshJobs();
    // A page that is slow to draw shows as blank paper after a moment.
    m_firstPageTimer.start();
    winSetShown(*m_window, m_shown);
    // The window's image is made while the page renders, not after. It is also touched then,
    // with the background the X server shows already: the first writes to new memory cost the
    // system a page fault every 4 KiB, which would otherwise make the first paint of the drawn
    // page several times slower than painting it again. That waits for the event loop, so that
    // the call which shows the view is answered first; the drawn page comes after it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self = std::weak_ptr<ViewWindow*>(m_self)] {
            if (auto alive = self.lock(); alive && !(*alive)->m_painted)
                paintBackground(winCanvas(*(*alive)->m_window));
        },
        Qt::QueuedConnection);
}

void ViewWindow::reload(ViewDocument document, int page)
{
    // The point of the page at the window's corner, in points, where the page is scrolled.
    ViewCorner corner;
    const PagePlacement& placed = m_layout.placement();
    if (m_layout.placedCurrent() && page == placed.page && placed.scale > 0) {
        if (placed.maxScroll.x > 0)
            corner.x = static_cast<int>(m_layout.scroll().x / placed.scale);
        if (placed.maxScroll.y > 0)
            corner.y = static_cast<int>(m_layout.scroll().y / placed.scale);
    }
    // What was found and selected was found in the file as it was.
    endSearch(SearchEnd::Cancelled);
    clearSelection();
    m_texts.clear();
    m_selecting.reset();
    m_document = std::move(document);
    // Another reading of the file may have other links; the history's pages are held to its count.
    m_links.clear();
    m_layout.open(m_document.pageCount, std::move(m_document.geometry), page, m_layout.zoom(), m_layout.window(), corner);
    m_document.geometry.clear();
    m_current.reset();
    m_stripImages.clear();
    m_failedAhead.reset();
    m_lookAheadPage = -1;
    // As at the first page: what is on screen stays until the new page is drawn, rather than
    // blank paper in between.
    m_firstPageReady = false;
    m_firstPageTimer.start();
    refreshJobs();
}

void ViewWindow::setShown(bool shown)
{
    m_shown = shown;
    if (m_document.engine)
        winSetShown(*m_window, shown);
}

void ViewWindow::raise()
{
    winRaise(*m_window);
}

bool ViewWindow::isDrawn(int page, double scale, const PixelRect& visible) const
{
    // Counts only while that is not the scale on show: a zoom to it asks for the page again.
    if (m_failedAhead && m_failedAhead->first == page && m_failedAhead->second == scale && scale != m_layout.placement().scale)
        return true;
    return isSharpAt(page, scale, visible);
}

bool ViewWindow::isSharpAt(int page, double scale, const PixelRect& visible) const
{
    // Only asks: what the cache holds keeps its place in the cache's order.
    if (m_current.covers(page, scale, visible))
        return true;
    for (const ShownImage& shown : m_stripImages)
        if (shown.covers(page, scale, visible))
            return true;
    return m_services.cache.holds(m_document.serial, page, scale, visible);
}

bool ViewWindow::hasSharpImage() const
{
    const PagePlacement& placed = m_layout.placement();
    return placed.valid && isSharpAt(m_layout.page(), placed.scale, m_layout.visibleRegion());
}

std::optional<CachedImage> ViewWindow::sharpImage()
{
    const PagePlacement& placed = m_layout.placement();
    if (!placed.valid)
        return std::nullopt;
    const PixelRect visible = m_layout.visibleRegion();
    const int page = m_layout.page();
    if (m_current.covers(page, placed.scale, visible))
        return m_current.image();
    return m_services.cache.find(m_document.serial, page, placed.scale, visible);
}

bool ViewWindow::isSharp() const
{
    if (m_layout.continuous())
        return stripSharp();
    return m_layout.placedCurrent() && (hasSharpImage() || m_layout.pageFailed(m_layout.page()));
}

void ViewWindow::refreshJobs()
{
    if (m_hostGone || !m_document.engine)
        return;
    // The cache keeps what this view can show at its size now, not a fixed amount. The continuous
    // mode's pixels are those of the pages on show and a window either side already: twice that
    // holds them as they were before a zoom too.
    m_services.cache.setNeed(this, (m_layout.continuous() ? 2 : kPagesKeptPerView) * m_layout.drawnPixels() * 4);
    // Work ahead of a zoom waits until the page has been on show for a moment: a reader paging
    // through has no use for it, and it would only take the processors from the pages.
    if (m_layout.page() != m_lookAheadPage) {
        m_lookAheadPage = m_layout.page();
        m_lookAhead = false;
        m_lookAheadTimer.start();
    }
    std::vector<RenderJob> jobs = planRenders(
        m_layout, [this](int page, double scale, const PixelRect& visible) { return isDrawn(page, scale, visible); }, m_lookAhead);
    // After the pixels: the links (a page is looked at before they are pointed at), then the text
    // (wanted for the pointer over the page), each read once.
    addPageJobs(jobs, RenderJob::Kind::Links, [this](int page) { return m_links.contains(page); });
    addPageJobs(jobs, RenderJob::Kind::Text, [this](int page) { return m_texts.contains(page); });
    for (RenderJob& job : jobs) {
        job.document = m_document.engine;
        job.documentSerial = m_document.serial;
    }
    m_services.scheduler.setQueue(m_client, std::move(jobs));
}

void ViewWindow::addPageJobs(std::vector<RenderJob>& jobs, RenderJob::Kind kind,
                             const std::function<bool(int)>& has) const
{
    std::vector<int> pages;
    if (m_layout.continuous()) {
        for (const StripPage& near : m_layout.pagesNear())
            pages.push_back(near.page);
    } else {
        pages.push_back(m_layout.page());
    }
    for (const int page : pages) {
        if (page < 0 || page >= m_layout.pageCount() || has(page) || m_layout.pageBroken(page))
            continue;
        RenderJob job;
        job.kind = kind;
        job.page = page;
        jobs.push_back(job);
    }
}

void ViewWindow::laidOut(bool paintSharpNow)
{
    // A search gives way to a page change, whatever made it: the page turned to is what the user
    // wants now.
    if (m_search && m_layout.page() != m_searchPage)
        endSearch(SearchEnd::Cancelled);
    const PagePlacement& placed = m_layout.placement();
    if (m_layout.placedCurrent() && m_current.isOther(placed.page, placed.scale))
        m_current.reset();
    if (m_pendingArea && m_layout.placedCurrent() && m_pendingArea->first == m_layout.page()) {
        const PageRect area = m_pendingArea->second;
        m_pendingArea.reset();
        m_layout.scrollToShow(area);
        if (m_layout.placedCurrent() && m_current.isOther(placed.page, placed.scale))
            m_current.reset();
    }
    refreshJobs();
    if (paintSharpNow && isSharp())
        paintNow();
    else
        update();
    if (onLaidOut)
        onLaidOut();
}

void ViewWindow::select(SelectedText selection)
{
    if (selection.empty())
        selection = {};
    const bool changed = selection.page != m_selection.page || selection.text != m_selection.text || selection.boxes != m_selection.boxes;
    m_selection = std::move(selection);
    if (!changed)
        return;
    update();
    if (onSelectionChanged)
        onSelectionChanged();
}

bool ViewWindow::showArea(int page, const PageRect& area)
{
    if (page < 0 || page >= m_layout.pageCount())
        return false;
    // In the continuous mode an area of a page laid out in the strip is scrolled to, as little as
    // brings it in: nothing moves where it is in the window already.
    if (m_layout.continuous() && m_layout.placementOf(page)) {
        const PixelRect shown = m_layout.windowRectOf(page, area);
        const ViewportSize window = m_layout.window();
        const auto by = [](int from, int length, int side) {
            return from >= 0 && from + length <= side ? 0 : from + length / 2 - side / 2;
        };
        if (m_layout.scrollBy(by(shown.x, shown.width, window.width), by(shown.y, shown.height, window.height)))
            laidOut(false);
        return true;
    }
    if (page != m_layout.page()) {
        m_pendingArea = {page, area};
        showPage(page, Placement::Top);
    } else if (m_layout.placedCurrent()) {
        if (m_layout.scrollToShow(area))
            laidOut(false);
    } else {
        m_pendingArea = {page, area};
    }
    return true;
}

void ViewWindow::find(const SearchQuery& query, bool fromStart, std::chrono::milliseconds bound, std::function<void(SearchEnd)> done)
{
    endSearch(SearchEnd::Cancelled);
    m_endedSearch.reset();
    if (!m_document.engine) {
        done(SearchEnd::NotFound);
        return;
    }
    int page = m_layout.page(), from = 0;
    if (!fromStart && !m_selection.empty()) {
        page = m_selection.page;
        from = m_selection.searchFrom();
    }
    m_searchDone = std::move(done);
    m_searchPage = m_layout.page();
    m_search = std::make_unique<DocumentSearch>(m_services.scheduler, m_document.engine, m_document.serial, TextMatcher(query), page,
                                                from, bound, [this](DocumentSearch::End end, SearchHit hit) { searched(end, hit); });
}

void ViewWindow::endSearch(SearchEnd why)
{
    if (!m_search)
        return;
    m_search.reset();
    if (auto done = std::exchange(m_searchDone, nullptr))
        done(why);
}

void ViewWindow::searched(DocumentSearch::End end, SearchHit hit)
{
    // Called from inside the search, which cannot go before its call has returned: it goes with
    // the next search or with the view, while the render threads it is a client of are there.
    m_endedSearch = std::move(m_search);
    auto done = std::exchange(m_searchDone, nullptr);
    SearchEnd outcome = end == DocumentSearch::End::Found ? SearchEnd::Found
        : end == DocumentSearch::End::NotFound           ? SearchEnd::NotFound
                                                         : SearchEnd::TimedOut;
    if (outcome == SearchEnd::Found && hit.text) {
        select(selectedOf(*hit.text, hit.page, {hit.range}));
        showArea(hit.page, boundsOf(m_selection.boxes));
    }
    if (done)
        done(outcome);
}

void ViewWindow::receive(RenderOutcome outcome)
{
    const RenderJob& job = outcome.job;
    if (job.kind == RenderJob::Kind::Links) {
        linksFound(outcome);
        return;
    }
    if (job.kind == RenderJob::Kind::Text) {
        textFound(outcome);
        return;
    }
    if (job.kind == RenderJob::Kind::Geometry) {
        if (m_layout.geometryFound(job.page, outcome.error ? std::nullopt : outcome.geometry)) {
            laidOut(false);
            return;
        }
    } else if (outcome.error) {
        // The page on show drawn ahead at a zoom's scale: it still shows at its own, and is not
        // asked for at that scale again.
        const PagePlacement& placed = m_layout.placement();
        if (job.page == m_layout.page() && placed.valid && job.scale != placed.scale && isSharp()) {
            m_failedAhead = {job.page, job.scale};
            refreshJobs();
            return;
        }
        if (m_layout.renderFailed(job.page)) {
            firstPageReady();
            update();
        }
    } else {
        const RenderKey key {job.documentSerial, job.page, job.scale, job.region};
        m_services.cache.insert(key, outcome.image);
        if (m_layout.continuous()) {
            stripImageCame(key, outcome.image);
            refreshJobs();
            return;
        }
        const PagePlacement& placed = m_layout.placement();
        if (job.page == m_layout.page() && placed.valid && job.scale == placed.scale) {
            // More of the page than the part on show, which shows sharp already (drawn first, or
            // ahead of a zoom): the part on show stays as it is. Painted again from this image
            // it could differ by a shade here and there (pictures are resampled for each region
            // drawn), which would be a change on screen for nothing.
            if (m_firstPageReady && m_current.covers(job.page, job.scale, m_layout.visibleRegion())) {
                refreshJobs();
                return;
            }
            m_current.show(CachedImage {key, outcome.image});
            // The page someone waits for is painted at once, not at the next turn of the loop.
            m_firstPageReady = true;
            paintNow();
        }
    }
    refreshJobs();
}

QPoint ViewWindow::scrollPosition() const
{
    const PixelPoint origin = m_layout.placement().origin;
    return QPoint(-origin.x, -origin.y);
}

bool ViewWindow::showPage(int page, Placement placement)
{
    if (!m_layout.showPage(page, placement))
        return false;
    // A page drawn ahead shows now, within the key press that asked for it.
    laidOut(true);
    return true;
}

bool ViewWindow::goTo(int page)
{
    if (page == m_layout.page() - 1 || page == m_layout.page() + 1 || page == m_layout.page())
        return showPage(page, Placement::Top);
    return jumpTo(page);
}

bool ViewWindow::setZoom(Zoom zoom)
{
    m_layout.setZoom(zoom);
    laidOut(false);
    return true;
}

bool ViewWindow::scrollTo(int x, int y)
{
    if (!m_layout.scrollTo(x, y))
        return false;
    laidOut(false);
    return true;
}

bool ViewWindow::scrollToPoint(int x, int y)
{
    if (!m_layout.scrollToPoint(x, y))
        return false;
    laidOut(false);
    return true;
}

bool ViewWindow::step(ViewLayout::Step step)
{
    switch (step) {
    case ViewLayout::Step::None: return false;
    case ViewLayout::Step::Scroll: laidOut(false); return true;
    case ViewLayout::Step::Turn: laidOut(true); return true;
    }
    return false;
}

bool ViewWindow::readPageDown()
{
    return step(m_layout.readPageDown());
}

bool ViewWindow::readPageUp()
{
    return step(m_layout.readPageUp());
}

void ViewWindow::firstPageReady()
{
    if (m_firstPageReady)
        return;
    m_firstPageReady = true;
    update();
}

void ViewWindow::resized(ViewportSize size)
{
    winResize(*m_window, size);
    winResized(size);
}

void ViewWindow::winExposed()
{
    // Until the first page is drawn the X server shows the window's background colour.
    if (m_firstPageReady)
        paintNow();
}

void ViewWindow::setViewMode(ViewMode mode)
{
    if (mode == m_layout.mode())
        return;
    m_layout.setMode(mode);
    m_current.reset();
    m_stripImages.clear();
    m_dragFrom.reset();
    laidOut(true);
}

void ViewWindow::winKey(WinKey key, bool shift)
{
    using Arrow = ViewLayout::Arrow;
    if (navigationKey(key) || selectionKey(key))
        return;
    const int amount = std::max(16, m_layout.window().height / 10);
    switch (key) {
    case WinKey::PageDown: readPageDown(); break;
    case WinKey::PageUp: readPageUp(); break;
    case WinKey::Space: shift ? readPageUp() : readPageDown(); break;
    case WinKey::Home: showPage(0, Placement::Top); break;
    // The continuous strip's end is the last page's bottom.
    case WinKey::End:
        showPage(m_layout.pageCount() - 1, m_layout.continuous() ? Placement::Bottom : Placement::Top);
        break;
    case WinKey::Down: step(m_layout.arrow(Arrow::Down, amount)); break;
    case WinKey::Up: step(m_layout.arrow(Arrow::Up, amount)); break;
    case WinKey::Right: step(m_layout.arrow(Arrow::Right, amount)); break;
    case WinKey::Left: step(m_layout.arrow(Arrow::Left, amount)); break;
    case WinKey::Tab:
    case WinKey::ZoomIn:
    case WinKey::ZoomOut:
    case WinKey::ZoomWhole:
    case WinKey::Back:
    case WinKey::Forward:
    case WinKey::Copy:
    case WinKey::SelectAll:
    case WinKey::Other: break;
    }
}

void ViewWindow::winWheel(int angleX, int angleY)
{
    step(m_layout.wheel(angleX, angleY, std::max(16, m_layout.window().height / 8)));
}

void ViewWindow::winPressed(WinButton button, int x, int y)
{
    winTakeFocus(*m_window);
    if (navigationPress(button, x, y) || selectionPress(button, x, y))
        return;
    if (button == WinButton::Left) {
        m_dragFrom = QPoint(x, y);
        m_dragScroll = QPoint(m_layout.scroll().x, m_layout.scroll().y);
        const PagePlacement& placed = m_layout.placement();
        if (placed.valid && (placed.maxScroll.x > 0 || placed.maxScroll.y > 0))
            winSetDragCursor(*m_window, true);
    }
}

void ViewWindow::winMoved(int x, int y)
{
    hovered(x, y);
    if (selectionMove(x, y))
        return;
    if (m_dragFrom && m_layout.continuous()) {
        dragStrip(x, y);
    } else if (m_dragFrom) {
        const QPoint moved = QPoint(x, y) - *m_dragFrom;
        scrollTo(m_dragScroll.x() - moved.x(), m_dragScroll.y() - moved.y());
    }
}

void ViewWindow::winReleased(WinButton button, int x, int y)
{
    // A window manager that focuses on click may hand the focus to the host's top-level window
    // after the press; asking again once the click is over keeps it here.
    winTakeFocus(*m_window);
    if (navigationRelease(button, x, y) || selectionRelease(button, x, y))
        return;
    if (button == WinButton::Left && m_dragFrom) {
        m_dragFrom.reset();
        winSetDragCursor(*m_window, false);
    }
}

void ViewWindow::winResized(ViewportSize size)
{
    // Until the sharp page arrives the old image shows scaled.
    if (m_layout.resize(size))
        laidOut(false);
}

void ViewWindow::update()
{
    if (!m_updateTimer.isActive())
        m_updateTimer.start();
}

ViewFrame ViewWindow::frame(std::optional<CachedImage>& sharp, std::optional<CachedImage>& stale)
{
    ViewFrame frame;
    frame.window = m_layout.window();
    if (m_hostGone || !m_layout.placedCurrent())
        return frame;
    const PagePlacement& placed = m_layout.placement();
    frame.hasPage = true;
    frame.page = {placed.origin.x, placed.origin.y, placed.pixels.width, placed.pixels.height};
    frame.placeMark = placeMarkOnShow();
    if (m_layout.pageBroken(placed.page)) {
        frame.broken = true;
        return frame;
    }
    sharp = sharpImage();
    if (!m_selection.empty() && m_selection.page == placed.page) {
        for (const PageRect& box : m_selection.boxes)
            frame.highlights.push_back(m_layout.windowRectOf(placed.page, box));
    }
    if (sharp) {
        frame.sharp = &sharp->image;
        frame.sharpRegion = sharp->key.region;
    } else if ((stale = m_services.cache.findAny(m_document.serial, placed.page))) {
        frame.stale = &stale->image;
        frame.staleRegion = stale->key.region;
        frame.staleFactor = placed.scale / stale->key.scale;
    }
    return frame;
}

void ViewWindow::paintNow()
{
    m_updateTimer.stop();
    if (!m_shown || !m_document.engine)
        return;
    std::optional<CachedImage> sharp, stale;
    std::vector<CachedImage> stripImages;
    const ViewFrame shown = m_layout.continuous() ? stripFrame(stripImages) : frame(sharp, stale);
    const PixelBuffer canvas = winCanvas(*m_window);
    if (!canvas.data)
        return;
    PixelRect area {0, 0, canvas.width, canvas.height};
    // The first time, the X server has shown the background already; only the page is new.
    if (!m_painted && shown.hasPage) {
        const PixelRect page = intersect(shown.page, area);
        if (!page.isEmpty())
            area = page;
    }
    m_painted = true;
    paintFrame(canvas, shown, area);
    winPut(*m_window, area);
    ++m_frames;
    if (sharp) {
        // It stays the image on show while it holds the part on show (see receive()).
        m_current.show(*sharp);
        ++m_sharpFrames;
    }
    if (m_layout.continuous()) {
        if (stripSharp())
            ++m_sharpFrames;
        keepStripImages(std::move(stripImages));
    }
}

} // namespace folio::server
