// SPDX-License-Identifier: AGPL-3.0-or-later
// Navigation without a window: the engine's links and outline of the navigation fixture, the
// history, and the layout's mapping between page space and the window and its zoom around a point.

#include "server/document/DocumentFile.h"
#include "server/document/DocumentServices.h"
#include "server/document/PageImageFile.h"
#include "server/engine/Engine.h"
#include "server/view/History.h"
#include "server/view/ViewLayout.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"

#include <gtest/gtest.h>

#include <mupdf/fitz.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace folio::server {
namespace {

using fixtures::LinkKind;

// Writes the navigation fixture into the caller's scratch directory and opens it through a
// descriptor that is closed as soon as the engine returns, so the document must go on working
// without that descriptor. A failed open comes back as a null pointer, which is why each caller
// asserts the result before using it.
std::shared_ptr<EngineDocument> openNavigation(Engine& engine, folio::test::ScratchDir& dir)
{
    const std::string path = dir.file("navigation.pdf");
    fixtures::writeNavigationPdf(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto opened = engine.open(fd);
    ::close(fd);
    return opened ? opened.value() : nullptr;
}

// Walks the fixture's own list of links and looks each one up among those the engine found, by
// place and not by index, so the order in which the engine lists them does not matter.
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
        // The centre of the expected rectangle picks the link. It stays inside the right area even
        // when the engine's edges are off by the half point allowed below.
        const double cx = (want.x0 + want.x1) / 2, cy = (want.y0 + want.y1) / 2;
        const PageLink* found = nullptr;
        for (const PageLink& link : links.value()) {
            // Left and top edges count as inside, right and bottom ones do not, so a point on an
            // edge shared by two links belongs to one of them. If areas overlap, the last one
            // listed wins.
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
        // Comes after the script case because that is the one kind for which a missing link is
        // accepted; from here on found is dereferenced.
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
            // A negative atY in the fixture means that the link names no point on its page, and
            // the target must then carry none. A negative atX with a valid atY leaves only the
            // height to be checked.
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
            // rfind with position 0 can match only at the very start, so this tests for a prefix
            // without searching the rest of the address.
            EXPECT_EQ(found->target.uri.rfind("file:", 0), 0u) << found->target.uri;
            break;
        case LinkKind::JavaScript: break;
        }
    }
    // The other pages have none; a page outside the document is an error.
    auto none = doc->links(1);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
    // Pages count from 0, so the number of pages is itself the first index outside the document.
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
    // Has to stop the test when the sizes differ, since the loop below uses one index for both
    // lists.
    ASSERT_EQ(outline.value().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        const OutlineEntry& entry = outline.value()[i];
        EXPECT_EQ(entry.title, expected[i].title);
        EXPECT_EQ(entry.level, expected[i].level);
        EXPECT_EQ(entry.target.page, expected[i].page);
        // An entry leads either to a page or to an address: the address must be empty exactly when
        // the fixture gives a page of 0 or more.
        EXPECT_EQ(entry.target.uri.empty(), expected[i].page >= 0);
    }
}

