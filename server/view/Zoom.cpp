// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/Zoom.h"

#include <algorithm>
#include <cmath>

namespace folio::server {

std::optional<Zoom> makeZoom(int type, int percent)
{
    // Checked on the raw int before the cast, because the switch in zoomScale has no default case.
    if (type < 0 || type > 4)
        return std::nullopt;
    const auto zoomType = static_cast<ZoomType>(type);
    if (zoomType == ZoomType::FixedScale && (percent < kMinZoomPercent || percent > kMaxZoomPercent))
        return std::nullopt;
    return Zoom {zoomType, percent};
}

double zoomScale(const Zoom& zoom, const PageRect& bounds, const PageRect& content, ViewportSize viewport, double dotsPerInch)
{
    // A point is 1/72 inch, so at 96 dpi the actual size is 96 / 72 = 1.333 pixels per point.
    const double actual = dotsPerInch / 72.0;
    const double minScale = actual * kMinZoomPercent / 100.0;
    const double maxScale = actual * kMaxZoomPercent / 100.0;
    // Window and page sides below 1 count as 1, which keeps the ratios below positive and their
    // divisors nonzero.
    const double width = std::max(viewport.width, 1);
    const double height = std::max(viewport.height, 1);
    const double pageWidth = std::max(bounds.width(), 1.0);
    const double pageHeight = std::max(bounds.height(), 1.0);
    // Without content, FitVisibleWidth gives the same scale as FitWidth.
    const double contentWidth = content.isEmpty() ? pageWidth : std::max(content.width(), 1.0);

    double scale = actual;
    switch (zoom.type) {
    case ZoomType::FixedScale: scale = actual * zoom.percent / 100.0; break;
    // The smaller ratio lets both sides fit: a 600 x 800 page in an 800 x 600 window gets
    // min(1.333, 0.75) = 0.75.
    case ZoomType::FitPage: scale = std::min(width / pageWidth, height / pageHeight); break;
    case ZoomType::FitWidth: scale = width / pageWidth; break;
    case ZoomType::FitHeight: scale = height / pageHeight; break;
    case ZoomType::FitVisibleWidth: scale = width / contentWidth; break;
    }
    return std::clamp(scale, minScale, maxScale);
}

int zoomPercent(double scale, double dotsPerInch)
{
    // Inverts the FixedScale formula: scale 2.0 at 96 dpi gives 150.
    return static_cast<int>(std::lround(scale * 72.0 / dotsPerInch * 100.0));
}

} // namespace folio::server
