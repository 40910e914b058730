// SPDX-License-Identifier: AGPL-3.0-or-later
// The view's painting without a window: what each kind of frame puts in the window's image.

#include "server/view/ViewPaint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace folio::server {
namespace {

// A window's image of `width` x `height`, every pixel first set to a colour no frame paints.
struct Canvas {
    Canvas(int width, int height) : pixels(static_cast<std::size_t>(width) * height, 0xff123456u), width(width), height(height) {}
    PixelBuffer buffer() { return {reinterpret_cast<std::uint8_t*>(pixels.data()), width, height, width * 4}; }
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff; }
    int count(std::uint32_t rgb) const
    {
        int n = 0;
        for (std::uint32_t p : pixels)
            n += (p & 0xffffff) == rgb;
        return n;
    }
    std::vector<std::uint32_t> pixels;
    int width, height;
};

PageImage solid(int width, int height, std::uint32_t rgb)
{
    PageImage image = PageImage::allocate(width, height);
    auto* p = reinterpret_cast<std::uint32_t*>(image.buffer().data);
    for (int i = 0; i < width * height; ++i)
        p[i] = 0xff000000u | rgb;
    return image;
}

constexpr std::uint32_t kGrey = kViewBackground & 0xffffff;
constexpr std::uint32_t kPaper = 0xffffff;

TEST(ViewPaint, EachFrameWritesEveryPixelOfTheAreaOnceWithWhatItShows)
{
    const PageImage blue = solid(40, 30, 0x0000ff);
    const PageImage half = solid(20, 15, 0x00ff00);
    ViewFrame base;
    base.window = {100, 80};
    base.hasPage = true;
    base.page = {30, 25, 40, 30};

    const struct {
        const char* name;
        ViewFrame frame;
        std::uint32_t insidePage;    // at the page's centre
        std::uint32_t pageCorner;    // at its top left pixel
        int pagePixelsOfInside;      // of the page's 1,200 pixels, how many show insidePage
    } cases[] = {
        {"no page yet", [&] { ViewFrame f = base; f.hasPage = false; return f; }(), kGrey, kGrey, 1200},
        {"paper while it is drawn", base, kPaper, kPaper, 1200},
        {"the sharp page, one to one", [&] { ViewFrame f = base; f.sharp = &blue; f.sharpRegion = {0, 0, 40, 30}; return f; }(),
         0x0000ff, 0x0000ff, 1200},
        // Only the part drawn (its right half) shows the image; paper elsewhere.
        {"a part of the page", [&] { ViewFrame f = base; f.sharp = &blue; f.sharpRegion = {20, 0, 20, 30}; return f; }(),
         0x0000ff, kPaper, 600},
        // An older image at half the scale, scaled up over the whole page.
        {"an older image scaled", [&] { ViewFrame f = base; f.stale = &half; f.staleRegion = {0, 0, 20, 15}; f.staleFactor = 2; return f; }(),
         0x00ff00, 0x00ff00, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(100, 80);
        paintFrame(canvas.buffer(), c.frame, {0, 0, 100, 80});
        EXPECT_EQ(canvas.count(0x123456), 0) << "a pixel left unpainted";
        EXPECT_EQ(canvas.at(0, 0), kGrey);
        EXPECT_EQ(canvas.at(99, 79), kGrey);
        EXPECT_EQ(canvas.at(29, 40), kGrey) << "just left of the page";
        EXPECT_EQ(canvas.at(70, 40), kGrey) << "just right of the page";
        EXPECT_EQ(canvas.at(50, 40), c.insidePage);
        EXPECT_EQ(canvas.at(30, 25), c.pageCorner);
        EXPECT_EQ(canvas.count(c.insidePage) - (c.insidePage == kGrey ? 100 * 80 - 1200 : 0), c.pagePixelsOfInside);
    }
}

TEST(ViewPaint, APaintOfPartOfTheWindowLeavesTheRestAsItWas)
{
    const PageImage blue = solid(40, 30, 0x0000ff);
    ViewFrame frame;
    frame.window = {100, 80};
    frame.hasPage = true;
    frame.page = {30, 25, 40, 30};
    frame.sharp = &blue;
    frame.sharpRegion = {0, 0, 40, 30};
    Canvas canvas(100, 80);
    paintFrame(canvas.buffer(), frame, {30, 25, 40, 30});
    EXPECT_EQ(canvas.count(0x0000ff), 1200);
    EXPECT_EQ(canvas.count(0x123456), 100 * 80 - 1200);
}

TEST(ViewPaint, APageThatCouldNotBeDrawnShowsACrossedCircleOnPaperInTheMiddleOfThePartOnShow)
{
    ViewFrame frame;
    frame.window = {300, 200};
    frame.hasPage = true;
    // A page running past the window's right edge: the mark is in the middle of what shows.
    frame.page = {100, 0, 400, 200};
    frame.broken = true;
    Canvas canvas(300, 200);
    paintFrame(canvas.buffer(), frame, {0, 0, 300, 200});
    const std::uint32_t red = kViewErrorMark & 0xffffff;
    EXPECT_GT(canvas.count(red), 100);
    // The circle's radius is a sixth of the part on show (200 high): 33 pixels around (199, 99).
    EXPECT_EQ(canvas.at(199, 99 - 33), red) << "the circle's top";
    EXPECT_EQ(canvas.at(199 + 33, 99), red) << "its right";
    EXPECT_EQ(canvas.at(199, 99), red) << "where the arms cross";
    EXPECT_EQ(canvas.at(199 + 10, 99), kPaper) << "between an arm and the circle";
    EXPECT_EQ(canvas.at(110, 10), kPaper);
    EXPECT_EQ(canvas.at(50, 100), kGrey);
}

} // namespace
} // namespace folio::server
