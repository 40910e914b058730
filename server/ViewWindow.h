#pragma once

// The window that shows one document inside a foreign host window: one page at a time on a neutral
// background, centred, scrolled by keys, wheel and dragging when it is larger than the window.
// It never draws a page itself: it asks the render scheduler and shows what the cache holds, a
// scaled older image of the page while the sharp one is on its way.

#include "server/HostWindow.h"
#include "server/RenderCache.h"
#include "server/RenderScheduler.h"
#include "server/Zoom.h"

#include <QBackingStore>
#include <QPoint>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace folio::server {

inline constexpr char kViewWindowClass[] = "Folio External Window";
inline constexpr char kViewWindowInstance[] = "folio-server";
inline constexpr QRgb kViewBackground = 0xff6b6b6b;
// The colour of the mark that stands in for a page that could not be drawn.
inline constexpr QRgb kViewErrorMark = 0xffc0392b;

struct ViewServices {
    RenderScheduler& scheduler;
    RenderCache& cache;
    double dotsPerInch = 96;
};

struct ViewDocument {
    std::shared_ptr<EngineDocument> engine;
    std::uint64_t serial = 0;
    int pageCount = 0;
    // What is known of the pages, by page, when the view opens: at least the first page to show.
    // Only pages someone asked about are here; the page count is the file's word and sizes nothing.
    std::unordered_map<int, PageGeometry> geometry;
};

class ViewWindow;

// The page's point, in points from its top left corner, that the window's top left corner starts
// at where the page is larger than the window; negative coordinates keep the page's own corner
// (or, for FitVisibleWidth, the content's left edge).
struct ViewCorner {
    int x = -1;
    int y = -1;
};

// Deletes a view together with the stand-in Qt keeps for its foreign parent.
struct ViewWindowDeleter {
    void operator()(ViewWindow* view) const;
};
using ViewWindowPtr = std::unique_ptr<ViewWindow, ViewWindowDeleter>;

class ViewWindow final : public QWindow {
public:
    // Creates the view's window as a child of `host`, sized to it and not yet shown, so that it
    // can be made while the document is being opened.
    static ViewWindowPtr create(ViewServices services, std::unique_ptr<HostWindow> host);

    // Shows `page` of the document at `zoom`. By the time this returns the X server knows the
    // window, its class and its place in the window tree, and the page is being drawn.
    void show(ViewDocument document, int page, Zoom zoom, ViewCorner corner = {});

    ~ViewWindow() override;

    std::uint32_t windowId() const { return static_cast<std::uint32_t>(winId()); }
    std::uint32_t hostId() const { return m_host->id(); }

    int page() const { return m_page; }
    int pageCount() const { return m_document.pageCount; }
    Zoom zoom() const { return m_zoom; }
    // The scale on show as a percentage of the actual size; the fixed percentage before the page's
    // size is known.
    int effectivePercent() const;
    // The top left corner of the window in page pixels; negative where the page is centred.
    QPoint scrollPosition() const;

    // Page and zoom requests answer false and change nothing when the request is out of range.
    bool goTo(int page);
    bool setZoom(Zoom zoom);
    bool scrollTo(int x, int y);    // in page pixels
    bool scrollToPoint(int x, int y); // in points of the page
    // Reading order: a window's height further down, or the next page's top at the page's end.
    bool readPageDown();
    bool readPageUp();

    // Hides or shows the window.
    void setShown(bool shown);

    // Whether the page on show is drawn at its current scale (not a scaled older image).
    bool isSharp() const;
    // How many times the window has been painted with the sharp page, for measurements.
    int sharpFrames() const { return m_sharpFrames; }

    // Called from the event loop once the host window has been destroyed; the view is then blank
    // and waits to be deleted.
    std::function<void()> onHostDestroyed;

protected:
    bool event(QEvent* event) override;
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum class Placement { Top, Bottom, KeepCentre };

    struct Layout {
        bool valid = false;
        int page = -1;
        double scale = 0;
        PixelRect pixels;   // the whole page at that scale
        QPoint maxScroll;   // zero where the page fits
        QPoint origin;      // where the page's top left corner is in the window
    };

    ViewWindow(ViewServices services, std::unique_ptr<HostWindow> host, QWindow* foreign);
    friend struct ViewWindowDeleter;

    const PageGeometry* knownGeometry(int page) const;
    const PageGeometry* usableGeometry(int page) const;
    double scaleFor(const PageGeometry& geometry) const;
    void relayout(Placement placement);
    void placeOrigin();
    PixelRect visibleRegion() const;
    PixelRect renderRegion(const PixelRect& pixels, const PixelRect& visible) const;
    std::optional<CachedImage> sharpImage() const;
    void refreshJobs();
    void addJobsFor(int page, std::vector<RenderJob>& jobs, bool current) const;
    void receive(RenderOutcome outcome);
    bool showPage(int page, Placement placement);
    bool scrollBy(int dx, int dy);
    void takeFocus();
    void firstPageReady();
    // Paints the window now, when it is on screen.
    void paintNow();
    void paint(QPainter& painter);
    void paintErrorMark(QPainter& painter, const QRect& page);
    // Asks for a paint from the event loop, once however often asked.
    void update() { requestUpdate(); }

    ViewServices m_services;
    ViewDocument m_document;
    std::unique_ptr<HostWindow> m_host;
    QWindow* m_foreign;
    QBackingStore m_store;
    RenderScheduler::Client m_client = 0;

    int m_page = 0;
    Zoom m_zoom;
    Layout m_layout;
    QPoint m_scroll;
    Placement m_pending = Placement::Top;
    std::set<int> m_geometryFailed;
    std::set<int> m_renderFailed;
    std::optional<CachedImage> m_current; // the sharp image on show, also when the cache cannot keep it
    std::optional<QPoint> m_dragFrom;
    QPoint m_dragScroll;
    int m_wheelRest = 0;
    bool m_hostGone = false;
    int m_sharpFrames = 0;
    QSize m_laidOutFor;
    bool m_shown = true;
    bool m_firstPageReady = false;
    bool m_painted = false;
};

} // namespace folio::server
