// SPDX-License-Identifier: AGPL-3.0-or-later
// The continuous mode's arithmetic without a window: the pages one under the other with their own
// sizes and scales, the page on show following the scroll, the one mapping between page space and
// the window across the strip, pages of unknown size standing in until they are known, and the
// render jobs for the pages on show and those about to be.

#include "server/view/RenderPlan.h"
#include "server/view/ViewLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace folio::server {

std::ostream& operator<<(std::ostream& out, const PixelPoint& p);

namespace {

PageGeometry pageOf(double width, double height) { return {{0, 0, width, height}, std::nullopt}; }

// At 72 dots per inch 100 % is one pixel a point. Four pages in a 700 x 500 window: an upright
// page, a landscape one (a turned page is laid out as shown), one whose size is not known yet
// (laid out at the first page's size), and an upright one again. The strip is 800 wide (the
// landscape page), each page's slot the gap of 8 above it and the page: page tops at 8, 816,
// 1424, 2232; 3040 high with the gap below the last.
ViewLayout fourPages(int page = 0, Zoom zoom = {ZoomType::FixedScale, 100})
{
    ViewLayout layout(72);
    layout.setMode(ViewMode::Continuous);
    layout.open(4, {{0, pageOf(600, 800)}, {1, pageOf(800, 600)}, {3, pageOf(600, 800)}}, page, zoom, {700, 500});
    return layout;
}

std::vector<int> pagesOnShow(const ViewLayout& layout, int margin = 0)
{
    std::vector<int> pages;
    for (const StripPage& p : layout.pagesNear(margin))
        pages.push_back(p.page);
    return pages;
}

TEST(ContinuousLayout, LaysThePagesOutOneUnderTheOtherAndThePageOnShowFollowsTheScroll)
{
    ViewLayout layout = fourPages();
    ASSERT_TRUE(layout.placedCurrent());
    EXPECT_EQ(layout.placement().origin, (PixelPoint{100, 8})); // centred in the strip, below the gap
    EXPECT_EQ(layout.placement().maxScroll, (PixelPoint{100, 2540}));
    EXPECT_EQ(pagesOnShow(layout), std::vector<int>({0}));

    using Step = ViewLayout::Step;
    using Arrow = ViewLayout::Arrow;
    const struct {
        const char* what;
        Step (*move)(ViewLayout&);
        Step step;
        int page;
        PixelPoint origin; // of the page on show
        std::vector<int> onShow;
    } moves[] = {
        {"a wheel notch down scrolls, and never turns",
         [](ViewLayout& l) { return l.wheel(0, -120, 100); },
         Step::Scroll,
         0,
         {100, -92},
         {0}},
        {"the next page comes into the window below",
         [](ViewLayout& l) { return l.arrow(Arrow::Down, 500); },
         Step::Scroll,
         0,
         {100, -592},
         {0, 1}},
        {"past the window's upper third it is the page on show",
         [](ViewLayout& l) { return l.arrow(Arrow::Down, 100); },
         Step::Scroll,
         1,
         {0, 116},
         {0, 1}},
        {"a window's height further",
         [](ViewLayout& l) { return l.readPageDown(); },
         Step::Scroll,
         1,
         {0, -334},
         {1, 2}},
        {"across a page wider than the window",
         [](ViewLayout& l) { return l.arrow(Arrow::Right, 60); },
         Step::Scroll,
         1,
         {-60, -334},
         {1, 2}},
        {"up again", [](ViewLayout& l) { return l.readPageUp(); }, Step::Scroll, 1, {-60, 116}, {0, 1}},
        {"the wheel up to the document's start",
         [](ViewLayout& l) { return l.wheel(0, 1200, 100); },
         Step::Scroll,
         0,
         {40, 8},
         {0}},
        {"and no further", [](ViewLayout& l) { return l.wheel(0, 120, 100); }, Step::None, 0, {40, 8}, {0}},
    };
    for (const auto& m : moves) {
        EXPECT_EQ(m.move(layout), m.step) << m.what;
        EXPECT_EQ(layout.page(), m.page) << m.what;
        EXPECT_EQ(layout.placement().origin, m.origin) << m.what;
        EXPECT_EQ(layout.scroll(), (PixelPoint{-m.origin.x, -m.origin.y})) << m.what;
        EXPECT_EQ(pagesOnShow(layout), m.onShow) << m.what;
    }

    // Showing a page puts the gap above it at the window's top; the end shows the last page's
    // bottom and the gap below it. The page shown stays the page on show, also where the strip
    // cannot scroll that far.
    ASSERT_TRUE(layout.showPage(1, Placement::Top));
    EXPECT_EQ(layout.placement().origin.y, kPageGap);
    ASSERT_TRUE(layout.showPage(3, Placement::Bottom));
    EXPECT_EQ(layout.page(), 3);
    EXPECT_EQ(layout.placement().origin.y + 800 + kPageGap, 500);
    ASSERT_TRUE(layout.showPage(3, Placement::Top));
    EXPECT_EQ(layout.placement().origin.y, kPageGap);
    EXPECT_EQ(layout.readPageDown(), Step::Scroll);
    EXPECT_EQ(layout.readPageDown(), Step::None);
    EXPECT_EQ(layout.page(), 3);
    ASSERT_TRUE(layout.showPage(2, Placement::Top));
    EXPECT_EQ(layout.page(), 2);
    EXPECT_FALSE(layout.showPage(4, Placement::Top));
}

TEST(ContinuousLayout, MapsPageSpaceToTheWindowAndBackOnEveryPageOnShow)
{
    ViewLayout layout = fourPages();
    ASSERT_TRUE(layout.scrollBy(0, 700)); // page 1 at 116, page 0's bottom above it
    ASSERT_EQ(layout.page(), 1);
    const struct {
        int page;
        PagePoint at;
        PixelPoint pixel;
    } points[] = {
        {1, {400, 300}, {400, 416}},
        {1, {0, 0}, {0, 116}},
        {0, {300, 795}, {400, 103}}, // the page above the page on show
    };
    for (const auto& p : points) {
        EXPECT_EQ(layout.windowPointOf(p.page, p.at), p.pixel) << p.page;
        const auto under = layout.pageAt(p.pixel.x, p.pixel.y);
        ASSERT_TRUE(under) << p.page;
        EXPECT_EQ(under->first, p.page);
        EXPECT_DOUBLE_EQ(under->second.x, p.at.x);
        EXPECT_DOUBLE_EQ(under->second.y, p.at.y);
        EXPECT_EQ(layout.windowRectOf(p.page, {p.at.x, p.at.y, p.at.x + 10, p.at.y + 5}),
                  (PixelRect{p.pixel.x, p.pixel.y, 10, 5}));
    }
    EXPECT_FALSE(layout.pageAt(400, 112)) << "the gap between two pages";
    EXPECT_FALSE(layout.pageAt(50, 103)) << "beside the narrower page";
    EXPECT_FALSE(layout.windowPointOf(2, {0, 0})) << "a page whose size is not known";
    // The point on the page on show under a pixel off it (a drag that leaves the page).
    EXPECT_DOUBLE_EQ(layout.pointOn(1, 10, 100)->y, -16);
    // The part of the page on show in the window.
    EXPECT_EQ(layout.visibleRegion(), (PixelRect{0, 0, 700, 384}));

    // A zoom with the pointer keeps the page's point under it.
    layout.setZoom({ZoomType::FixedScale, 200}, PixelPoint{400, 416});
    EXPECT_EQ(layout.windowPointOf(1, {400, 300}), (PixelPoint{400, 416}));
    EXPECT_EQ(layout.page(), 1);
    // A zoom without one keeps the point at the window's centre, near enough for a pixel a point.
    const auto centre = layout.pageAt(350, 250);
    ASSERT_TRUE(centre);
    layout.setZoom({ZoomType::FixedScale, 300});
    const auto after = layout.windowPointOf(centre->first, centre->second);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->x, 350, 2);
    EXPECT_NEAR(after->y, 250, 2);
}

