// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/Engine.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/HostilePdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace folio::server {
namespace {

using fixtures::FixtureKind;
using fixtures::FixtureOptions;

// Runs the PDF engine on files written to scratch directories and checks what it reports and what
// it draws. The EngineHostile tests build engines with limits of their own and feed them input
// that is damaged or asks for endless work; the EngineTest tests share a fixture that gives each
// of them a new directory and an engine with default limits. In both, a file is opened as a
// descriptor, the descriptor is closed right after the engine has taken it, and the document is
// then asked about pages numbered from zero. Drawing fills a buffer of 32-bit pixels that the test
// owns and sizes to the region.
class EngineTest : public ::testing::Test {
protected:
    // The descriptor is checked with EXPECT because a fatal ASSERT only works in a function that
    // returns void. A failed open is handed back as the result, so callers can test for the
    // reason.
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

    // Pixels lie row by row without padding: in a picture 200 wide, (2, 297) is element 297 * 200
    // + 2 = 59402. The mask drops the top byte, so only the colour, as 0xRRGGBB, is compared.
    static std::uint32_t pixel(const std::vector<std::uint32_t>& pixels, int width, int x, int y)
    {
        return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff;
    }

    // The stride is width * 4 bytes, which matches the vector exactly. A failed drawing is
    // recorded but doesn't end the test, so the caller still gets a vector of the full size.
    static std::vector<std::uint32_t> render(EngineDocument& doc, int page, double scale, const PixelRect& region)
    {
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(region.width) * region.height);
        auto done = doc.render(page, scale, region,
                               PixelBuffer {reinterpret_cast<std::uint8_t*>(pixels.data()), region.width, region.height, region.width * 4});
        EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().detail);
        return pixels;
    }

    // Members are destroyed in reverse order, so the engine goes before the directory its files
    // are in.
    folio::test::ScratchDir dir;
    std::unique_ptr<Engine> engine = createMuPdfEngine();
};

// The server's bounds, short enough that reaching one costs a test little time.
EngineLimits shortLimits()
{
    // Only the two times are changed; the other limits keep their defaults. Tests below derive
    // their own time checks from pageTime.
    EngineLimits limits;
    limits.openTime = std::chrono::milliseconds(1500);
    limits.pageTime = std::chrono::milliseconds(400);
    return limits;
}

// A file of `head`, then nothing (a hole) up to `size` bytes, then `tail` at its very end.
void writeSparse(const std::string& path, const std::string& head, off_t size, const std::string& tail = {})
{
    test::writeFile(path, head);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file is cut to the size less the tail, and writing the tail there brings it to exactly
    // `size`. With 2^40 and "x" the hole ends at 2^40 - 1 and the byte goes at that offset. `size`
    // must cover head and tail together, or the head would be cut short.
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(tail.size())), 0);
    if (!tail.empty()) {
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())), static_cast<ssize_t>(tail.size()));
    }
    ::close(fd);
}

// What one document does when it is opened, counted and drawn the way the server does it.
struct Outcome {
    std::optional<EngineErrc> openError;
    // Stays -1 when the count was never reached, which no expected count in these tests equals.
    int pages = -1;
    std::optional<EngineErrc> renderError; // drawing the first page at fit size
};

// Stops at the first step that fails and records its code, so at most one of the two errors is
// set. If the file itself can't be opened, neither is set and pages stays -1, which fails the
// caller's comparison.
Outcome openAndDraw(Engine& engine, const std::string& path)
{
    Outcome outcome;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return outcome;
    auto opened = engine.open(fd);
    ::close(fd);
    if (!opened) {
        outcome.openError = opened.error().code;
        return outcome;
    }
    EngineDocument& doc = *opened.value();
    outcome.pages = doc.pageCount();
    auto bounds = doc.pageBounds(0);
    if (!bounds) {
        outcome.renderError = bounds.error().code;
        return outcome;
    }
    const PixelRect whole = pagePixelRect(bounds.value(), 0.5);
    // The region is capped at 400 by 400, or 160,000 pixels, so a page that claims an enormous
    // size can't make the test allocate a buffer to match. A smaller page is drawn whole.
    const PixelRect region {0, 0, std::min(whole.width, 400), std::min(whole.height, 400)};
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(region.width) * region.height);
    auto drawn = doc.render(0, 0.5, region,
                            PixelBuffer {reinterpret_cast<std::uint8_t*>(pixels.data()), region.width, region.height, region.width * 4});
    if (!drawn)
        outcome.renderError = drawn.error().code;
    return outcome;
}

