#pragma once

// The window that shows one document inside a foreign host window: one page at a time on a neutral
// background, centred, scrolled by keys, wheel and dragging when it is larger than the window.
// It never draws a page itself: it asks the render scheduler and shows what the cache holds, a
// scaled older image of the page while the sharp one is on its way.

#include "Imports/Folio_Codes.h"
#include "server/render/RenderCache.h"
#include "server/render/RenderScheduler.h"
#include "server/view/HostWindow.h"
#include "server/view/ViewLayout.h"
#include "server/view/Zoom.h"

#include <QBackingStore>
#include <QPoint>
#include <QTimer>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace folio::server {

inline constexpr char kViewWindowInstance[] = "folio-server";
inline constexpr QRgb kViewBackground = 0xff6b6b6b;
// The colour of the mark that stands in for a page that could not be drawn.
inline constexpr QRgb kViewErrorMark = 0xffc0392b;

struct ViewServices {
    RenderScheduler& scheduler;
    RenderCache& cache;
};

// Views are drawn in their display's device pixels, 1:1, whatever the screen's resolution: Qt must
// not scale the server's windows. Called before the application object is made.
void useDevicePixels();

struct ViewDocument {
    std::shared_ptr<EngineDocument> engine;
    std::uint64_t serial = 0;
    int pageCount = 0;
    // What is known of the pages when the view opens; at least the first page to show.
    KnownGeometry geometry;
};

class ViewWindow;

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

    // Whether the host window has been destroyed since the view was made.
    bool hostGone() const { return m_hostGone; }

    // Whether the page on show is drawn at its current scale (not a scaled older image).
    bool isSharp() const;
    // How many times the window has been painted with the sharp page, for measurements.
    int sharpFrames() const { return m_sharpFrames; }

    // Called from the event loop once the host window has been destroyed; the view is then blank
    // and waits to be deleted.
    std::function<void()> onHostDestroyed;
    // Called whenever the view has been laid out anew (another page, zoom, scroll or size, whatever
    // asked for it), so that its owner can tell others what is on show now.
    std::function<void()> onLaidOut;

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
    ViewWindow(ViewServices services, std::unique_ptr<HostWindow> host, QWindow* foreign);
    friend struct ViewWindowDeleter;

    std::optional<CachedImage> sharpImage() const;
    bool isDrawn(int page, double scale, const PixelRect& visible) const;
    void refreshJobs();
    void receive(RenderOutcome outcome);
    // After the layout changed: the sharp image of another page or scale is let go, new jobs are
    // asked for, and the window is painted (at once where `paintSharpNow` and the page is sharp).
    void laidOut(bool paintSharpNow);
    bool showPage(int page, Placement placement);
    bool step(ViewLayout::Step step);
    void takeFocus();
    void firstPageReady();
    // Paints the window now, when it is on screen.
    void paintNow();
    void paint(QPainter& painter);
    // Fills the backing store with the background without showing it.
    void fillStore();
    void paintErrorMark(QPainter& painter, const QRect& page);
    // Asks for a paint from the event loop, once however often asked.
    void update() { requestUpdate(); }

    ViewServices m_services;
    ViewDocument m_document;
    std::unique_ptr<HostWindow> m_host;
    QWindow* m_foreign;
    QBackingStore m_store;
    RenderScheduler::Client m_client = 0;

    ViewLayout m_layout;
    std::optional<CachedImage> m_current; // the sharp image on show, also when the cache cannot keep it
    std::optional<std::pair<int, double>> m_failedAhead; // a page that failed to draw ahead at a zoom's scale
    QTimer m_lookAheadTimer; // started when the page on show changes
    int m_lookAheadPage = -1;
    bool m_lookAhead = false; // the page on show has been on show for a moment
    std::optional<QPoint> m_dragFrom;
    QPoint m_dragScroll;
    bool m_hostGone = false;
    int m_sharpFrames = 0;
    bool m_shown = true;
    bool m_firstPageReady = false;
    bool m_painted = false;
};

} // namespace folio::server
