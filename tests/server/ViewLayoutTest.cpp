// SPDX-License-Identifier: AGPL-3.0-or-later
// The view's arithmetic without a window: where the page lands for each zoom type, window and
// scroll, how reading and resizing move it, and which render jobs the view asks for.

#include "server/view/RenderPlan.h"
#include "server/view/ViewLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace folio::server {

std::ostream& operator<<(std::ostream& out, const PixelPoint& p)
{
    return out << "(" << p.x << ", " << p.y << ")";
}

namespace {

PageGeometry pageOf(double width, double height, std::optional<PageRect> content = std::nullopt)
{
    return {{0, 0, width, height}, content};
}

ViewLayout opened(const PageGeometry& page, ViewportSize window, Zoom zoom, double dpi = 96, int pages = 1,
                  ViewCorner corner = {})
{
    ViewLayout layout(dpi);
    KnownGeometry known;
    for (int p = 0; p < pages; ++p)
        known.emplace(p, page);
    layout.open(pages, known, 0, zoom, window, corner);
    return layout;
}

TEST(ViewLayout, PlacesThePageForEachZoomTypeWindowAndScroll)
{
    constexpr PixelPoint none {-999, -999};
    const PageRect wideMargins {150, 100, 450, 700}; // the content of a 600 x 800 page: 300 points wide
    const struct {
        const char* what;
        PageGeometry page;
        ViewportSize window;
        Zoom zoom;
        double dpi;
        ViewCorner corner; // in points, as an open gives it
        PixelPoint scroll; // in pixels, asked for after the open
        double scale;
        int width, height;
        PixelPoint origin, maxScroll;
    } cases[] = {
        {"fit page: the height limits a portrait page, centred across", pageOf(600, 800), {640, 480},
         {ZoomType::FitPage, 0}, 96, {}, {50, 50}, 0.6, 360, 480, {140, 0}, {0, 0}},
        {"fit page: a landscape page fills a window of its shape", pageOf(800, 600), {640, 480},
         {ZoomType::FitPage, 0}, 96, {}, none, 0.8, 640, 480, {0, 0}, {0, 0}},
        {"fit width scrolls down", pageOf(600, 800), {640, 480}, {ZoomType::FitWidth, 0}, 96, {}, {0, 100},
         640.0 / 600, 640, 854, {0, -100}, {0, 374}},
        {"fit width: a scroll past the end stops at the page's bottom", pageOf(600, 800), {640, 480},
         {ZoomType::FitWidth, 0}, 96, {}, {30, 1000}, 640.0 / 600, 640, 854, {0, -374}, {0, 374}},
        {"fit height of a portrait page", pageOf(600, 800), {640, 480}, {ZoomType::FitHeight, 0}, 96, {}, none, 0.6,
         360, 480, {140, 0}, {0, 0}},
        {"fit height of a landscape page scrolls sideways", pageOf(842, 595), {640, 480}, {ZoomType::FitHeight, 0},
         96, {}, {100, 5}, 480.0 / 595, 680, 480, {-40, 0}, {40, 0}},
        {"fit height: a negative scroll stops at the page's left edge", pageOf(842, 595), {640, 480},
         {ZoomType::FitHeight, 0}, 96, {}, {-5, 0}, 480.0 / 595, 680, 480, {0, 0}, {40, 0}},
        {"actual size at 96 dpi", pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 100}, 96, {}, {50, 2000},
         96.0 / 72, 800, 1067, {-50, -587}, {160, 587}},
        {"actual size at 192 dpi is twice the pixels", pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 100},
         192, {}, none, 192.0 / 72, 1600, 2134, {0, 0}, {960, 1654}},
        {"half size: centred across, scrolled down", pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 50}, 96,
         {}, {10, 30}, 96.0 / 72 / 2, 400, 534, {120, -30}, {0, 54}},
        {"fit visible width starts at the content's left edge", pageOf(600, 800, wideMargins), {640, 480},
         {ZoomType::FitVisibleWidth, 0}, 96, {}, none, 640.0 / 300, 1280, 1707, {-320, 0}, {640, 1227}},
        {"fit visible width held to the largest scale centres the content", pageOf(600, 800, PageRect {299, 0, 300, 800}),
         {640, 480}, {ZoomType::FitVisibleWidth, 0}, 96, {}, none, 64.0 * 96 / 72, 51200, 68267, {-25237, 0},
         {50560, 67787}},
        {"an open's corner in points", pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 100}, 96, {72, 144},
         none, 96.0 / 72, 800, 1067, {-96, -192}, {160, 587}},
        {"an open's corner is held to what can be scrolled", pageOf(600, 800), {640, 480},
         {ZoomType::FixedScale, 100}, 96, {-1, 5000}, none, 96.0 / 72, 800, 1067, {0, -587}, {160, 587}},
        {"fit visible width keeps the content's left edge, not the corner's", pageOf(600, 800, wideMargins),
         {640, 480}, {ZoomType::FitVisibleWidth, 0}, 96, {0, 72}, none, 640.0 / 300, 1280, 1707, {-320, -154},
         {640, 1227}},
        {"a fit of a one-pixel window keeps the smallest scale", pageOf(600, 800), {1, 1}, {ZoomType::FitPage, 0},
         72, {}, none, kMinZoomPercent / 100.0, 6, 8, {0, 0}, {5, 7}},
    };
    for (const auto& c : cases) {
        ViewLayout layout = opened(c.page, c.window, c.zoom, c.dpi, 1, c.corner);
        if (!(c.scroll == none)) {
            EXPECT_TRUE(layout.scrollTo(c.scroll.x, c.scroll.y)) << c.what;
        }
        const PagePlacement& placed = layout.placement();
        ASSERT_TRUE(layout.placedCurrent()) << c.what;
        EXPECT_DOUBLE_EQ(placed.scale, c.scale) << c.what;
        EXPECT_EQ(placed.pixels, (PixelRect {0, 0, c.width, c.height})) << c.what;
        EXPECT_EQ(placed.origin, c.origin) << c.what;
        EXPECT_EQ(placed.maxScroll, c.maxScroll) << c.what;
        EXPECT_EQ(layout.visibleRegion(),
                  intersect({-c.origin.x, -c.origin.y, c.window.width, c.window.height}, {0, 0, c.width, c.height}))
            << c.what;
    }
}

