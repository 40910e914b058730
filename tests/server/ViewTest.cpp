// SPDX-License-Identifier: AGPL-3.0-or-later
// The document session and its view inside a real X server: a host window of the test's own
// stands in for the viewer's panel, and what the view shows is read back as pixels.

#include "server/document/DocumentSession.h"
#include "server/document/FileWatcher.h"
#include "server/view/XDisplay.h"
#include "server/view/HostWindow.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/HostilePdf.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/fixtures/TextPdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"
#include "tests/server/OpenInSession.h"
#include "tests/server/XHost.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace folio::server {
namespace {

using fixtures::FixtureKind;
using namespace std::chrono_literals;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

bool near(std::uint32_t a, std::uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 3)
            return false;
    }
    return true;
}

std::uint32_t rgb(const fixtures::Rgb& c)
{
    return (std::uint32_t {c.r} << 16) | (std::uint32_t {c.g} << 8) | c.b;
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x.connected())
            GTEST_SKIP() << "needs an X display (DISPLAY)";
        services = std::make_unique<DocumentServices>(limits);
    }

    std::string marked(const std::string& name, int pages, const std::string& title = "Marked", double width = 595, double height = 842)
    {
        const std::string path = dir.file(name);
        fixtures::writeFixture(path, {FixtureKind::Pdf, pages, title, width, height});
        return path;
    }

    std::string file(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir.file(name);
        test::writeFile(path, bytes);
        return path;
    }

    static bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The part of the view that is not background: the page as shown.
    Rect pageOnScreen(std::uint32_t view)
    {
        QSize size;
        const auto pixels = x.pixels(view, &size);
        int x0 = size.width(), y0 = size.height(), x1 = -1, y1 = -1;
        for (int y = 0; y < size.height(); ++y) {
            for (int xx = 0; xx < size.width(); ++xx) {
                if (pixels[static_cast<std::size_t>(y) * size.width() + xx] != (kViewBackground & 0xffffff)) {
                    x0 = std::min(x0, xx), y0 = std::min(y0, y), x1 = std::max(x1, xx), y1 = std::max(y1, y);
                }
            }
        }
        return x1 < 0 ? Rect {} : Rect {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }

    std::uint32_t pixelAt(std::uint32_t view, int px, int py)
    {
        QSize size;
        const auto pixels = x.pixels(view, &size);
        if (px < 0 || py < 0 || px >= size.width() || py >= size.height())
            return 0xdeadbe;
        return pixels[static_cast<std::size_t>(py) * size.width() + px];
    }

    // Whether the view shows the fixture's page `page` (0-based): its block in its colour, where
    // the page on screen puts it.
    bool showsMarkedPage(std::uint32_t view, int page)
    {
        const Rect shown = pageOnScreen(view);
        if (shown.width == 0)
            return false;
        const fixtures::PageMark mark = fixtures::pageMark(page + 1);
        const int cx = shown.x + static_cast<int>((mark.left + mark.right) / 2 * shown.width);
        const int cy = shown.y + static_cast<int>((mark.top + mark.bottom) / 2 * shown.height);
        return near(pixelAt(view, cx, cy), rgb(mark.colour));
    }

    std::uint32_t viewOf(std::uint32_t host)
    {
        return x.findByClass(host, kViewWindowClass).value_or(0);
    }

    ServerLimits limits;
    folio::test::ScratchDir dir;
    test::XHost x;
    std::unique_ptr<DocumentServices> services;
};

TEST_F(ViewTest, OpensIntoTheHostAsAChildOfItsClassSizedToTheHostShowingTheFirstPage)
{
    const std::uint32_t host = x.createWindow({640, 480});
    DocumentSession session(*services);
    auto opened = test::openIn(session, {QString::fromStdString(marked("ten.pdf", 10, "Ten marked pages")), host, 0, 1, 100});
    ASSERT_TRUE(opened.ok()) << opened.error().description.toStdString();

    // Known to the X server when the call returns, before any event has been processed.
    const auto children = x.children(host);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(x.windowClass(children[0]), kViewWindowClass);
    EXPECT_EQ(x.size(children[0]), QSize(640, 480));
    EXPECT_EQ(children[0], session.view()->windowId());

    EXPECT_EQ(session.view()->pageCount(), 10);
    EXPECT_EQ(session.view()->page(), 0);
    EXPECT_EQ(session.title(), "Ten marked pages");
    EXPECT_TRUE(pump([&] { return showsMarkedPage(children[0], 0); }));
    // Fit page: the page's height is the window's, centred across.
    const Rect shown = pageOnScreen(children[0]);
    EXPECT_EQ(shown.height, 480);
    EXPECT_NEAR(shown.x + shown.width / 2, 320, 1);
}

TEST_F(ViewTest, TheTitleFallsBackToTheFileName)
{
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("untitled.pdf", 1, "")), host, 0, 1, 100}).ok());
    EXPECT_EQ(session.title(), "untitled.pdf");
}

TEST_F(ViewTest, RefusesWhatCannotBeShownNamingTheFileAndTheReasonAndLeavesNothingOpen)
{
    const std::uint32_t host = x.createWindow({400, 300});
    const std::uint32_t gone = x.createWindow({50, 50});
    x.destroyWindow(gone);
    const std::string fifo = dir.file("pipe.pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = dir.file("socket.pdf");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_directory(dir.file("folder.pdf"));
    const std::string good = marked("good.pdf", 3);

    const struct {
        const char* name;
        std::string path;
        std::uint32_t window;
        std::uint32_t hresult;
        const char* reason;
    } cases[] = {
        {"missing", dir.file("missing.pdf"), host, 0x80070002, "見つかりません"},
        {"missing folder", dir.file("no/such.pdf"), host, 0x80070002, "見つかりません"},
        {"empty path", "", host, 0x80070002, "見つかりません"},
        {"folder", dir.file("folder.pdf"), host, 0x80070057, "フォルダー"},
        {"pipe", fifo, host, 0x80070057, "名前付きパイプ"},
        {"socket", socketPath, host, 0x80070057, "ソケット"},
        {"device", "/dev/null", host, 0x80070057, "デバイス"},
        {"text", file("text.pdf", fixtures::makeFixture({FixtureKind::Text, 1, "", 595, 842})), host, 0x80040201, "PDF 文書ではありません"},
        {"empty file", file("empty.pdf", ""), host, 0x80040201, "PDF 文書ではありません"},
        {"damaged", file("damaged.pdf", "%PDF-1.4\n" + std::string(3000, '\x01')), host, 0x80040202, "修復できません"},
        {"password", file("locked.pdf", test::encryptedPdf(test::simplePdf({{}}), "pw")), host, 0x80040203, "パスワード"},
        {"no pages", file("nopages.pdf", test::simplePdf({})), host, 0x80040204, "ページがありません"},
        {"no window", good, 0, 0x80070578, "0x00000000 はウィンドウではありません"},
        {"destroyed window", good, gone, 0x80070578, "はウィンドウではありません。ツールキットが作るウィンドウは、先に X サーバー上にできている必要があります。ID を渡す前に、ツールキットをフラッシュまたは同期してください。"},
    };
    for (const auto& c : cases) {
        DocumentSession session(*services);
        auto opened = test::openIn(session, {QString::fromStdString(c.path), c.window, 0, 1, 100});
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(static_cast<std::uint32_t>(opened.error().hresult), c.hresult) << c.name;
        const QString description = opened.error().description;
        EXPECT_TRUE(description.contains(QString::fromStdString(c.path))) << c.name << ": " << description.toStdString();
        EXPECT_TRUE(description.contains(QString::fromUtf8(c.reason))) << c.name << ": " << description.toStdString();
        EXPECT_FALSE(session.isOpen()) << c.name;
        EXPECT_EQ(session.view(), nullptr) << c.name;
        EXPECT_TRUE(x.children(host).empty()) << c.name;
    }
    close(sock);
}

TEST_F(ViewTest, AFailedOpenKeepsTheDocumentShownBefore)
{
    const std::uint32_t host = x.createWindow({400, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("first.pdf", 4, "First")), host, 2, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    EXPECT_FALSE(test::openIn(session, {QString::fromStdString(dir.file("missing.pdf")), host, 0, 1, 100}).ok());
    EXPECT_EQ(session.title(), "First");
    EXPECT_EQ(session.view()->page(), 2);
    EXPECT_EQ(x.children(host), std::vector<std::uint32_t> {view});
    EXPECT_FALSE(test::openIn(session, {QString::fromStdString(marked("bad-zoom.pdf", 1)), host, 0, 7, 100}).ok());
    EXPECT_EQ(session.title(), "First");

    // A successful open replaces it: one view, the new document's.
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("second.pdf", 2, "Second")), host, 0, 1, 100}).ok());
    EXPECT_EQ(session.title(), "Second");
    EXPECT_EQ(x.children(host).size(), 1u);
}

