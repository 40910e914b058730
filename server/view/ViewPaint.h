// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The view window's painting, without a window: the page on show (or the continuous mode's pages)
// on a neutral background, paper
// while it is drawn, a scaled older image of it meanwhile, and the mark for a page that could not
// be drawn, painted into the window's image with MuPDF's pixmaps and its draw device.

#include "server/engine/Engine.h"
#include "server/render/PageImage.h"
#include "server/view/Zoom.h"

#include <cstdint>
#include <vector>

namespace folio::server {

inline constexpr std::uint32_t kViewBackground = 0xff6b6b6b;
// The colour of the mark that stands in for a page that could not be drawn.
inline constexpr std::uint32_t kViewErrorMark = 0xffc0392b;
// The colour of the ring around a place that a forward search showed.
inline constexpr std::uint32_t kViewPlaceMark = 0xffe8590c;

// What one paint shows, as the view worked it out.
struct ViewFrame {
    ViewportSize window;
    // Without a page, the window shows the background alone.
    bool hasPage = false;
    PixelRect page;      // the whole page, in window pixels
    bool broken = false; // the page shows the error mark
    // The sharp image of the page and the part of the page it holds, in page pixels.
    const PageImage* sharp = nullptr;
    PixelRect sharpRegion;
    // Else an older image of the page, of the part `staleRegion` at `staleFactor` times this scale.
    const PageImage* stale = nullptr;
    PixelRect staleRegion;
    double staleFactor = 1;
    // The selected text's boxes, in window pixels: tinted over the page, the glyphs showing through.
    std::vector<PixelRect> highlights;
    // A place shown for a moment (a forward search's target), in window pixels: a ring is drawn
    // around it, over the page.
    PixelRect placeMark;
    // The continuous mode's pages that meet the window, one under the other, each as the fields
    // above say for one page (`hasPage` set; its `placeMark` unused): painted instead of them.
    std::vector<ViewFrame> pages;
};

// The selection's tint (0xRRGGBB) and how much of it a highlighted pixel takes, out of 256.
inline constexpr std::uint32_t kSelectionTint = 0x3d7eff;
inline constexpr int kSelectionAlpha = 96;

// Paints `area` (in window pixels) of `frame` into `canvas`, which is the window's size. Every
// pixel of the area is written once: the page (paper, image or mark) and the background around it.
void paintFrame(const PixelBuffer& canvas, const ViewFrame& frame, const PixelRect& area);

// The whole of `canvas` in the background colour.
void paintBackground(const PixelBuffer& canvas);

} // namespace folio::server