TEST(ViewLayout, AZoomKeepsThePointAtTheWindowsCentreAndFitTypesFollowTheWindow)
{
    ViewLayout layout = opened(pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 100});
    // The page's centre (400, 533.5 of 800 x 1067) at the window's centre.
    ASSERT_TRUE(layout.scrollTo(80, 293));
    layout.setZoom({ZoomType::FixedScale, 200});
    EXPECT_EQ(layout.placement().pixels, (PixelRect {0, 0, 1600, 2134}));
    EXPECT_EQ(layout.scroll(), (PixelPoint {480, 826}));
    EXPECT_EQ(layout.effectivePercent(), 200);

    // The same size again changes nothing; at a fixed scale a new size keeps the page where it
    // was, with the new limits.
    EXPECT_FALSE(layout.resize({640, 480}));
    ASSERT_TRUE(layout.resize({320, 200}));
    EXPECT_EQ(layout.scroll(), (PixelPoint {480, 826}));
    EXPECT_EQ(layout.placement().maxScroll, (PixelPoint {1280, 1934}));

    // A fit type follows the window.
    layout.setZoom({ZoomType::FitWidth, 0});
    EXPECT_DOUBLE_EQ(layout.placement().scale, 320.0 / 600);
    EXPECT_EQ(layout.effectivePercent(), 40);
    ASSERT_TRUE(layout.resize({600, 200}));
    EXPECT_DOUBLE_EQ(layout.placement().scale, 1.0);
    EXPECT_EQ(layout.effectivePercent(), 75);
}