TEST(ContinuousLayout, EachPageTakesItsOwnScaleAndAPageSizedLaterLeavesThePageOnShowWhereItIs)
{
    ViewLayout layout = fourPages(0, {ZoomType::FitWidth, 0});
    ASSERT_TRUE(layout.placementOf(0) && layout.placementOf(1));
    EXPECT_DOUBLE_EQ(layout.placementOf(0)->scale, 700.0 / 600);
    EXPECT_DOUBLE_EQ(layout.placementOf(1)->scale, 700.0 / 800);
    EXPECT_EQ(layout.placementOf(1)->pixels, (PixelRect{0, 0, 700, 525}));
    EXPECT_EQ(layout.placement().maxScroll.x, 0);

    ViewLayout sizing = fourPages(3);
    ASSERT_TRUE(sizing.showPage(3, Placement::Top));
    const PixelPoint before = sizing.placement().origin;
    EXPECT_EQ(pagesOnShow(sizing, 1), std::vector<int>({2, 3}));
    EXPECT_FALSE(sizing.pagesNear(1).front().sized);
    // Page 2, above the page on show and off the window, is found shorter than it was laid out:
    // nothing on show moves, so nothing is painted anew.
    EXPECT_FALSE(sizing.geometryFound(2, pageOf(600, 400)));
    EXPECT_EQ(sizing.page(), 3);
    EXPECT_EQ(sizing.placement().origin, before);
    EXPECT_TRUE(sizing.pagesNear(1).front().sized);
    // A page far from the window needs no paint.
    ViewLayout far(72);
    far.setMode(ViewMode::Continuous);
    far.open(100, {{0, pageOf(600, 800)}}, 0, {ZoomType::FixedScale, 100}, {700, 500});
    EXPECT_FALSE(far.geometryFound(50, pageOf(600, 800)));
    // A place on a page whose size is not known lands once it is.
    ASSERT_TRUE(far.showPlace(70, PagePoint{0, 100}));
    EXPECT_FALSE(far.placedCurrent());
    EXPECT_TRUE(far.geometryFound(70, pageOf(600, 900)));
    ASSERT_TRUE(far.placedCurrent());
    EXPECT_EQ(far.page(), 70);
    EXPECT_EQ(far.placement().origin.y, -100);
}

