// SPDX-License-Identifier: AGPL-3.0-or-later
// The view window's continuous mode: the pages that meet the window painted one under the other
// from the cache (a scaled older image, or paper, where a page is not drawn yet at its scale),
// their images kept while they are on show, and a drag that scrolls the strip.
#include "server/view/ViewWindow.h"

namespace folio::server {

ViewFrame ViewWindow::stripFrame(std::vector<CachedImage>& images)
{
    ViewFrame frame;
    frame.window = m_layout.window();
    if (m_hostGone)
        return frame;
    const std::vector<StripPage> onShow = m_layout.pagesNear();
    if (onShow.empty())
        return frame;
    frame.hasPage = true;
    frame.placeMark = placeMarkOnShow();
    // Reserved up front: the frames point into `images`, which must not move.
    images.reserve(onShow.size() * 2);
    for (const StripPage& near : onShow) {
        const PagePlacement& placed = near.placement;
        ViewFrame page;
        page.window = frame.window;
        page.hasPage = true;
        page.page = {placed.origin.x, placed.origin.y, placed.pixels.width, placed.pixels.height};
        if (m_layout.pageBroken(near.page)) {
            page.broken = true;
            frame.pages.push_back(std::move(page));
            continue;
        }
        if (!near.sized) {
            // Its size is on its way: paper of the size of its neighbours meanwhile.
            frame.pages.push_back(std::move(page));
            continue;
        }
        const PixelRect visible = m_layout.visibleRegionOf(placed);
        std::optional<CachedImage> sharp;
        for (const ShownImage& shown : m_stripImages)
            if (shown.covers(near.page, placed.scale, visible))
                sharp = shown.image();
        if (!sharp)
            sharp = m_services.cache.find(m_document.serial, near.page, placed.scale, visible);
        if (sharp) {
            images.push_back(std::move(*sharp));
            page.sharp = &images.back().image;
            page.sharpRegion = images.back().key.region;
        } else if (auto stale = m_services.cache.findAny(m_document.serial, near.page)) {
            // Not kept as on show: only sharp images are.
            images.push_back(std::move(*stale));
            page.stale = &images.back().image;
            page.staleRegion = images.back().key.region;
            page.staleFactor = placed.scale / images.back().key.scale;
        }
        if (!m_selection.empty() && m_selection.page == near.page)
            for (const PageRect& box : m_selection.boxes)
                page.highlights.push_back(m_layout.windowRectOf(near.page, box));
        frame.pages.push_back(std::move(page));
    }
    return frame;
}

bool ViewWindow::stripSharp() const
{
    const std::vector<StripPage> onShow = m_layout.pagesNear();
    if (onShow.empty())
        return false;
    for (const StripPage& near : onShow) {
        if (m_layout.pageBroken(near.page))
            continue;
        if (!near.sized || !isSharpAt(near.page, near.placement.scale, m_layout.visibleRegionOf(near.placement)))
            return false;
    }
    return true;
}

void ViewWindow::keepStripImages(std::vector<CachedImage> images)
{
    // The sharp ones painted stay on show; the older images painted scaled do not.
    const std::vector<StripPage> onShow = m_layout.pagesNear();
    m_stripImages.clear();
    for (CachedImage& image : images) {
        for (const StripPage& near : onShow) {
            if (near.page == image.key.page && near.placement.scale == image.key.scale) {
                m_stripImages.emplace_back();
                m_stripImages.back().show(std::move(image));
                break;
            }
        }
    }
}

bool ViewWindow::stripImageCame(const RenderKey& key, const PageImage&)
{
    // A page on show drawn at the scale it shows at is painted at once.
    for (const StripPage& near : m_layout.pagesNear()) {
        if (near.page == key.page && near.sized && near.placement.scale == key.scale) {
            m_firstPageReady = true;
            paintNow();
            return true;
        }
    }
    return false;
}

void ViewWindow::dragStrip(int x, int y)
{
    // Step by step from the last position: the page on show, and with it the page the scroll is
    // counted from, changes as the strip goes by.
    const QPoint moved = QPoint(x, y) - *m_dragFrom;
    m_dragFrom = QPoint(x, y);
    if (m_layout.scrollBy(-moved.x(), -moved.y()))
        laidOut(false);
}

} // namespace folio::server