// Zooming in from a view that shows the whole page (fit page, or a page that fits the window) starts
// at the page's top left corner, on every page, so that the left margin and the start of each line
// are on show; along a way the old view scrolled, the point at the window's centre stays.
TEST(ViewLayout, AZoomFromTheWholePageShowsItsTopLeftCorner)
{
    const struct {
        const char* what;
        PageGeometry page;
        ViewportSize window;
        Zoom from, to;
        PixelPoint scroll;
    } cases[] = {
        {"letter page from fit page to 100 % in the viewer's panel", pageOf(612, 792), {683, 476},
         {ZoomType::FitPage, 0}, {ZoomType::FixedScale, 100}, {0, 0}},
        {"A4 page from fit page to 200 %", pageOf(595, 842), {683, 476}, {ZoomType::FitPage, 0},
         {ZoomType::FixedScale, 200}, {0, 0}},
        {"landscape page from fit page to 100 %", pageOf(842, 595), {683, 476}, {ZoomType::FitPage, 0},
         {ZoomType::FixedScale, 100}, {0, 0}},
        {"a page that fits at 50 % to 150 %", pageOf(600, 800), {683, 476}, {ZoomType::FixedScale, 30},
         {ZoomType::FixedScale, 150}, {0, 0}},
        // Fit width scrolled down to the page's middle: across it starts at the left edge, down it
        // keeps the middle (400 of 800 pixels at 75 %, 533.5 of 1067 at 100 %) at the centre.
        {"fit width scrolled half-way to 100 %", pageOf(600, 800), {600, 200}, {ZoomType::FitWidth, 0},
         {ZoomType::FixedScale, 100}, {0, 434}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int page : {0, 2}) {
            ViewLayout layout = opened(c.page, c.window, c.from, 96, 3);
            ASSERT_TRUE(layout.showPage(page, Placement::Top));
            if (c.from.type == ZoomType::FitWidth) {
                ASSERT_TRUE(layout.scrollTo(0, layout.placement().maxScroll.y / 2));
            }
            layout.setZoom(c.to);
            ASSERT_GT(layout.placement().pixels.width, c.window.width);
            EXPECT_EQ(layout.scroll(), c.scroll) << "page " << page;
            EXPECT_EQ(layout.placement().origin, (PixelPoint {-c.scroll.x, -c.scroll.y})) << "page " << page;
        }
    }
}

TEST(ViewLayout, ReadingScrollsThroughAPageBeforeItTurns)
{
    // 800 x 1067 pixels in a 640 x 480 window: reading down takes two scrolls of 432 (held to the
    // bottom at 587), then the next page's top; reading up comes back to the previous page's bottom.
    ViewLayout layout = opened(pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 100}, 96, 2);
    using Step = ViewLayout::Step;
    const struct {
        bool down;
        Step step;
        int page, scrollY;
    } steps[] = {
        {false, Step::None, 0, 0},  // the document's start
        {true, Step::Scroll, 0, 432},
        {true, Step::Scroll, 0, 587},
        {true, Step::Turn, 1, 0},
        {true, Step::Scroll, 1, 432},
        {true, Step::Scroll, 1, 587},
        {true, Step::None, 1, 587}, // the document's end
        {false, Step::Scroll, 1, 155},
        {false, Step::Scroll, 1, 0},
        {false, Step::Turn, 0, 587},
    };
    int index = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(s.down ? layout.readPageDown() : layout.readPageUp(), s.step) << "step " << index;
        EXPECT_EQ(layout.page(), s.page) << "step " << index;
        EXPECT_EQ(layout.scroll().y, s.scrollY) << "step " << index;
        ++index;
    }
    EXPECT_FALSE(layout.showPage(2, Placement::Top));
    EXPECT_FALSE(layout.showPage(-1, Placement::Top));
    EXPECT_EQ(layout.page(), 0);
}

