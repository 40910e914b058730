// SPDX-License-Identifier: AGPL-3.0-or-later
// The server's parts that work without a display: zoom arithmetic, the rendered-page cache, the
// render scheduler, print requests and the error texts.

#include "server/automation/WithoutDocument.h"
#include "server/document/DocumentFile.h"
#include "server/document/Printing.h"
#include "server/document/ServerError.h"
#include "server/render/RenderCache.h"
#include "server/render/RenderScheduler.h"
#include "server/view/HostWindow.h"
#include "server/view/Zoom.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/DocumentedFailures.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace folio::server {
namespace {

// Checks the server's logic against results worked out by hand, often as a table of cases run in a
// loop that prints the failing case. Plain tests call the code directly; the scheduler tests share
// a fixture that opens a real PDF, and the band tests derive from it with a page full of shapes.
// There jobs go in through setQueue and outcomes come back through Qt's event loop on the test's
// own thread, so a test has to run that loop before it asserts on them, and main creates the
// application object first.
TEST(Zoom, ScalesForEachTypeInAWindow)
{
    const PageRect page {0, 0, 600, 800};
    const PageRect content {150, 100, 450, 700}; // 300 points wide
    const ViewportSize window {900, 600};
    const double dpi = 96;
    const struct {
        int type, percent;
        double expected;
    } cases[] = {
        {0, 100, 96.0 / 72},       // actual size at the screen's resolution
        {0, 250, 2.5 * 96 / 72},
        {1, 0, 600.0 / 800},       // the height limits a portrait page in a landscape window
        {2, 0, 900.0 / 600},
        {3, 0, 600.0 / 800},
        {4, 0, 900.0 / 300},       // the content's width, not the page's
    };
    for (const auto& c : cases) {
        const auto zoom = makeZoom(c.type, c.percent);
        ASSERT_TRUE(zoom) << c.type;
        EXPECT_DOUBLE_EQ(zoomScale(*zoom, page, content, window, dpi), c.expected) << "type " << c.type;
    }
    // A fit page in its window covers it exactly in one direction.
    const double fit = zoomScale(*makeZoom(1, 0), page, content, window, dpi);
    EXPECT_EQ(pagePixelRect(page, fit).height, 600);
    // The fit gives 600 / 800 = 0.75 pixels a point, and actual size at 96 dpi is 96 / 72 = 1.333,
    // so the page shows at 56.25 %, reported as 56.
    EXPECT_EQ(zoomPercent(fit, dpi), 56);
}

// The limits are tested at the edge: the largest percentage is accepted and one more refused. In
// the last case fitting 800 points into one pixel would give 0.00125, so the lower limit applies;
// at 72 dpi a point is a pixel at 100 %, which is why the expected scale is simply the percentage
// over 100.
TEST(Zoom, RefusesUnknownTypesAndScalesOutOfRange)
{
    EXPECT_FALSE(makeZoom(5, 100));
    EXPECT_FALSE(makeZoom(-1, 100));
    EXPECT_FALSE(makeZoom(0, 0));
    EXPECT_FALSE(makeZoom(0, kMaxZoomPercent + 1));
    EXPECT_TRUE(makeZoom(0, kMaxZoomPercent));
    EXPECT_TRUE(makeZoom(4, 0)); // a fit type ignores the scale
    // A fit of a tiny window stays within the range a fixed scale may have.
    EXPECT_DOUBLE_EQ(zoomScale(*makeZoom(1, 0), {0, 0, 600, 800}, {}, {1, 1}, 72), kMinZoomPercent / 100.0);
}

// The screen number after the dot does not count, and an empty host, "unix" and "localhost" all
// mean this machine. ":1" against ":10" catches a comparison that looks only at the beginning of
// the number.
TEST(DisplayName, NamesTheSameServerWhateverTheScreenOrTheLocalSpelling)
{
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {":0", ":0", true},        {":0", ":0.0", true},          {":0.1", ":0.0", true},
        {"unix:0", ":0", true},    {"localhost:0", ":0.0", true}, {":0", ":1", false},
        {":1", ":10", false},      {"otherhost:0", ":0", false},  {"otherhost:0", "otherhost:0.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameDisplay(c.a, c.b), c.same) << c.a << " " << c.b;
}

// A value that is not a number, is zero or negative, or is absurdly large counts as no setting at
// all, not as an error. The name has to match in full: "Xft.dpiX" begins with the right letters
// and is still ignored.
TEST(DisplayResolution, ReadsXftDpiFromTheResourcesAsXrdbWritesThem)
{
    const struct {
        const char* resources;
        std::optional<double> dpi;
    } cases[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144},
        {"Xft.dpi: 120", 120},                       // no tab, no final newline
        {"Xft.dpi:\t96\nXft.dpi:\t192\n", 192},      // the later line wins
        {"Xft.dpi:\t109.5\n", 109.5},
        {"", std::nullopt},
        {"Xft.dpiX:\t192\n*dpi:\t192\n", std::nullopt}, // other names
        {"Xft.dpi:\tlarge\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\t1e9\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xftDotsPerInch(c.resources), c.dpi) << c.resources;
}

// Gives the cache tests an image of a known size. They look only at sizes and keys, so the pixels
// are one flat value.
PageImage imageOf(int width, int height)
{
    PageImage image = PageImage::allocate(width, height);
    std::memset(image.buffer().data, 0xff, image.sizeInBytes());
    return image;
}

// The dimensions are compared first, and the && stops there if they differ, so memcmp does not
// read past the end of a smaller second image.
bool samePixels(const PageImage& a, const PageImage& b)
{
    return a.width() == b.width() && a.height() == b.height() && std::memcmp(a.bits(), b.bits(), a.sizeInBytes()) == 0;
}

TEST(RenderCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed)
{
    // The budget is counted in whole images of this size, so the test holds whatever one image
    // costs in bytes.
    const std::size_t one = RenderCache::sizeOf(imageOf(100, 100));
    RenderCache cache(one * 3);
    for (int page = 0; page < 3; ++page)
        cache.insert({1, page, 1.0, {0, 0, 100, 100}}, imageOf(100, 100));
    // The find moves page 0 to the recent end, leaving the order 1, 2, 0 from oldest to newest.
    // Inserting page 3 therefore drops page 1, although page 0 was inserted earlier.
    ASSERT_TRUE(cache.find(1, 0, 1.0, {0, 0, 100, 100})); // page 0 is now the most recent
    cache.insert({1, 3, 1.0, {0, 0, 100, 100}}, imageOf(100, 100));
    EXPECT_LE(cache.bytes(), cache.budget());
    EXPECT_EQ(cache.count(), 3u);
    EXPECT_TRUE(cache.find(1, 0, 1.0, {0, 0, 100, 100}));
    EXPECT_FALSE(cache.find(1, 1, 1.0, {0, 0, 100, 100}));

    // Asking whether an image is there (as planning does) does not count as using it: page 2,
    // used longest ago, goes next although it was asked about last.
    EXPECT_TRUE(cache.holds(1, 2, 1.0, {0, 0, 100, 100}));
    cache.insert({1, 4, 1.0, {0, 0, 100, 100}}, imageOf(100, 100));
    EXPECT_FALSE(cache.holds(1, 2, 1.0, {0, 0, 100, 100}));
    EXPECT_TRUE(cache.holds(1, 3, 1.0, {0, 0, 100, 100}));

    cache.insert({1, 9, 1.0, {0, 0, 200, 200}}, imageOf(200, 200)); // larger than the whole budget
    EXPECT_FALSE(cache.find(1, 9, 1.0, {0, 0, 10, 10}));
    // The oversized image is turned away without first emptying the cache to make room for it, so
    // the three images already there stay.
    EXPECT_EQ(cache.count(), 3u);
}

TEST(RenderCache, FindsARegionHoldingWhatIsVisibleAtTheSameScaleOnly)
{
    RenderCache cache(64u << 20);
    // The region is x, y, width, height, so it covers 256 to 768 across and 512 to 768 down. A
    // request for 300 to 400 by 600 to 700 lies inside it; one that starts at 700 ends at 800 and
    // misses.
    cache.insert({1, 0, 2.0, {256, 512, 512, 256}}, imageOf(512, 256));
    EXPECT_TRUE(cache.find(1, 0, 2.0, {300, 600, 100, 100}));
    EXPECT_FALSE(cache.find(1, 0, 2.0, {700, 600, 100, 100})); // runs past the region's right edge
    EXPECT_FALSE(cache.find(1, 0, 2.5, {300, 600, 100, 100}));
    EXPECT_FALSE(cache.find(2, 0, 2.0, {300, 600, 100, 100}));
    // findAny takes no scale and no region, so it returns the image drawn at 2.0 for whoever can
    // make do with another scale.
    ASSERT_TRUE(cache.findAny(1, 0));
    EXPECT_EQ(cache.findAny(1, 0)->key.scale, 2.0);
    cache.dropDocument(1);
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST(RenderCache, KeepsWhatItsViewsNeedWithinItsCeiling)
{
    const std::size_t one = RenderCache::sizeOf(imageOf(100, 100));
    RenderCache cache(one * 10);
    for (int page = 0; page < 6; ++page)
        cache.insert({1, page, 1.0, {0, 0, 100, 100}}, imageOf(100, 100));
    ASSERT_EQ(cache.count(), 6u);

    // A view that needs two images leaves only the two used last.
    const int viewA = 0, viewB = 0;
    // A need is kept under the address of its view, so the two ints serve only as two distinct
    // addresses. Setting it trims the cache at once, without waiting for the next insert: of pages
    // 0 to 5 only 4 and 5 remain.
    cache.setNeed(&viewA, one * 2);
    EXPECT_EQ(cache.budget(), one * 2);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_TRUE(cache.find(1, 5, 1.0, {0, 0, 100, 100}));
    EXPECT_TRUE(cache.find(1, 4, 1.0, {0, 0, 100, 100}));

    // Needs add up, and never past the ceiling.
    cache.setNeed(&viewB, one * 3);
    EXPECT_EQ(cache.budget(), one * 5);
    // The sum would be 2 + 30 = 32 images, which is held to the ceiling of 10 given to the
    // constructor.
    cache.setNeed(&viewB, one * 30);
    EXPECT_EQ(cache.budget(), one * 10);

    // Once no view needs anything, the ceiling applies again.
    cache.setNeed(&viewA, 0);
    cache.setNeed(&viewB, 0);
    EXPECT_EQ(cache.budget(), one * 10);
}

// Gives each test its own scratch folder, engine and open document of 20 pages, with helpers that
// make a job and wait for outcomes.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = dir.file("doc.pdf");
        fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, 20, "Scheduled", 595, 842});
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto opened = engine->open(fd);
        ::close(fd);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use document
        // without checking it for null.
        ASSERT_TRUE(opened.ok());
        document = opened.value();
    }

