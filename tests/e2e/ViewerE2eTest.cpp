// SPDX-License-Identifier: AGPL-3.0-or-later
// The viewer as a user meets it: folioview started as its own process, its buttons clicked and its
// file dialog typed into, and the result read back from the X server (window tree, captions,
// pixels), from the bus (is a server running?) and from the printed file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "tests/e2e/ViewerDriver.h"
#include "tests/fixtures/NavigationPdf.h"

using namespace folio::test;
using namespace std::chrono_literals;
using testing_x::Geometry;

namespace {

class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOLIO_REQUIRE_HARNESS();
        ViewerDriver::EndServer();
        driver = std::make_unique<ViewerDriver>();
        dir = std::make_unique<ScratchDir>();
        folio::fixtures::writeFixture(dir->file("ten.pdf"), {.pages = 10, .title = "十頁の報告書 Ten"});
        folio::fixtures::writeFixture(dir->file("second.pdf"), {.pages = 3, .title = "Second document"});
        folio::fixtures::writeFixture(dir->file("notes.pdf"), {.kind = folio::fixtures::FixtureKind::Text});
    }
    void TearDown() override
    {
        driver.reset();
        ViewerDriver::EndServer();
    }
    bool StatusBecomes(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        return waitUntil([&] { return driver->Panel3Text() == text; }, timeout);
    }

    std::unique_ptr<ViewerDriver> driver;
    std::unique_ptr<ScratchDir> dir;
};

TEST_F(Viewer, CancellingTheFirstOpenStartsNoServer)
{
    ASSERT_TRUE(driver->Start());
    driver->Click(1);
    uint32_t dialog = driver->WaitForModal();
    ASSERT_NE(dialog, 0u);
    driver->Cancel(dialog);
    ASSERT_FALSE(driver->Viewable(dialog));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ViewerDriver::ServerRunning());
    EXPECT_EQ(driver->Caption(), "Form1");
    EXPECT_EQ(driver->Panel3Text(), "Panel3");
    EXPECT_EQ(driver->ViewWindow(), 0u);
}