TEST(ViewLayout, ArrowsAndTheWheelScrollWhileThePageGoesOnAndTurnItAtItsEdges)
{
    // Three pages of 800 x 1067 pixels in a 640 x 480 window: 160 to scroll across, 587 down.
    using Arrow = ViewLayout::Arrow;
    using Step = ViewLayout::Step;
    ViewLayout layout = opened(pageOf(600, 800), {640, 480}, {ZoomType::FixedScale, 100}, 96, 3);
    ASSERT_TRUE(layout.showPage(1, Placement::Top));
    struct Move {
        std::optional<Arrow> arrow; // else the wheel
        int amount;                 // pixels for an arrow; for the wheel, 60 pixels a notch
        int wheelX, wheelY;
        Step step;
        int page, x, y;
    };
    const Move moves[] = {
        {Arrow::Down, 100, 0, 0, Step::Scroll, 1, 0, 100},
        {Arrow::Up, 100, 0, 0, Step::Scroll, 1, 0, 0},
        {Arrow::Up, 100, 0, 0, Step::Turn, 0, 0, 587},     // the previous page's bottom
        {Arrow::Down, 100, 0, 0, Step::Turn, 1, 0, 0},     // at the bottom: the next page's top
        {Arrow::Right, 100, 0, 0, Step::Scroll, 1, 100, 0},
        {Arrow::Right, 100, 0, 0, Step::Scroll, 1, 160, 0},
        {Arrow::Right, 100, 0, 0, Step::None, 1, 160, 0},  // a wide page does not turn across
        {Arrow::Left, 500, 0, 0, Step::Scroll, 1, 0, 0},
        {Arrow::Left, 100, 0, 0, Step::None, 1, 0, 0},
        {std::nullopt, 0, 0, -120, Step::Scroll, 1, 0, 60}, // a notch down
        {std::nullopt, 0, -120, 0, Step::Scroll, 1, 60, 60}, // across
        {std::nullopt, 0, 0, 120, Step::Scroll, 1, 60, 0},
        {std::nullopt, 0, 0, 60, Step::None, 1, 60, 0},    // half a notch at the top edge
        {std::nullopt, 0, 0, 60, Step::Turn, 0, 60, 587},  // the whole notch turns back
        {std::nullopt, 0, 0, -60, Step::None, 0, 60, 587},
        {std::nullopt, 0, 0, 120, Step::Scroll, 0, 60, 527}, // a scroll forgets the half notch
        {std::nullopt, 0, 0, -120, Step::Scroll, 0, 60, 587},
        {std::nullopt, 0, 0, -60, Step::None, 0, 60, 587},
        {std::nullopt, 0, 0, -60, Step::Turn, 1, 60, 0},
    };
    int index = 0;
    for (const Move& m : moves) {
        const Step step = m.arrow ? layout.arrow(*m.arrow, m.amount) : layout.wheel(m.wheelX, m.wheelY, 60);
        EXPECT_EQ(step, m.step) << "move " << index;
        EXPECT_EQ(layout.page(), m.page) << "move " << index;
        EXPECT_EQ(layout.scroll(), (PixelPoint {m.x, m.y})) << "move " << index;
        ++index;
    }

    // A page that fits the window's width turns at once across, each way from the page's top.
    ViewLayout fitting = opened(pageOf(600, 800), {640, 480}, {ZoomType::FitPage, 0}, 96, 3);
    EXPECT_EQ(fitting.arrow(Arrow::Right, 50), Step::Turn);
    EXPECT_EQ(fitting.page(), 1);
    EXPECT_EQ(fitting.arrow(Arrow::Left, 50), Step::Turn);
    EXPECT_EQ(fitting.page(), 0);
    EXPECT_EQ(fitting.arrow(Arrow::Left, 50), Step::None);
}

