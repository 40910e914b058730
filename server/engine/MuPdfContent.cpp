// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/MuPdfContent.h"

#include <algorithm>
#include <cmath>

namespace folio::server::mupdf {

namespace {

// A device that only counts; MuPDF calls the members it has and skips the others.
struct ContentCounter {
    // Has to stay the first member: MuPDF hands its callbacks a pointer to this base, and
    // counter() casts it back to the whole struct.
    fz_device super;
    // Neither count is set here; both start at zero because MuPDF allocates a derived device
    // zeroed.
    int paths;
    int images;
};

ContentCounter* counter(fz_device* d)
{
    return reinterpret_cast<ContentCounter*>(d);
}

} // namespace

PageRect held(const PageRect& r)
{
    const auto clamp = [](double v) { return std::clamp(v, 0.0, kMaxPagePoints); };
    return {clamp(r.x0), clamp(r.y0), clamp(r.x1), clamp(r.y1)};
}

PageRect normalised(const fz_rect& r)
{
    const auto side = [](double v) { return std::isfinite(v) ? std::clamp(v, 1.0, kMaxPagePoints) : 1.0; };
    // Widened before subtracting, so the difference is not rounded to a float. A box from (10, 20)
    // to (605, 862) gives 0, 0, 595, 842; a reversed or non-finite side counts as 1.
    return {0, 0, side(static_cast<double>(r.x1) - r.x0), side(static_cast<double>(r.y1) - r.y0)};
}

fz_rect placed(fz_rect r)
{
    const float most = static_cast<float>(kMaxPagePoints);
    // Limits the corners, not the size: a box from -1e6 to 1e6 stays 2e6 wide here, and
    // normalised() cuts the size it reports.
    const auto clamp = [most](float v) { return std::isfinite(v) ? std::clamp(v, -most, most) : 0.0f; };
    r = {clamp(r.x0), clamp(r.y0), clamp(r.x1), clamp(r.y1)};
    // An empty or reversed side is made one point long, so an all-zero box becomes 0, 0, 1, 1.
    if (!(r.x1 > r.x0))
        r.x1 = r.x0 + 1;
    if (!(r.y1 > r.y0))
        r.y1 = r.y0 + 1;
    return r;
}

// The list stays the caller's to drop, on failure as well.
Result<DrawnContent, EngineError> countContent(fz_context* ctx, Work& work, fz_display_list* list)
{
    ContentCounter* dev = nullptr;
    int paths = 0, images = 0;
    bool failed = false;
    // Values changed inside fz_try could be lost when an error jumps out by longjmp; fz_var keeps
    // them readable afterwards.
    fz_var(failed);
    fz_var(dev);
    fz_var(paths);
    fz_var(images);
    fz_try(ctx)
    {
        dev = fz_new_derived_device(ctx, ContentCounter);
        dev->super.fill_path = [](fz_context*, fz_device* d, const fz_path*, int, fz_matrix, fz_colorspace*, const float*,
                                  float, fz_color_params) { ++counter(d)->paths; };
        dev->super.stroke_path = [](fz_context*, fz_device* d, const fz_path*, const fz_stroke_state*, fz_matrix,
                                    fz_colorspace*, const float*, float, fz_color_params) { ++counter(d)->paths; };
        dev->super.fill_image = [](fz_context*, fz_device* d, fz_image*, fz_matrix, float, fz_color_params) {
            ++counter(d)->images;
        };
        dev->super.fill_image_mask = [](fz_context*, fz_device* d, fz_image*, fz_matrix, fz_colorspace*, const float*,
                                        float, fz_color_params) { ++counter(d)->images; };
        dev->super.clip_image_mask = [](fz_context*, fz_device* d, fz_image*, fz_matrix, fz_rect) {
            ++counter(d)->images;
        };
        fz_run_display_list(ctx, list, &dev->super, fz_identity, fz_infinite_rect, &work.cookie);
        fz_close_device(ctx, &dev->super);
        // Copied out now, because the device that holds the counts is dropped in fz_always.
        paths = dev->paths;
        images = dev->images;
    }
    fz_always(ctx) { fz_drop_device(ctx, reinterpret_cast<fz_device*>(dev)); }
    fz_catch(ctx) { failed = true; }
    if (failed)
        return caughtError(ctx, work, EngineErrc::Failed);
    // A stop through the cookie ends the run without throwing, so it must be checked apart from
    // failed.
    if (work.stop.load() != Stop::None)
        return stoppedError(work);
    return DrawnContent {paths, images};
}

} // namespace folio::server::mupdf