// Files that would crash, hang or exhaust a careless reader; each must open to the pages that
// exist or fail with a reason, and drawing must end within the bounds.
TEST(EngineHostile, EveryHostileDocumentOpensToWhatExistsOrFailsWithinTheBounds)
{
    folio::test::ScratchDir dir;
    auto engine = createMuPdfEngine(shortLimits());
    const std::string good = fixtures::markedPdf(2);
    // A case that expects an open error isn't checked for pages or a drawing error, so the 0 and
    // the empty value in those rows are only fillers. An empty openError means the file must open.
    const struct {
        const char* name;
        std::function<void(const std::string&)> write;
        std::optional<EngineErrc> openError;
        int pages; // when it opens
        std::optional<EngineErrc> renderError;
    } cases[] = {
        {"page count 2^31-1", [](auto& p) { test::writeFile(p, fixtures::hugePageCountPdf(2147483647)); }, {}, 1, {}},
        {"page count 10^8", [](auto& p) { test::writeFile(p, fixtures::hugePageCountPdf(100000000)); }, {}, 1, {}},
        {"page count past int, 3 real", [](auto& p) { test::writeFile(p, fixtures::hugePageCountPdf(99999999999LL, 3)); }, {}, 3, {}},
        // MuPDF's page lookup meets the loop before the page: damaged, not hung.
        {"page tree that holds itself", [](auto& p) { test::writeFile(p, fixtures::pageTreeLoopPdf()); }, EngineErrc::Damaged, 0, {}},
        {"form that draws itself", [](auto& p) { test::writeFile(p, fixtures::formLoopPdf()); }, {}, 1, {}},
        {"10^9 fills in nested forms", [](auto& p) { test::writeFile(p, fixtures::nestedFormsPdf(9, 10)); }, {}, 1,
         EngineErrc::TooComplex},
        {"arrays nested 100,000 deep", [](auto& p) { test::writeFile(p, fixtures::deepNestingPdf(100000)); }, {}, 1, {}},
        {"zero MediaBox", [](auto& p) { test::writeFile(p, fixtures::mediaBoxPdf("0 0 0 0")); }, {}, 1, {}},
        {"MediaBox of 10^30", [](auto& p) { test::writeFile(p, fixtures::mediaBoxPdf("0 0 1e30 1e30")); }, {}, 1, {}},
        {"64 GiB of zeros after a document", [&](auto& p) { writeSparse(p, good, off_t {64} << 30); }, {}, 2, {}},
        {"16 MiB of written zeros after a document", [&](auto& p) { test::writeFile(p, good + std::string(16u << 20, '\0')); },
         {}, 2, {}},
        // Nothing but a header, a terabyte of nothing and a byte: the repair would read it all.
        {"1 TB sparse file with a header", [](auto& p) { writeSparse(p, "%PDF-1.7\n", off_t {1} << 40, "x"); },
         EngineErrc::TooComplex, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so the previous file is removed and each writer starts with a
        // new one. They share one engine too, so harm done by one document would show in those
        // after it.
        const std::string path = dir.file("hostile.pdf");
        ::unlink(path.c_str());
        c.write(path);
        const Outcome outcome = openAndDraw(*engine, path);
        // Two empty optionals are equal, so this also checks that a document meant to open did not
        // fail.
        EXPECT_EQ(outcome.openError, c.openError);
        if (!c.openError) {
            EXPECT_EQ(outcome.pages, c.pages);
            EXPECT_EQ(outcome.renderError, c.renderError);
        }
    }
    // After all of them the same engine still draws a good document.
    test::writeFile(dir.file("good.pdf"), good);
    const Outcome after = openAndDraw(*engine, dir.file("good.pdf"));
    EXPECT_EQ(after.pages, 2);
    EXPECT_FALSE(after.renderError);
}

// Inputs the fuzzer (bench/fuzz) found that broke a promise of ours, one file each in
// tests/server/fuzz-findings, named after the fault. Each goes through what the fuzzer does with
// it; no call may take much longer than the page bound, whatever MuPDF is doing at the time.
//   text-operator-of-megabytes.pdf: one text operator with a string of 100 KB; MuPDF grows its
//     text one glyph at a time, never looking at the cookie, and the page's work went on for
//     seconds (a minute with sanitizers) past its bound. Now the allocator refuses past the
//     deadline.
TEST(EngineHostile, FuzzerFindingsStayWithinTheBounds)
{
    const EngineLimits limits = shortLimits();
    auto engine = createMuPdfEngine(limits);
    // Four times 400 ms is 1600 ms, which also covers opening, bounded at 1500 ms by these limits.
    const auto slowest = limits.pageTime * 4;
    // Counted so that an empty directory fails the test at the end instead of passing with nothing
    // tried.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FOLIO_FUZZ_FINDINGS)) {
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        // The time is compared after the call returns, so a slow call is reported under its name
        // but not interrupted. EXPECT lets the remaining calls still be timed.
        const auto timed = [&](const char* what, const std::function<void()>& call) {
            const auto started = std::chrono::steady_clock::now();
            call();
            EXPECT_LT(std::chrono::steady_clock::now() - started, slowest) << what;
        };
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The optional lets the result be built inside the timed call and still be used after it.
        std::optional<Result<std::shared_ptr<EngineDocument>, EngineError>> doc;
        timed("open", [&] { doc.emplace(engine->open(fd)); });
        ::close(fd);
        // Refusing the file is a good outcome here; what is tested is the time, not the answer.
        if (!doc->ok())
            continue;
        EngineDocument& d = *doc->value();
        timed("title", [&] { (void)d.title(); });
        // The first two pages are tried. With a single page, min(1, 0) gives 0 again, so that page
        // is asked twice, and the second round goes over work already done or refused.
        for (int page : {0, std::min(1, d.pageCount() - 1)}) {
            timed("content box", [&] { (void)d.contentBounds(page); });
            for (double scale : {0.5, 1.75}) {
                timed("drawing", [&] {
                    auto bounds = d.pageBounds(page);
                    if (!bounds)
                        return;
                    const PixelRect whole = pagePixelRect(bounds.value(), scale);
                    // As above, the cap keeps the test's own buffer small, so the time measured is
                    // mostly the engine's.
                    const PixelRect region {0, 0, std::min(whole.width, 640), std::min(whole.height, 480)};
                    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(region.width) * region.height);
                    (void)d.render(page, scale, region,
                                   PixelBuffer {reinterpret_cast<std::uint8_t*>(pixels.data()), region.width, region.height, region.width * 4});
                });
            }
        }
    }
    EXPECT_GT(files, 0);
}