TEST(ViewLayout, APageOfUnknownSizeWaitsForItAndLandsWhereItWasAskedFor)
{
    ViewLayout layout(96);
    KnownGeometry known {{0, pageOf(600, 800)}}; // only the first page
    layout.open(3, known, 0, {ZoomType::FixedScale, 100}, {640, 480});
    ASSERT_TRUE(layout.placedCurrent());

    // Reading up into a page whose size is not known: nothing is placed for it until it is.
    ASSERT_TRUE(layout.showPage(2, Placement::Bottom));
    EXPECT_FALSE(layout.placedCurrent());
    EXPECT_FALSE(layout.geometryFound(1, pageOf(300, 300))); // another page: no repaint needed
    EXPECT_TRUE(layout.geometryFound(2, pageOf(600, 900)));
    ASSERT_TRUE(layout.placedCurrent());
    EXPECT_EQ(layout.scroll().y, layout.placement().maxScroll.y);
    EXPECT_GT(layout.scroll().y, 0);

    // A page that cannot be read shows as a blank page of the first page's size.
    layout.open(3, known, 1, {ZoomType::FitPage, 0}, {640, 480});
    EXPECT_FALSE(layout.placedCurrent());
    EXPECT_TRUE(layout.geometryFound(1, std::nullopt));
    ASSERT_TRUE(layout.placedCurrent());
    EXPECT_EQ(layout.placement().pixels, (PixelRect {0, 0, 360, 480}));
}

TEST(ViewLayout, PlansThePageOnShowFirstThenItsNeighbours)
{
    const PageGeometry a4 = pageOf(595, 842);
    auto nothingDrawn = [](int, double, const PixelRect&) { return false; };
    auto onlyShownPageDrawn = [](int page, double, const PixelRect&) { return page == 3; };

    ViewLayout layout(96);
    KnownGeometry known;
    for (int p = 0; p < 10; ++p) {
        if (p != 4)
            known.emplace(p, a4);
    }
    layout.open(10, known, 3, {ZoomType::FitPage, 0}, {640, 480});

    // The page on show alone while it is not drawn, whole since it is small.
    auto jobs = planRenders(layout, nothingDrawn);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Render);
    EXPECT_EQ(jobs[0].page, 3);
    EXPECT_EQ(jobs[0].region, layout.placement().pixels);

    // Then the next page (its size first, since it is unknown) and the previous one.
    jobs = planRenders(layout, onlyShownPageDrawn);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Geometry);
    EXPECT_EQ(jobs[0].page, 4);
    EXPECT_FALSE(jobs[0].wantContent);
    EXPECT_EQ(jobs[1].kind, RenderJob::Kind::Render);
    EXPECT_EQ(jobs[1].page, 2);
    EXPECT_DOUBLE_EQ(jobs[1].scale, layout.placement().scale);

    // Nothing for a page that failed to render; once everything is drawn, only the unknown size.
    EXPECT_TRUE(layout.renderFailed(3));
    EXPECT_EQ(planRenders(layout, nothingDrawn).size(), 2u);
    jobs = planRenders(layout, [](int, double, const PixelRect&) { return true; });
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].page, 4);

    // Fit visible width needs the content box before the page can be laid out.
    layout.open(10, known, 0, {ZoomType::FitVisibleWidth, 0}, {640, 480});
    EXPECT_FALSE(layout.placedCurrent());
    jobs = planRenders(layout, nothingDrawn);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Geometry);
    EXPECT_TRUE(jobs[0].wantContent);
}

TEST(ViewLayout, ALargePageIsDrawnAroundThePartOnShowOnAGrid)
{
    // 800 % of an A4 page is about 6,350 x 8,980 pixels, far more than is drawn whole.
    ViewLayout layout = opened(pageOf(595, 842), {640, 480}, {ZoomType::FixedScale, 800});
    ASSERT_TRUE(layout.scrollTo(1000, 2000));
    const PixelRect visible = layout.visibleRegion();
    const auto jobs = planRenders(layout, [&](int, double, const PixelRect& r) { return visible.contains(r); });
    ASSERT_EQ(jobs.size(), 1u);
    const PixelRect region = jobs[0].region;
    // Half a window more on every side of the visible part, snapped outwards to 256 pixels.
    EXPECT_EQ(region, (PixelRect {512, 1536, 1536, 1280}));
    EXPECT_TRUE(region.contains(layout.visibleRegion()));
}