TEST_F(Viewer, OpensPagesZoomsAndClosesTheDocument)
{
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    EXPECT_EQ(driver->Caption(), "十頁の報告書 Ten");
    uint32_t view = driver->ViewWindow();
    ASSERT_NE(view, 0u);
    EXPECT_TRUE(driver->ShowsPage(1));

    // The view takes Panel1's size at the next resize of the window, not before.
    auto& x = driver->X();
    ViewerDriver::Xdotool("windowsize --sync " + std::to_string(driver->Window()) + " 900 600");
    ASSERT_TRUE(waitUntil([&] { return x.GetGeometry(driver->Panel(1)).width == 900 - 109; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return x.GetGeometry(view) == Geometry{0, 0, 900 - 109, 600}; }, 10s))
        << x.GetGeometry(view).width << "x" << x.GetGeometry(view).height;

    // Next to the last page and once more; previous to the first and once more.
    for (int page = 2; page <= 10; ++page) {
        driver->Click(3);
        ASSERT_TRUE(StatusBecomes(std::to_string(page) + " / 10")) << driver->Panel3Text();
        ASSERT_TRUE(driver->ShowsPage(page)) << page;
    }
    driver->Click(3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(driver->Panel3Text(), "10 / 10");
    EXPECT_TRUE(driver->ShowsPage(10));
    for (int page = 9; page >= 1; --page) {
        driver->Click(2);
        ASSERT_TRUE(StatusBecomes(std::to_string(page) + " / 10")) << driver->Panel3Text();
    }
    EXPECT_TRUE(driver->ShowsPage(1));
    driver->Click(2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(driver->Panel3Text(), "1 / 10");

    // The zooms change what is painted and leave Panel3 alone.
    std::size_t fitPage = driver->ViewDigest();
    driver->Click(4);  // fixed scale, 100 %
    ASSERT_TRUE(waitUntil([&] { return driver->ViewDigest() != fitPage; }, 10s));
    std::this_thread::sleep_for(300ms);
    std::size_t actualSize = driver->ViewDigest();
    driver->Click(5);  // fit visible width
    EXPECT_TRUE(waitUntil([&] { return driver->ViewDigest() != actualSize; }, 10s));
    EXPECT_EQ(driver->Panel3Text(), "1 / 10");

    // A second open closes the first document and shows the second.
    ASSERT_TRUE(driver->Open(dir->file("second.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 3", 20s)) << driver->Panel3Text();
    // The caption is written after the status, one call later.
    EXPECT_TRUE(waitUntil([&] { return driver->Caption() == "Second document"; }, 10s)) << driver->Caption();
    EXPECT_TRUE(driver->ShowsPage(1));
    EXPECT_EQ(driver->CountViewWindows(), 1) << "the first document's view is gone";

    // Closing the window makes the five calls: the server ends and the viewer exits 0.
    ASSERT_TRUE(ViewerDriver::ServerRunning());
    x.SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(waitUntil([] { return !ViewerDriver::ServerRunning(); }, 10s));
}

// The shown file is replaced by a shorter one: the view reloads, and the window follows it as after
// an open (status, caption, the count that paging and printing stop at), with no open of its own.
TEST_F(Viewer, AFileReplacedWhileShownIsFollowedByTheWindowsCountStatusAndCaption)
{
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    for (int page = 2; page <= 4; ++page) {
        driver->Click(3);
        ASSERT_TRUE(StatusBecomes(std::to_string(page) + " / 10")) << driver->Panel3Text();
    }

    const std::string next = dir->file("ten.pdf.new");
    folio::fixtures::writeFixture(next, {.pages = 3, .title = "Three now"});
    ASSERT_EQ(std::rename(next.c_str(), dir->file("ten.pdf").c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return driver->Panel3Text().ends_with(" / 3"); }, 20s)) << driver->Panel3Text();
    EXPECT_TRUE(waitUntil([&] { return driver->Caption() == "Three now"; }, 5s)) << driver->Caption();
    const std::string shown = driver->Panel3Text();
    const int page = std::stoi(shown);
    ASSERT_TRUE(page >= 1 && page <= 3) << shown;
    EXPECT_TRUE(driver->ShowsPage(page));

    // Paging stops at the new count; the first page is reached from wherever the reload left it.
    for (int turn = page; turn < 3; ++turn)
        driver->Click(3);
    EXPECT_TRUE(StatusBecomes("3 / 3")) << driver->Panel3Text();
    driver->Click(3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(driver->Panel3Text(), "3 / 3");
    EXPECT_TRUE(driver->ShowsPage(3));
    driver->Stop();
}

TEST_F(Viewer, PrintsEveryPageInOrderAndChangesNothingOnScreen)
{
    const std::string output = env("FOLIO_TEST_PRINT_OUTPUT");
    ASSERT_FALSE(output.empty());
    std::remove(output.c_str());
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s));
    driver->Click(3);
    ASSERT_TRUE(StatusBecomes("2 / 10"));
    driver->Click(6);
    const std::optional<std::string> printed = printedOutput(output);
    ASSERT_TRUE(printed.has_value()) << "no complete print output";
    const std::string& ps = *printed;
    EXPECT_EQ(ps.rfind("%!PS", 0), 0u);
    EXPECT_NE(ps.find("%%Pages: 10"), std::string::npos);
    std::vector<int> pages;
    std::regex page("%%Page: [^ \\n]+ ([0-9]+)");
    for (auto it = std::sregex_iterator(ps.begin(), ps.end(), page); it != std::sregex_iterator(); ++it)
        pages.push_back(std::stoi((*it)[1]));
    EXPECT_EQ(pages, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(driver->Panel3Text(), "2 / 10");
    EXPECT_TRUE(driver->ShowsPage(2));
    EXPECT_EQ(driver->FindTopLevel("", driver->Window()), 0u) << "no dialog";
}

// A document whose permissions forbid printing is shown, but its print is refused with the server's
// words before anything reaches the printing system, which would print nothing and call it done.
TEST_F(Viewer, APrintThatTheDocumentForbidsIsReportedAndNothingIsSent)
{
    const std::string output = env("FOLIO_TEST_PRINT_OUTPUT");
    ASSERT_FALSE(output.empty());
    const std::string forbidden = dir->file("no-print.pdf");
    int status = -1;
    folio::test::shell("mutool clean -E aes-256 -O owner -U '' -P -2056 '" + dir->file("ten.pdf") + "' '" + forbidden + "'",
                       &status);
    ASSERT_EQ(status, 0);
    std::remove(output.c_str());
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(forbidden));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text() << " " << driver->MessageBoxText();
    driver->Click(6);
    const std::string text = driver->MessageBoxText();
    // In the caller's language: Japanese in a Japanese locale, else English.
    EXPECT_TRUE(text.find("no-print.pdf\" は印刷が許可されていません。印刷できません。") != std::string::npos ||
                text.find("no-print.pdf\": its permissions do not allow printing.") != std::string::npos)
        << text;
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(std::filesystem::exists(output)) << "a job reached the printing system";
    EXPECT_EQ(driver->Panel3Text(), "1 / 10");

    // The same document without the restriction prints.
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s));
    driver->Click(6);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(output); }, 30s, 100ms));
}