TEST(ContinuousLayout, AResizeKeepsThePointAtTheCentreAndAnOpensCornerIsThePlaceOnThePage)
{
    ViewLayout layout = fourPages();
    ASSERT_TRUE(layout.scrollBy(0, 700));
    const auto centre = layout.pageAt(350, 250);
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->first, 1);
    ASSERT_TRUE(layout.resize({700, 300}));
    EXPECT_EQ(layout.windowPointOf(1, centre->second), (PixelPoint{350, 150}));
    // Fit width follows the window's width: the point at the centre stays there, at the new scale.
    ViewLayout fitting = fourPages(0, {ZoomType::FitWidth, 0});
    ASSERT_TRUE(fitting.scrollBy(0, 900));
    const auto before = fitting.pageAt(350, 250);
    ASSERT_TRUE(before);
    ASSERT_TRUE(fitting.resize({350, 500}));
    const auto after = fitting.windowPointOf(before->first, before->second);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->x, 175, 1);
    EXPECT_NEAR(after->y, 250, 1);

    // A reload opens at the corner's point of the page, in points.
    ViewLayout reopened(72);
    reopened.setMode(ViewMode::Continuous);
    reopened.open(4, {{0, pageOf(600, 800)}, {1, pageOf(800, 600)}}, 1, {ZoomType::FixedScale, 100}, {700, 500},
                  ViewCorner{-1, 250});
    ASSERT_TRUE(reopened.placedCurrent());
    EXPECT_EQ(reopened.page(), 1);
    EXPECT_EQ(reopened.placement().origin.y, -250);
}