TEST(ViewLayout, MapsPageSpaceToTheWindowAndBack)
{
    // Fit page centres a 600 x 800 page at 0.6 with 140 pixels on its left; at 200 % of a page
    // scrolled to (100, 50) its corner is above and left of the window.
    const struct {
        const char* what;
        Zoom zoom;
        PixelPoint scroll;
        PageRect rect;
        PixelRect window; // where rect lands
        PixelPoint pixel; // a window pixel...
        std::optional<PagePoint> point; // ...and the page point under it (none off the page)
    } cases[] = {
        {"fit page, centred",
         {ZoomType::FitPage, 0},
         {0, 0},
         {100, 200, 300, 250},
         {200, 120, 120, 30},
         {200, 120},
         PagePoint{100, 200}},
        {"fractions round outwards",
         {ZoomType::FitPage, 0},
         {0, 0},
         {100.5, 200.5, 100.9, 200.9},
         {200, 120, 1, 1},
         {139, 0},
         std::nullopt},
        {"scrolled at 200 % (at 96 dpi, 2.667 pixels a point)",
         {ZoomType::FixedScale, 200},
         {100, 50},
         {30, 30, 60, 60},
         {-20, 30, 80, 80},
         {0, 0},
         PagePoint{37.5, 18.75}},
        {"the pixel past the page's right edge is off it",
         {ZoomType::FitPage, 0},
         {0, 0},
         {0, 0, 600, 800},
         {140, 0, 360, 480},
         {500, 10},
         std::nullopt},
    };
    for (const auto& c : cases) {
        ViewLayout layout = opened(pageOf(600, 800), {640, 480}, c.zoom);
        layout.scrollTo(c.scroll.x, c.scroll.y);
        const PixelRect got = layout.windowRectOf(0, c.rect);
        EXPECT_EQ(got, c.window) << c.what << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
        const auto at = layout.pageAt(c.pixel.x, c.pixel.y);
        ASSERT_EQ(at.has_value(), c.point.has_value()) << c.what;
        if (c.point) {
            EXPECT_EQ(at->first, 0) << c.what;
            EXPECT_NEAR(at->second.x, c.point->x, 1e-9) << c.what;
            EXPECT_NEAR(at->second.y, c.point->y, 1e-9) << c.what;
        }
        // Off the page too, pointOn answers the point under the pixel.
        const auto off = layout.pointOn(0, c.pixel.x, c.pixel.y);
        ASSERT_TRUE(off) << c.what;
        if (c.point) {
            EXPECT_NEAR(off->x, c.point->x, 1e-9) << c.what;
        }
    }
    // Another page than the one laid out maps nowhere.
    ViewLayout layout = opened(pageOf(600, 800), {640, 480}, {ZoomType::FitPage, 0}, 96, 2);
    EXPECT_TRUE(layout.windowRectOf(1, {0, 0, 10, 10}).isEmpty());
    EXPECT_FALSE(layout.pointOn(1, 10, 10));
}

// Drawn regions at scales, as the view's cache would hold them.
struct Drawn {
    struct Entry {
        int page;
        double scale;
        PixelRect region;
    };
    std::vector<Entry> entries;
    bool operator()(int page, double scale, const PixelRect& r) const
    {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.page == page && e.scale == scale && e.region.contains(r); });
    }
    void add(const RenderJob& job) { entries.push_back({job.page, job.scale, job.region}); }
};