TEST_F(ViewTest, PagesWithinTheDocumentAndRefusesPagesOutsideIt)
{
    const std::uint32_t host = x.createWindow({500, 500});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("twelve.pdf", 12)), host, 3, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    EXPECT_EQ(session.view()->page(), 3);
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 3); }));

    EXPECT_TRUE(session.view()->goTo(11));
    EXPECT_EQ(session.view()->page(), 11);
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 11); }));
    for (int outside : {12, -1, 1000000}) {
        EXPECT_FALSE(session.view()->goTo(outside)) << outside;
        EXPECT_EQ(session.view()->page(), 11);
    }
    EXPECT_TRUE(session.view()->goTo(0));
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 0); }));
}

TEST_F(ViewTest, KeysPageThroughTheDocument)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("keys.pdf", 6)), host, 0, 1, 100}).ok());
    ViewWindow* view = session.view();
    const struct {
        WinKey key;
        bool shift;
        int expected;
    } steps[] = {
        {WinKey::PageDown, false, 1}, {WinKey::Space, false, 2}, {WinKey::Down, false, 3},  {WinKey::Right, false, 4},
        {WinKey::End, false, 5},      {WinKey::PageDown, false, 5}, {WinKey::PageUp, false, 4}, {WinKey::Space, true, 3},
        {WinKey::Up, false, 2},       {WinKey::Left, false, 1},  {WinKey::Home, false, 0},  {WinKey::PageUp, false, 0},
    };
    for (const auto& step : steps) {
        view->winKey(step.key, step.shift);
        EXPECT_EQ(session.view()->page(), step.expected) << "key " << static_cast<int>(step.key);
    }
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view->windowId(), 0); }));
}

TEST_F(ViewTest, ReadingDownAPageLargerThanTheWindowScrollsBeforeItTurns)
{
    const std::uint32_t host = x.createWindow({400, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("tall.pdf", 3)), host, 0, 2, 100}).ok()); // fit width
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    int turnsAfter = 0;
    while (session.view()->page() == 0 && turnsAfter < 20) {
        EXPECT_TRUE(session.view()->readPageDown());
        ++turnsAfter;
    }
    // 595 x 842 at 400 wide is 567 high: one step down to the bottom, then the next page, shown
    // from its top once its size is known (it is measured off this thread).
    EXPECT_EQ(turnsAfter, 2);
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    EXPECT_EQ(session.view()->scrollPosition().y(), 0);
    EXPECT_TRUE(session.view()->readPageUp());
    EXPECT_EQ(session.view()->page(), 0);
    EXPECT_EQ(session.view()->scrollPosition().y(), 567 - 300); // the previous page's bottom
}

TEST_F(ViewTest, EachZoomTypeGivesThePageItsSizeAndFitTypesFollowTheWindow)
{
    // 600 x 800 points with a red block from 150 to 450 across: the content is 300 points wide.
    const std::string path = file("blocks.pdf", test::simplePdf({{600, 800, {{150, 100, 300, 600, 0xff0000}}}}));
    const std::uint32_t host = x.createWindow({640, 480});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 0, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    const double dpi = session.view()->dotsPerInch();

    const struct {
        int type, percent;
        int width, height; // of the page on screen, clipped by the window
        int zoomPercent;
    } cases[] = {
        {1, 100, 360, 480, static_cast<int>(std::lround(480.0 / 800 * 72 / dpi * 100))},
        {2, 0, 640, 480, static_cast<int>(std::lround(640.0 / 600 * 72 / dpi * 100))},
        {3, 0, 360, 480, static_cast<int>(std::lround(480.0 / 800 * 72 / dpi * 100))},
        {0, 50, static_cast<int>(std::ceil(300 * dpi / 72 - 0.001)), static_cast<int>(std::ceil(400 * dpi / 72 - 0.001)), 50},
        {0, 100, 640, 480, 100},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(session.view()->setZoom({static_cast<ZoomType>(c.type), c.percent})) << c.type;
        EXPECT_EQ(static_cast<int>(session.view()->zoom().type), c.type);
        ASSERT_TRUE(pump([&] { return session.view()->isSharp(); })) << c.type;
        ASSERT_TRUE(pump([&] {
            const Rect shown = pageOnScreen(view);
            return shown.width == std::min(c.width, 640) && shown.height == std::min(c.height, 480);
        })) << "zoom type " << c.type << " " << c.percent << ": " << pageOnScreen(view).width << "x" << pageOnScreen(view).height;
        EXPECT_EQ(session.view()->effectivePercent(), c.zoomPercent) << c.type;
    }

    // Fit visible width: the block, and nothing but the block, spans the window's width.
    ASSERT_TRUE(session.view()->setZoom({ZoomType::FitVisibleWidth, 0}));
    ASSERT_TRUE(pump([&] { return near(pixelAt(view, 1, 200), 0xff0000) && near(pixelAt(view, 638, 200), 0xff0000); }))
        << std::hex << pixelAt(view, 1, 200) << " " << pixelAt(view, 638, 200);
    EXPECT_EQ(session.view()->effectivePercent(), static_cast<int>(std::lround(640.0 / 300 * 72 / dpi * 100)));

    // The viewer resizes the view: a fit type is applied to the new size, sharply.
    ASSERT_TRUE(session.view()->setZoom({ZoomType::FitPage, 0}));
    x.resize(view, {320, 200});
    ASSERT_TRUE(pump([&] {
        const Rect shown = pageOnScreen(view);
        return shown.height == 200 && shown.width == 150 && session.view()->isSharp();
    })) << pageOnScreen(view).width << "x" << pageOnScreen(view).height;
}

TEST_F(ViewTest, AZoomToTheContentsWidthShowsSharpAtOnceOnAPageThatWasOnShowForAMoment)
{
    // Three pages of 600 x 800 points, each with a red block from 150 to 450 across.
    const test::SimplePage page {600, 800, {{150, 100, 300, 600, 0xff0000}}};
    const std::string path = file("blocks.pdf", test::simplePdf({page, page, page}));
    const std::uint32_t host = x.createWindow({640, 480});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 1, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    // The reader looks at the page; the neighbours, then the zoom's first view, are drawn.
    pump([] { return false; }, 500ms);

    const int widthPercent = static_cast<int>(std::lround(640.0 / 300 * 72 / session.view()->dotsPerInch() * 100));
    ASSERT_NE(session.view()->effectivePercent(), widthPercent);
    ASSERT_TRUE(session.view()->setZoom({ZoomType::FitVisibleWidth, 0}));
    // Laid out and sharp within the call, before any drawing thread has had a turn.
    EXPECT_EQ(session.view()->effectivePercent(), widthPercent);
    EXPECT_TRUE(session.view()->isSharp());
    const int frames = session.view()->sharpFrames();
    ASSERT_TRUE(pump([&] { return session.view()->sharpFrames() > frames; }));
    // Zoomed from the whole page, the view starts at the page's top: the block begins 100 points
    // (213 pixels) down.
    EXPECT_TRUE(near(pixelAt(view, 1, 400), 0xff0000) && near(pixelAt(view, 638, 400), 0xff0000))
        << std::hex << pixelAt(view, 1, 400) << " " << pixelAt(view, 638, 400);
    // The rest of the page is drawn after that; the part on show is not painted again.
    const int shown = session.view()->sharpFrames();
    pump([] { return false; }, 500ms);
    EXPECT_EQ(session.view()->sharpFrames(), shown);
}

TEST_F(ViewTest, APageShownSmallerThanBeforeLeavesOnlyBackgroundAroundIt)
{
    // Each page first fills the window at 200 %, then fits it: what the larger page showed
    // outside the smaller one must be painted over on every side.
    const struct {
        const char* name;
        double width, height;                 // points
        int x, y, shownWidth, shownHeight; // the fitted page in the 640x480 window
    } cases[] = {
        {"tall page", 600, 800, 140, 0, 360, 480},
        {"wide page", 800, 400, 0, 80, 640, 320},
    };
    const std::uint32_t host = x.createWindow({640, 480});
    DocumentSession session(*services);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(std::string(c.name) + ".pdf", test::simplePdf({{c.width, c.height, {{0, 0, c.width / 4, c.height / 4, 0x0000ff}}}}));
        ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 0, 0, 200}).ok());
        const std::uint32_t view = session.view()->windowId();
        ASSERT_TRUE(pump([&] { return session.view()->isSharp() && pageOnScreen(view).width == 640; }));
        ASSERT_TRUE(session.view()->setZoom({ZoomType::FitPage, 0}));
        ASSERT_TRUE(pump([&] {
            const Rect shown = pageOnScreen(view);
            return session.view()->isSharp() && shown.x == c.x && shown.y == c.y && shown.width == c.shownWidth && shown.height == c.shownHeight;
        })) << pageOnScreen(view).x << "," << pageOnScreen(view).y << " " << pageOnScreen(view).width << "x" << pageOnScreen(view).height;
    }
}