TEST(ContinuousLayout, AModeChangeKeepsThePageAndThePlaceOnIt)
{
    ViewLayout layout(72);
    layout.open(4, {{0, pageOf(600, 800)}, {1, pageOf(800, 600)}}, 1, {ZoomType::FixedScale, 100}, {700, 500});
    ASSERT_TRUE(layout.scrollTo(50, 60));
    layout.setMode(ViewMode::Continuous);
    EXPECT_EQ(layout.page(), 1);
    EXPECT_EQ(layout.placement().origin, (PixelPoint{-50, -60}));
    EXPECT_EQ(layout.place().page, 1);
    EXPECT_DOUBLE_EQ(layout.place().corner.y, 60);
    layout.setMode(ViewMode::SinglePage);
    EXPECT_EQ(layout.page(), 1);
    EXPECT_EQ(layout.scroll(), (PixelPoint{50, 60}));
    // Back to single pages, the wheel at a page's edge turns it again.
    ASSERT_TRUE(layout.scrollTo(0, 1000));
    EXPECT_EQ(layout.wheel(0, -120, 100), ViewLayout::Step::Turn);
    EXPECT_EQ(layout.page(), 2);
}

TEST(ContinuousLayout, PlansThePagesOnShowThenThoseAWindowBelowAndAbove)
{
    ViewLayout layout = fourPages();
    // Pages 1 and 2 on show, page 2's size not known; pages 0 and 3 within a window of them.
    ASSERT_TRUE(layout.scrollBy(0, 1300));
    ASSERT_EQ(pagesOnShow(layout), std::vector<int>({1, 2}));
    const auto nothingDrawn = [](int, double, const PixelRect&) { return false; };
    auto jobs = planRenders(layout, nothingDrawn);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Render);
    EXPECT_EQ(jobs[0].page, 1);
    EXPECT_EQ(jobs[0].region, (PixelRect{0, 0, 800, 600}));
    EXPECT_TRUE(jobs[0].urgent);
    EXPECT_EQ(jobs[1].kind, RenderJob::Kind::Geometry);
    EXPECT_EQ(jobs[1].page, 2);

    ASSERT_TRUE(layout.geometryFound(2, pageOf(600, 800)));
    const auto onShowDrawn = [](int page, double, const PixelRect&) { return page == 1 || page == 2; };
    jobs = planRenders(layout, onShowDrawn);
    // Then the page below, then the page above, neither urgent.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].page, 3);
    EXPECT_EQ(jobs[1].page, 0);
    EXPECT_FALSE(jobs[0].urgent || jobs[1].urgent);
    const auto allDrawn = [](int, double, const PixelRect&) { return true; };
    EXPECT_TRUE(planRenders(layout, allDrawn).empty());
    // Fit visible width before any content box is known: nothing is laid out, and the page on
    // show's box is asked for (else the view would wait for ever).
    ViewLayout visible = fourPages(1, {ZoomType::FitVisibleWidth, 0});
    EXPECT_TRUE(visible.pagesNear().empty());
    jobs = planRenders(visible, nothingDrawn);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Geometry);
    EXPECT_EQ(jobs[0].page, 1);
    EXPECT_TRUE(jobs[0].wantContent);
    EXPECT_TRUE(visible.geometryFound(1, PageGeometry {{0, 0, 800, 600}, PageRect {100, 0, 450, 600}}));
    ASSERT_TRUE(visible.placedCurrent());
    EXPECT_DOUBLE_EQ(visible.placement().scale, 2);
    EXPECT_EQ(visible.placement().origin.x, -200) << "the content's width across the window";
}

} // namespace
} // namespace folio::server