TEST(ViewLayout, APageMuchLargerThanTheWindowShowsThePartOnShowFirstThenTheRest)
{
    const struct {
        const char* what;
        Zoom zoom;
        PixelPoint scroll;
        bool partFirst;
    } cases[] = {
        {"fit visible width of a page with wide margins", {ZoomType::FitVisibleWidth, 0}, {0, 0}, true},
        {"a page larger than what is drawn whole", {ZoomType::FixedScale, 800}, {1000, 2000}, true},
        {"fit page: the page is about the window's size", {ZoomType::FitPage, 0}, {0, 0}, false},
        {"fit width: less than twice the window", {ZoomType::FitWidth, 0}, {0, 0}, false},
    };
    for (const auto& c : cases) {
        const PageGeometry page = pageOf(600, 800, PageRect {150, 100, 450, 700});
        ViewLayout layout(96);
        layout.open(3, {{0, page}, {1, page}, {2, page}}, 1, c.zoom, {640, 480});
        layout.scrollTo(c.scroll.x, c.scroll.y);
        const PixelRect visible = layout.visibleRegion();
        Drawn drawn;
        auto jobs = planRenders(layout, drawn);
        ASSERT_EQ(jobs.size(), 1u) << c.what;
        EXPECT_EQ(jobs[0].page, 1) << c.what;
        EXPECT_TRUE(jobs[0].urgent) << c.what;
        if (!c.partFirst) {
            EXPECT_EQ(jobs[0].region, layout.placement().pixels) << c.what;
            continue;
        }
        EXPECT_EQ(jobs[0].region, visible) << c.what;

        // The rest once the part on show is drawn, still before the neighbours and not in bands.
        drawn.add(jobs[0]);
        jobs = planRenders(layout, drawn);
        ASSERT_EQ(jobs.size(), 1u) << c.what;
        const RenderJob rest = jobs[0];
        EXPECT_EQ(rest.page, 1) << c.what;
        EXPECT_FALSE(rest.urgent) << c.what;
        EXPECT_TRUE(rest.region.contains(visible)) << c.what;
        EXPECT_GE(static_cast<long long>(rest.region.width) * rest.region.height,
                  2ll * visible.width * visible.height)
            << c.what;

        // Scrolled a little while the rest is drawn: the new part first, and the rest goes on.
        layout.scrollBy(0, 10);
        jobs = planRenders(layout, drawn);
        ASSERT_EQ(jobs.size(), 2u) << c.what;
        EXPECT_EQ(jobs[0].region, layout.visibleRegion()) << c.what;
        EXPECT_TRUE(jobs[0].urgent) << c.what;
        EXPECT_TRUE(jobs[1].sameWork(rest)) << c.what;

        // Then the neighbours.
        drawn.add(rest);
        jobs = planRenders(layout, drawn);
        ASSERT_FALSE(jobs.empty()) << c.what;
        EXPECT_NE(jobs[0].page, 1) << c.what;
    }
}

