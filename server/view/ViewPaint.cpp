// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/ViewPaint.h"

#include "server/view/ViewLayout.h"

extern "C" {
#include <mupdf/fitz.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace folio::server {

namespace {

fz_irect toIrect(const PixelRect& r)
{
    return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// Painting happens on the thread that serves calls only, with a context of its own: it draws
// nothing of a document, so it needs neither the engine's locks nor its allocation bounds.
fz_context* paintContext()
{
    static const std::unique_ptr<fz_context, void (*)(fz_context*)> context(fz_new_context(nullptr, nullptr, 256u << 10),
                                                                            fz_drop_context);
    return context.get();
}

void fill(fz_context* ctx, fz_pixmap* canvas, const PixelRect& r, int grey)
{
    if (!r.isEmpty())
        fz_clear_pixmap_rect_with_value(ctx, canvas, grey, toIrect(r));
}

// The drawn image, one to one: rows copied as they are (the engine draws in the window's layout).
void copyImage(const PixelBuffer& canvas, const PageImage& image, int x, int y, const PixelRect& area)
{
    const PixelRect target = intersect({x, y, image.width(), image.height()}, area);
    if (target.isEmpty())
        return;
    const std::size_t rowBytes = static_cast<std::size_t>(target.width) * 4;
    for (int row = target.y; row < target.y + target.height; ++row) {
        std::memcpy(canvas.data + row * canvas.stride + target.x * 4, image.bits() + (row - y) * image.stride() + (target.x - x) * 4,
                    rowBytes);
    }
}

// An older image of the page scaled to the page's size now, within `area`.
void drawScaled(fz_context* ctx, fz_pixmap* canvas, const PageImage& image, fz_matrix placed, const PixelRect& area)
{
    fz_pixmap* source = nullptr;
    fz_image* picture = nullptr;
    fz_device* device = nullptr;
    fz_var(source);
    fz_var(picture);
    fz_var(device);
    const fz_irect bounds = toIrect(area);
    fz_try(ctx)
    {
        // The image is only read; MuPDF's pixmaps take non-const samples.
        source = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), image.width(), image.height(), nullptr, 1,
                                         static_cast<int>(image.stride()), const_cast<unsigned char*>(image.bits()));
        picture = fz_new_image_from_pixmap(ctx, source, nullptr);
        device = fz_new_draw_device_with_bbox(ctx, fz_identity, canvas, &bounds);
        fz_fill_image(ctx, device, picture, placed, 1.0f, fz_default_color_params);
        fz_close_device(ctx, device);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
        fz_drop_image(ctx, picture);
        fz_drop_pixmap(ctx, source);
    }
    fz_catch(ctx)
    {
        // Out of memory: the page shows as paper until its sharp image comes.
    }
}

// A crossed circle in the middle of the part of the page on show: the page is there, its content
// could not be drawn (damaged, or past the time or memory a page may take).
struct ErrorMark {
    float cx = 0, cy = 0; // the centre
    float radius = 0;
    float arm = 0;        // half an arm of the cross, along each axis
    float lineWidth = 0;
};

ErrorMark errorMarkFor(const PixelRect& shown)
{
    const int radius = std::clamp(std::min(shown.width, shown.height) / 6, 8, 48);
    return {static_cast<float>(shown.x) + static_cast<float>(shown.width - 1) / 2,
            static_cast<float>(shown.y) + static_cast<float>(shown.height - 1) / 2, static_cast<float>(radius),
            static_cast<float>(radius * 7 / 10), static_cast<float>(std::max(2, radius / 5))};
}

// Strokes `mark`; everything it needs is worked out before, so that nothing the error handling's
// jump could spoil lives across it.
void drawErrorMark(fz_context* ctx, fz_pixmap* canvas, const ErrorMark& mark, const fz_irect& bounds)
{
    // A circle of four Bezier quarters.
    constexpr float k = 0.5523f;
    static const float red[3] = {((kViewErrorMark >> 16) & 0xff) / 255.0f, ((kViewErrorMark >> 8) & 0xff) / 255.0f,
                                 (kViewErrorMark & 0xff) / 255.0f};
    fz_path* path = nullptr;
    fz_stroke_state* stroke = nullptr;
    fz_device* device = nullptr;
    fz_var(path);
    fz_var(stroke);
    fz_var(device);
    fz_try(ctx)
    {
        const float cx = mark.cx, cy = mark.cy, r = mark.radius, arm = mark.arm;
        path = fz_new_path(ctx);
        fz_moveto(ctx, path, cx + r, cy);
        fz_curveto(ctx, path, cx + r, cy + k * r, cx + k * r, cy + r, cx, cy + r);
        fz_curveto(ctx, path, cx - k * r, cy + r, cx - r, cy + k * r, cx - r, cy);
        fz_curveto(ctx, path, cx - r, cy - k * r, cx - k * r, cy - r, cx, cy - r);
        fz_curveto(ctx, path, cx + k * r, cy - r, cx + r, cy - k * r, cx + r, cy);
        fz_closepath(ctx, path);
        fz_moveto(ctx, path, cx - arm, cy - arm);
        fz_lineto(ctx, path, cx + arm, cy + arm);
        fz_moveto(ctx, path, cx - arm, cy + arm);
        fz_lineto(ctx, path, cx + arm, cy - arm);
        stroke = fz_new_stroke_state(ctx);
        stroke->linewidth = mark.lineWidth;
        device = fz_new_draw_device_with_bbox(ctx, fz_identity, canvas, &bounds);
        fz_stroke_path(ctx, device, path, stroke, fz_identity, fz_device_rgb(ctx), red, 1.0f, fz_default_color_params);
        fz_close_device(ctx, device);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
        fz_drop_stroke_state(ctx, stroke);
        fz_drop_path(ctx, path);
    }
    fz_catch(ctx)
    {
        // Out of memory: the page shows as blank paper.
    }
}

} // namespace