TEST_F(ViewTest, AnOpenCanStartAtAnyPageAndZoom)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("start.pdf", 8)), host, 6, 0, 25}).ok());
    EXPECT_EQ(session.view()->page(), 6);
    EXPECT_EQ(session.view()->effectivePercent(), 25);
    EXPECT_TRUE(pump([&] { return showsMarkedPage(session.view()->windowId(), 6); }));
    // A page larger than the window starts at the corner asked for, in points of the page.
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("corner.pdf", 2)), host, 0, 0, 200, 100, 50}).ok());
    const double scale = 2 * session.view()->dotsPerInch() / 72;
    EXPECT_EQ(session.view()->scrollPosition(), QPoint(static_cast<int>(std::lround(50 * scale)), static_cast<int>(std::lround(100 * scale))));
    // A page past the end starts at the last page.
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("start2.pdf", 8)), host, 99, 1, 100}).ok());
    EXPECT_EQ(session.view()->page(), 7);
}

TEST_F(ViewTest, ADestroyedHostClosesTheView)
{
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    bool told = false;
    session.onClosedByHost = [&] { told = true; };
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("crash.pdf", 3)), host, 0, 1, 100}).ok());
    x.destroyWindow(host);
    EXPECT_TRUE(pump([&] { return !session.isOpen(); }));
    EXPECT_TRUE(told);
    EXPECT_EQ(session.view(), nullptr);
    EXPECT_EQ(services->cache().count(), 0u);
}

TEST_F(ViewTest, AHostWithTheIdOfAnEarlierDestroyedWindowStaysOpen)
{
    const std::string path = marked("reuse.pdf", 2);
    std::uint32_t first = 0;
    {
        // A viewer that showed a document and went, taking its windows with it.
        test::XHost earlier;
        first = earlier.createWindow({200, 200});
        DocumentSession session(*services);
        ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), first, 0, 1, 100}).ok());
        session.close();
    }
    // The next client's first window usually gets the same id.
    test::XHost later;
    const std::uint32_t second = later.createWindow({200, 200});
    if (second != first)
        GTEST_SKIP() << "the X server did not reuse the window id";
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), second, 0, 1, 100}).ok());
    pump([] { return false; }, 300ms);
    EXPECT_TRUE(session.isOpen()) << "the earlier window's destruction was taken for this one's";
}

TEST_F(ViewTest, ClosingRemovesTheViewFromTheHost)
{
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("close.pdf", 2)), host, 0, 1, 100}).ok());
    session.close();
    EXPECT_TRUE(pump([&] { return x.children(host).empty(); }));
    EXPECT_EQ(session.view(), nullptr);
    EXPECT_EQ(session.title(), "");
}

// Hidden and shown again (the caller's Hide and Show), the view paints its page again when the X
// server asks: the request that shows it waits for the X server, which has asked by then.
TEST_F(ViewTest, AViewHiddenAndShownAgainShowsItsPage)
{
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("shown.pdf", 2)), host, 1, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    ASSERT_TRUE(pump([&] { return showsMarkedPage(view, 1); }));
    // Nothing more is asked of the view: its neighbours and the zoom's first view are drawn.
    pump([] { return false; }, 500ms);
    session.view()->setShown(false);
    ASSERT_FALSE(x.viewable(view));
    session.view()->setShown(true);
    ASSERT_TRUE(x.viewable(view));
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 1); }, 2s));
}

TEST_F(ViewTest, TheEngineGivesBackWhatItKeptOnceTheLastDocumentClosesNotWhileOneIsOpen)
{
    const std::uint32_t host = x.createWindow({600, 600});
    DocumentSession session(*services);
    const std::string pictures = file("pictures.pdf", test::imagePdf(4, 700));
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(pictures), host, 0, 1, 100}).ok());
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    for (int page = 1; page < 4; ++page) {
        ASSERT_TRUE(session.view()->goTo(page));
        ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    }
    const std::size_t kept = services->engine().heldBytes();
    ASSERT_GT(kept, 3u * 700 * 700 * 3) << "the decoded pictures are kept for drawing again";

    // Another document opened in the same session closes this one; the engine keeps its memory
    // for the document now open.
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(pictures), host, 0, 1, 100}).ok());
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    const std::size_t reopened = services->engine().heldBytes();
    pump([] { return false; }, 400ms);
    EXPECT_GT(services->engine().heldBytes() + 700u * 700 * 3, reopened) << "a decoded picture of the open document went";

    session.close();
    EXPECT_TRUE(pump([&] { return services->engine().heldBytes() < (1u << 20); }, 3s)) << services->engine().heldBytes();
}

TEST_F(ViewTest, AClickTakesTheKeyboardFocusAndKeysWheelAndDraggingThenReachTheViewThroughTheXServer)
{
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("focus.pdf", 4)), host, 0, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    const std::string window = " --window " + std::to_string(view);
    pump([&] { return session.view()->isSharp(); });
    int status = 0;
    // xdotool clicks, types and turns the wheel through XTEST, as a user would.
    folio::test::shell("xdotool mousemove" + window + " 150 150 click 1", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(pump([&] { return x.focus() == view; })) << x.focus() << " != " << view;
    const struct {
        const char* input;
        int page;
    } steps[] = {
        {"key Next", 1},       // keys typed now reach the view
        {"click 5", 2},        // a notch down at the bottom of a page that fits turns it
        {"key shift+space", 1}, // the shift key counts
        {"click 4", 0},
        {"key KP_End", 3},     // the keypad's keys as well
    };
    for (const auto& step : steps) {
        folio::test::shell(std::string("xdotool ") + step.input, &status);
        EXPECT_TRUE(pump([&] { return session.view()->page() == step.page; })) << step.input << ": " << session.view()->page();
    }
    // Dragging a page larger than the window scrolls it by as much as the pointer moved.
    ASSERT_TRUE(session.view()->setZoom({ZoomType::FixedScale, 400}));
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    const QPoint before = session.view()->scrollPosition();
    folio::test::shell("xdotool mousemove" + window + " 200 200 mousedown 1 mousemove" + window + " 150 120 mouseup 1", &status);
    EXPECT_TRUE(pump([&] { return session.view()->scrollPosition() == before + QPoint(50, 80); }))
        << session.view()->scrollPosition().x() << "," << session.view()->scrollPosition().y();
}

TEST_F(ViewTest, ThePictureIsTheSameThroughSharedMemoryAndThroughTheSocketAndEachDisplaysConnectionGoesWithItsLastView)
{
    const std::string path = marked("ways.pdf", 2);
    std::vector<std::uint32_t> seen[2];
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared memory" : "socket");
        // The earlier tests' views have gone, and with them the connection to their display: the
        // next view opens a new one, which reads the switch.
        ASSERT_EQ(XDisplay::openCount(), 0u);
        if (!shared)
            setenv("FOLIO_SERVER_NO_SHM", "1", 1);
        const std::uint32_t host = x.createWindow({320, 240});
        {
            DocumentSession session(*services);
            ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 1, 1, 100}).ok());
            EXPECT_EQ(XDisplay::openCount(), 1u);
            ASSERT_TRUE(pump([&] { return session.view()->isSharp() && session.view()->sharpFrames() > 0; }));
            session.view()->sync();
            EXPECT_EQ(session.view()->sharesMemory(), shared);
            seen[shared] = x.pixels(session.view()->windowId());
            EXPECT_TRUE(showsMarkedPage(session.view()->windowId(), 1));
        }
        unsetenv("FOLIO_SERVER_NO_SHM");
        x.destroyWindow(host);
    }
    EXPECT_EQ(XDisplay::openCount(), 0u);
    EXPECT_TRUE(seen[0] == seen[1]);
}

TEST_F(ViewTest, TheRenderedPageCacheStaysWithinItsBound)
{
    limits.renderCacheBytes = 4u << 20;
    services = std::make_unique<DocumentServices>(limits);
    const std::uint32_t host = x.createWindow({600, 600});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("many.pdf", 40)), host, 0, 1, 100}).ok());
    for (int page = 0; page < 40; ++page) {
        ASSERT_TRUE(session.view()->goTo(page));
        ASSERT_TRUE(pump([&] { return showsMarkedPage(session.view()->windowId(), page); })) << page;
        EXPECT_LE(services->cache().bytes(), limits.renderCacheBytes);
    }
}

TEST_F(ViewTest, ShowsARealManualFromEndToEnd)
{
    const std::string manual = "/usr/share/R/doc/manual/fullrefman.pdf";
    if (!std::filesystem::exists(manual))
        GTEST_SKIP() << manual << " is missing (Debian package r-doc-pdf)";
    const std::uint32_t host = x.createWindow({800, 600});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(manual), host, 0, 1, 100}).ok());
    EXPECT_GT(session.view()->pageCount(), 2000);
    EXPECT_FALSE(session.title().isEmpty());
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    ASSERT_TRUE(session.view()->goTo(session.view()->pageCount() - 1));
    // The last page is drawn: something on it is darker than paper.
    EXPECT_TRUE(pump([&] {
        const auto pixels = x.pixels(session.view()->windowId());
        return session.view()->isSharp() && std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p & 0xff) < 0x40; });
    }));
    EXPECT_EQ(pageOnScreen(session.view()->windowId()).height, 600);
}

