// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Where things are on a page and in its pixels: the types that the engine, the render threads and
// the view all measure in, apart from the engine's interface so that arithmetic needs no engine.

#include <optional>

namespace folio::server {

// A rectangle in page space: points (1/72 inch), origin at the top left of the page as shown.
struct PageRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const PageRect&) const = default;
};

// A point in page space, as PageRect measures.
struct PagePoint {
    double x = 0, y = 0;
    bool operator==(const PagePoint&) const = default;
};

// A rectangle in device pixels of a page drawn at some scale; (0, 0) is the page's top left corner.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool contains(const PixelRect& o) const
    {
        return o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height;
    }
    bool operator==(const PixelRect&) const = default;
};

// Pages are at most this many points wide or high (a PDF page may be 14,400 units of up to 75,000
// points each, far beyond anything shown); larger sizes are held to it.
inline constexpr double kMaxPagePoints = 1.0e6;
inline constexpr int kMaxPixelSide = 1 << 28;

// Page size rounded the way render() rounds it: the pixel rectangle that covers the whole page.
// Scales that are not a positive number count as the smallest, and no side is longer than
// kMaxPixelSide.
PixelRect pagePixelRect(const PageRect& bounds, double scale);

// What is known of one page's geometry.
struct PageGeometry {
    PageRect bounds;
    std::optional<PageRect> content; // known once somebody needed it
};

} // namespace folio::server