TEST(Navigation, TheHistoryGoesBackAndForwardAsABrowsersDoesAndEndsAtBothEnds)
{
    // jumped() takes the place being left, not the one arrived at. back() and forward() take the
    // place now on show, so that the opposite call can return to it.
    History history;
    const ViewPlace a{0, {}}, b{3, {0, 100}}, c{5, {}}, d{1, {}};
    EXPECT_FALSE(history.back(a));
    history.jumped(a); // a -> b
    history.jumped(b); // b -> c
    EXPECT_EQ(history.back(c), b);
    EXPECT_EQ(history.back(b), a);
    // A step that finds nothing must not record the place it was given: if this call had kept a as
    // a place ahead, the next forward(a) would give a instead of b.
    EXPECT_FALSE(history.back(a));
    EXPECT_EQ(history.forward(a), b);
    EXPECT_EQ(history.forward(b), c);
    EXPECT_FALSE(history.forward(c));
    // A jump after going back drops what was ahead.
    EXPECT_EQ(history.back(c), b);
    // At this point a lies behind and c ahead. Leaving b puts it behind as well and drops c, so
    // nothing is ahead of d and the first step back from it is b.
    history.jumped(b); // b -> d
    EXPECT_FALSE(history.forward(d));
    EXPECT_EQ(history.back(d), b);
    // The oldest places go once the history is full.
    History full;
    // Ten jumps more than the history holds, each from a different page, so exactly ten places
    // must have been dropped when the steps back are counted.
    for (int i = 0; i < static_cast<int>(History::kMaxPlaces) + 10; ++i)
        full.jumped({i, {}});
    int steps = 0;
    ViewPlace here{-1, {}};
    // Each place returned becomes the current one for the next step; the loop ends when back() has
    // nothing more to give.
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
        // At 200 % the page is 1200 x 1600 pixels, larger than both windows, so the scroll to
        // (150, 250) is within reach in each of them.
        layout.open(1, geometry, 0, {ZoomType::FixedScale, 200}, window);
        layout.scrollTo(150, 250);
        const PagePlacement& placed = layout.placement();
        SCOPED_TRACE(window.width);
        for (const PagePoint p : {PagePoint{0, 0}, PagePoint{100.5, 200.25}, PagePoint{599, 799}}) {
            const PixelRect r = layout.windowRectOf(0, {p.x, p.y, p.x + 1, p.y + 1});
            // Two pixels a point, cut to whole pixels: the point (100.5, 200.25) lies 201 pixels
            // right of and 400 below the page's origin, the half pixel of 400.5 being dropped.
            EXPECT_EQ(r.x, placed.origin.x + static_cast<int>(p.x * 2));
            EXPECT_EQ(r.y, placed.origin.y + static_cast<int>(p.y * 2));
            EXPECT_EQ(r.width, 2);
            const auto back = layout.pageAt(r.x, r.y);
            // Only a corner inside the window can be mapped back. The page's own corner is
            // scrolled out and (599, 799) lies beyond both windows, so the middle point is the one
            // that makes the round trip.
            if (r.x < 0 || r.y < 0 || r.x >= window.width || r.y >= window.height)
                continue;
            ASSERT_TRUE(back);
            EXPECT_EQ(back->first, 0);
            // Half a point is one pixel at this zoom, which covers what the cut to whole pixels
            // loses: pixel 400 is 200 points, against the 200.25 that went in.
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
    // The pointer is over page pixel (420, 570), which is the point (210, 285). At 300 % that
    // point is at pixel (630, 855), so the scroll has to become (510, 785), well short of the
    // page's end, and no limit on scrolling disturbs the comparison.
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
    // The size of page 2 is not known yet, as the geometry holds page 0 alone. The call still
    // succeeds, and the layout has to remember the wanted point until geometryFound() lets it
    // place the page.
    ASSERT_TRUE(layout.showPlace(2, PagePoint{50, 400}));
    EXPECT_FALSE(layout.placedCurrent());
    layout.geometryFound(2, PageGeometry{PageRect{0, 0, 600, 800}, std::nullopt});
    ASSERT_TRUE(layout.placedCurrent());
    EXPECT_EQ(layout.scroll().x, 50);
    // At 100 % and 72 pixels an inch a point is a pixel, so the scroll equals the point asked for.
    // The page can scroll by 300 across and 500 down in this window, so neither value is cut.
    EXPECT_EQ(layout.scroll().y, 400);
    EXPECT_EQ(layout.place(), (ViewPlace{2, {50, 400}}));
    // A point past what can be scrolled shows as far as the page goes.
    ASSERT_TRUE(layout.showPlace(0, PagePoint{0, 790}));
    // The page is 800 high and the window 300, which leaves 500 as the furthest scroll for the 790
    // asked for.
    EXPECT_EQ(layout.scroll().y, 500);
}

} // namespace
} // namespace folio::server