TEST(EngineHostile, APageBeyondItsBoundsFailsAtOnceWhenAskedAgainAndOtherPagesStillDraw)
{
    folio::test::ScratchDir dir;
    auto engine = createMuPdfEngine(shortLimits());
    test::writeFile(dir.file("heavy.pdf"), fixtures::nestedFormsPdf(9, 10));
    // This draws through a document that is closed again on return; the one opened next is what
    // the threads share.
    EXPECT_EQ(openAndDraw(*engine, dir.file("heavy.pdf")).renderError, EngineErrc::TooComplex);

    const int fd = ::open(dir.file("heavy.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    auto doc = engine->open(fd);
    ::close(fd);
    ASSERT_TRUE(doc.ok());
    // The first request does the work until the bound stops it, and so leaves the verdict that the
    // later ones meet.
    EXPECT_EQ(doc.value()->contentBounds(0).error().code, EngineErrc::TooComplex);
    // The second time the page's verdict is remembered: four threads asking at once all hear it
    // without each spending the page's time bound again.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Atomic because four threads may add to it at the same moment.
    std::atomic<int> tooComplex = 0;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            if (doc.value()->contentBounds(0).error().code == EngineErrc::TooComplex)
                ++tooComplex;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tooComplex, 4);
    // Had a thread repeated the work, it alone would have needed about the full 400 ms, even with
    // all four running side by side. Finishing sooner shows that the remembered verdict was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, shortLimits().pageTime);
}

TEST(EngineHostile, WorkStopsSoonAfterItsFlagIsRaisedAndEachBoundStopsItOnItsOwn)
{
    folio::test::ScratchDir dir;
    test::writeFile(dir.file("heavy.pdf"), fixtures::nestedFormsPdf(9, 10));
    // Opens the same file anew for the given engine, since each engine here has different limits.
    const auto openHeavy = [&](Engine& engine) {
        const int fd = ::open(dir.file("heavy.pdf").c_str(), O_RDONLY | O_CLOEXEC);
        auto doc = engine.open(fd);
        ::close(fd);
        return doc;
    };

    // With bounds far away, only the flag can stop it.
    EngineLimits patient;
    patient.pageTime = std::chrono::minutes(10);
    auto engine = createMuPdfEngine(patient);
    auto doc = openHeavy(*engine);
    ASSERT_TRUE(doc.ok());
    CancelFlag cancel;
    // The delay of 200 ms lets the page's work get under way first, so the flag has to stop work
    // in progress. The bound of ten minutes is too far off to be what ended it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.cancel();
    });
    const auto content = doc.value()->contentBounds(0, &cancel);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error().code, EngineErrc::Cancelled);

    // Memory alone: plenty of time, little memory.
    EngineLimits frugal = patient;
    // 32 MiB, with the ten minutes kept from the copied limits, so memory runs out long before
    // time does.
    frugal.workBytes = 32u << 20;
    auto small = createMuPdfEngine(frugal);
    auto heavy = openHeavy(*small);
    ASSERT_TRUE(heavy.ok());
    const auto refused = heavy.value()->contentBounds(0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EngineErrc::TooComplex);
    // Running out of time gives the same code, so the text of the error is what tells that memory
    // was the bound reached.
    EXPECT_NE(refused.error().detail.find("memory"), std::string::npos) << refused.error().detail;
}

