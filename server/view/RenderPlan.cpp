// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/RenderPlan.h"

#include <algorithm>

namespace folio::server {

namespace {

// Where what is kept drawn of the page on show is at least this many times the part on show, that
// part is drawn on its own first.
constexpr long long kVisibleFirstFactor = 2;

RenderJob geometryJob(int page, bool wantContent)
{
    RenderJob job;
    job.kind = RenderJob::Kind::Geometry;
    job.page = page;
    job.wantContent = wantContent;
    return job;
}

RenderJob drawingJob(int page, double scale, const PixelRect& region)
{
    RenderJob job;
    job.kind = RenderJob::Kind::Render;
    job.page = page;
    job.scale = scale;
    job.region = region;
    return job;
}

void addJobsFor(const ViewLayout& layout, int page, std::vector<RenderJob>& jobs, bool current, const DrawnCheck& drawn)
{
    const bool wantContent = layout.zoom().type == ZoomType::FitVisibleWidth;
    const PageGeometry* known = layout.knownGeometry(page);
    if (layout.geometryFailed(page) || layout.pageFailed(page))
        return;
    if (!known || (wantContent && !known->content)) {
        jobs.push_back(geometryJob(page, wantContent));
        return;
    }

    double scale;
    PixelRect pixels, visible;
    if (current) {
        if (!layout.placedCurrent())
            return;
        scale = layout.placement().scale;
        pixels = layout.placement().pixels;
        visible = layout.visibleRegion();
    } else {
        // A neighbour is drawn as it would first show: from its top, with the same sideways scroll.
        scale = layout.scaleFor(*known);
        pixels = pagePixelRect(known->bounds, scale);
        const int x = pixels.width <= layout.window().width ? 0 : std::clamp(layout.scroll().x, 0, pixels.width - layout.window().width);
        visible = intersect({x, 0, layout.window().width, layout.window().height}, pixels);
    }
    const PixelRect region = layout.renderRegion(pixels, visible);
    RenderJob job = drawingJob(page, scale, region);
    if (!current) {
        if (!drawn || !drawn(page, scale, visible))
            jobs.push_back(std::move(job));
        return;
    }
    if (drawn && drawn(page, scale, region))
        return;
    // A page much larger than the window (at a zoom, say) shows sooner when the part on show is
    // drawn first and the rest of what is kept drawn follows; the screen does not change when the
    // rest comes, since both are drawn alike.
    const auto area = [](const PixelRect& r) { return static_cast<long long>(r.width) * r.height; };
    const bool visibleFirst = area(region) >= kVisibleFirstFactor * area(visible) && !visible.isEmpty();
    if (visibleFirst && !(drawn && drawn(page, scale, visible))) {
        RenderJob shown = job;
        shown.region = visible;
        shown.urgent = true;
        jobs.push_back(std::move(shown));
        // Scrolled a little from a part drawn first: the rest, perhaps being drawn now, goes on.
        const PixelRect centre {visible.x + visible.width / 2, visible.y + visible.height / 2, 1, 1};
        if (drawn && drawn(page, scale, centre))
            jobs.push_back(std::move(job));
        return;
    }
    job.urgent = !visibleFirst;
    jobs.push_back(std::move(job));
}

void addIdleJobs(const ViewLayout& layout, std::vector<RenderJob>& jobs, const DrawnCheck& drawn)
{
    const PageGeometry* known = layout.knownGeometry(layout.page());
    if (!known || !layout.placedCurrent() || layout.pageBroken(layout.page()) || layout.zoom().type == ZoomType::FitVisibleWidth)
        return;
    // A zoom to the content's width needs the box first; finding it now saves the zoom a turn.
    if (!known->content) {
        jobs.push_back(geometryJob(layout.page(), true));
        return;
    }
    // What that zoom would show first, drawn ahead like a neighbour: the zoom then shows at once,
    // and only the rest of the page is drawn after it. Zooming in is what takes long (finer
    // images, new glyph sizes), so only a larger scale is drawn ahead.
    ViewLayout zoomed = layout;
    zoomed.setZoom({ZoomType::FitVisibleWidth, 100});
    if (!zoomed.placedCurrent() || zoomed.placement().scale <= layout.placement().scale)
        return;
    const PixelRect visible = zoomed.visibleRegion();
    if (visible.isEmpty() || (drawn && drawn(layout.page(), zoomed.placement().scale, visible)))
        return;
    // The very job that the zoom asks for first (the whole page, or the part on show first), so
    // that a zoom coming while it is still being drawn waits for it instead of stopping it and
    // drawing the page again. It is drawn on one thread, as work ahead is.
    std::vector<RenderJob> first;
    addJobsFor(zoomed, layout.page(), first, true, drawn);
    if (first.empty() || first.front().kind != RenderJob::Kind::Render)
        return;
    first.front().urgent = false;
    jobs.push_back(std::move(first.front()));
}

// The continuous strip: the pages on show first, top to bottom, each whole (or, for a large page,
// around its part on show); once they are all drawn, the pages a window below and above, so that
// scrolling on shows drawn pages.
void addStripJobs(const ViewLayout& layout, std::vector<RenderJob>& jobs, const DrawnCheck& drawn)
{
    const bool wantContent = layout.zoom().type == ZoomType::FitVisibleWidth;
    const auto addFor = [&](const StripPage& near, bool urgent) {
        if (layout.geometryFailed(near.page) || layout.pageFailed(near.page))
            return;
        const PageGeometry* known = layout.knownGeometry(near.page);
        if (!near.sized || !known || (wantContent && !known->content)) {
            jobs.push_back(geometryJob(near.page, wantContent));
            return;
        }
        const PagePlacement& placed = near.placement;
        const PixelRect region = layout.renderRegion(placed.pixels, layout.visibleRegionOf(placed));
        if (drawn && drawn(near.page, placed.scale, region))
            return;
        RenderJob job = drawingJob(near.page, placed.scale, region);
        job.urgent = urgent;
        jobs.push_back(std::move(job));
    };
    const std::vector<StripPage> onShow = layout.pagesNear(0);
    // Nothing laid out yet (fit visible width, no content box known): the page on show's geometry.
    if (onShow.empty() && !layout.geometryFailed(layout.page()))
        jobs.push_back(geometryJob(layout.page(), wantContent));
    for (const StripPage& page : onShow)
        addFor(page, true);
    if (!jobs.empty() || onShow.empty())
        return;
    const std::vector<StripPage> near = layout.pagesNear(1);
    for (const StripPage& page : near)
        if (page.page > onShow.back().page)
            addFor(page, false);
    for (auto it = near.rbegin(); it != near.rend(); ++it)
        if (it->page < onShow.front().page)
            addFor(*it, false);
}

} // namespace

std::vector<RenderJob> planRenders(const ViewLayout& layout, const DrawnCheck& drawn, bool lookAhead)
{
    std::vector<RenderJob> jobs;
    if (layout.page() < 0 || layout.page() >= layout.pageCount())
        return jobs;
    if (layout.continuous()) {
        addStripJobs(layout, jobs, drawn);
        return jobs;
    }
    addJobsFor(layout, layout.page(), jobs, true, drawn);
    // The neighbours wait until the page on show is drawn: their pages would otherwise take the
    // document's lock from it.
    if (!jobs.empty())
        return jobs;
    if (layout.page() + 1 < layout.pageCount())
        addJobsFor(layout, layout.page() + 1, jobs, false, drawn);
    if (layout.page() > 0)
        addJobsFor(layout, layout.page() - 1, jobs, false, drawn);
    if (jobs.empty() && lookAhead)
        addIdleJobs(layout, jobs, drawn);
    return jobs;
}

} // namespace folio::server
