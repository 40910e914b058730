// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Zoom types and the scale each gives a page in a window.

#include "Imports/Folio_Codes.h"
#include "server/engine/Geometry.h"

#include <optional>

namespace folio::server {

using folio::ZoomType;

// Scales a view accepts, as percentages of the actual size. Fit types are held to the same range.
inline constexpr int kMinZoomPercent = 1;
inline constexpr int kMaxZoomPercent = 6400;

struct Zoom {
    ZoomType type = ZoomType::FitPage;
    int percent = 100; // used by FixedScale only
    bool operator==(const Zoom&) const = default;
};

// The zoom that automation asks for, or nothing when the type is unknown or a fixed percentage is
// out of range. The percentage of a fit type does not matter and is kept as given.
std::optional<Zoom> makeZoom(int type, int percent);

struct ViewportSize {
    int width = 0;
    int height = 0;
    bool operator==(const ViewportSize&) const = default;
};

// Device pixels per point for `zoom` of a page with `bounds` (and, for FitVisibleWidth, the box of
// its content) in a window of `viewport` on a screen of `dotsPerInch` logical resolution.
double zoomScale(const Zoom& zoom, const PageRect& bounds, const PageRect& content, ViewportSize viewport, double dotsPerInch);

// The percentage of the actual size that `scale` stands for, rounded to the nearest integer.
int zoomPercent(double scale, double dotsPerInch);

} // namespace folio::server