namespace {

// Tints `box` of the canvas, within `clip`: each pixel takes kSelectionAlpha/256 of the tint, so
// that black glyphs stay dark and white paper turns light blue.
void tint(const PixelBuffer& canvas, const PixelRect& box, const PixelRect& clip)
{
    const PixelRect area = intersect(box, clip);
    if (area.isEmpty())
        return;
    constexpr int a = kSelectionAlpha, keep = 256 - kSelectionAlpha;
    constexpr int tr = (kSelectionTint >> 16) & 0xff, tg = (kSelectionTint >> 8) & 0xff, tb = kSelectionTint & 0xff;
    for (int y = area.y; y < area.y + area.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(canvas.data + y * canvas.stride);
        for (int x = area.x; x < area.x + area.width; ++x) {
            const std::uint32_t p = row[x];
            const int r = (int((p >> 16) & 0xff) * keep + tr * a) >> 8;
            const int g = (int((p >> 8) & 0xff) * keep + tg * a) >> 8;
            const int b = (int(p & 0xff) * keep + tb * a) >> 8;
            row[x] = 0xff000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
        }
    }
}

constexpr int kGrey = kViewBackground & 0xff; // the background is a neutral grey
constexpr int kPaper = 0xff;

// One page of `frame` within `page`, its part of the area (in window pixels): the mark, the sharp
// image, or paper with an older image scaled over it; the selection over it.
void paintPage(fz_context* ctx, fz_pixmap* pixmap, const PixelBuffer& canvas, const ViewFrame& frame,
               const PixelRect& page, const PixelRect& window)
{
    const PixelRect wholePage{0, 0, frame.page.width, frame.page.height};
    if (frame.broken) {
        fill(ctx, pixmap, page, kPaper);
        drawErrorMark(ctx, pixmap, errorMarkFor(intersect(frame.page, window)), toIrect(page));
    } else if (frame.sharp) {
        // Paper shows where nothing of the page is drawn yet.
        if (frame.sharpRegion != wholePage)
            fill(ctx, pixmap, page, kPaper);
        copyImage(canvas, *frame.sharp, frame.page.x + frame.sharpRegion.x, frame.page.y + frame.sharpRegion.y, page);
    } else {
        fill(ctx, pixmap, page, kPaper);
        if (frame.stale) {
            const double f = frame.staleFactor;
            const PixelRect& r = frame.staleRegion;
            const fz_matrix placed{static_cast<float>(r.width * f),
                                   0,
                                   0,
                                   static_cast<float>(r.height * f),
                                   static_cast<float>(frame.page.x + r.x * f),
                                   static_cast<float>(frame.page.y + r.y * f)};
            drawScaled(ctx, pixmap, *frame.stale, placed, page);
        }
    }
    // The selection over the page just painted: every pixel of it once, so never tinted twice.
    if (!frame.broken)
        for (const PixelRect& box : frame.highlights)
            tint(canvas, box, page);
}

} // namespace