// Real manuals zoomed from the whole page to actual size on their first and third pages, as the
// viewer's buttons do: each page shows its top left corner, so that its left margin and the start
// of its lines are on show, wherever the lines start on the page.
TEST_F(ViewTest, ZoomingRealManualsFromTheWholePageShowsTheTopLeftOfEveryPage)
{
    int tried = 0;
    for (const char* manual : {"/usr/share/R/doc/manual/R-FAQ.pdf", "/usr/share/R/doc/manual/R-intro.pdf"}) {
        SCOPED_TRACE(manual);
        if (!std::filesystem::exists(manual))
            continue;
        ++tried;
        const std::uint32_t host = x.createWindow({683, 476});
        DocumentSession session(*services);
        ASSERT_TRUE(test::openIn(session, {QString::fromUtf8(manual), host, 0, 1, 100}).ok());
        ViewWindow& view = *session.view();
        for (const int page : {0, 2}) {
            SCOPED_TRACE("page " + std::to_string(page + 1));
            ASSERT_TRUE(view.setZoom({ZoomType::FitPage, 0}));
            ASSERT_TRUE(view.goTo(page));
            ASSERT_TRUE(pump([&] { return view.placedCurrent() && view.isSharp(); }));
            ASSERT_TRUE(view.setZoom({ZoomType::FixedScale, 100}));
            ASSERT_TRUE(pump([&] { return view.placedCurrent() && view.isSharp(); }));
            EXPECT_EQ(view.scrollPosition(), QPoint(0, 0));
            // The first ink from the left is where the page's content starts, at actual size.
            const auto content = session.file()->engine()->contentBounds(page);
            ASSERT_TRUE(content.ok());
            const int contentLeft = static_cast<int>(content.value().x0 * 96 / 72);
            QSize size;
            const auto pixels = x.pixels(view.windowId(), &size);
            int firstInk = size.width();
            for (int y = 0; y < size.height(); ++y)
                for (int x0 = 0; x0 < firstInk; ++x0)
                    if ((pixels[static_cast<std::size_t>(y) * size.width() + x0] & 0xff) < 0x80)
                        firstInk = x0;
            EXPECT_GT(contentLeft, 24) << "the page has a left margin";
            EXPECT_NEAR(firstInk, contentLeft, 3);
        }
        x.destroyWindow(host);
    }
    if (tried == 0)
        GTEST_SKIP() << "the R manuals are missing (Debian package r-doc-pdf)";
}

// A page of 10^9 fills: it goes past any bound a page's work has.
class HeavyPageTest : public ViewTest {
protected:
    explicit HeavyPageTest(std::chrono::milliseconds pageTime, int threads = 1)
    {
        limits.pageTime = pageTime;
        limits.renderThreads = threads;
    }

    // Whether the view shows the error mark: its colour somewhere in the window.
    bool showsErrorMark(std::uint32_t view)
    {
        const auto pixels = x.pixels(view);
        return std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return near(p, kViewErrorMark & 0xffffff); });
    }
    // Whether the view shows the plain pages' blue rectangle.
    bool showsBlue(std::uint32_t view)
    {
        const auto pixels = x.pixels(view);
        return std::count(pixels.begin(), pixels.end(), 0x0000ffu) > 100;
    }

    std::string heavy() { return file("heavy.pdf", fixtures::nestedFormsPdf(9, 10, 1)); }
};

class PageBoundsTest : public HeavyPageTest {
protected:
    PageBoundsTest() : HeavyPageTest(std::chrono::milliseconds(300), 2) {}
};

TEST_F(PageBoundsTest, APagePastItsBoundsShowsTheErrorMarkAndTheViewStaysUsable)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(heavy()), host, 0, 1, 100}).ok());
    ASSERT_TRUE(pump([&] { return showsErrorMark(session.view()->windowId()); }));
    EXPECT_TRUE(session.view()->isSharp()) << "a failed page counts as finished";
    ASSERT_TRUE(session.view()->goTo(1));
    EXPECT_TRUE(pump([&] { return showsBlue(session.view()->windowId()) && !showsErrorMark(session.view()->windowId()); }));
    // Back on the heavy page, and at another zoom: the verdict stands at once.
    ASSERT_TRUE(session.view()->goTo(0));
    ASSERT_TRUE(session.view()->setZoom({ZoomType::FixedScale, 250}));
    EXPECT_TRUE(pump([&] { return showsErrorMark(session.view()->windowId()); }, 200ms));
}

class CancelTest : public HeavyPageTest {
protected:
    // No bound within the test's time: only cancelling frees the one render thread.
    CancelTest() : HeavyPageTest(std::chrono::minutes(10), 1) {}
};

TEST_F(CancelTest, ANewerRequestStopsTheWorkOfTheOlderOne)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(heavy()), host, 0, 1, 100}).ok());
    pump([] { return false; }, 300ms); // the heavy page is being worked on now
    ASSERT_TRUE(session.view()->goTo(1));
    EXPECT_TRUE(pump([&] { return showsBlue(session.view()->windowId()); }));
}

TEST_F(CancelTest, ClosingADocumentStopsItsWorkSoTheNextDocumentShows)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(heavy()), host, 0, 1, 100}).ok());
    pump([] { return false; }, 300ms);
    session.close();
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(marked("good.pdf", 2)), host, 0, 1, 100}).ok());
    EXPECT_TRUE(pump([&] { return showsMarkedPage(session.view()->windowId(), 0); }));
}

// --- The document follows its file ---------------------------------------------------------------

class FollowsItsFile : public ViewTest {
protected:
    // Ten portrait pages, and the four landscape pages that replace them: a page of one can be
    // told from a page of the other on screen by its shape.
    void SetUp() override
    {
        ViewTest::SetUp();
        if (IsSkipped())
            return;
        path = marked("followed.pdf", 10, "Before");
        after = fixtures::makeFixture({FixtureKind::Pdf, 4, "After", 842, 595});
    }

    // What the file's writer does: in place, the same file (as pdflatex writes its output), or a
    // new file renamed over it.
    void rewriteInPlace(const std::string& bytes)
    {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(ftruncate(fileno(f), 0), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    void replaceByRename(const std::string& bytes)
    {
        const std::string next = path + ".part";
        test::writeFile(next, bytes);
        ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    }

    bool showsLandscape(std::uint32_t view)
    {
        const Rect shown = pageOnScreen(view);
        return shown.width > shown.height;
    }
    bool showsErrorMark(std::uint32_t view)
    {
        for (std::uint32_t p : x.pixels(view))
            if (near(p, kViewErrorMark & 0xffffff))
                return true;
        return false;
    }

    static Result<int, ServerError> print(DocumentSession& session, const PrintRequest& request)
    {
        auto work = session.preparePrint(request);
        if (!work)
            return work.error();
        return work->submit();
    }

    std::string path;
    std::string after;
};

TEST_F(FollowsItsFile, ARewrittenOrReplacedFileShowsAnewAtTheHeldPageAndTheSameZoom)
{
    enum class How { InPlace, Rename, RemoveAndWrite, InPlaceThroughLink, RenameThroughLink };
    const struct {
        const char* how;
        How kind;
    } writes[] = {{"rewritten in place", How::InPlace},
                  {"replaced by rename", How::Rename},
                  {"removed and written anew", How::RemoveAndWrite},
                  {"rewritten in place in another folder, opened through a symbolic link", How::InPlaceThroughLink},
                  {"replaced by rename in another folder, opened through a symbolic link", How::RenameThroughLink}};
    for (const auto& w : writes) {
        const auto write = [&](const std::string& bytes) {
            switch (w.kind) {
            case How::InPlace:
            case How::InPlaceThroughLink: rewriteInPlace(bytes); break;
            case How::Rename: replaceByRename(bytes); break;
            case How::RenameThroughLink: {
                // Only the file itself hears of it, and only the file that the link names now: a
                // watch left on the file that was replaced first would not hear the second.
                const std::string target = dir.file("elsewhere-renamed/followed.pdf");
                test::writeFile(target + ".part", bytes);
                ASSERT_EQ(std::rename((target + ".part").c_str(), target.c_str()), 0);
                break;
            }
            case How::RemoveAndWrite:
                // Nothing at the name for a moment: only the folder hears of the new file.
                std::remove(path.c_str());
                pump([] { return false; }, 100ms);
                test::writeFile(path, bytes);
                break;
            }
        };
        path = marked(std::string("followed-") + std::to_string(static_cast<int>(w.kind)) + ".pdf", 10, "Before");
        if (w.kind == How::InPlaceThroughLink || w.kind == How::RenameThroughLink) {
            // Only the file itself hears of it: its folder is not the link's.
            const std::string folder = dir.file(w.kind == How::InPlaceThroughLink ? "elsewhere" : "elsewhere-renamed");
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string target = folder + "/followed.pdf";
            ASSERT_EQ(std::rename(path.c_str(), target.c_str()), 0);
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        const std::uint32_t host = x.createWindow({400, 400});
        DocumentSession session(*services);
        int reloads = 0;
        session.onReloaded = [&] { ++reloads; };
        ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 7, 0, 30}).ok()) << w.how;
        const std::uint32_t view = session.view()->windowId();
        ASSERT_TRUE(pump([&] { return showsMarkedPage(view, 7); })) << w.how;
        struct stat before {};
        stat(path.c_str(), &before);

        write(after);
        // Page 8 of ten is held to the last of four; the zoom stays 30 % of the actual size.
        ASSERT_TRUE(pump([&] { return session.view()->pageCount() == 4; }, 3s)) << w.how;
        EXPECT_EQ(reloads, 1) << w.how;
        EXPECT_EQ(session.view()->page(), 3) << w.how;
        EXPECT_EQ(session.view()->zoom().type, ZoomType::FixedScale) << w.how;
        EXPECT_EQ(session.view()->effectivePercent(), 30) << w.how;
        EXPECT_EQ(session.title(), "After") << w.how;
        EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 3) && showsLandscape(view); })) << w.how;
        struct stat now {};
        stat(path.c_str(), &now);
        EXPECT_EQ(now.st_ino == before.st_ino, w.kind == How::InPlace || w.kind == How::InPlaceThroughLink) << w.how;

        // And again: the file that replaced the first is followed in its turn. The first write's
        // last events and their settle time are over first, so that what reloads now is the
        // second write, seen by the watch set after the first reload, and nothing left of the
        // first.
        pump([] { return false; }, 500ms);
        write(fixtures::makeFixture({FixtureKind::Pdf, 12, "Again", 595, 842}));
        EXPECT_TRUE(pump([&] { return session.view()->pageCount() == 12; }, 3s)) << w.how;
        EXPECT_EQ(session.view()->page(), 3) << w.how;
    }
}