TEST(ViewLayout, OnceAllIsDrawnAZoomToTheContentsWidthIsDrawnAheadForThePageOnShowOnly)
{
    PageGeometry page = pageOf(600, 800);
    ViewLayout layout(96);
    layout.open(3, {{0, page}, {1, page}, {2, page}}, 1, {ZoomType::FitPage, 0}, {640, 480});
    Drawn drawn;
    // Draws what the plan asks for at the scale on show (the page and its neighbours) until it
    // asks for something else.
    const auto drawAll = [&] {
        auto jobs = planRenders(layout, drawn);
        while (!jobs.empty() && std::all_of(jobs.begin(), jobs.end(), [&](const RenderJob& job) {
                   return job.kind == RenderJob::Kind::Render && job.scale == layout.placement().scale;
               })) {
            for (const RenderJob& job : jobs)
                drawn.add(job);
            jobs = planRenders(layout, drawn);
        }
        return jobs;
    };

    // Its content box first (the page's size was known without it), unless the view does not
    // look ahead yet.
    auto jobs = drawAll();
    EXPECT_TRUE(planRenders(layout, drawn, false).empty());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Geometry);
    EXPECT_EQ(jobs[0].page, 1);
    EXPECT_TRUE(jobs[0].wantContent);
    EXPECT_FALSE(layout.geometryFound(1, pageOf(600, 800, PageRect {150, 100, 450, 700}))) << "nothing on screen changes";

    // Then what the zoom would show first, at its scale, not urgent.
    ViewLayout zoomed = layout;
    zoomed.setZoom({ZoomType::FitVisibleWidth, 0});
    jobs = planRenders(layout, drawn);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, RenderJob::Kind::Render);
    EXPECT_EQ(jobs[0].page, 1);
    EXPECT_DOUBLE_EQ(jobs[0].scale, 640.0 / 300);
    EXPECT_DOUBLE_EQ(jobs[0].scale, zoomed.placement().scale);
    EXPECT_EQ(jobs[0].region, zoomed.visibleRegion());
    EXPECT_FALSE(jobs[0].urgent);

    // Once drawn, the zoom asks only for the rest of the page, and nothing is ahead any more.
    drawn.add(jobs[0]);
    EXPECT_TRUE(planRenders(layout, drawn).empty());
    layout.setZoom({ZoomType::FitVisibleWidth, 0});
    jobs = planRenders(layout, drawn);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs[0].urgent);
    EXPECT_TRUE(jobs[0].region.contains(zoomed.visibleRegion()));
    EXPECT_GT(jobs[0].region.height, zoomed.visibleRegion().height);

    // A page turn asks for the new page first; the old page's zoom is not asked for any more.
    layout.setZoom({ZoomType::FitPage, 0});
    ASSERT_TRUE(layout.showPage(2, Placement::Top));
    jobs = drawAll();
    ASSERT_FALSE(jobs.empty());
    for (const RenderJob& job : jobs)
        EXPECT_EQ(job.page, 2) << "nothing for the page left";

    // Nothing is drawn ahead at a scale smaller than the one on show.
    layout.geometryFound(2, pageOf(600, 800, PageRect {150, 100, 450, 700}));
    layout.setZoom({ZoomType::FixedScale, 800});
    EXPECT_TRUE(drawAll().empty());
}

// A zoom that comes while its first view is still being drawn ahead must find that very job, so
// that the scheduler lets it run on instead of stopping it and drawing the page again.
TEST(ViewLayout, WhatIsDrawnAheadForAZoomIsTheJobTheZoomAsksForFirst)
{
    const struct {
        const char* what;
        PageGeometry page;
        ViewportSize window;
        bool wholePage;
    } cases[] = {
        {"the zoom shows most of the page: all of it", pageOf(800, 600, PageRect{0, 0, 800, 600}), {1184, 600}, true},
        {"wide margins, a much larger page: the part on show",
         pageOf(600, 800, PageRect{150, 100, 450, 700}),
         {640, 480},
         false},
    };
    for (const auto& c : cases) {
        ViewLayout layout(96);
        layout.open(3, {{0, c.page}, {1, c.page}, {2, c.page}}, 1, {ZoomType::FitPage, 0}, c.window);
        Drawn drawn;
        for (auto jobs = planRenders(layout, drawn, false); !jobs.empty(); jobs = planRenders(layout, drawn, false))
            for (const RenderJob& job : jobs)
                drawn.add(job);

        auto ahead = planRenders(layout, drawn);
        ASSERT_EQ(ahead.size(), 1u) << c.what;
        EXPECT_FALSE(ahead[0].urgent) << c.what;
        ViewLayout zoomed = layout;
        zoomed.setZoom({ZoomType::FitVisibleWidth, 0});
        const auto first = planRenders(zoomed, drawn);
        ASSERT_FALSE(first.empty()) << c.what;
        EXPECT_TRUE(ahead[0].sameWork(first[0])) << c.what;
        EXPECT_EQ(ahead[0].region == zoomed.placement().pixels, c.wholePage) << c.what;
        EXPECT_TRUE(ahead[0].region.contains(zoomed.visibleRegion())) << c.what;
    }
}

} // namespace
} // namespace folio::server