TEST_F(Viewer, ReportsFilesThatCannotBeOpenedAndOpensTheNextOne)
{
    ASSERT_TRUE(driver->Start());
    // A typed name without extension gets "PDF" appended, and the server names the file it missed.
    ASSERT_TRUE(driver->Open(dir->file("missing")));
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("missing.PDF"), std::string::npos) << text;
    EXPECT_NE(text.find("folioview"), std::string::npos) << "the application title is the caption: " << text;
    // The viewer's texts are Japanese, the server's descriptions among them, whatever the session's
    // language.
    EXPECT_NE(text.find("を開けません。ファイルが見つかりません"), std::string::npos) << text;

    ASSERT_TRUE(driver->Open(dir->file("notes.pdf")));
    text = driver->MessageBoxText();
    EXPECT_NE(text.find("notes.pdf"), std::string::npos) << text;

    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    EXPECT_TRUE(driver->ShowsPage(1));
}

// A file named on the command line opens at start as a confirmed choice in the open dialog does; a
// file that cannot be opened is reported the same way, and the window stays usable.
TEST_F(Viewer, AFileOnTheCommandLineOpensAtStartAsTheOpenCommandDoes)
{
    ASSERT_TRUE(driver->Start({}, {}, {dir->file("ten.pdf")}));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    EXPECT_EQ(driver->Caption(), "十頁の報告書 Ten");
    EXPECT_NE(driver->ViewWindow(), 0u);
    EXPECT_TRUE(driver->ShowsPage(1));
    driver->Click(3);
    EXPECT_TRUE(StatusBecomes("2 / 10")) << driver->Panel3Text();
    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    // A relative name is taken from the folder the viewer was started in (the test's).
    driver = std::make_unique<ViewerDriver>();
    const std::string relative = std::filesystem::relative(dir->file("missing.pdf")).string();
    ASSERT_NE(relative.front(), '/');
    ASSERT_TRUE(driver->Start({}, {}, {relative}));
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("\"" + dir->file("missing.pdf") + "\""), std::string::npos)
        << "the server is given the full path: " << text;
    EXPECT_EQ(driver->Caption(), "Form1");
    ASSERT_TRUE(driver->Open(dir->file("second.pdf")));
    EXPECT_TRUE(StatusBecomes("1 / 3", 20s)) << driver->Panel3Text();
}