namespace folio::server {
namespace {

// A PNG file's pixels as 0xRRGGBB, through MuPDF's own reader.
std::vector<std::uint32_t> decodePng(const std::string& path, int* width, int* height)
{
    std::vector<std::uint32_t> pixels;
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_image* image = nullptr;
    fz_pixmap* pix = nullptr;
    // MuPDF's fz_try is built on setjmp, so locals assigned inside it must be marked with fz_var;
    // otherwise their values could be lost by the time fz_always drops them after an error.
    fz_var(image);
    fz_var(pix);
    fz_try(ctx)
    {
        image = fz_new_image_from_file(ctx, path.c_str());
        pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
        *width = pix->w;
        *height = pix->h;
        // Widened before the multiplication, so that the product is not computed in int.
        pixels.resize(static_cast<std::size_t>(pix->w) * pix->h);
        for (int y = 0; y < pix->h; ++y) {
            for (int x = 0; x < pix->w; ++x) {
                // Rows are stride bytes apart, which may be more than width times components, and
                // pixels are n bytes apart. The first three components are taken as red, green and
                // blue, so the picture must be an RGB one; any further component is ignored.
                const unsigned char* s = pix->samples + y * pix->stride + x * pix->n;
                pixels[static_cast<std::size_t>(y) * pix->w + x] = (std::uint32_t {s[0]} << 16) | (std::uint32_t {s[1]} << 8) | s[2];
            }
        }
    }
    fz_always(ctx)
    {
        // Runs after success and failure alike. Either pointer may still be null here, which the
        // drop functions accept.
        fz_drop_pixmap(ctx, pix);
        fz_drop_image(ctx, image);
    }
    // An empty result is how a failure reaches the caller, who must check for it before using the
    // pixels.
    fz_catch(ctx) { pixels.clear(); }
    fz_drop_context(ctx);
    return pixels;
}

// Reads the file's bytes unchanged. A file that cannot be opened reads as an empty string, the
// same as an empty file.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names are sorted because a directory is listed in no particular order, and the tests compare
// the whole list.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test the open navigation fixture and an empty folder of its own for output. The PDF
// lies outside that folder, so a listing of it shows just what writing pictures left there, a
// forgotten temporary file included.
class PageImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        pdf = dir.file("navigation.pdf");
        fixtures::writeNavigationPdf(pdf);
        auto opened = DocumentFile::open(services, QString::fromStdString(pdf));
        ASSERT_TRUE(opened.ok());
        file = opened.value();
        out = dir.file("out");
        std::filesystem::create_directory(out);
    }

    // Members are destroyed in reverse order: the document goes before the services it was opened
    // with, and the scratch directory goes last.
    folio::test::ScratchDir dir;
    DocumentServices services;
    std::shared_ptr<DocumentFile> file;
    std::string pdf, out;
};

TEST_F(PageImage, APageIsWrittenAsTheReferenceDrawerDrawsItAtTheWidthAskedFor)
{
    // The heights are worked out by hand: 300 wide on a 3:4 page gives 400, and 350 wide on 700 x
    // 500 points is half size, so 250.
    const struct {
        int page, width, height;
    } cases[] = {
        {0, 300, 400}, // upright: the height follows the page
        {fixtures::kRotatedPage, 350, 250}, // turned and cropped: 700 x 500 points as shown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // Both cases write to the same path, so the second also replaces a picture, while the
        // reference stays outside the output folder to keep the listing at the end to one name.
        const std::string png = out + "/page.png", reference = dir.file("reference.png");
        ASSERT_TRUE(writePageImage(services.engine(), *file, c.page, c.width, QString::fromStdString(png)).ok());
        int width = 0, height = 0, rw = 0, rh = 0;
        const auto pixels = decodePng(png, &width, &height);
        ASSERT_FALSE(pixels.empty());
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        int status = 0;
        // The tool counts pages from 1 and the server from 0, hence the added one.
        folio::test::shell(std::string(FOLIO_MUTOOL) + " draw -q -c rgb -w " + std::to_string(c.width) + " -o " + reference + " " + pdf + " "
                               + std::to_string(c.page + 1),
                           &status);
        ASSERT_EQ(status, 0);
        const auto expected = decodePng(reference, &rw, &rh);
        // The sizes must agree before the comparison, which uses the index of one picture in the
        // other.
        ASSERT_EQ(rw, width);
        ASSERT_EQ(rh, height);
        // The same drawing, but for a shade at an edge here and there.
        long differing = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            for (int shift = 0; shift < 24; shift += 8) {
                // A pixel differs when any one channel is more than 16 of 255 away. The break
                // counts it once, however many channels are off.
                if (std::abs(static_cast<int>((pixels[i] >> shift) & 0xff) - static_cast<int>((expected[i] >> shift) & 0xff)) > 16) {
                    ++differing;
                    break;
                }
            }
        }
        // Half a percent of the pixels may differ: fewer than 600 of the 120,000 in the 300 x 400
        // picture.
        EXPECT_LT(differing, static_cast<long>(pixels.size() / 200)) << differing << " of " << pixels.size();
        // Red stays red: the mark's colour where the mark is.
        const fixtures::PageMark mark = fixtures::pageMark(c.page + 1);
        if (c.page == 0) {
            // The mark's edges are fractions of the page, so their middle times the picture's size
            // gives a pixel well inside the mark, away from softened edges, where the colour can
            // be compared exactly.
            const int x = static_cast<int>((mark.left + mark.right) / 2 * width), y = static_cast<int>((mark.top + mark.bottom) / 2 * height);
            EXPECT_EQ(pixels[static_cast<std::size_t>(y) * width + x],
                      (std::uint32_t {mark.colour.r} << 16) | (std::uint32_t {mark.colour.g} << 8) | mark.colour.b);
        }
    }
    EXPECT_EQ(filesIn(out), std::vector<std::string> {"page.png"}) << "nothing is left beside it";
}