// The ring around a place shown for a moment (a forward search's target), over what is painted:
// three pixels wide just outside the place, so that what it marks stays readable.
static void paintPlaceMark(const PixelBuffer& canvas, const PixelRect& mark, const PixelRect& area)
{
    constexpr int kRing = 3;
    const PixelRect outer {mark.x - kRing, mark.y - kRing, mark.width + 2 * kRing, mark.height + 2 * kRing};
    const PixelRect sides[] = {
        {outer.x, outer.y, outer.width, kRing},
        {outer.x, outer.y + outer.height - kRing, outer.width, kRing},
        {outer.x, outer.y + kRing, kRing, outer.height - 2 * kRing},
        {outer.x + outer.width - kRing, outer.y + kRing, kRing, outer.height - 2 * kRing},
    };
    const PixelRect window {0, 0, canvas.width, canvas.height};
    for (const PixelRect& side : sides) {
        const PixelRect r = intersect(intersect(side, area), window);
        for (int y = r.y; y < r.y + r.height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(canvas.data + static_cast<std::ptrdiff_t>(y) * canvas.stride);
            std::fill(row + r.x, row + r.x + r.width, kViewPlaceMark);
        }
    }
}

void paintFrame(const PixelBuffer& canvas, const ViewFrame& frame, const PixelRect& wanted)
{
    fz_context* ctx = paintContext();
    const PixelRect window {0, 0, canvas.width, canvas.height};
    const PixelRect area = intersect(wanted, window);
    if (!ctx || area.isEmpty())
        return;
    fz_pixmap* pixmap = nullptr;
    fz_var(pixmap);
    fz_try(ctx)
    {
        pixmap = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), canvas.width, canvas.height, nullptr, 1, static_cast<int>(canvas.stride),
                                         canvas.data);
    }
    fz_catch(ctx)
    {
        return;
    }
    if (!frame.pages.empty()) {
        // The pages never overlap and follow one another downwards: the background goes in the
        // bands between them and beside each, so that no pixel is written twice.
        int y = area.y;
        for (const ViewFrame& one : frame.pages) {
            const PixelRect page = intersect(one.page, area);
            if (page.isEmpty())
                continue;
            fill(ctx, pixmap, {area.x, y, area.width, page.y - y}, kGrey);
            fill(ctx, pixmap, {area.x, page.y, page.x - area.x, page.height}, kGrey);
            fill(ctx, pixmap, {page.x + page.width, page.y, area.x + area.width - page.x - page.width, page.height},
                 kGrey);
            paintPage(ctx, pixmap, canvas, one, page, window);
            y = page.y + page.height;
        }
        fill(ctx, pixmap, {area.x, y, area.width, area.y + area.height - y}, kGrey);
    } else {
        const PixelRect page = frame.hasPage ? intersect(frame.page, area) : PixelRect{};
        if (page.isEmpty()) {
            fill(ctx, pixmap, area, kGrey);
        } else {
            // The background only around the page: no pixel is written twice.
            fill(ctx, pixmap, {area.x, area.y, area.width, page.y - area.y}, kGrey);
            fill(ctx, pixmap, {area.x, page.y + page.height, area.width, area.y + area.height - page.y - page.height},
                 kGrey);
            fill(ctx, pixmap, {area.x, page.y, page.x - area.x, page.height}, kGrey);
            fill(ctx, pixmap, {page.x + page.width, page.y, area.x + area.width - page.x - page.width, page.height},
                 kGrey);
            paintPage(ctx, pixmap, canvas, frame, page, window);
        }
    }
    fz_drop_pixmap(ctx, pixmap);
    if (frame.hasPage && !frame.placeMark.isEmpty())
        paintPlaceMark(canvas, frame.placeMark, area);
}

void paintBackground(const PixelBuffer& canvas)
{
    ViewFrame background;
    background.window = {canvas.width, canvas.height};
    paintFrame(canvas, background, {0, 0, canvas.width, canvas.height});
}

} // namespace folio::server