// A viewer whose server was killed under it: the next command that reaches the server says once
// that it has gone, the guard then stops the page, zoom and print commands quietly, the next open
// starts a new server, and closing works and leaves nothing running.
TEST_F(Viewer, AfterItsServerDiedTheViewerOpensAgainAndCloses)
{
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    ViewerDriver::EndServer(SIGKILL);
    ASSERT_FALSE(ViewerDriver::ServerRunning());

    driver->Click(3);
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("サーバーは終了しています"), std::string::npos) << text;
    for (int button : {3, 2, 4, 5, 6}) {
        driver->Click(button);
        std::this_thread::sleep_for(300ms);
        if (driver->FindTopLevel("", driver->Window()) != 0)
            ADD_FAILURE() << "Button" << button << " reported: " << driver->MessageBoxText();
    }

    ASSERT_TRUE(driver->Open(dir->file("second.pdf")));
    EXPECT_TRUE(StatusBecomes("1 / 3", 20s)) << driver->Panel3Text();
    EXPECT_EQ(driver->Caption(), "Second document");
    EXPECT_TRUE(driver->ShowsPage(1));
    driver->Click(3);
    EXPECT_TRUE(StatusBecomes("2 / 3")) << driver->Panel3Text();

    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Ended by the close's Exit, well before a server's idle time.
    EXPECT_TRUE(waitUntil([] { return !ViewerDriver::ServerRunning(); }, 3s));
}

TEST_F(Viewer, ClosingAfterItsServerDiedWorksAtTheSecondTryAndLeavesNothingRunning)
{
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    ViewerDriver::EndServer(SIGKILL);

    // The close's first call meets the dead server: its failure is shown and the window stays.
    driver->X().SendDeleteWindow(driver->Window());
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("サーバーは終了しています"), std::string::npos) << text;
    EXPECT_FALSE(driver->Process().wait(300ms).has_value()) << "the close went on after a failure";

    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value()) << driver->MessageBoxText();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(waitUntil([] { return !ViewerDriver::ServerRunning(); }, 3s));
}

// A server stopped while it shows a document: a command and then a close each wait for their bound
// and are reported, and the window stays; the next close ends the viewer while
// the server is still stopped, and the server, once it goes on, ends as the viewer has left.
TEST_F(Viewer, AfterAFailedCloseToAStoppedServerTheNextCloseEndsTheViewer)
{
    ASSERT_TRUE(driver->Start({{"FOLIO_RPC_TIMEOUT_MS", "2000"}}));
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    const pid_t server = ViewerDriver::ServerPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server};

    driver->Click(3);
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("2000 ミリ秒以内に応答しませんでした"), std::string::npos) << "the command's report: " << text;
    driver->X().SendDeleteWindow(driver->Window());
    text = driver->MessageBoxText();
    EXPECT_NE(text.find("2000 ミリ秒以内に応答しませんでした"), std::string::npos) << "the close's report: " << text;
    EXPECT_FALSE(driver->Process().wait(300ms).has_value()) << "the first failed close ended the viewer";
    EXPECT_TRUE(driver->Viewable(driver->Window()));

    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value()) << "the window stayed: " << driver->MessageBoxText();
    EXPECT_EQ(*status, 0);
    ASSERT_EQ(kill(server, SIGCONT), 0);
    EXPECT_TRUE(waitUntil([] { return !ViewerDriver::ServerRunning(); }, 20s));
}

// The session bus's daemon dies under a viewer that shows a document: the server goes with it, the
// next command says the bus is lost, and a bus started again at the same address is used as a new
// one. With no bus at all, a close is refused once with its report and the next one ends the
// viewer, leaving nothing running.
TEST_F(Viewer, AfterTheSessionBusWasLostTheViewerUsesANewOneAndClosesWithoutOne)
{
    const std::string services = env("FOLIO_TEST_SERVICE_DIR");
    ASSERT_FALSE(services.empty());
    PrivateBus bus({services});
    ASSERT_TRUE(driver->Start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    ASSERT_EQ(bus.services().size(), 1u) << "the bus started the server";

    bus.killDaemon();
    EXPECT_TRUE(waitUntil([&] { return bus.services().empty(); }, 10s)) << "the server ends with its bus";
    driver->Click(3);
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("セッション バスとの接続が失われました"), std::string::npos) << text;

    bus.start();
    ASSERT_TRUE(driver->Open(dir->file("second.pdf")));
    EXPECT_TRUE(StatusBecomes("1 / 3", 20s)) << driver->Panel3Text() << " " << driver->MessageBoxText();
    EXPECT_TRUE(driver->ShowsPage(1));
    driver->Click(3);
    EXPECT_TRUE(StatusBecomes("2 / 3")) << driver->Panel3Text();

    bus.killDaemon();
    ASSERT_TRUE(waitUntil([&] { return bus.services().empty(); }, 10s));
    driver->X().SendDeleteWindow(driver->Window());
    text = driver->MessageBoxText();
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(driver->Process().wait(300ms).has_value()) << "the first close went on after its failure";
    EXPECT_TRUE(driver->Viewable(driver->Window()));

    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second close did not end the viewer: " << driver->MessageBoxText();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(bus.services().empty());
}