    // Makes a job for a whole page at the given scale. The page has to exist, because its bounds
    // are dereferenced unchecked: 0 to 19 with this fixture's document.
    RenderJob renderJob(int page, double scale = 0.5) const
    {
        RenderJob job;
        job.kind = RenderJob::Kind::Render;
        job.document = document;
        job.documentSerial = 1;
        job.page = page;
        job.scale = scale;
        job.region = pagePixelRect(*document->pageBounds(page), scale);
        return job;
    }

    // Runs the event loop in short turns until done() holds, since the callbacks run from that
    // loop on this thread. It gives up after 10 seconds without a word, so the caller has to
    // assert on the result afterwards.
    static void processUntil(const std::function<bool()>& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    folio::test::ScratchDir dir;
    std::unique_ptr<Engine> engine = createMuPdfEngine();
    std::shared_ptr<EngineDocument> document;
};

TEST_F(SchedulerTest, DeliversOutcomesOnTheOwnersThreadInTheOrderAsked)
{
    RenderScheduler scheduler(1);
    std::vector<int> pages;
    std::vector<bool> onOwnerThread;
    const auto owner = std::this_thread::get_id();
    const auto client = scheduler.addClient([&](RenderOutcome outcome) {
        pages.push_back(outcome.job.page);
        onOwnerThread.push_back(std::this_thread::get_id() == owner);
        EXPECT_FALSE(outcome.error);
        EXPECT_FALSE(outcome.image.isNull());
        EXPECT_FALSE(outcome.job.document) << "an outcome must not keep its document open";
    });
    RenderJob geometry;
    geometry.kind = RenderJob::Kind::Geometry;
    geometry.document = document;
    geometry.page = 3;
    geometry.wantContent = true;
    // The pages are asked for out of numerical order, so that delivery in the order asked cannot
    // be mistaken for delivery sorted by page.
    scheduler.setQueue(client, {renderJob(5), renderJob(6), renderJob(4)});
    processUntil([&] { return pages.size() == 3; });
    EXPECT_EQ(pages, (std::vector<int> {5, 6, 4}));
    EXPECT_EQ(onOwnerThread, (std::vector<bool> {true, true, true}));
    // The vectors the callback writes to were declared after the scheduler and are destroyed
    // before it. Removing the client first keeps a late outcome from reaching them.
    scheduler.removeClient(client);
}

TEST_F(SchedulerTest, ANewQueueReplacesWhatWasNotStartedAndARemovedClientHearsNothing)
{
    RenderScheduler scheduler(1);
    std::vector<int> pages;
    const auto client = scheduler.addClient([&](RenderOutcome outcome) { pages.push_back(outcome.job.page); });
    std::vector<RenderJob> many;
    for (int page = 0; page < 20; ++page)
        many.push_back(renderJob(page, 2.0));
    scheduler.setQueue(client, many);
    // Follows at once, so at most the first of the twenty jobs can have begun. If the old queue
    // were kept, its outcomes would push the count far past two.
    scheduler.setQueue(client, {renderJob(19, 0.25)});
    processUntil([&] { return !pages.empty() && pages.back() == 19; });
    // At most the job that had already started when the queue was replaced comes before.
    EXPECT_LE(pages.size(), 2u);
    EXPECT_EQ(pages.back(), 19);

    pages.clear();
    scheduler.setQueue(client, many);
    scheduler.removeClient(client);
    // Gives a job that was already under way time to finish, and only then runs the event loop.
    // Without both steps the list would be empty simply because nothing had been delivered yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QCoreApplication::processEvents();
    EXPECT_TRUE(pages.empty());
}

// Requests count pages from 0 and the job from 1, both ends included, so 2 to 4 becomes "3-5".
// Choices left at their defaults add no attribute. The lists are compared in order, so the order
// in which attributes are added matters too.
TEST(PrintJob, TurnsARequestIntoJobAttributes)
{
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    const struct {
        PrintRequest request;
        Attributes expected;
    } cases[] = {
        {{0, 9, 3, 1, 0, 0, 0, 0, kPrintAllPages}, {{"page-ranges", "1-10"}}},
        {{2, 4, 1, 0, 1, 1, 1, 1, kPrintEvenPages}, {{"page-ranges", "3-5"}, {"page-set", "even"}, {"outputorder", "reverse"}, {"fit-to-page", "true"}}},
        {{2, 2, 2, 1, 0, 0, 0, 0, kPrintOddPages}, {{"page-ranges", "3-3"}, {"page-set", "odd"}}},
    };
    for (const auto& c : cases) {
        auto job = preparePrintJob(c.request, 10);
        ASSERT_TRUE(job.ok()) << job.error().description.toStdString();
        EXPECT_EQ(job.value().attributes, c.expected);
    }
}

// The document has 10 pages, so 9 is the last valid index and 10 is refused. The message shows the
// range as a user counts, "1 - 11" for 0 to 10. The last two cases are valid ranges that the odd
// or even choice leaves empty: index 0 is page 1, which is not even, and index 5 is page 6, which
// is not odd.
TEST(PrintJob, RefusesRequestsItCannotCarryOutWithTheReason)
{
    const struct {
        PrintRequest request;
        ServerErrc expected;
        const char* mentions;
    } cases[] = {
        {{0, 10, 3, 1, 0, 0, 0, 0, kPrintAllPages}, ServerErrc::PrintRange, "1 - 11"},
        {{-1, 3, 3, 1, 0, 0, 0, 0, kPrintAllPages}, ServerErrc::PrintRange, "0 - 4"},
        {{5, 4, 3, 1, 0, 0, 0, 0, kPrintAllPages}, ServerErrc::PrintRange, "6 - 5"},
        {{0, 9, 4, 1, 0, 0, 0, 0, kPrintAllPages}, ServerErrc::PrintLevel, "nPSLevel"},
        {{0, 9, 0, 1, 0, 0, 0, 0, kPrintAllPages}, ServerErrc::PrintLevel, "nPSLevel"},
        {{0, 9, 3, 2, 0, 0, 0, 0, kPrintAllPages}, ServerErrc::PrintFlag, "bBinaryOk"},
        {{0, 9, 3, 1, 0, -1, 0, 0, kPrintAllPages}, ServerErrc::PrintFlag, "bReverse"},
        {{0, 9, 3, 1, 0, 0, 0, 7, kPrintAllPages}, ServerErrc::PrintFlag, "bEmitHalftones"},
        {{0, 9, 3, 1, 0, 0, 0, 0, -2}, ServerErrc::PrintPageOption, "iPageOption"},
        {{0, 0, 3, 1, 0, 0, 0, 0, kPrintEvenPages}, ServerErrc::PrintNoEvenPage, "偶数"},
        {{5, 5, 3, 1, 0, 0, 0, 0, kPrintOddPages}, ServerErrc::PrintNoOddPage, "奇数"},
    };
    for (const auto& c : cases) {
        auto job = preparePrintJob(c.request, 10);
        ASSERT_FALSE(job.ok()) << c.mentions;
        EXPECT_EQ(job.error().code, c.expected) << c.mentions;
        // An HRESULT is a signed 32-bit number whose top bit marks failure, so each failure code
        // is negative.
        EXPECT_LT(job.error().hresult, 0);
        EXPECT_TRUE(job.error().description.contains(QString::fromUtf8(c.mentions))) << job.error().description.toStdString();
    }
}

TEST(ServerError, NamesTheFileAndLeavesPlaceholdersInAPathAlone)
{
    // The path itself contains "%2". If the texts were filled in one after another, the error
    // number 5 could land inside the file name, so the path has to come through unchanged.
    const ServerError error = makeError(ServerErrc::FileReadFailed, "/tmp/100%2 done", {"5"});
    EXPECT_EQ(error.description, QString::fromUtf8("ファイル \"/tmp/100%2 done\" を読み取れません (エラー番号 5)。"));
    EXPECT_EQ(static_cast<std::uint32_t>(error.hresult), 0x8007001Eu);
    EXPECT_STREQ(error.name, "Folio.Error.FileReadFailed");
    EXPECT_EQ(describe(error, Language::English), QString::fromUtf8("Cannot read the file \"/tmp/100%2 done\" (error number 5)."));
    EXPECT_EQ(describe(error, Language::Japanese), error.description);
    EXPECT_EQ(static_cast<std::uint32_t>(makeError(ServerErrc::FileNotFound, "x").hresult), 0x80070002u);
}

// How a failure to open the file reads, by its errno; the path is named in every text.
TEST(FileError, EachFailureOfTheFileBecomesItsCodeAndReason)
{
    const struct {
        int error;
        std::uint32_t hresult;
        const char* reason;
    } cases[] = {
        {ENOENT, 0x80070002, "ファイルが見つかりません"},
        {ENOTDIR, 0x80070002, "ファイルが見つかりません"}, // a file on the way where a folder should be
        {EACCES, 0x80070005, "読み取りが許可されていません"},
        {EPERM, 0x80070005, "読み取りが許可されていません"},
        {EIO, 0x8007001E, "を読み取れません (エラー番号 5)"},
        {ELOOP, 0x8007001E, "を読み取れません (エラー番号 40)"},
        // The server's own want, never the file's.
        {EMFILE, 0x80070004, "サーバーのファイル記述子が足りません (エラー番号 24)"},
        {ENFILE, 0x80070004, "サーバーのファイル記述子が足りません (エラー番号 23)"},
        {ENOMEM, 0x8007000E, "メモリが足りません"},
    };
    for (const auto& c : cases) {
        const ServerError error = DocumentFile::fileError(c.error, "/srv/報告書.pdf");
        EXPECT_EQ(static_cast<std::uint32_t>(error.hresult), c.hresult) << std::strerror(c.error);
        EXPECT_TRUE(error.description.contains(QString::fromUtf8(c.reason))) << error.description.toStdString();
        EXPECT_TRUE(error.description.contains(QStringLiteral("/srv/報告書.pdf"))) << error.description.toStdString();
    }
}

// A file that its reader may not read, opened by a reader that is not root (the tests run as
// root, who may read anything: the check then runs in a child that has become nobody).
TEST(FileError, AFileTheReaderMayNotReadIsRefusedAsNotReadable)
{
    folio::test::ScratchDir dir; // readable by others
    const std::string path = dir.file("private.pdf");
    test::writeFile(path, test::simplePdf({{200, 200, {}}}));
    ASSERT_EQ(chmod(path.c_str(), 0000), 0);
    // Returns 0 when the file did open, which no expected code equals, so an open that should have
    // been refused shows up as a mismatch.
    auto refusal = [&] {
        auto opened = DocumentFile::openReadOnly(QString::fromStdString(path));
        if (opened)
            ::close(opened.value());
        return opened ? 0u : static_cast<std::uint32_t>(opened.error().hresult);
    };
    if (geteuid() != 0) {
        EXPECT_EQ(refusal(), 0x80070005u);
    } else {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order matters: changing the groups and the group id needs root's rights, which
            // setresuid gives up. The real, effective and saved ids are all set, so that the child
            // cannot return to root.
            const bool nobody = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
            // The result travels in the exit status: 0 refused as expected, 1 any other result, 2
            // could not change user. _exit ends the child here, without running the remaining
            // tests or the parent's exit handlers a second time.
            _exit(!nobody ? 2 : refusal() == 0x80070005u ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit status means something only if the child ended by itself; a child killed by a
        // signal fails here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 2 ? "could not become nobody" : "not refused as not readable");
    }
}

// A server that has used up its descriptors says so, and does not blame the file: the open runs in
// a child whose descriptor limit is what it has open already.
TEST(FileError, AServerWithoutDescriptorsLeftSaysSoAndBlamesNotTheFile)
{
    folio::test::ScratchDir dir;
    const std::string path = dir.file("fine.pdf");
    test::writeFile(path, test::simplePdf({{200, 200, {}}}));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        struct rlimit limit {static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(2);
        // Every free number below the limit taken too.
        while (dup(0) >= 0) {
        }
        auto opened = DocumentFile::openReadOnly(QString::fromStdString(path));
        _exit(!opened && static_cast<std::uint32_t>(opened.error().hresult) == 0x80070004u &&
                      opened.error().description.contains(QStringLiteral("ファイル記述子"))
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 2 ? "could not lower the limit" : "not said as the server's want");
}

// Whatever follows the language in the locale name makes no difference, and a bare "j" is not
// enough to count as Japanese. An empty name falls back to English.
TEST(ServerError, JapaneseForACallerWhoseLanguageIsJapaneseAndEnglishForEveryOther)
{
    const struct {
        const char* lang;
        Language language;
    } cases[] = {
        {"ja_JP.UTF-8", Language::Japanese}, {"ja", Language::Japanese}, {"ja_JP.eucJP", Language::Japanese},
        {"en_GB.UTF-8", Language::English},  {"C", Language::English},   {"", Language::English},
        {"j", Language::English},            {"de_DE", Language::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(languageOf(c.lang), c.language) << c.lang;
}

// server/README.md's table of what each method answers with nothing open is the server's table,
// row for row, so that the two cannot drift apart.
TEST(MethodsWithoutDocument, TheReadmeSaysWhatTheTableSays)
{
    std::vector<std::string> fromTable;
    for (const auto& row : kMethodsWithoutDocument) {
        const char* answer = row.answer == WithoutDocument::Fails   ? "fails with `0x80040205`"
                             : row.answer == WithoutDocument::False ? "`VARIANT_FALSE`"
                                                                    : "-1";
        // Builds the row exactly as the table in the text writes it, backquotes and spaces
        // included, since the lines are compared as whole strings. The lengths are passed along
        // because the names are taken as data and size.
        fromTable.push_back("| `" + QString::fromUtf16(row.interface.data(), static_cast<qsizetype>(row.interface.size())).toStdString() +
                            "." + QString::fromUtf16(row.method.data(), static_cast<qsizetype>(row.method.size())).toStdString() + "` | " +
                            answer + " |");
    }
    std::ifstream readme(FOLIO_SERVER_README);
    ASSERT_TRUE(readme) << FOLIO_SERVER_README;
    std::vector<std::string> fromReadme;
    bool inTable = false;
    // Collects rows only between the exact heading line and the next empty line. The dashed line
    // under the heading does not begin with "| `" and is passed over. If the heading is reworded,
    // no rows are found and the comparison fails.
    for (std::string line; std::getline(readme, line);) {
        if (line == "| method | with nothing open |")
            inTable = true;
        else if (inTable && line.rfind("| `", 0) == 0)
            fromReadme.push_back(line);
        else if (inTable && line.empty())
            break;
    }
    EXPECT_EQ(fromReadme, fromTable);
}

TEST(ServerError, EveryCodeHasItsOwnRowAndName)
{
    std::set<std::string> names;
    // The server's own codes (0x800402xx) tell a caller what failed, so no two failures share one;
    // the one pair that does is the same failure seen twice: no display to show on.
    std::map<std::int32_t, std::string> ownCodes;
    const std::set<std::string> noDisplay {"Folio.Error.DisplayUnavailable", "Folio.Error.NoDisplay"};
    for (int code = 0; code <= static_cast<int>(ServerErrc::SaveFailed); ++code) {
        const ServerError error = makeError(static_cast<ServerErrc>(code), "p", {"a", "b", "c"});
        EXPECT_EQ(static_cast<int>(error.code), code) << "a code without a row";
        EXPECT_LT(error.hresult, 0) << error.name;
        EXPECT_TRUE(names.insert(error.name).second) << "two codes named " << error.name;
        if ((static_cast<std::uint32_t>(error.hresult) & 0xFFFFFF00u) == 0x80040200u) {
            const auto [other, added] = ownCodes.emplace(error.hresult, error.name);
            EXPECT_TRUE(added || (noDisplay.count(other->second) && noDisplay.count(error.name)))
                << error.name << " and " << other->second << " share " << std::hex << error.hresult;
        }
        EXPECT_FALSE(error.description.isEmpty()) << error.name;
        // Every row has its English words too, and they are English.
        const QString english = describe(error, Language::English);
        EXPECT_FALSE(english.isEmpty()) << error.name;
        EXPECT_TRUE(std::all_of(english.begin(), english.end(), [](QChar c) { return c.unicode() < 0x80; }))
            << error.name << ": " << english.toStdString();
        EXPECT_NE(english, error.description) << error.name;
    }
}

// Other programs match failures by name and code, so the table in doc/automation.md must name every
// failure of the server's table with its code, and nothing the server does not answer.
TEST(ServerError, TheDocumentationForOtherProgramsNamesEveryFailureWithItsCode)
{
    auto documented = folio::test::documentedFailures(FOLIO_AUTOMATION_DOC);
    ASSERT_FALSE(documented.empty()) << FOLIO_AUTOMATION_DOC;
    for (const ServerErrorName& row : serverErrorNames()) {
        const auto it = documented.find(row.name);
        if (it == documented.end()) {
            ADD_FAILURE() << row.name << " is missing from the documentation's table of failures";
            continue;
        }
        EXPECT_EQ(it->second, row.hresult) << row.name << ": the documentation gives another code";
        documented.erase(it);
    }
    // The runtime's names (Folio.COM.*) are held to its own table by its tests.
    for (const auto& [name, code] : documented)
        EXPECT_EQ(name.rfind("Folio.COM.", 0), 0u) << name << " is documented, but the server has no such failure";
}

} // namespace
} // namespace folio::server

// The application object has to exist before any test runs the event loop. Tests defined further
// down are run as well, because they register themselves before main starts.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace folio::server {
namespace {

// A page of many small filled shapes in many colours, like a detailed drawing.
test::SimplePage manyShapes(int columns, int rows)
{
    // The steps of 14 and 19 leave gaps between shapes of 11 by 15, so none overlap. With 40 by 40
    // the last one ends at 577 across and 776 down, still inside the default page of 600 by 800; a
    // larger grid would run off it.
    test::SimplePage page;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            page.blocks.push_back({20.0 + x * 14, 20.0 + y * 19, 11, 15,
                                   static_cast<std::uint32_t>((x * 7919 + y * 104729) & 0xffffff)});
    return page;
}

// Reuses the scheduler fixture's helpers but replaces its SetUp without calling it, so document
// here has just two pages: page 0 with 1600 shapes and page 1 with 9.
class BandTest : public SchedulerTest {
protected:
    void SetUp() override
    {
        const std::string path = dir.file("shapes.pdf");
        test::writeFile(path, test::simplePdf({manyShapes(40, 40), manyShapes(3, 3)}));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto opened = engine->open(fd);
        ::close(fd);
        ASSERT_TRUE(opened.ok());
        document = opened.value();
    }

    RenderJob urgentJob(int page, double scale) const
    {
        RenderJob job = renderJob(page, scale);
        job.urgent = true;
        return job;
    }

    // Draws on the test's own thread, past the scheduler, to give the picture that the joined
    // bands have to match. The check inside is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    PageImage drawnWhole(const RenderJob& job) const
    {
        PageImage image = PageImage::allocate(job.region.width, job.region.height);
        EXPECT_TRUE(document->render(job.page, job.scale, job.region, image.buffer()).ok());
        return image;
    }
};

TEST_F(BandTest, OnlyPagesOfManyPathsAreWorthDrawingInBands)
{
    // The two pages differ only in their number of shapes, 1600 against 9, so the answer has to
    // come from the page's content. A page number outside the document gives false instead of an
    // error.
    EXPECT_TRUE(document->drawsFasterInBands(0));
    EXPECT_FALSE(document->drawsFasterInBands(1));
    EXPECT_FALSE(document->drawsFasterInBands(2)); // past the end
    EXPECT_FALSE(document->drawsFasterInBands(-1));

    // Every band would decode the picture again.
    const std::string path = dir.file("picture.pdf");
    test::writeFile(path, test::imagePdf(1, 64));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto picture = engine->open(fd);
    ::close(fd);
    ASSERT_TRUE(picture.ok());
    EXPECT_FALSE(picture.value()->drawsFasterInBands(0));
}

TEST_F(BandTest, AnUrgentPageDrawnInBandsComesBackOnceAndAsIfDrawnWhole)
{
    RenderScheduler scheduler(4);
    std::vector<RenderOutcome> outcomes;
    const auto client = scheduler.addClient([&](RenderOutcome outcome) { outcomes.push_back(std::move(outcome)); });
    // Scales that do not divide the page into equal bands, and a part of a page as large pages
    // are drawn.
    const std::vector<RenderJob> jobs = [&] {
        std::vector<RenderJob> list {urgentJob(0, 3.37), urgentJob(0, 2.9)};
        RenderJob part = urgentJob(0, 2.0);
        // At scale 2.0 the page is 1200 by 1600 pixels, and this part spans 130 to 741 by 257 to
        // 1060, clear of every edge. Bands that ignored the region's offset would show up in the
        // pixel comparison.
        part.region = {130, 257, 611, 803};
        list.push_back(part);
        return list;
    }();
    for (const RenderJob& job : jobs) {
        outcomes.clear();
        scheduler.setQueue(client, {job});
        // Comparing addresses picks out the first job; it works because the loop takes references
        // into the vector and not copies.
        if (&job == &jobs.front()) {
            // Asked again while it is being drawn (the whole page at the largest scale takes far
            // longer than the pause): still one outcome, and the bands under way are not dropped.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            scheduler.setQueue(client, {job});
        }
        processUntil([&] { return !outcomes.empty(); });
        // The wait above ends at the first outcome. This pause and one more turn of the event loop
        // give a wrongly repeated outcome the chance to arrive before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QCoreApplication::processEvents();
        ASSERT_EQ(outcomes.size(), 1u) << "scale " << job.scale;
        ASSERT_FALSE(outcomes[0].error);
        EXPECT_EQ(outcomes[0].job.region, job.region);
        EXPECT_TRUE(samePixels(outcomes[0].image, drawnWhole(job))) << "scale " << job.scale;
    }
    scheduler.removeClient(client);
}

TEST_F(BandTest, AClientRemovedWhileItsPageIsDrawnInBandsHearsNothing)
{
    RenderScheduler scheduler(4);
    int heard = 0;
    const auto client = scheduler.addClient([&](RenderOutcome) { ++heard; });
    scheduler.setQueue(client, {urgentJob(0, 3.0)});
    // A short pause so that drawing can begin before the client goes; without it the job might be
    // dropped before any band had started.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    scheduler.removeClient(client);
    // Leaves time for bands under way to end. Their result, if one were sent, would be delivered
    // by the processEvents call that follows, so the count is read only after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QCoreApplication::processEvents();
    EXPECT_EQ(heard, 0);
}

} // namespace
} // namespace folio::server
