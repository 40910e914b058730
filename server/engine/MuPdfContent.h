// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A page's boxes as the MuPDF backend hands them out, held to sizes that stay finite; and what a
// page's display list draws, counted without drawing it, by which the backend decides whether a
// page draws faster in bands. Only the MuPDF backend includes this.

#include "server/engine/MuPdfWork.h"

namespace folio::server::mupdf {

// A box inside the page, each side held to 0 .. kMaxPagePoints.
PageRect held(const PageRect& r);
// The page's size from (0, 0), at least a point and at most kMaxPagePoints each way.
PageRect normalised(const fz_rect& r);
// Where MuPDF places the page, held so that moving it to (0, 0) stays a finite transform.
fz_rect placed(fz_rect r);

struct DrawnContent {
    int paths = 0;  // filled and stroked paths
    int images = 0; // images, image masks and clips by image masks
};

// Runs `list` through a counting device as part of `work`; a pass that failed or was stopped
// halfway is an error, since its counts would not be the page's.
Result<DrawnContent, EngineError> countContent(fz_context* ctx, Work& work, fz_display_list* list);

} // namespace folio::server::mupdf