// The file's folder goes (removed with everything in it, or renamed away) and comes back, with a
// new file at the name, which is then rewritten twice: the view shows each, as it would have with
// the folder never gone. The same two folders deep.
TEST_F(FollowsItsFile, AFileWhoseFolderIsRemovedOrRenamedAwayIsFollowedOnceTheFolderComesBack)
{
    enum class How { Removed, RenamedAway, RemovedTwoDeep };
    const struct {
        const char* how;
        How kind;
    } cases[] = {{"the folder removed", How::Removed},
                 {"the folder renamed away", How::RenamedAway},
                 {"the folder and the one above it removed", How::RemovedTwoDeep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string top = dir.file("work-" + std::to_string(static_cast<int>(c.kind)));
        const std::string folder = top + "/f/g";
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/doc.pdf";
        fixtures::writeFixture(file, {FixtureKind::Pdf, 3, "Three", 595, 842});
        const std::uint32_t host = x.createWindow({300, 300});
        DocumentSession session(*services);
        int reloads = 0;
        session.onReloaded = [&] { ++reloads; };
        ASSERT_TRUE(test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100}).ok());

        switch (c.kind) {
        case How::Removed: std::filesystem::remove_all(folder); break;
        case How::RenamedAway: std::filesystem::rename(folder, top + "/f/elsewhere"); break;
        case How::RemovedTwoDeep: std::filesystem::remove_all(top + "/f"); break;
        }
        pump([] { return false; }, 200ms);
        EXPECT_EQ(session.view()->pageCount(), 3) << "the document stays while there is no file";
        std::filesystem::create_directories(folder);
        const std::string next = dir.file("next-" + std::to_string(static_cast<int>(c.kind)) + ".pdf");
        test::writeFile(next, after);
        ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
        ASSERT_TRUE(pump([&] { return session.view()->pageCount() == 4; }, 3s)) << "the new file at the name";
        EXPECT_EQ(reloads, 1);

        pump([] { return false; }, 300ms);
        test::writeFile(file, fixtures::makeFixture({FixtureKind::Pdf, 12, "Again", 595, 842}));
        EXPECT_TRUE(pump([&] { return session.view()->pageCount() == 12; }, 3s)) << "rewritten in place";
        pump([] { return false; }, 300ms);
        test::writeFile(next, fixtures::makeFixture({FixtureKind::Pdf, 2, "Two", 595, 842}));
        ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
        EXPECT_TRUE(pump([&] { return session.view()->pageCount() == 2; }, 3s)) << "replaced by rename";
        EXPECT_EQ(session.title(), "Two");
    }
}

// Without any inotify watch (the user's instances used up), a path is looked at by the interval:
// each change of the file at it is told, through a link too, and nothing while it stays as it is.
TEST(FileWatcherTest, WithoutInotifyAFileIsCheckedByTheIntervalAndItsChangesAreTold)
{
    folio::test::ScratchDir dir;
    const std::string file = dir.file("polled.pdf");
    test::writeFile(file, "one");
    const std::string link = dir.file("link.pdf");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    FileWatcher watcher(false);
    int direct = 0, linked = 0;
    auto watch = watcher.watch(QString::fromStdString(file), [&](FileWatcher::Change) { ++direct; });
    auto viaLink = watcher.watch(QString::fromStdString(link), [&](FileWatcher::Change) { ++linked; });
    EXPECT_TRUE(watcher.polled(*watch));
    const auto wait = [](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    };
    wait([] { return false; }, std::chrono::milliseconds(FileWatcher::kPollMs * 3 / 2));
    EXPECT_EQ(direct + linked, 0) << "nothing changed";

    test::writeFile(file, "two, longer");
    EXPECT_TRUE(wait([&] { return direct == 1 && linked == 1; }, std::chrono::milliseconds(FileWatcher::kPollMs * 3)));
    const std::string next = dir.file("next.pdf");
    test::writeFile(next, "three");
    ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
    EXPECT_TRUE(wait([&] { return direct == 2 && linked == 2; }, std::chrono::milliseconds(FileWatcher::kPollMs * 3)));
    std::remove(file.c_str());
    EXPECT_TRUE(wait([&] { return direct == 3; }, std::chrono::milliseconds(FileWatcher::kPollMs * 3)));
    viaLink.reset();
    watch.reset();
}

TEST_F(FollowsItsFile, AHalfWrittenFileKeepsTheLastGoodDocumentAndDrawsNothingOfTheNewOne)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 8, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    ASSERT_TRUE(pump([&] { return showsMarkedPage(view, 8); }));
    ASSERT_TRUE(session.view()->goTo(7));
    ASSERT_TRUE(pump([&] { return showsMarkedPage(view, 7); }));

    // The writer has got half way: the file is neither the old document nor the new one.
    rewriteInPlace(after.substr(0, after.size() / 2));
    pump([] { return false; }, 700ms);
    EXPECT_EQ(session.view()->pageCount(), 10) << "the old document stays on show";
    EXPECT_EQ(session.view()->page(), 7);
    EXPECT_TRUE(showsMarkedPage(view, 7)) << "its last good rendering stays";
    // A page drawn while the file was whole is the old document's, and shows.
    ASSERT_TRUE(session.view()->goTo(8));
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 8); }));
    // Pages not drawn before cannot be drawn now: they show no page of the new file and no mark
    // of a broken page, since they are not broken.
    for (int page : {2, 4}) {
        ASSERT_TRUE(session.view()->goTo(page));
        pump([] { return false; }, 300ms);
        EXPECT_FALSE(showsLandscape(view)) << page;
        EXPECT_FALSE(showsErrorMark(view)) << page;
        EXPECT_FALSE(showsMarkedPage(view, page)) << page << " was drawn from a file that changed";
    }

    // The writer finishes: the new document shows at page 9 held to the last of four.
    rewriteInPlace(after);
    ASSERT_TRUE(pump([&] { return session.view()->pageCount() == 4; }, 3s));
    EXPECT_EQ(session.view()->page(), 3);
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 3) && showsLandscape(view); }));
    EXPECT_FALSE(showsErrorMark(view));
}

// The writer has written every byte of the new document but still holds the file open: it may
// write more, so nothing of it shows until it closes the file, and then it shows.
TEST_F(FollowsItsFile, AFileItsWriterStillHoldsOpenShowsOnlyOnceItIsClosed)
{
    const std::uint32_t host = x.createWindow({400, 400});
    DocumentSession session(*services);
    int reloads = 0;
    session.onReloaded = [&] { ++reloads; };
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 5, 1, 100}).ok());
    const std::uint32_t view = session.view()->windowId();
    ASSERT_TRUE(pump([&] { return showsMarkedPage(view, 5); }));

    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(ftruncate(fileno(f), 0), 0);
    ASSERT_EQ(std::fwrite(after.data(), 1, after.size(), f), after.size());
    ASSERT_EQ(std::fflush(f), 0);
    pump([] { return false; }, 700ms);
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(session.view()->pageCount(), 10) << "the old document stays on show";
    EXPECT_TRUE(showsMarkedPage(view, 5));

    std::fclose(f);
    ASSERT_TRUE(pump([&] { return session.view()->pageCount() == 4; }, 3s));
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(pump([&] { return showsMarkedPage(view, 3) && showsLandscape(view); }));
}

