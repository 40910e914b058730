#include "server/view/ViewWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace folio::server {

namespace {

// How long a new view shows only its background while its first page is drawn.
constexpr int kFirstPageWait = 100;
// How long a page is on show before the view draws ahead for a zoom of it.
constexpr std::chrono::milliseconds kLookAheadAfter {200};
// Drawn pages kept for a view: the one on show, a neighbour drawn ahead on either side, and the
// page as it was before a zoom (shown scaled while the sharp one is drawn).
constexpr std::size_t kPagesKeptPerView = 4;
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

} // namespace

void useDevicePixels()
{
    // The host's size is in device pixels and the view must be exactly that size; a page drawn at
    // the display's resolution is sharp only when it is not scaled again on its way to the screen.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
}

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
    : QWindow(foreign)
    , m_services(services)
    , m_host(std::move(host))
    , m_foreign(foreign)
    , m_store(this)
    , m_layout(m_host->dotsPerInch())
{
    setSurfaceType(QSurface::RasterSurface);
    m_client = m_services.scheduler.addClient([this](RenderOutcome outcome) { receive(std::move(outcome)); });
    m_lookAheadTimer.setSingleShot(true);
    m_lookAheadTimer.setInterval(kLookAheadAfter);
    QObject::connect(&m_lookAheadTimer, &QTimer::timeout, this, [this] {
        m_lookAhead = true;
        refreshJobs();
    });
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
    m_services.cache.setNeed(this, 0);
}

void ViewWindow::show(ViewDocument document, int page, Zoom zoom, ViewCorner corner)
{
    m_document = std::move(document);
    m_layout.open(m_document.pageCount, std::move(m_document.geometry), page, zoom, {width(), height()}, corner);
    m_document.geometry.clear();
    // The page is asked for before the window is mapped, so that it renders while the window is
    // being shown.
    refreshJobs();
    // A page that is slow to draw shows as blank paper after a moment.
    QTimer::singleShot(kFirstPageWait, this, [this] { firstPageReady(); });
    setVisible(m_shown);
    if (xcb_connection_t* connection = qtConnection())
        sync(connection);
    // The backing store's memory is made while the page renders, not after. It is also touched
    // then, with the background the X server shows already: the first writes to new memory cost
    // the system a page fault every 4 KiB, which would otherwise make the first paint of the
    // drawn page several times slower than painting it again. That waits for the event loop, so
    // that the call which shows the view is answered first; the drawn page comes after it.
    m_store.resize(size());
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_painted)
                fillStore();
        },
        Qt::QueuedConnection);
}

void ViewWindow::setShown(bool shown)
{
    m_shown = shown;
    if (m_document.engine)
        setVisible(shown);
}

bool ViewWindow::isDrawn(int page, double scale, const PixelRect& visible) const
{
    // Counts only while that is not the scale on show: a zoom to it asks for the page again.
    if (m_failedAhead && m_failedAhead->first == page && m_failedAhead->second == scale && scale != m_layout.placement().scale)
        return true;
    if (m_current && m_current->key.page == page && m_current->key.scale == scale && m_current->key.region.contains(visible))
        return true;
    return m_services.cache.find(m_document.serial, page, scale, visible).has_value();
}

std::optional<CachedImage> ViewWindow::sharpImage() const
{
    const PagePlacement& placed = m_layout.placement();
    if (!placed.valid)
        return std::nullopt;
    const PixelRect visible = m_layout.visibleRegion();
    const int page = m_layout.page();
    if (m_current && m_current->key.page == page && m_current->key.scale == placed.scale && m_current->key.region.contains(visible))
        return m_current;
    return m_services.cache.find(m_document.serial, page, placed.scale, visible);
}

bool ViewWindow::isSharp() const
{
    return m_layout.placedCurrent() && (sharpImage().has_value() || m_layout.pageFailed(m_layout.page()));
}

void ViewWindow::refreshJobs()
{
    if (m_hostGone || !m_document.engine)
        return;
    // The cache keeps what this view can show at its size now, not a fixed amount.
    m_services.cache.setNeed(this, kPagesKeptPerView * m_layout.drawnPixels() * 4);
    // Work ahead of a zoom waits until the page has been on show for a moment: a reader paging
    // through has no use for it, and it would only take the processors from the pages.
    if (m_layout.page() != m_lookAheadPage) {
        m_lookAheadPage = m_layout.page();
        m_lookAhead = false;
        m_lookAheadTimer.start();
    }
    std::vector<RenderJob> jobs = m_layout.plan(
        [this](int page, double scale, const PixelRect& visible) { return isDrawn(page, scale, visible); }, m_lookAhead);
    for (RenderJob& job : jobs) {
        job.document = m_document.engine;
        job.documentSerial = m_document.serial;
    }
    m_services.scheduler.setQueue(m_client, std::move(jobs));
}

void ViewWindow::laidOut(bool paintSharpNow)
{
    const PagePlacement& placed = m_layout.placement();
    if (m_layout.placedCurrent() && m_current && (m_current->key.page != placed.page || m_current->key.scale != placed.scale))
        m_current.reset();
    refreshJobs();
    if (paintSharpNow && isSharp())
        paintNow();
    else
        update();
    if (onLaidOut)
        onLaidOut();
}

void ViewWindow::receive(RenderOutcome outcome)
{
    const RenderJob& job = outcome.job;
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
        const PagePlacement& placed = m_layout.placement();
        if (job.page == m_layout.page() && placed.valid && job.scale == placed.scale) {
            // More of the page than the part on show, which shows sharp already (drawn first, or
            // ahead of a zoom): the part on show stays as it is. Painted again from this image
            // it could differ by a shade here and there (pictures are resampled for each region
            // drawn), which would be a change on screen for nothing.
            if (m_firstPageReady && m_current && m_current->key.page == job.page && m_current->key.scale == job.scale
                && m_current->key.region.contains(m_layout.visibleRegion())) {
                refreshJobs();
                return;
            }
            m_current = CachedImage {key, outcome.image};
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
    return showPage(page, Placement::Top);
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

void ViewWindow::resizeEvent(QResizeEvent*)
{
    // Until the sharp page arrives the old image shows scaled.
    if (m_layout.resize({width(), height()}))
        laidOut(false);
}

void ViewWindow::keyPressEvent(QKeyEvent* event)
{
    using Arrow = ViewLayout::Arrow;
    const int amount = std::max(16, height() / 10);
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_PageDown: readPageDown(); break;
    case Qt::Key_PageUp: readPageUp(); break;
    case Qt::Key_Space: shift ? readPageUp() : readPageDown(); break;
    case Qt::Key_Home: showPage(0, Placement::Top); break;
    case Qt::Key_End: showPage(m_layout.pageCount() - 1, Placement::Top); break;
    case Qt::Key_Down: step(m_layout.arrow(Arrow::Down, amount)); break;
    case Qt::Key_Up: step(m_layout.arrow(Arrow::Up, amount)); break;
    case Qt::Key_Right: step(m_layout.arrow(Arrow::Right, amount)); break;
    case Qt::Key_Left: step(m_layout.arrow(Arrow::Left, amount)); break;
    default: QWindow::keyPressEvent(event); return;
    }
    event->accept();
}

void ViewWindow::wheelEvent(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    step(m_layout.wheel(delta.x(), delta.y(), std::max(16, height() / 8)));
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
        m_dragScroll = QPoint(m_layout.scroll().x, m_layout.scroll().y);
        const PagePlacement& placed = m_layout.placement();
        if (placed.valid && (placed.maxScroll.x > 0 || placed.maxScroll.y > 0))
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