// Two viewers on one session share one server, each with a document of its own, in windows made
// small enough to sit side by side on the screen (clicks and pixels are read where they show).
class TwoViewers : public Viewer {
protected:
    void SetUp() override
    {
        Viewer::SetUp();
        if (IsSkipped())
            return;
        other = std::make_unique<ViewerDriver>();
        ASSERT_TRUE(driver->Start());
        ASSERT_TRUE(other->Start());
        Place(*driver, 0, 0);
        Place(*other, 660, 400);
        ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
        ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
        ASSERT_TRUE(other->Open(dir->file("second.pdf")))
            << other->TopLevels("").size() << " top-level windows, status " << other->Panel3Text();
        ASSERT_TRUE(OtherStatusBecomes("1 / 3", 20s)) << other->Panel3Text();
        ASSERT_TRUE(driver->ShowsPage(1));
        ASSERT_TRUE(other->ShowsPage(1));
    }
    void TearDown() override
    {
        other.reset();
        Viewer::TearDown();
    }
    static void Place(ViewerDriver& viewer, int x, int y)
    {
        const std::string w = std::to_string(viewer.Window());
        ViewerDriver::Xdotool("windowsize --sync " + w + " 600 360");
        // A viewer centres its window once the window manager has framed it, which may come after
        // the first move: the window is moved until it stays where it was put.
        auto placed = [&] {
            const auto [left, top] = viewer.X().RootPosition(viewer.Window());
            return left >= x && left < x + 40 && top >= y && top < y + 60;
        };
        for (int attempt = 0; attempt < 5; ++attempt) {
            ViewerDriver::Xdotool("windowmove --sync " + w + " " + std::to_string(x) + " " + std::to_string(y));
            std::this_thread::sleep_for(300ms);
            if (placed())
                break;
        }
        ASSERT_TRUE(placed());
        // Clicks aim at the buttons where the window has laid them out for its new size.
        ASSERT_TRUE(waitUntil([&] { return viewer.X().GetGeometry(viewer.Panel(2)).x == 600 - 109; }, 10s));
    }
    bool OtherStatusBecomes(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        return waitUntil([&] { return other->Panel3Text() == text; }, timeout);
    }
    // The other viewer still shows its document and pages through it.
    void ExpectOtherStillWorks()
    {
        EXPECT_EQ(other->CountViewWindows(), 1);
        EXPECT_TRUE(other->ShowsPage(1));
        other->Click(3);
        EXPECT_TRUE(OtherStatusBecomes("2 / 3")) << other->Panel3Text();
        EXPECT_TRUE(other->ShowsPage(2));
        EXPECT_EQ(other->Caption(), "Second document");
    }
    // The other viewer closes last: it exits 0 and the server ends.
    void CloseOtherLast()
    {
        other->X().SendDeleteWindow(other->Window());
        std::optional<int> status = other->Process().wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(waitUntil([] { return !ViewerDriver::ServerRunning(); }, 10s));
    }

    std::unique_ptr<ViewerDriver> other;
};

TEST_F(TwoViewers, ClosingOneLeavesTheOthersDocumentAndServer)
{
    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(ViewerDriver::ServerRunning());
    ExpectOtherStillWorks();
    CloseOtherLast();
}