// Another document opened in the same session while the old file's new read is still under way:
// the read, when it comes back, is of a file the session no longer shows, and is dropped.
TEST_F(FollowsItsFile, AReadOfTheOldFileThatComesBackAfterAnotherOpenIsDropped)
{
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 0, 1, 100}).ok());
    // The reader thread is held, so that the new read of the rewritten file waits behind it.
    std::promise<void> release;
    auto held = services->reader().run([gate = release.get_future()] { gate.wait(); });
    rewriteInPlace(after);
    pump([] { return false; }, 300ms); // the change is seen and its read is queued
    const std::string other = marked("other.pdf", 2, "Other");
    auto opening = session.beginOpen({QString::fromStdString(other), host, 0, 1, 100}, {});
    release.set_value();
    ASSERT_TRUE(session.finishOpen(*opening).ok());
    pump([] { return false; }, 500ms); // the old file's read comes back
    EXPECT_EQ(session.path().toStdString(), other);
    EXPECT_EQ(session.view()->pageCount(), 2);
    EXPECT_EQ(session.title().toStdString(), "Other");
}

TEST_F(FollowsItsFile, PrintsTheDocumentAsShownAndRefusesAChangedFileItCannotRead)
{
    const char* output = std::getenv("FOLIO_TEST_PRINT_OUTPUT");
    if (!std::getenv("CUPS_SERVER") || !output)
        GTEST_SKIP() << "needs the private cupsd of scripts/test or scripts/with-harness";
    const auto printed = [&] { return folio::test::printedOutput(output, 20s).value_or(""); };
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(*services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 0, 1, 100}).ok());
    const PrintRequest all {0, 9};

    // Replaced by rename and printed before the server has looked: the document on show prints,
    // all ten pages of it, from the file that was opened.
    replaceByRename(after);
    std::remove(output);
    auto job = print(session, all);
    ASSERT_TRUE(job.ok()) << job.error().description.toStdString();
    EXPECT_NE(printed().find("%%Pages: 10\n"), std::string::npos);
    ASSERT_TRUE(pump([&] { return session.view()->pageCount() == 4; }, 3s));

    // Rewritten in place and printed at once, with the old page count: the file on show is the
    // new one by then, and ten pages are outside its four; nothing is sent.
    rewriteInPlace(fixtures::makeFixture({FixtureKind::Pdf, 2, "Two", 595, 842}));
    job = print(session, all);
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().code, ServerErrc::PrintRange) << job.error().description.toStdString();
    EXPECT_EQ(session.view()->pageCount(), 2);
    std::remove(output);
    job = print(session, {0, 1});
    ASSERT_TRUE(job.ok()) << job.error().description.toStdString();
    EXPECT_NE(printed().find("%%Pages: 2\n"), std::string::npos);

    // Rewritten in place and half written when printed: the document on show is gone from the
    // file and the new one cannot be read, so the print fails, saying so.
    rewriteInPlace(after.substr(0, after.size() / 2));
    job = print(session, {0, 1});
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().code, ServerErrc::PrintFileChanged);
    EXPECT_NE(job.error().description.indexOf(QString::fromStdString(path)), -1) << job.error().description.toStdString();
    EXPECT_EQ(session.view()->pageCount(), 2) << "the last good document stays on show";
}


// The navigation fixture in a view, its links known, and the window's centre of a link of page 0.
class NavigationView : public ViewTest {
protected:
    void open(QSize hostSize, int zoomType, int percent)
    {
        if (!x.connected())
            return;
        host = x.createWindow(hostSize);
        const std::string path = dir.file("navigation.pdf");
        fixtures::writeNavigationPdf(path);
        session = std::make_unique<DocumentSession>(*services);
        session->onLinkActivated = [this](const std::string& uri) { activated.push_back(uri); };
        ASSERT_TRUE(test::openIn(*session, {QString::fromStdString(path), host, 0, zoomType, percent}).ok());
        view = session->view();
        window = " --window " + std::to_string(view->windowId());
        ASSERT_TRUE(pump([&] { return view->isSharp(); }));
    }

    const fixtures::NavigationLink& link(const std::string& name)
    {
        for (const auto& l : fixtures::navigationLinks()) {
            if (name == l.name)
                return l;
        }
        throw std::runtime_error("no link " + name);
    }

    // Clicks the link's middle through the X server, as a user would, once its page's links are known.
    void click(const std::string& name)
    {
        const auto& l = link(name);
        const PixelRect r = view->layout().windowRectOf(0, {l.x0, l.y0, l.x1, l.y1});
        const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
        ASSERT_TRUE(pump([&] { return view->linkAt(cx, cy) != nullptr; })) << name;
        int status = 0;
        folio::test::shell("xdotool mousemove" + window + " " + std::to_string(cx) + " " + std::to_string(cy) + " click 1", &status);
        ASSERT_EQ(status, 0);
    }

    void input(const std::string& what)
    {
        int status = 0;
        folio::test::shell("xdotool " + what, &status);
        ASSERT_EQ(status, 0) << what;
    }

    bool showsPage(int page)
    {
        return pump([&] { return view->page() == page && view->isSharp() && showsMarkedPage(view->windowId(), page); });
    }

    std::uint32_t host = 0;
    std::unique_ptr<DocumentSession> session;
    ViewWindow* view = nullptr;
    std::string window;
    std::vector<std::string> activated;
};

TEST_F(NavigationView, ALinkClickJumpsAndTheHistoryGoesBackAndForwardByKeysButtonsAndCalls)
{
    open({500, 700}, static_cast<int>(ZoomType::FitPage), 100);
    EXPECT_FALSE(view->goBack()) << "nothing to go back to yet";
    EXPECT_FALSE(view->goForward());
    click("page");
    EXPECT_TRUE(showsPage(3));
    ASSERT_TRUE(pump([&] { return x.focus() == view->windowId(); }));
    const struct {
        const char* input;
        int page;
    } steps[] = {
        {"key alt+Left", 0},
        {"key alt+Right", 3},
        {"click 8", 0}, // the pointer's back button
        {"click 9", 3},
        {"key alt+Left", 0},
    };
    for (const auto& step : steps) {
        input(step.input);
        EXPECT_TRUE(showsPage(step.page)) << step.input << ": " << view->page();
    }
    EXPECT_FALSE(view->goBack()) << "at the history's start";
    // A named destination, then a place in a page: each a jump of its own.
    click("named");
    EXPECT_TRUE(showsPage(4));
    ASSERT_TRUE(view->goBack());
    EXPECT_TRUE(showsPage(0));
    click("place");
    EXPECT_TRUE(showsPage(2));
    EXPECT_TRUE(view->goBack());
    EXPECT_TRUE(view->goForward());
    EXPECT_EQ(view->page(), 2);
    EXPECT_FALSE(view->goForward()) << "at the history's end";
    // Paging is no jump: the way back still leads to page 0 only.
    view->readPageDown();
    EXPECT_TRUE(view->goBack());
    EXPECT_EQ(view->page(), 0);
    EXPECT_TRUE(activated.empty());
}

TEST_F(NavigationView, ALinkToAPlaceShowsThatPointAtTheWindowsCorner)
{
    open({500, 400}, static_cast<int>(ZoomType::FixedScale), 100);
    ASSERT_TRUE(view->scrollToPoint(0, 300));
    ASSERT_TRUE(pump([&] { return view->isSharp(); }));
    const auto& place = link("place");
    click("place");
    ASSERT_TRUE(pump([&] { return view->page() == 2 && view->placedCurrent(); }));
    const double scale = view->layout().placement().scale;
    EXPECT_NEAR(view->layout().scroll().y, place.atY * scale, 1.5);
    // The page's mark row at 400 points is at the window's top.
    ASSERT_TRUE(pump([&] { return view->isSharp(); }));
}

TEST_F(NavigationView, ALinkOutsideTheDocumentIsOnlyToldOfWithItsAddressAndDraggingFollowsNoLink)
{
    open({500, 700}, static_cast<int>(ZoomType::FitPage), 100);
    for (const char* name : {"http", "https", "mailto", "file", "javascript-uri"}) {
        activated.clear();
        click(name);
        ASSERT_TRUE(pump([&] { return !activated.empty(); })) << name;
        EXPECT_EQ(activated.front(), link(name).uri);
        EXPECT_EQ(view->page(), 0);
    }
    activated.clear();
    click("launch");
    ASSERT_TRUE(pump([&] { return !activated.empty(); }));
    EXPECT_EQ(activated.front().rfind("file:", 0), 0u) << activated.front();
    // A press on a link that moves more than a few pixels before the release is a drag.
    activated.clear();
    const auto& l = link("http");
    const PixelRect r = view->layout().windowRectOf(0, {l.x0, l.y0, l.x1, l.y1});
    input("mousemove" + window + " " + std::to_string(r.x + 5) + " " + std::to_string(r.y + r.height / 2) + " mousedown 1 mousemove" + window
          + " " + std::to_string(r.x + 40) + " " + std::to_string(r.y + r.height / 2) + " mouseup 1");
    pump([] { return false; }, 300ms);
    EXPECT_TRUE(activated.empty());
}