TEST_F(EngineTest, OpensAMarkedDocumentWithItsPagesSizesAndTitle)
{
    auto doc = openBytes("marked.pdf", fixtures::makeFixture({FixtureKind::Pdf, 12, "Marked pages", 420, 595}));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.value()->pageCount(), 12);
    // Twelve pages are numbered 0 to 11, so this is the last one; 12 and -1 below are the nearest
    // numbers outside and must give an error.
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
    // An entry the document doesn't have reads as an empty string, not as a failure.
    EXPECT_EQ(doc.value()->metadata("Author"), "");
}

TEST_F(EngineTest, RepairsABrokenCrossReferenceTable)
{
    auto doc = openBytes("badxref.pdf", fixtures::makeFixture({FixtureKind::BadXref, 7, "Repaired", 595, 842}));
    ASSERT_TRUE(doc.ok()) << doc.error().detail;
    // Both the count and the title must survive, so the repair has to find the page tree as well
    // as the document information.
    EXPECT_EQ(doc.value()->pageCount(), 7);
    EXPECT_EQ(doc.value()->title(), "Repaired");
}

TEST_F(EngineTest, RefusesWhatItCannotShowWithTheReason)
{
    const std::string pdf = test::simplePdf({{}, {}});
    // The PNG bytes hold zeros, so their length of 16 is given; a plain C string would end after
    // the first 8. The garbage case does begin with a PDF header, which is why it counts as
    // damaged and not as another kind of file.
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
        // Fatal, because the next line reads the error, which exists only if opening failed.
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
    // A page of 400 by 600 at scale 0.5 gives 200 by 300 pixels.
    const PixelRect whole = pagePixelRect(*doc.pageBounds(2), scale);
    EXPECT_EQ(whole, (PixelRect {0, 0, 200, 300}));
    const auto pixels = render(doc, 2, scale, whole);

    // Marks are numbered from one and pages from zero, so page 2 carries mark 3.
    const fixtures::PageMark mark = fixtures::pageMark(3);
    // The mark's edges are fractions of the page, so their middle times the size in pixels gives
    // its centre.
    const int cx = static_cast<int>((mark.left + mark.right) / 2 * whole.width);
    const int cy = static_cast<int>((mark.top + mark.bottom) / 2 * whole.height);
    const std::uint32_t expected = (mark.colour.r << 16) | (mark.colour.g << 8) | mark.colour.b;
    EXPECT_EQ(pixel(pixels, whole.width, cx, cy), expected);
    // Pixel (2, 297), near the bottom left corner, lies outside the mark and must be white paper.
    EXPECT_EQ(pixel(pixels, whole.width, 2, whole.height - 3), 0xffffffu);

    // The part begins 20 pixels left of the mark's centre and 30 above it, so the centre is at
    // (20, 30) within the part and the comparison covers more than blank paper.
    const PixelRect part {cx - 20, cy - 30, 60, 70};
    const auto region = render(doc, 2, scale, part);
    for (int y = 0; y < part.height; ++y) {
        // Pixels must be equal, not merely close, so that parts of a page drawn separately join
        // without a seam.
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
    // The expected box is the union of both blocks: the first starts at (150, 100) and reaches 150
    // + 300 = 450 across, the second reaches 500 + 50 = 550 down. Half a unit is allowed on each
    // edge.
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
    // Drawn one page at a time on this thread, before the others start, as the pictures to compare
    // with.
    std::vector<std::vector<std::uint32_t>> reference;
    for (int page = 0; page < 16; ++page)
        reference.push_back(render(doc, page, scale, pagePixelRect(*doc.pageBounds(page), scale)));

    // A fresh document, so that the threads also race to load pages and build display lists.
    auto again = openBytes("marked2.pdf", fixtures::makeFixture({FixtureKind::Pdf, 16, "Threads", 595, 842}));
    ASSERT_TRUE(again.ok());
    // Sized beforehand, so the threads only assign to elements that exist and the outer vector
    // never moves.
    std::vector<std::vector<std::uint32_t>> results(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes every fourth page: thread 1 draws 1, 5, 9 and 13. No two threads
            // share a page, so the results need no lock.
            for (int page = t; page < 16; page += 4) {
                const PixelRect whole = pagePixelRect(*again.value()->pageBounds(page), scale);
                results[page] = render(*again.value(), page, scale, whole);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Compared only after all threads are joined. Using == inside EXPECT_TRUE keeps pixel values
    // out of a failure's message, which names the page instead.
    for (int page = 0; page < 16; ++page)
        EXPECT_TRUE(results[page] == reference[page]) << "page " << page;
}

TEST_F(EngineTest, ReleasingMemoryGivesBackTheDecodedImagesOfAClosedDocument)
{
    // Later amounts are measured against this, since an engine may hold memory before a document
    // is opened.
    const std::size_t before = engine->heldBytes();
    {
        // Declared in an inner block so that the document is let go before releaseMemory is
        // called.
        auto opened = openBytes("pictures.pdf", test::imagePdf(6, 700));
        ASSERT_TRUE(opened.ok());
        for (int page = 0; page < 6; ++page)
            render(*opened.value(), page, 1.0, pagePixelRect(*opened.value()->pageBounds(page), 1.0));
        // Six pictures of 700 x 700 RGB pixels were decoded.
        EXPECT_GT(engine->heldBytes(), before + 4 * 700 * 700 * 3);
    }
    engine->releaseMemory();
    // The 1 MiB allowed is less than one decoded picture, so even a single one left behind would
    // fail this.
    EXPECT_LT(engine->heldBytes(), before + (1u << 20));
}

} // namespace
} // namespace folio::server