TEST_F(TwoViewers, KillingOneLeavesTheOtherWorking)
{
    driver->Process().signal(SIGKILL);
    ASSERT_TRUE(driver->Process().wait(5s).has_value());
    std::this_thread::sleep_for(500ms);
    ExpectOtherStillWorks();
    CloseOtherLast();
}

// Sets DISPLAY for as long as it lives: the driver of a viewer on another display connects, clicks
// and types (xdotool) there.
class OnDisplay {
public:
    explicit OnDisplay(const std::string& name) : before_(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
    {
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~OnDisplay() { setenv("DISPLAY", before_.c_str(), 1); }

private:
    std::string before_;
};

TEST_F(Viewer, ViewersOnTwoDisplaysShareOneServerAndADisplayThatGoesAwayLeavesTheOtherWorking)
{
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s)) << driver->Panel3Text();
    const pid_t server = ViewerDriver::ServerPid();
    ASSERT_GT(server, 0);

    // A second viewer on a display of its own (no window manager there), served by the same server.
    std::optional<PrivateDisplay> second(std::in_place);
    std::unique_ptr<ViewerDriver> other;
    {
        OnDisplay on(second->name());
        other = std::make_unique<ViewerDriver>();
        ASSERT_TRUE(other->Start({{"DISPLAY", second->name()}}));
        ASSERT_TRUE(other->Open(dir->file("second.pdf")));
        EXPECT_TRUE(waitUntil([&] { return other->Panel3Text() == "1 / 3"; }, 20s)) << other->Panel3Text();
        EXPECT_EQ(other->CountViewWindows(), 1);
        EXPECT_TRUE(other->ShowsPage(1));
        other->Click(3);
        EXPECT_TRUE(waitUntil([&] { return other->Panel3Text() == "2 / 3"; }, 10s)) << other->Panel3Text();
        EXPECT_TRUE(other->ShowsPage(2));
    }
    EXPECT_EQ(ViewerDriver::ServerPid(), server) << "one server for both displays";
    driver->Click(3);
    EXPECT_TRUE(StatusBecomes("2 / 10")) << driver->Panel3Text();
    EXPECT_TRUE(driver->ShowsPage(2));

    // The second display goes away (its viewer with it): the first viewer's document and server stay.
    second.reset();
    ASSERT_TRUE(other->Process().wait(10s).has_value());
    other.reset();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ViewerDriver::ServerPid(), server);
    EXPECT_EQ(driver->CountViewWindows(), 1);
    driver->Click(3);
    EXPECT_TRUE(StatusBecomes("3 / 10")) << driver->Panel3Text();
    EXPECT_TRUE(driver->ShowsPage(3));
}

TEST_F(Viewer, WithoutRegisteredClassesTheOpenReportsTheCreationFailure)
{
    PrivateBus empty;  // a bus on which no server class is registered
    ASSERT_TRUE(driver->Start({{"DBUS_SESSION_BUS_ADDRESS", empty.address()}}));
    EXPECT_EQ(driver->Caption(), "Form1");
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("クラスが登録されていません, ClassID: {72498821-3203-101B-B02E-04021C009402}."),
              std::string::npos)
        << text;
    driver->Stop();
}

// Every close meets a class that is not registered: the first is reported and keeps the window, the
// next one ends the viewer, so that a window always closes.
TEST_F(Viewer, AWindowWhoseCloseFailsStaysOpenOnceAndTheNextCloseEndsTheViewer)
{
    PrivateBus empty;  // the close handler's first call cannot reach a server
    ASSERT_TRUE(driver->Start({{"DBUS_SESSION_BUS_ADDRESS", empty.address()}}));
    driver->X().SendDeleteWindow(driver->Window());
    std::string text = driver->MessageBoxText();
    EXPECT_NE(text.find("クラスが登録されていません, ClassID: {72498821-3203-101B-B02E-04021C009402}."),
              std::string::npos)
        << "the report names the document view's class, whose Close comes first: " << text;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(driver->Viewable(driver->Window()));
    EXPECT_TRUE(driver->Process().running());

    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second close did not end the viewer: " << driver->MessageBoxText();
    EXPECT_EQ(*status, 0);
}