TEST_F(NavigationView, ZoomStepsByKeysAndTheWheelWithControlAndBackToTheWholePage)
{
    open({500, 500}, static_cast<int>(ZoomType::FixedScale), 100);
    int status = 0;
    folio::test::shell("xdotool mousemove" + window + " 250 250 click 1", &status);
    ASSERT_TRUE(pump([&] { return x.focus() == view->windowId(); }));
    const struct {
        const char* input;
        int percent;
    } steps[] = {
        {"key ctrl+plus", 110}, {"key ctrl+equal", 125}, {"key ctrl+minus", 110}, {"key ctrl+minus", 100},
        {"key ctrl+minus", 90},
    };
    for (const auto& step : steps) {
        input(step.input);
        EXPECT_TRUE(pump([&] { return view->zoom().type == ZoomType::FixedScale && view->effectivePercent() == step.percent; }))
            << step.input << ": " << view->effectivePercent();
    }
    // The wheel alone scrolls; with Control it zooms around the pointer: the page's point under it
    // stays there.
    const QPoint scrolled = view->scrollPosition();
    input("click 5");
    ASSERT_TRUE(pump([&] { return view->scrollPosition() != scrolled; }));
    EXPECT_EQ(view->effectivePercent(), 90);
    const auto before = view->layout().pageAt(100, 120);
    ASSERT_TRUE(before);
    input("mousemove" + window + " 100 120 keydown ctrl click 4 keyup ctrl");
    ASSERT_TRUE(pump([&] { return view->effectivePercent() == 100; })) << view->effectivePercent();
    const auto after = view->layout().pageAt(100, 120);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->second.x, before->second.x, 1.5);
    EXPECT_NEAR(after->second.y, before->second.y, 1.5);
    // The steps end at 400 and 50 percent.
    for (int i = 0; i < 20; ++i)
        view->zoomStep(1);
    EXPECT_EQ(view->effectivePercent(), 400);
    EXPECT_FALSE(view->zoomStep(1));
    for (int i = 0; i < 20; ++i)
        view->zoomStep(-1);
    EXPECT_EQ(view->effectivePercent(), 50);
    EXPECT_FALSE(view->zoomStep(-1));
    // Ctrl+0: the whole page, as large as the window lets it be.
    input("key ctrl+0");
    ASSERT_TRUE(pump([&] { return view->zoom().type == ZoomType::FitPage && view->isSharp(); }));
    const Rect whole = pageOnScreen(view->windowId());
    EXPECT_EQ(whole.height, 500);
    EXPECT_NEAR(whole.width, 500 * fixtures::kNavigationWidth / fixtures::kNavigationHeight, 2);
}

TEST_F(NavigationView, AForwardSearchsPlaceShowsInTheWindowWithARingForAMomentAndControlClickAsksForTheSource)
{
    open({500, 400}, static_cast<int>(ZoomType::FixedScale), 100);
    const auto ringPixels = [&] {
        QSize size;
        const auto pixels = x.pixels(view->windowId(), &size);
        return std::count(pixels.begin(), pixels.end(), kViewPlaceMark & 0xffffff);
    };
    // A box low on page 3, out of sight from the page's top: it is brought into the window, ringed.
    const PageRect box {100, 600, 300, 620};
    ASSERT_TRUE(view->showMarked(2, box));
    ASSERT_TRUE(pump([&] { return view->page() == 2 && view->isSharp() && ringPixels() > 0; })) << ringPixels();
    const PixelRect shown = view->layout().windowRectOf(2, box);
    EXPECT_GE(shown.y, 0);
    EXPECT_LE(shown.y + shown.height, 400);
    EXPECT_NEAR(shown.y, 400 / 3, 2) << "a third of the way down";
    EXPECT_EQ(pixelAt(view->windowId(), shown.x - 2, shown.y + shown.height / 2), kViewPlaceMark & 0xffffff) << "the ring's left side";
    // The ring goes after a moment; the place stays.
    EXPECT_TRUE(pump([&] { return !view->placeMarked() && ringPixels() == 0; }, 3s));
    EXPECT_EQ(view->page(), 2);
    // It was a jump.
    EXPECT_TRUE(view->goBack());
    EXPECT_EQ(view->page(), 0);
    EXPECT_FALSE(view->showMarked(fixtures::kNavigationPages, box));

    // Ctrl+click: the page and the point under the pointer, and no drag, no link.
    std::vector<std::pair<int, PagePoint>> asked;
    view->onInverseSearch = [&](int page, PagePoint at) { asked.emplace_back(page, at); };
    ASSERT_TRUE(view->showMarked(2, box));
    ASSERT_TRUE(pump([&] { return view->page() == 2 && view->placedCurrent(); }));
    const auto expected = view->layout().pageAt(200, 150);
    ASSERT_TRUE(expected);
    const QPoint scrolled = view->scrollPosition();
    input("mousemove" + window + " 200 150 keydown ctrl click 1 keyup ctrl");
    ASSERT_TRUE(pump([&] { return !asked.empty(); }));
    EXPECT_EQ(asked.front().first, 2);
    EXPECT_NEAR(asked.front().second.x, expected->second.x, 1);
    EXPECT_NEAR(asked.front().second.y, expected->second.y, 1);
    EXPECT_EQ(view->scrollPosition(), scrolled);
}

TEST_F(NavigationView, ThePointerIsAHandOverALinkAlsoOnAPageAboveThePageOnShowInTheContinuousMode)
{
    // The hand as the cursor font draws it, read back from a window of the test's own.
    const std::uint32_t reference = x.createWindow({100, 100});
    x.setGlyphCursor(reference, 60); // XC_hand2
    input("mousemove --window " + std::to_string(reference) + " 50 50");
    const std::vector<std::uint32_t> hand = x.cursorImage();
    ASSERT_GT(hand.size(), 2u) << "the X server has no XFIXES";
    x.destroyWindow(reference);

    open({500, 700}, static_cast<int>(ZoomType::FitPage), 100);
    const auto pointAt = [&](int px, int py) { input("mousemove" + window + " " + std::to_string(px) + " " + std::to_string(py)); };
    const auto over = [&](const std::string& name, int page) {
        const auto& l = link(name);
        const PixelRect r = view->layout().windowRectOf(page, {l.x0, l.y0, l.x1, l.y1});
        return PixelPoint {r.x + r.width / 2, r.y + r.height / 2};
    };
    const PixelPoint onLink = over("http", 0);
    ASSERT_TRUE(pump([&] { return view->linkAt(onLink.x, onLink.y) != nullptr; }));
    // The page beside its links and text, and the background beside the page.
    const auto plain = view->layout().windowPointOf(0, {300, 760});
    ASSERT_TRUE(plain);
    for (const PixelPoint at : {*plain, PixelPoint {2, 2}}) {
        pointAt(at.x, at.y);
        pump([] { return false; }, 200ms);
        EXPECT_NE(x.cursorImage(), hand) << at.x << "," << at.y;
        pointAt(onLink.x, onLink.y);
        EXPECT_TRUE(pump([&] { return x.cursorImage() == hand; })) << "over the link after " << at.x << "," << at.y;
    }

    // The continuous mode at half size with page 1 on show: the links low on page 0, above it, are
    // links too.
    view->setZoom({ZoomType::FixedScale, 50});
    view->setViewMode(ViewMode::Continuous);
    pointAt(250, 350);
    for (int notch = 0; notch < 10 && view->page() == 0; ++notch) {
        input("click 5");
        pump([] { return false; }, 50ms);
    }
    ASSERT_TRUE(pump([&] { return view->page() == 1 && view->isSharp(); })) << view->page();
    const PixelPoint above = over("javascript-uri", 0);
    ASSERT_TRUE(pump([&] { return view->linkAt(above.x, above.y) != nullptr; }));
    ASSERT_GT(above.y, 0);
    pointAt(2, 2);
    pump([] { return false; }, 200ms);
    EXPECT_NE(x.cursorImage(), hand);
    pointAt(above.x, above.y);
    EXPECT_TRUE(pump([&] { return x.cursorImage() == hand; }));
}

// The continuous mode in a real window: what is on screen read back against the layout.
class ContinuousView : public NavigationView {
protected:
    // Whether every page of the navigation fixture that the window shows has its mark where the
    // layout puts it, and the gap above each is background.
    bool marksWhereLaidOut()
    {
        if (!view->isSharp())
            return false;
        QSize size;
        const auto pixels = x.pixels(view->windowId(), &size);
        const auto at = [&](int px, int py) -> std::optional<std::uint32_t> {
            if (px < 0 || py < 0 || px >= size.width() || py >= size.height())
                return std::nullopt;
            return pixels[static_cast<std::size_t>(py) * size.width() + px];
        };
        int checked = 0;
        for (const StripPage& shown : view->layout().pagesNear()) {
            if (shown.page == fixtures::kRotatedPage || !shown.sized)
                continue;
            const fixtures::PageMark mark = fixtures::pageMark(shown.page + 1);
            const PixelRect& page = shown.placement.pixels;
            const PixelPoint origin = shown.placement.origin;
            const int cx = origin.x + static_cast<int>((mark.left + mark.right) / 2 * page.width);
            const int cy = origin.y + static_cast<int>((mark.top + mark.bottom) / 2 * page.height);
            if (const auto pixel = at(cx, cy)) {
                if (!near(*pixel, rgb(mark.colour)))
                    return false;
                ++checked;
            }
            if (const auto gap = at(origin.x + page.width / 2, origin.y - kPageGap / 2);
                gap && *gap != (kViewBackground & 0xffffff))
                return false;
            if (const auto paper = at(origin.x + 2, origin.y + 2); paper && *paper != 0xffffff)
                return false;
        }
        return checked > 0;
    }