TEST_F(PageImage, WhatCannotBeWrittenFailsNamingWhyAndLeavesWhatWasThere)
{
    const std::string kept = out + "/kept.png";
    test::writeFile(kept, "what was there");
    const struct {
        int page, width;
        std::string path;
        ServerErrc code;
    } cases[] = {
        {0, 100, "relative.png", ServerErrc::RelativePath},
        {-1, 100, kept, ServerErrc::BadPage},
        {fixtures::kNavigationPages, 100, kept, ServerErrc::BadPage},
        {0, 0, kept, ServerErrc::BadImageWidth},
        {0, kMaxPageImageSide + 1, kept, ServerErrc::BadImageWidth},
        {0, kMaxPageImageSide, kept, ServerErrc::BadImageWidth}, // its height would pass the bound
        {0, 100, out + "/missing/page.png", ServerErrc::ImageWriteFailed},
        {0, 100, out, ServerErrc::ImageWriteFailed}, // a folder
    };
    // Most rows aim at the existing file, so its text afterwards shows whether a refused call
    // touched it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.page) + " " + std::to_string(c.width));
        auto written = writePageImage(services.engine(), *file, c.page, c.width, QString::fromStdString(c.path));
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().code, c.code) << written.error().description.toStdString();
    }
    EXPECT_EQ(contents(kept), "what was there");
    // A folder that may not be written to (for anyone but root): the picture cannot go beside the
    // file, so the file stays.
    if (::geteuid() != 0) {
        ::chmod(out.c_str(), 0555);
        // The folder's mode is put back straight after this call and before any assertion, so a
        // failing one cannot leave behind a folder that the clean-up is unable to empty.
        auto refused = writePageImage(services.engine(), *file, 0, 100, QString::fromStdString(kept));
        ::chmod(out.c_str(), 0755);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, ServerErrc::ImageWriteFailed);
        // The description has to contain the path that was asked for, so that the user can tell
        // which file failed.
        EXPECT_NE(refused.error().description.indexOf(QString::fromStdString(kept)), -1);
        EXPECT_EQ(contents(kept), "what was there");
    }
    EXPECT_EQ(filesIn(out), std::vector<std::string> {"kept.png"});
    // Over an existing file it replaces it whole.
    ASSERT_TRUE(writePageImage(services.engine(), *file, 0, 100, QString::fromStdString(kept)).ok());
    // A PNG file starts with one non-text byte followed by the letters PNG, so the comparison
    // skips the first byte.
    EXPECT_EQ(contents(kept).substr(1, 3), "PNG");
    EXPECT_EQ(filesIn(out), std::vector<std::string> {"kept.png"});
}

} // namespace
} // namespace folio::server
