// SPDX-License-Identifier: AGPL-3.0-or-later
// Navigation without a window: the engine's links and outline of the navigation fixture, the
// history, and the layout's mapping between page space and the window and its zoom around a point.

#include "server/engine/Engine.h"
#include "server/view/History.h"
#include "server/view/ViewLayout.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/harness/Harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace folio::server {
namespace {

using fixtures::LinkKind;

std::shared_ptr<EngineDocument> openNavigation(Engine& engine, folio::test::ScratchDir& dir)
{
    const std::string path = dir.file("navigation.pdf");
    fixtures::writeNavigationPdf(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto opened = engine.open(fd);
    ::close(fd);
    return opened ? opened.value() : nullptr;
}

TEST(Navigation, EveryLinkOfThePageLeadsWhereTheFileSaysInPageSpace)
{
    folio::test::ScratchDir dir;
    auto engine = createMuPdfEngine();
    auto doc = openNavigation(*engine, dir);
    ASSERT_TRUE(doc);
    auto links = doc->links(0);
    ASSERT_TRUE(links.ok()) << links.error().detail;
    const auto& expected = fixtures::navigationLinks();
    for (const fixtures::NavigationLink& want : expected) {
        SCOPED_TRACE(want.name);
        const double cx = (want.x0 + want.x1) / 2, cy = (want.y0 + want.y1) / 2;
        const PageLink* found = nullptr;
        for (const PageLink& link : links.value()) {
            if (cx >= link.area.x0 && cx < link.area.x1 && cy >= link.area.y0 && cy < link.area.y1)
                found = &link;
        }
        if (want.kind == LinkKind::JavaScript) {
            // A script is nothing to follow: either no link at all, or an address that no host opens.
            if (found) {
                EXPECT_FALSE(found->target.internal());
            }
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_NEAR(found->area.x0, want.x0, 0.5);
        EXPECT_NEAR(found->area.y0, want.y0, 0.5);
        EXPECT_NEAR(found->area.x1, want.x1, 0.5);
        EXPECT_NEAR(found->area.y1, want.y1, 0.5);
        switch (want.kind) {
        case LinkKind::Page:
        case LinkKind::Named:
        case LinkKind::Place:
            EXPECT_EQ(found->target.page, want.page);
            EXPECT_TRUE(found->target.uri.empty());
            if (want.atY >= 0) {
                ASSERT_TRUE(found->target.at);
                EXPECT_NEAR(found->target.at->y, want.atY, 0.5);
                if (want.atX >= 0) {
                    EXPECT_NEAR(found->target.at->x, want.atX, 0.5);
                }
            } else {
                EXPECT_FALSE(found->target.at);
            }
            break;
        case LinkKind::Uri: EXPECT_EQ(found->target.uri, want.uri); break;
        case LinkKind::Launch:
            // MuPDF gives a launch action as the file's address: a host must not run it.
            EXPECT_FALSE(found->target.internal());
            EXPECT_EQ(found->target.uri.rfind("file:", 0), 0u) << found->target.uri;
            break;
        case LinkKind::JavaScript: break;
        }
    }
    // The other pages have none; a page outside the document is an error.
    auto none = doc->links(1);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
    EXPECT_FALSE(doc->links(fixtures::kNavigationPages).ok());
}

TEST(Navigation, TheOutlineComesInOrderWithItsLevelsAndPages)
{
    folio::test::ScratchDir dir;
    auto engine = createMuPdfEngine();
    auto doc = openNavigation(*engine, dir);
    ASSERT_TRUE(doc);
    auto outline = doc->outline();
    ASSERT_TRUE(outline.ok());
    const auto& expected = fixtures::navigationOutline();
    ASSERT_EQ(outline.value().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        const OutlineEntry& entry = outline.value()[i];
        EXPECT_EQ(entry.title, expected[i].title);
        EXPECT_EQ(entry.level, expected[i].level);
        EXPECT_EQ(entry.target.page, expected[i].page);
        EXPECT_EQ(entry.target.uri.empty(), expected[i].page >= 0);
    }
}

TEST(Navigation, TheHistoryGoesBackAndForwardAsABrowsersDoesAndEndsAtBothEnds)
{
    History history;
    const ViewPlace a{0, {}}, b{3, {0, 100}}, c{5, {}}, d{1, {}};
    EXPECT_FALSE(history.back(a));
    history.jumped(a); // a -> b
    history.jumped(b); // b -> c
    EXPECT_EQ(history.back(c), b);
    EXPECT_EQ(history.back(b), a);
    EXPECT_FALSE(history.back(a));
    EXPECT_EQ(history.forward(a), b);
    EXPECT_EQ(history.forward(b), c);
    EXPECT_FALSE(history.forward(c));
    // A jump after going back drops what was ahead.
    EXPECT_EQ(history.back(c), b);
    history.jumped(b); // b -> d
    EXPECT_FALSE(history.forward(d));
    EXPECT_EQ(history.back(d), b);
    // The oldest places go once the history is full.
    History full;
    for (int i = 0; i < static_cast<int>(History::kMaxPlaces) + 10; ++i)
        full.jumped({i, {}});
    int steps = 0;
    ViewPlace here{-1, {}};
    while (const auto to = full.back(here)) {
        here = *to;
        ++steps;
    }
    EXPECT_EQ(steps, static_cast<int>(History::kMaxPlaces));
}

TEST(Navigation, PageSpaceAndTheWindowMapOntoEachOtherBothWays)
{
    KnownGeometry geometry;
    geometry[0] = {PageRect{0, 0, 600, 800}, std::nullopt};
    for (const ViewportSize window : {ViewportSize{300, 300}, ViewportSize{1000, 1000}}) {
        ViewLayout layout(72); // a point a pixel at 100 %
        layout.open(1, geometry, 0, {ZoomType::FixedScale, 200}, window);
        layout.scrollTo(150, 250);
        const PagePlacement& placed = layout.placement();
        SCOPED_TRACE(window.width);
        for (const PagePoint p : {PagePoint{0, 0}, PagePoint{100.5, 200.25}, PagePoint{599, 799}}) {
            const PixelRect r = layout.windowRectOf(0, {p.x, p.y, p.x + 1, p.y + 1});
            EXPECT_EQ(r.x, placed.origin.x + static_cast<int>(p.x * 2));
            EXPECT_EQ(r.y, placed.origin.y + static_cast<int>(p.y * 2));
            EXPECT_EQ(r.width, 2);
            const auto back = layout.pageAt(r.x, r.y);
            if (r.x < 0 || r.y < 0 || r.x >= window.width || r.y >= window.height)
                continue;
            ASSERT_TRUE(back);
            EXPECT_EQ(back->first, 0);
            EXPECT_NEAR(back->second.x, p.x, 0.5);
            EXPECT_NEAR(back->second.y, p.y, 0.5);
        }
        // Off the page: nothing; another page: nothing on show.
        EXPECT_FALSE(layout.pageAt(placed.origin.x - 1, placed.origin.y));
        EXPECT_TRUE(layout.windowRectOf(1, {0, 0, 10, 10}).isEmpty());
    }
}

TEST(Navigation, AZoomAroundAPointKeepsThatPointOfThePageUnderIt)
{
    KnownGeometry geometry;
    geometry[0] = {PageRect{0, 0, 600, 800}, std::nullopt};
    ViewLayout layout(72);
    layout.open(1, geometry, 0, {ZoomType::FixedScale, 200}, {400, 300});
    layout.scrollTo(300, 500);
    const PixelPoint pointer{120, 70};
    const auto before = layout.pageAt(pointer.x, pointer.y);
    ASSERT_TRUE(before);
    layout.setZoom({ZoomType::FixedScale, 300}, pointer);
    const auto after = layout.pageAt(pointer.x, pointer.y);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->second.x, before->second.x, 0.5);
    EXPECT_NEAR(after->second.y, before->second.y, 0.5);
}

TEST(Navigation, APlaceShowsItsPointAtTheCornerAlsoWhenThePagesSizeComesLater)
{
    KnownGeometry geometry;
    geometry[0] = {PageRect{0, 0, 600, 800}, std::nullopt};
    ViewLayout layout(72);
    layout.open(3, geometry, 0, {ZoomType::FixedScale, 100}, {300, 300});
    ASSERT_TRUE(layout.showPlace(2, PagePoint{50, 400}));
    EXPECT_FALSE(layout.placedCurrent());
    layout.geometryFound(2, PageGeometry{PageRect{0, 0, 600, 800}, std::nullopt});
    ASSERT_TRUE(layout.placedCurrent());
    EXPECT_EQ(layout.scroll().x, 50);
    EXPECT_EQ(layout.scroll().y, 400);
    EXPECT_EQ(layout.place(), (ViewPlace{2, {50, 400}}));
    // A point past what can be scrolled shows as far as the page goes.
    ASSERT_TRUE(layout.showPlace(0, PagePoint{0, 790}));
    EXPECT_EQ(layout.scroll().y, 500);
}

} // namespace
} // namespace folio::server