// Another X client destroys the viewer's Panel1, and the view inside it with it: the server closes
// that view at once and keeps nothing of it, and each later open fails at once with the server's
// "not a window" (the viewer goes on with the handle it made at start); the window still closes.
TEST_F(Viewer, APanelDestroyedByAnotherClientLeavesNothingOnTheServerAndOpensFailAtOnce)
{
    ASSERT_TRUE(driver->Start());
    ASSERT_TRUE(driver->Open(dir->file("ten.pdf")));
    ASSERT_TRUE(StatusBecomes("1 / 10", 20s));
    ASSERT_NE(driver->ViewWindow(), 0u);
    const std::string remote = std::string(FOLIO_REMOTE_PATH) + " list";
    ASSERT_NE(shell(remote).find("ten.pdf"), std::string::npos);

    driver->X().Destroy(driver->Panel(1));
    EXPECT_TRUE(waitUntil([&] { return shell(remote).find("ten.pdf") == std::string::npos; }, 5s))
        << "the view is still on the server: " << shell(remote);

    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(driver->Open(dir->file("second.pdf")));
        const std::string text = driver->MessageBoxText();
        EXPECT_NE(text.find("ウィンドウではありません"), std::string::npos) << text;
        EXPECT_EQ(shell(remote).find("second.pdf"), std::string::npos) << "a failed open left a view";
    }
    driver->X().SendDeleteWindow(driver->Window());
    std::optional<int> status = driver->Process().wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

}  // namespace

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for the desktop's opener that writes down each call's arguments, one a line, after
// their count: whatever the viewer starts shows up in its log.
std::string RecordingOpener(ScratchDir& dir, const std::string& log)
{
    const std::string path = dir.file("opener.sh");
    std::ofstream(path) << ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log + "'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

} // namespace

TEST_F(Viewer, HandsWebAndMailLinksToTheOpenerAsOneArgumentAndStartsNothingForOtherKinds)
{
    const std::string log = dir->file("opened.log");
    const std::string pdf = dir->file("navigation.pdf");
    folio::fixtures::writeNavigationPdf(pdf);
    ASSERT_TRUE(driver->Start({{"FOLIO_LINK_OPENER", RecordingOpener(*dir, log)}}));
    ASSERT_TRUE(driver->Open(pdf));
    ASSERT_TRUE(driver->ShowsPage(1));
    const uint32_t view = driver->ViewWindow();
    // The page's links are read just after its pixels.
    std::this_thread::sleep_for(300ms);
    // The viewer opens at the whole page, centred in the view.
    const Geometry shown = driver->Whole(view);
    const double width = folio::fixtures::kNavigationWidth, height = folio::fixtures::kNavigationHeight;
    const double scale = std::min(shown.width / width, shown.height / height);
    const double left = (shown.width - width * scale) / 2, top = (shown.height - height * scale) / 2;
    std::string expected;
    for (const auto& link : folio::fixtures::navigationLinks()) {
        if (link.page >= 0)
            continue;
        const int x = static_cast<int>(left + (link.x0 + link.x1) / 2 * scale);
        const int y = static_cast<int>(top + (link.y0 + link.y1) / 2 * scale);
        ViewerDriver::Xdotool("mousemove --window " + std::to_string(view) + " " + std::to_string(x) + " " +
                              std::to_string(y) + " click 1");
        const std::string uri = link.uri;
        if (uri.rfind("http", 0) == 0 || uri.rfind("mailto:", 0) == 0) {
            expected += "1\n" + uri + "\n";
            EXPECT_TRUE(waitUntil([&] { return readFile(log) == expected; }, 10s))
                << link.name << ": " << readFile(log);
        }
    }
    // The file, launch and script links came before the last web one, and nothing else was started.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(readFile(log), expected);
    EXPECT_TRUE(driver->ShowsPage(1)) << "no link outside the document turns the page";
}
