// The view window's painting: the page on show, the paper while it is drawn, a scaled older image
// of it meanwhile, and the mark for a page that could not be drawn. The rest of the window is in
// ViewWindow.cpp.

#include "server/view/ViewWindow.h"

#include <QPainter>

#include <algorithm>

namespace folio::server {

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
    const PagePlacement& placed = m_layout.placement();
    // The first time, the X server has shown the background already; only the page is new.
    if (!m_painted && placed.valid)
        area &= QRect(QPoint(placed.origin.x, placed.origin.y), QSize(placed.pixels.width, placed.pixels.height));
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

void ViewWindow::fillStore()
{
    const QRect all(QPoint(0, 0), m_store.size());
    if (all.isEmpty())
        return;
    m_store.beginPaint(all);
    {
        QPainter painter(m_store.paintDevice());
        painter.fillRect(all, QColor::fromRgb(kViewBackground));
    }
    m_store.endPaint();
}

void ViewWindow::paint(QPainter& painter)
{
    const QRect window(QPoint(0, 0), size());
    const QColor background = QColor::fromRgb(kViewBackground);
    if (m_hostGone || !m_layout.placedCurrent()) {
        painter.fillRect(window, background);
        return;
    }
    const PagePlacement& placed = m_layout.placement();
    const QPoint origin(placed.origin.x, placed.origin.y);
    const QRect page(origin, QSize(placed.pixels.width, placed.pixels.height));
    // Everything below paints the whole page (paper, the drawn image or the mark), so the
    // background goes only around it: no pixel is written twice.
    const QRect shown = page & window;
    painter.fillRect(QRect(window.left(), window.top(), window.width(), shown.top() - window.top()), background);
    painter.fillRect(QRect(window.left(), shown.bottom() + 1, window.width(), window.bottom() - shown.bottom()), background);
    painter.fillRect(QRect(window.left(), shown.top(), shown.left() - window.left(), shown.height()), background);
    painter.fillRect(QRect(shown.right() + 1, shown.top(), window.right() - shown.right(), shown.height()), background);
    if (m_layout.pageBroken(placed.page)) {
        paintErrorMark(painter, page);
        return;
    }
    auto sharp = sharpImage();
    // Paper shows where nothing of the page is drawn yet.
    if (!sharp || sharp->key.region != placed.pixels)
        painter.fillRect(page, Qt::white);

    if (sharp) {
        painter.drawImage(origin + QPoint(sharp->key.region.x, sharp->key.region.y), sharp->image);
        // It stays the image on show while it holds the part on show (see receive()).
        m_current = sharp;
        ++m_sharpFrames;
    } else if (auto stale = m_services.cache.findAny(m_document.serial, placed.page)) {
        const double f = placed.scale / stale->key.scale;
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

} // namespace folio::server
