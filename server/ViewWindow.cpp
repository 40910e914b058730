#include "server/ViewWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace folio::server {

namespace {

// Pages up to this many pixels are drawn whole; larger ones only around the part on show.
constexpr long long kWholePagePixels = 4ll << 20;
// How long a new view shows only its background while its first page is drawn.
constexpr int kFirstPageWait = 100;
// Regions of large pages are snapped to this grid so that small scrolls find them again.
constexpr int kRegionGrid = 256;

xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Qt names its windows after the application; the viewer finds ours by this class.
void setWindowClass(xcb_connection_t* connection, xcb_window_t window)
{
    std::string value(kViewWindowInstance);
    value.push_back('\0');
    value += kViewWindowClass;
    value.push_back('\0');
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
}

// Waits until the X server has carried out every request sent so far on `connection`.
void sync(xcb_connection_t* connection)
{
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

PixelRect intersect(const PixelRect& a, const PixelRect& b)
{
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

} // namespace

void ViewWindowDeleter::operator()(ViewWindow* view) const
{
    // The view is a child of the stand-in for its foreign parent; deleting the stand-in deletes the
    // view, children first, without touching the foreign window itself.
    QWindow* foreign = view->m_foreign;
    delete foreign;
    if (xcb_connection_t* connection = qtConnection())
        sync(connection);
}

ViewWindowPtr ViewWindow::create(ViewServices services, std::unique_ptr<HostWindow> host)
{
    QWindow* foreign = QWindow::fromWinId(host->id());
    ViewWindowPtr view(new ViewWindow(services, std::move(host), foreign));
    // QWindow::fromWinId reports 0x0 for a foreign window; the watcher asked the X server instead.
    const QSize size = view->m_host->size().expandedTo(QSize(1, 1));
    view->setGeometry(0, 0, size.width(), size.height());
    view->QWindow::create();
    if (xcb_connection_t* connection = qtConnection()) {
        setWindowClass(connection, static_cast<xcb_window_t>(view->winId()));
        // Until the first page is drawn the X server itself shows the window in the background
        // colour, which costs the drawing threads nothing.
        const std::uint32_t background = kViewBackground & 0xffffff;
        xcb_change_window_attributes(connection, static_cast<xcb_window_t>(view->winId()), XCB_CW_BACK_PIXEL, &background);
        sync(connection);
    }
    return view;
}

ViewWindow::ViewWindow(ViewServices services, std::unique_ptr<HostWindow> host, QWindow* foreign)
    : QWindow(foreign), m_services(services), m_host(std::move(host)), m_foreign(foreign), m_store(this)
{
    setSurfaceType(QSurface::RasterSurface);
    m_client = m_services.scheduler.addClient([this](RenderOutcome outcome) { receive(std::move(outcome)); });
    m_host->onResized = [this](QSize size) { resize(size.expandedTo(QSize(1, 1))); };
    m_host->onDestroyed = [this] {
        // The X server destroyed this window with its parent. Leave the deleting to whoever owns
        // the view, after the watcher's callback has returned.
        m_hostGone = true;
        m_services.scheduler.setQueue(m_client, {});
        QMetaObject::invokeMethod(
            qApp,
            [view = QPointer<ViewWindow>(this)] {
                // A copy, since the callback may delete the view and the callback with it.
                if (auto callback = view ? view->onHostDestroyed : nullptr)
                    callback();
            },
            Qt::QueuedConnection);
    };
}

ViewWindow::~ViewWindow()
{
    m_services.scheduler.removeClient(m_client);
}

void ViewWindow::show(ViewDocument document, int page, Zoom zoom, ViewCorner corner)
{
    m_document = std::move(document);
    m_page = page;
    m_zoom = zoom;
    relayout(Placement::Top);
    if (m_layout.valid && (corner.x >= 0 || corner.y >= 0)) {
        const bool keepX = corner.x < 0 || m_zoom.type == ZoomType::FitVisibleWidth;
        const int x = keepX ? m_scroll.x() : static_cast<int>(std::lround(corner.x * m_layout.scale));
        const int y = corner.y < 0 ? m_scroll.y() : static_cast<int>(std::lround(corner.y * m_layout.scale));
        m_scroll = QPoint(std::clamp(x, 0, m_layout.maxScroll.x()), std::clamp(y, 0, m_layout.maxScroll.y()));
        placeOrigin();
    }
    // The page is asked for before the window is mapped, so that it renders while the window is
    // being shown.
    refreshJobs();
    // The backing store's memory is made while the page renders, not after.
    m_store.resize(size());
    // A page that is slow to draw shows as blank paper after a moment.
    QTimer::singleShot(kFirstPageWait, this, [this] { firstPageReady(); });
    setVisible(m_shown);
    if (xcb_connection_t* connection = qtConnection())
        sync(connection);
}

void ViewWindow::setShown(bool shown)
{
    m_shown = shown;
    if (m_document.engine)
        setVisible(shown);
}

const PageGeometry* ViewWindow::knownGeometry(int page) const
{
    auto it = m_document.geometry.find(page);
    return it == m_document.geometry.end() ? nullptr : &it->second;
}

const PageGeometry* ViewWindow::usableGeometry(int page) const
{
    if (page < 0 || page >= m_document.pageCount)
        return nullptr;
    const PageGeometry* geometry = knownGeometry(page);
    if (!geometry)
        return nullptr;
    if (m_zoom.type == ZoomType::FitVisibleWidth && !geometry->content && !m_geometryFailed.contains(page))
        return nullptr;
    return geometry;
}

double ViewWindow::scaleFor(const PageGeometry& geometry) const
{
    const PageRect content = geometry.content.value_or(geometry.bounds);
    return zoomScale(m_zoom, geometry.bounds, content, {width(), height()}, m_services.dotsPerInch);
}

void ViewWindow::relayout(Placement placement)
{
    const PageGeometry* geometry = usableGeometry(m_page);
    // A page that cannot be read shows at the first page's size, or another known page's.
    if (!geometry && m_geometryFailed.contains(m_page)) {
        geometry = knownGeometry(0);
        if (!geometry && !m_document.geometry.empty())
            geometry = &m_document.geometry.begin()->second;
    }
    if (!geometry) {
        if (m_layout.page != m_page)
            m_layout.valid = false;
        m_pending = placement;
        return;
    }

    const Layout old = m_layout;
    Layout next;
    next.valid = true;
    next.page = m_page;
    next.scale = scaleFor(*geometry);
    next.pixels = pagePixelRect(geometry->bounds, next.scale);
    next.maxScroll = QPoint(std::max(0, next.pixels.width - width()), std::max(0, next.pixels.height - height()));

    QPoint scroll = m_scroll;
    const bool visibleWidth = m_zoom.type == ZoomType::FitVisibleWidth && geometry->content;
    const int contentLeft = visibleWidth
        ? static_cast<int>(std::lround(geometry->content->x0 * next.scale - (width() - geometry->content->width() * next.scale) / 2))
        : 0;
    switch (placement) {
    case Placement::Top:
    case Placement::Bottom:
        scroll.setY(placement == Placement::Top ? 0 : next.maxScroll.y());
        if (visibleWidth)
            scroll.setX(contentLeft);
        break;
    case Placement::KeepCentre:
        if (old.valid && old.page == m_page && old.pixels.width > 0 && old.pixels.height > 0) {
            const double fx = (m_scroll.x() + width() / 2.0) / old.pixels.width;
            const double fy = (m_scroll.y() + height() / 2.0) / old.pixels.height;
            scroll = QPoint(static_cast<int>(std::lround(fx * next.pixels.width - width() / 2.0)),
                            static_cast<int>(std::lround(fy * next.pixels.height - height() / 2.0)));
        }
        if (visibleWidth)
            scroll.setX(contentLeft);
        break;
    }
    m_scroll = QPoint(std::clamp(scroll.x(), 0, next.maxScroll.x()), std::clamp(scroll.y(), 0, next.maxScroll.y()));
    m_layout = next;
    m_laidOutFor = size();
    placeOrigin();
    if (m_current && (m_current->key.page != m_page || m_current->key.scale != m_layout.scale))
        m_current.reset();
}

void ViewWindow::placeOrigin()
{
    const int x = m_layout.pixels.width <= width() ? (width() - m_layout.pixels.width) / 2 : -m_scroll.x();
    const int y = m_layout.pixels.height <= height() ? (height() - m_layout.pixels.height) / 2 : -m_scroll.y();
    m_layout.origin = QPoint(x, y);
}

PixelRect ViewWindow::visibleRegion() const
{
    const PixelRect window {-m_layout.origin.x(), -m_layout.origin.y(), width(), height()};
    return intersect(window, m_layout.pixels);
}

PixelRect ViewWindow::renderRegion(const PixelRect& pixels, const PixelRect& visible) const
{
    if (static_cast<long long>(pixels.width) * pixels.height <= kWholePagePixels)
        return pixels;
    // Half a window more on every side, so that scrolling a little shows drawn pixels at once.
    const int mx = width() / 2, my = height() / 2;
    int x0 = (visible.x - mx) / kRegionGrid * kRegionGrid;
    int y0 = (visible.y - my) / kRegionGrid * kRegionGrid;
    int x1 = (visible.x + visible.width + mx + kRegionGrid - 1) / kRegionGrid * kRegionGrid;
    int y1 = (visible.y + visible.height + my + kRegionGrid - 1) / kRegionGrid * kRegionGrid;
    return intersect({x0, y0, x1 - x0, y1 - y0}, pixels);
}

std::optional<CachedImage> ViewWindow::sharpImage() const
{
    if (!m_layout.valid)
        return std::nullopt;
    const PixelRect visible = visibleRegion();
    if (m_current && m_current->key.page == m_page && m_current->key.scale == m_layout.scale && m_current->key.region.contains(visible))
        return m_current;
    return m_services.cache.find(m_document.serial, m_page, m_layout.scale, visible);
}

bool ViewWindow::isSharp() const
{
    return m_layout.valid && m_layout.page == m_page && (sharpImage().has_value() || m_renderFailed.contains(m_page));
}

void ViewWindow::addJobsFor(int page, std::vector<RenderJob>& jobs, bool current) const
{
    const bool wantContent = m_zoom.type == ZoomType::FitVisibleWidth;
    const PageGeometry* known = knownGeometry(page);
    if (m_geometryFailed.contains(page) || m_renderFailed.contains(page))
        return;
    if (!known || (wantContent && !known->content)) {
        RenderJob job;
        job.kind = RenderJob::Kind::Geometry;
        job.document = m_document.engine;
        job.documentSerial = m_document.serial;
        job.page = page;
        job.wantContent = wantContent;
        jobs.push_back(std::move(job));
        return;
    }

    double scale;
    PixelRect pixels, visible;
    if (current) {
        if (!m_layout.valid || m_layout.page != page)
            return;
        scale = m_layout.scale;
        pixels = m_layout.pixels;
        visible = visibleRegion();
        if (sharpImage())
            return;
    } else {
        // A neighbour is drawn as it would first show: from its top, with the same sideways scroll.
        scale = scaleFor(*known);
        pixels = pagePixelRect(known->bounds, scale);
        const int x = pixels.width <= width() ? 0 : std::clamp(m_scroll.x(), 0, pixels.width - width());
        visible = intersect({x, 0, width(), height()}, pixels);
        if (m_services.cache.find(m_document.serial, page, scale, visible))
            return;
    }
    RenderJob job;
    job.kind = RenderJob::Kind::Render;
    job.document = m_document.engine;
    job.documentSerial = m_document.serial;
    job.page = page;
    job.scale = scale;
    job.region = renderRegion(pixels, visible);
    jobs.push_back(std::move(job));
}

void ViewWindow::refreshJobs()
{
    if (m_hostGone || !m_document.engine)
        return;
    std::vector<RenderJob> jobs;
    addJobsFor(m_page, jobs, true);
    // The neighbours wait until the page on show is drawn: their pages would otherwise take the
    // document's lock from it.
    if (!jobs.empty()) {
        m_services.scheduler.setQueue(m_client, std::move(jobs));
        return;
    }
    if (m_page + 1 < m_document.pageCount)
        addJobsFor(m_page + 1, jobs, false);
    if (m_page > 0)
        addJobsFor(m_page - 1, jobs, false);
    m_services.scheduler.setQueue(m_client, std::move(jobs));
}

void ViewWindow::receive(RenderOutcome outcome)
{
    const RenderJob& job = outcome.job;
    if (job.kind == RenderJob::Kind::Geometry) {
        if (outcome.error) {
            m_geometryFailed.insert(job.page);
        } else {
            PageGeometry merged = *outcome.geometry;
            if (const PageGeometry* known = knownGeometry(job.page); known && !merged.content)
                merged.content = known->content;
            m_document.geometry[job.page] = merged;
        }
        if (job.page == m_page && (!m_layout.valid || m_layout.page != m_page)) {
            relayout(m_pending);
            update();
        } else if (job.page == m_page && m_zoom.type == ZoomType::FitVisibleWidth) {
            relayout(Placement::KeepCentre);
            update();
        }
    } else if (outcome.error) {
        m_renderFailed.insert(job.page);
        if (job.page == m_page) {
            firstPageReady();
            update();
        }
    } else {
        const RenderKey key {job.documentSerial, job.page, job.scale, job.region};
        m_services.cache.insert(key, outcome.image);
        if (job.page == m_page && m_layout.valid && job.scale == m_layout.scale) {
            m_current = CachedImage {key, outcome.image};
            // The page someone waits for is painted at once, not at the next turn of the loop.
            m_firstPageReady = true;
            paintNow();
        }
    }
    refreshJobs();
}

int ViewWindow::effectivePercent() const
{
    if (m_zoom.type == ZoomType::FixedScale || !m_layout.valid)
        return m_zoom.percent;
    return zoomPercent(m_layout.scale, m_services.dotsPerInch);
}

QPoint ViewWindow::scrollPosition() const
{
    return -m_layout.origin;
}

bool ViewWindow::showPage(int page, Placement placement)
{
    if (page < 0 || page >= m_document.pageCount)
        return false;
    m_page = page;
    m_wheelRest = 0;
    relayout(placement);
    refreshJobs();
    // A page drawn ahead shows now, within the key press that asked for it.
    if (isSharp())
        paintNow();
    else
        update();
    return true;
}

bool ViewWindow::goTo(int page)
{
    return showPage(page, Placement::Top);
}

bool ViewWindow::setZoom(Zoom zoom)
{
    // A zoom that needs the content box keeps the old layout on show until the box is known.
    m_zoom = zoom;
    relayout(Placement::KeepCentre);
    refreshJobs();
    update();
    return true;
}

bool ViewWindow::scrollTo(int x, int y)
{
    if (!m_layout.valid)
        return false;
    m_scroll = QPoint(std::clamp(x, 0, m_layout.maxScroll.x()), std::clamp(y, 0, m_layout.maxScroll.y()));
    placeOrigin();
    refreshJobs();
    update();
    return true;
}

bool ViewWindow::scrollToPoint(int x, int y)
{
    if (!m_layout.valid)
        return false;
    return scrollTo(static_cast<int>(std::lround(x * m_layout.scale)), static_cast<int>(std::lround(y * m_layout.scale)));
}

bool ViewWindow::scrollBy(int dx, int dy)
{
    if (!m_layout.valid)
        return false;
    const QPoint before = m_scroll;
    scrollTo(m_scroll.x() + dx, m_scroll.y() + dy);
    return m_scroll != before;
}

bool ViewWindow::readPageDown()
{
    if (m_layout.valid && m_scroll.y() < m_layout.maxScroll.y())
        return scrollBy(0, height() * 9 / 10);
    return showPage(m_page + 1, Placement::Top);
}

bool ViewWindow::readPageUp()
{
    if (m_layout.valid && m_scroll.y() > 0)
        return scrollBy(0, -height() * 9 / 10);
    return showPage(m_page - 1, Placement::Bottom);
}

bool ViewWindow::event(QEvent* event)
{
    if (event->type() == QEvent::UpdateRequest) {
        paintNow();
        return true;
    }
    return QWindow::event(event);
}

void ViewWindow::exposeEvent(QExposeEvent*)
{
    // Until the first page is drawn the X server shows the window's background colour.
    if (m_firstPageReady)
        paintNow();
}

void ViewWindow::paintNow()
{
    if (!isExposed())
        return;
    QRect area(QPoint(0, 0), size());
    // The first time, the X server has shown the background already; only the page is new.
    if (!m_painted && m_layout.valid)
        area &= QRect(m_layout.origin, QSize(m_layout.pixels.width, m_layout.pixels.height));
    m_painted = true;
    if (m_store.size() != size())
        m_store.resize(size());
    m_store.beginPaint(area);
    {
        QPainter painter(m_store.paintDevice());
        painter.setClipRect(area);
        paint(painter);
    }
    m_store.endPaint();
    m_store.flush(area);
}

void ViewWindow::paint(QPainter& painter)
{
    painter.fillRect(QRect(QPoint(0, 0), size()), QColor::fromRgb(kViewBackground));
    if (m_hostGone || !m_layout.valid || m_layout.page != m_page)
        return;
    const QPoint origin = m_layout.origin;
    const QRect page(origin, QSize(m_layout.pixels.width, m_layout.pixels.height));
    if (m_renderFailed.contains(m_page) || m_geometryFailed.contains(m_page)) {
        paintErrorMark(painter, page);
        return;
    }
    auto sharp = sharpImage();
    // Paper shows where nothing of the page is drawn yet.
    if (!sharp || sharp->key.region != m_layout.pixels)
        painter.fillRect(page, Qt::white);

    if (sharp) {
        painter.drawImage(origin + QPoint(sharp->key.region.x, sharp->key.region.y), sharp->image);
        ++m_sharpFrames;
    } else if (auto stale = m_services.cache.findAny(m_document.serial, m_page)) {
        const double f = m_layout.scale / stale->key.scale;
        const PixelRect& r = stale->key.region;
        painter.drawImage(QRectF(origin.x() + r.x * f, origin.y() + r.y * f, r.width * f, r.height * f), stale->image);
    }
}

void ViewWindow::paintErrorMark(QPainter& painter, const QRect& page)
{
    // Blank paper with a crossed circle in the middle of the part on show: the page is there, its
    // content could not be drawn (damaged, or past the time or memory a page may take).
    painter.fillRect(page, Qt::white);
    const QRect shown = page & QRect(QPoint(0, 0), size());
    const int radius = std::clamp(std::min(shown.width(), shown.height()) / 6, 8, 48);
    const QPoint centre = shown.center();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgb(kViewErrorMark), std::max(2, radius / 5)));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius, radius);
    const int arm = radius * 7 / 10;
    painter.drawLine(centre + QPoint(-arm, -arm), centre + QPoint(arm, arm));
    painter.drawLine(centre + QPoint(-arm, arm), centre + QPoint(arm, -arm));
    painter.restore();
}