    void openContinuous(QSize hostSize)
    {
        open(hostSize, static_cast<int>(ZoomType::FitWidth), 100);
        view->setViewMode(ViewMode::Continuous);
        ASSERT_EQ(view->viewMode(), ViewMode::Continuous);
        ASSERT_TRUE(pump([&] { return marksWhereLaidOut(); }));
    }
};

TEST_F(ContinuousView, PagesFollowOneAnotherAndTheWheelAndKeysScrollThroughThemWithThePageOnShowFollowing)
{
    // Fit width in 300 x 780 (the test screen is 800 high): the 600 x 800 pages are 300 x 400,
    // their tops at 8, 416, 824.
    openContinuous({300, 780});
    EXPECT_EQ(view->page(), 0);
    EXPECT_EQ(view->layout().placement().origin, (PixelPoint{0, kPageGap}));
    std::vector<int> onShow;
    for (const StripPage& near : view->layout().pagesNear())
        onShow.push_back(near.page);
    EXPECT_EQ(onShow, std::vector<int>({0, 1}));
    EXPECT_EQ(pageOnScreen(view->windowId()).y, kPageGap);
    int status = 0;
    folio::test::shell("xdotool mousemove" + window + " 150 450 click 1", &status);
    ASSERT_TRUE(pump([&] { return x.focus() == view->windowId(); }));

    // A notch of the wheel is an eighth of the window, 97 pixels: the page on show is the one
    // under the window's upper third, 260 pixels down.
    const struct {
        const char* input;
        int page;
        int top; // of the page on show, in the window; -1 for any
    } steps[] = {
        {"click 5", 0, kPageGap - 97},   {"click 5", 1, 416 - 194},
        {"click 4", 0, kPageGap - 97},   {"click 4", 0, kPageGap},
        {"key Down", 0, kPageGap - 78}, // a tenth of the window
        {"key Next", 2, 824 - 78 - 702}, // nine tenths
        {"key Up", 2, 824 - 702},        {"key End", fixtures::kRotatedPage, -1},
        {"key Home", 0, kPageGap},       {"key space", 2, 824 - 702},
    };
    for (const auto& step : steps) {
        input(step.input);
        EXPECT_TRUE(pump([&] {
            return view->page() == step.page && (step.top == -1 || view->layout().placement().origin.y == step.top) &&
                   marksWhereLaidOut();
        })) << step.input
            << ": page " << view->page() << " at " << view->layout().placement().origin.y;
    }
    // The end shows the last page's bottom above the gap below it: the page turned on its side
    // is 300 x 214, of its own scale.
    input("key End");
    ASSERT_TRUE(pump([&] { return view->page() == fixtures::kRotatedPage && view->isSharp(); }));
    const PagePlacement last = view->layout().placement();
    EXPECT_EQ(last.pixels.width, 300);
    EXPECT_NEAR(last.pixels.height, 300.0 * 500 / 700, 1);
    EXPECT_EQ(last.origin.y + last.pixels.height + kPageGap, 780);
    const Rect shown = pageOnScreen(view->windowId());
    EXPECT_EQ(shown.y + shown.height, 780 - kPageGap);
}

TEST_F(ContinuousView, LinksInverseSearchAndTheSelectionWorkOnEachPageOnShowNotOnlyThePageOnShow)
{
    openContinuous({300, 780});
    // Two notches down: page 1 is on show, the lower half of page 0 with its links above it.
    input("mousemove" + window + " 150 450 click 5 click 5");
    ASSERT_TRUE(pump([&] { return view->page() == 1 && marksWhereLaidOut(); }));
    const auto& l = link("page");
    const PixelRect r = view->layout().windowRectOf(0, {l.x0, l.y0, l.x1, l.y1});
    ASSERT_GT(r.y, 0);
    EXPECT_EQ(pixelAt(view->windowId(), r.x + r.width / 2, r.y + r.height / 2),
              pixelAt(view->windowId(), r.x + 3, r.y + 3))
        << "the link's box is where the layout says";
    click("page");
    ASSERT_TRUE(pump(
        [&] { return view->page() == 3 && view->layout().placement().origin.y == kPageGap && marksWhereLaidOut(); }));
    ASSERT_TRUE(view->goBack());
    ASSERT_TRUE(pump([&] { return view->page() == 1 && marksWhereLaidOut(); }));

    // Ctrl+click on page 2, the lowest on show.
    std::vector<std::pair<int, PagePoint>> asked;
    view->onInverseSearch = [&](int page, PagePoint at) { asked.emplace_back(page, at); };
    const auto point = view->layout().windowPointOf(2, {300, 100});
    ASSERT_TRUE(point);
    ASSERT_LT(point->y, 780);
    input("mousemove" + window + " " + std::to_string(point->x) + " " + std::to_string(point->y) +
          " keydown ctrl click 1 keyup ctrl");
    ASSERT_TRUE(pump([&] { return !asked.empty(); }));
    EXPECT_EQ(asked.front().first, 2);
    EXPECT_NEAR(asked.front().second.x, 300, 2);
    EXPECT_NEAR(asked.front().second.y, 100, 2);
}

TEST_F(ContinuousView, ATripleClickSelectsALineOfAPageBelowTheFirstOnShowAndItIsHighlightedThere)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    host = x.createWindow({300, 780});
    const std::string path = file("prose.pdf", fixtures::makeProse(3));
    session = std::make_unique<DocumentSession>(*services);
    ASSERT_TRUE(
        test::openIn(*session, {QString::fromStdString(path), host, 0, static_cast<int>(ZoomType::FitWidth), 100})
            .ok());
    view = session->view();
    window = " --window " + std::to_string(view->windowId());
    view->setViewMode(ViewMode::Continuous);
    ASSERT_TRUE(pump([&] { return view->isSharp() && view->layout().pagesNear().size() >= 2; }));
    ASSERT_EQ(view->page(), 0);
    // The first line of page 1 ("Chapter 1, page 2 of 3", its baseline 60 points down).
    const auto at = view->layout().windowPointOf(1, {100, 56});
    ASSERT_TRUE(at);
    const auto tinted = [&] {
        const auto pixels = x.pixels(view->windowId());
        return std::count_if(pixels.begin(), pixels.end(),
                             [](std::uint32_t p) { return (p & 0xff) > ((p >> 16) & 0xff) + 40; });
    };
    EXPECT_EQ(tinted(), 0);
    // Its text is read once the page is on show.
    ASSERT_TRUE(pump([&] {
        input("mousemove" + window + " " + std::to_string(at->x) + " " + std::to_string(at->y));
        return view->layout().pageAt(at->x, at->y).has_value();
    }));
    pump([] { return false; }, 500ms);
    input("mousemove" + window + " " + std::to_string(at->x) + " " + std::to_string(at->y) +
          " click --repeat 3 --delay 60 1");
    ASSERT_TRUE(pump([&] { return view->selection().text == "Chapter 1, page 2 of 3"; })) << view->selection().text;
    EXPECT_EQ(view->selection().page, 1);
    EXPECT_EQ(view->page(), 0) << "the page on show stays the first";
    // The highlight is over that line, below page 0.
    ASSERT_TRUE(pump([&] { return tinted() > 200; })) << tinted();
    const PixelRect line = view->layout().windowRectOf(1, view->selection().boxes.front());
    const std::uint32_t p = pixelAt(view->windowId(), line.x + 1, line.y + line.height / 2);
    EXPECT_GT(p & 0xff, ((p >> 16) & 0xff) + 40) << std::hex << p;
    EXPECT_GT(line.y, view->layout().placementOf(0)->origin.y + view->layout().placementOf(0)->pixels.height);
}

TEST_F(ContinuousView, AnAreaOfAPageInTheStripIsScrolledToAsLittleAsBringsItIn)
{
    openContinuous({300, 780});
    // Page 1's top part is in the window already: nothing moves.
    ASSERT_TRUE(view->showArea(1, {100, 100, 200, 120}));
    EXPECT_EQ(view->page(), 0);
    EXPECT_EQ(view->layout().placement().origin.y, kPageGap);
    // Page 3 is below the window (its size known once the pages a window below are read): the
    // strip scrolls until the area's middle is at the window's.
    ASSERT_TRUE(pump([&] { return view->layout().placementOf(3).has_value(); }));
    ASSERT_TRUE(view->showArea(3, {100, 400, 200, 420}));
    const PixelRect shown = view->layout().windowRectOf(3, {100, 400, 200, 420});
    EXPECT_NEAR(shown.y + shown.height / 2, 390, 1);
    EXPECT_EQ(view->page(), 3);
    EXPECT_TRUE(pump([&] { return marksWhereLaidOut(); }));
}

} // namespace
} // namespace folio::server

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

