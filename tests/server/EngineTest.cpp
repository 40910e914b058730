#include "server/Engine.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <thread>
#include <vector>

namespace folio::server {
namespace {

using fixtures::FixtureKind;
using fixtures::FixtureOptions;

class EngineTest : public ::testing::Test {
protected:
    Result<std::shared_ptr<EngineDocument>, EngineError> openBytes(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir.file(name);
        test::writeFile(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto result = engine->open(fd);
        ::close(fd); // the engine keeps a descriptor of its own
        return result;
    }

    static std::uint32_t pixel(const std::vector<std::uint32_t>& pixels, int width, int x, int y)
    {
        return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff;
    }

    static std::vector<std::uint32_t> render(EngineDocument& doc, int page, double scale, const PixelRect& region)
    {
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(region.width) * region.height);
        auto done = doc.render(page, scale, region,
                               PixelBuffer {reinterpret_cast<std::uint8_t*>(pixels.data()), region.width, region.height, region.width * 4});
        EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().detail);
        return pixels;
    }

    folio::test::ScratchDir dir;
    std::unique_ptr<Engine> engine = createMuPdfEngine();
};

TEST_F(EngineTest, OpensAMarkedDocumentWithItsPagesSizesAndTitle)
{
    auto doc = openBytes("marked.pdf", fixtures::makeFixture({FixtureKind::Pdf, 12, "Marked pages", 420, 595}));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.value()->pageCount(), 12);
    auto bounds = doc.value()->pageBounds(11);
    ASSERT_TRUE(bounds.ok());
    EXPECT_EQ(bounds.value(), (PageRect {0, 0, 420, 595}));
    EXPECT_EQ(doc.value()->title(), "Marked pages");
    EXPECT_FALSE(doc.value()->pageBounds(12).ok());
    EXPECT_FALSE(doc.value()->pageBounds(-1).ok());
}

TEST_F(EngineTest, ReadsAUnicodeTitle)
{
    auto doc = openBytes("title.pdf", fixtures::makeFixture({FixtureKind::Pdf, 1, "日本語の題名", 595, 842}));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.value()->title(), "日本語の題名");
    EXPECT_EQ(doc.value()->metadata("Author"), "");
}

TEST_F(EngineTest, RepairsABrokenCrossReferenceTable)
{
    auto doc = openBytes("badxref.pdf", fixtures::makeFixture({FixtureKind::BadXref, 7, "Repaired", 595, 842}));
    ASSERT_TRUE(doc.ok()) << doc.error().detail;
    EXPECT_EQ(doc.value()->pageCount(), 7);
    EXPECT_EQ(doc.value()->title(), "Repaired");
}

TEST_F(EngineTest, RefusesWhatItCannotShowWithTheReason)
{
    const std::string pdf = test::simplePdf({{}, {}});
    const struct {
        const char* name;
        std::string bytes;
        EngineErrc expected;
    } cases[] = {
        {"text", fixtures::makeFixture({FixtureKind::Text, 1, "", 595, 842}), EngineErrc::NotPdf},
        {"empty", {}, EngineErrc::NotPdf},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), EngineErrc::NotPdf},
        {"garbage after the header", "%PDF-1.7\n" + std::string(4000, '\x07') + "\n%%EOF\n", EngineErrc::Damaged},
        {"password", test::encryptedPdf(pdf, "secret"), EngineErrc::PasswordProtected},
        {"no pages", test::simplePdf({}), EngineErrc::NoPages},
    };
    for (const auto& c : cases) {
        auto doc = openBytes("case.pdf", c.bytes);
        ASSERT_FALSE(doc.ok()) << c.name;
        EXPECT_EQ(doc.error().code, c.expected) << c.name << ": " << doc.error().detail;
    }
    // The same document without its password opens, so the password is what refused it.
    EXPECT_TRUE(openBytes("plain.pdf", pdf).ok());
}

TEST_F(EngineTest, DrawsThePageMarkWhereTheFixtureSaysAndARegionMatchesTheWholePage)
{
    auto opened = openBytes("marked.pdf", fixtures::makeFixture({FixtureKind::Pdf, 3, "Marks", 400, 600}));
    ASSERT_TRUE(opened.ok());
    EngineDocument& doc = *opened.value();
    const double scale = 0.5;
    const PixelRect whole = pagePixelRect(*doc.pageBounds(2), scale);
    EXPECT_EQ(whole, (PixelRect {0, 0, 200, 300}));
    const auto pixels = render(doc, 2, scale, whole);

    const fixtures::PageMark mark = fixtures::pageMark(3);
    const int cx = static_cast<int>((mark.left + mark.right) / 2 * whole.width);
    const int cy = static_cast<int>((mark.top + mark.bottom) / 2 * whole.height);
    const std::uint32_t expected = (mark.colour.r << 16) | (mark.colour.g << 8) | mark.colour.b;
    EXPECT_EQ(pixel(pixels, whole.width, cx, cy), expected);
    EXPECT_EQ(pixel(pixels, whole.width, 2, whole.height - 3), 0xffffffu);

    const PixelRect part {cx - 20, cy - 30, 60, 70};
    const auto region = render(doc, 2, scale, part);
    for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width; ++x)
            ASSERT_EQ(pixel(region, part.width, x, y), pixel(pixels, whole.width, part.x + x, part.y + y)) << x << "," << y;
    }
}

TEST_F(EngineTest, ContentBoundsAreWhatThePageDraws)
{
    auto opened = openBytes("blocks.pdf", test::simplePdf({
                                              {600, 800, {{150, 100, 300, 200, 0xff0000}, {200, 500, 50, 50, 0x00ff00}}},
                                              {600, 800, {}},
                                          }));
    ASSERT_TRUE(opened.ok());
    auto content = opened.value()->contentBounds(0);
    ASSERT_TRUE(content.ok());
    EXPECT_NEAR(content.value().x0, 150, 0.5);
    EXPECT_NEAR(content.value().y0, 100, 0.5);
    EXPECT_NEAR(content.value().x1, 450, 0.5);
    EXPECT_NEAR(content.value().y1, 550, 0.5);
    // An empty page counts as all content, so that fitting its "visible" width stays sensible.
    EXPECT_EQ(opened.value()->contentBounds(1).value(), (PageRect {0, 0, 600, 800}));
}

TEST_F(EngineTest, PagesDrawnOnSeveralThreadsAtOnceMatchThoseDrawnOneByOne)
{
    auto opened = openBytes("marked.pdf", fixtures::makeFixture({FixtureKind::Pdf, 16, "Threads", 595, 842}));
    ASSERT_TRUE(opened.ok());
    EngineDocument& doc = *opened.value();
    const double scale = 0.75;
    std::vector<std::vector<std::uint32_t>> reference;
    for (int page = 0; page < 16; ++page)
        reference.push_back(render(doc, page, scale, pagePixelRect(*doc.pageBounds(page), scale)));

    // A fresh document, so that the threads also race to load pages and build display lists.
    auto again = openBytes("marked2.pdf", fixtures::makeFixture({FixtureKind::Pdf, 16, "Threads", 595, 842}));
    ASSERT_TRUE(again.ok());
    std::vector<std::vector<std::uint32_t>> results(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int page = t; page < 16; page += 4) {
                const PixelRect whole = pagePixelRect(*again.value()->pageBounds(page), scale);
                results[page] = render(*again.value(), page, scale, whole);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int page = 0; page < 16; ++page)
        EXPECT_TRUE(results[page] == reference[page]) << "page " << page;
}

} // namespace
} // namespace folio::server