void ViewWindow::firstPageReady()
{
    if (m_firstPageReady)
        return;
    m_firstPageReady = true;
    update();
}

void ViewWindow::resizeEvent(QResizeEvent*)
{
    // Qt reports a resize when the window is first shown; the layout is made for that size already.
    if (m_layout.valid && size() == m_laidOutFor)
        return;
    // Fit zoom types follow the window; until the sharp page arrives the old image shows scaled.
    relayout(Placement::KeepCentre);
    refreshJobs();
    update();
}

void ViewWindow::keyPressEvent(QKeyEvent* event)
{
    const int step = std::max(16, height() / 10);
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_PageDown: readPageDown(); break;
    case Qt::Key_PageUp: readPageUp(); break;
    case Qt::Key_Space: shift ? readPageUp() : readPageDown(); break;
    case Qt::Key_Home: showPage(0, Placement::Top); break;
    case Qt::Key_End: showPage(m_document.pageCount - 1, Placement::Top); break;
    case Qt::Key_Down:
        if (!scrollBy(0, step))
            showPage(m_page + 1, Placement::Top);
        break;
    case Qt::Key_Up:
        if (!scrollBy(0, -step))
            showPage(m_page - 1, Placement::Bottom);
        break;
    case Qt::Key_Right:
        if (!m_layout.valid || m_layout.maxScroll.x() == 0)
            showPage(m_page + 1, Placement::Top);
        else
            scrollBy(step, 0);
        break;
    case Qt::Key_Left:
        if (!m_layout.valid || m_layout.maxScroll.x() == 0)
            showPage(m_page - 1, Placement::Top);
        else
            scrollBy(-step, 0);
        break;
    default: QWindow::keyPressEvent(event); return;
    }
    event->accept();
}

