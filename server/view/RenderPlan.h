// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What a view asks the render threads for next, worked out from its layout alone (no window, no
// threads, no cache): the page on show, and only once it is drawn its two neighbours; with all of
// that drawn, what a zoom of the page on show to its content's width would show first.

#include "server/render/RenderJob.h"
#include "server/view/ViewLayout.h"

#include <functional>
#include <vector>

namespace folio::server {

// Whether a page's region at a scale is drawn already (in the cache, or on show). Only asked:
// planning changes nothing.
using DrawnCheck = std::function<bool(int page, double scale, const PixelRect& visible)>;

// The jobs to ask for now, most urgent first. With `lookAhead` (the page has been on show for a
// moment), once everything else is drawn: the content box of the page on show, then the part of
// the page that a zoom to the content's width would show at that scale. The jobs' document
// fields are left for the caller. In the continuous mode: the pages on show, then those a window
// below and above them.
std::vector<RenderJob> planRenders(const ViewLayout& layout, const DrawnCheck& drawn, bool lookAhead = true);

} // namespace folio::server