void ViewWindow::wheelEvent(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    const int step = std::max(16, height() / 8);
    if (delta.x() != 0)
        scrollBy(-delta.x() * step / 120, 0);
    if (delta.y() != 0) {
        // Scroll while the page goes on; at its edge, a whole notch turns the page.
        if (!scrollBy(0, -delta.y() * step / 120)) {
            m_wheelRest += delta.y();
            if (m_wheelRest >= 120)
                showPage(m_page - 1, Placement::Bottom);
            else if (m_wheelRest <= -120)
                showPage(m_page + 1, Placement::Top);
            if (std::abs(m_wheelRest) >= 120)
                m_wheelRest = 0;
        } else {
            m_wheelRest = 0;
        }
    }
    event->accept();
}

void ViewWindow::takeFocus()
{
    requestActivate();
    // The host is another client's window; X gives us the keyboard only when asked directly.
    if (xcb_connection_t* connection = qtConnection()) {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(winId()), XCB_CURRENT_TIME);
        xcb_flush(connection);
    }
}

void ViewWindow::mousePressEvent(QMouseEvent* event)
{
    takeFocus();
    if (event->button() == Qt::LeftButton) {
        m_dragFrom = event->position().toPoint();
        m_dragScroll = m_scroll;
        if (m_layout.valid && (m_layout.maxScroll.x() > 0 || m_layout.maxScroll.y() > 0))
            setCursor(Qt::ClosedHandCursor);
    }
    event->accept();
}

void ViewWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragFrom) {
        const QPoint moved = event->position().toPoint() - *m_dragFrom;
        scrollTo(m_dragScroll.x() - moved.x(), m_dragScroll.y() - moved.y());
    }
    event->accept();
}

void ViewWindow::mouseReleaseEvent(QMouseEvent* event)
{
    // A window manager that focuses on click may hand the focus to the host's top-level window
    // after the press; asking again once the click is over keeps it here.
    takeFocus();
    m_dragFrom.reset();
    unsetCursor();
    event->accept();
}

} // namespace folio::server
