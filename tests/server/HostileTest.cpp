// SPDX-License-Identifier: AGPL-3.0-or-later
// Hostile input to the real folio-server, started by a private bus and called as the viewer calls
// it: paths that are not regular files, documents made to crash, hang or exhaust a reader, and
// window ids that cannot hold a view. Each must end in a clear failure (or a shown document)
// within the call, with the server alive and answering afterwards.

#include "Imports/Folio_Interfaces.h"
#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/HostilePdf.h"
#include "tests/fixtures/TextPdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/ServerOnBus.h"
#include "tests/server/TestDocuments.h"
#include "tests/server/XHost.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

using namespace com;
using namespace folio;
using namespace std::chrono_literals;

namespace {

folio::test::ActivationBus* g_bus = nullptr;
const std::string kAppName = bus::ClassBusName(CLASS_FolioApp);

// The page bound the servers of these tests keep to: short, so that a page past it shows soon.
constexpr auto kPageTime = 500ms;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new folio::server::test::ServerOnBus(
    g_bus, FOLIO_SERVER_EXECUTABLE,
    {{"FOLIO_SERVER_IDLE_MS", "500"}, {"FOLIO_SERVER_PAGE_MS", std::to_string(kPageTime.count())}, {"FOLIO_SERVER_OPEN_MS", "2000"}}));

using folio::test::as;
using folio::test::create;
using folio::test::lastDescription;

bool near(std::uint32_t a, std::uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 3)
            return false;
    }
    return true;
}

// What an open through the server answered.
struct Answer {
    HRESULT hr = E_FAIL;
    std::u16string description;
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_bus || !x.connected())
            GTEST_SKIP() << "needs an X display (DISPLAY)";
        host = x.createWindow({400, 400});
    }

    void TearDown() override
    {
        if (!g_bus)
            return;
        if (auto app = runningApp(false)) {
            VARIANT_BOOL ok = 0;
            app->Exit(&ok);
        }
        folio::server::test::endServer(g_bus);
        TakeErrorInfo(nullptr);
    }

    ComPtr<CFolioApp> runningApp(bool expected = true)
    {
        ComPtr<IUnknown> running;
        const HRESULT hr = GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf());
        if (expected) {
            EXPECT_EQ(hr, S_OK);
        }
        ComPtr<CFolioApp> app;
        if (running) {
            EXPECT_EQ(running.As(&app), S_OK);
        }
        return app;
    }

    Answer open(const ComPtr<CFolioAVDoc>& view, const std::u16string& path, std::uint32_t window)
    {
        BStr file(path);
        VARIANT_BOOL ok = 0;
        Answer answer;
        answer.hr = view->OpenInWindowEx(file.Get(), static_cast<LONG>(window), 4, 0, 0, 0, 1, 100, 100, 0, &ok);
        if (FAILED(answer.hr))
            answer.description = lastDescription();
        return answer;
    }
    Answer open(const ComPtr<CFolioAVDoc>& view, const std::string& path) { return open(view, FromUtf8(path), host); }

    // The server answers a call, so none of the above left it stuck or gone.
    void expectAlive()
    {
        auto app = runningApp();
        ASSERT_TRUE(app);
        LONG count = -1;
        EXPECT_EQ(app->GetNumAVDocs(&count), S_OK);
    }

    // Whether the view inside the host shows the error mark.
    bool showsErrorMark()
    {
        const auto view = x.findByClass(host, "Folio External Window");
        if (!view)
            return false;
        const auto pixels = x.pixels(*view);
        return std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) { return near(p, 0xc0392b); }) > 20;
    }

    LONG pagesOf(const ComPtr<CFolioAVDoc>& view)
    {
        ComPtr<IDispatch> dispatch;
        EXPECT_EQ(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
        auto doc = as<CFolioPDDoc>(dispatch);
        LONG pages = -1;
        if (doc) {
            EXPECT_EQ(doc->GetNumPages(&pages), S_OK);
        }
        return pages;
    }

    folio::test::ScratchDir dir;
    folio::server::test::XHost x;
    std::uint32_t host = 0;
};

bool contains(const std::u16string& text, std::u16string_view part)
{
    return text.find(part) != std::u16string::npos;
}

TEST_F(Hostile, PathsThatAreNotRegularFilesFailClearlyAndNothingHangs)
{
    ASSERT_EQ(::mkdir(dir.file("folder.pdf").c_str(), 0755), 0);
    // No writer ever opens it: an open that waited for one would hang the call.
    ASSERT_EQ(::mkfifo(dir.file("pipe.pdf").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("loop-b.pdf", dir.file("loop-a.pdf").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.pdf", dir.file("loop-b.pdf").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.pdf", dir.file("dangling.pdf").c_str()), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("socket.pdf");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string tooLong = dir.path();
    while (tooLong.size() <= PATH_MAX)
        tooLong += "/" + std::string(200, 'x');
    tooLong += ".pdf";

    const struct {
        const char* name;
        std::u16string path;
        HRESULT hr;
        std::u16string_view words;
    } cases[] = {
        {"a folder", FromUtf8(dir.file("folder.pdf")), MakeHResult(0x80070057), u"フォルダー"},
        {"a named pipe", FromUtf8(dir.file("pipe.pdf")), MakeHResult(0x80070057), u"名前付きパイプ"},
        {"a socket", FromUtf8(socketPath), MakeHResult(0x80070057), u"ソケット"},
        {"/dev/zero", u"/dev/zero", MakeHResult(0x80070057), u"デバイス"},
        {"a symlink loop", FromUtf8(dir.file("loop-a.pdf")), MakeHResult(0x8007001E), u"読み取れません"},
        {"a dangling symlink", FromUtf8(dir.file("dangling.pdf")), MakeHResult(0x80070002), u"見つかりません"},
        {"a path longer than PATH_MAX", FromUtf8(tooLong), MakeHResult(0x8007001E), u"読み取れません"},
        // A lone surrogate has no UTF-8 form, so it cannot travel on the bus: refused before the
        // server sees it.
        {"a path that is not valid Unicode", FromUtf8(dir.path()) + u"/\xD800.pdf", MakeHResult(0x80070057), u""},
        {"an empty path", u"", MakeHResult(0x80070002), u"見つかりません"},
    };
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = open(view, c.path, host);
        EXPECT_EQ(answer.hr, c.hr) << ToUtf8(answer.description);
        EXPECT_TRUE(contains(answer.description, c.words)) << ToUtf8(answer.description);
        EXPECT_TRUE(x.children(host).empty());
        expectAlive();
    }
    ::close(listener);
}

TEST_F(Hostile, AFileDeletedOrTruncatedAfterItWasOpenedKeepsTheServerAnswering)
{
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    const std::string deleted = dir.file("deleted.pdf");
    fixtures::writeFixture(deleted, {fixtures::FixtureKind::Pdf, 12, "Deleted", 595, 842});
    ASSERT_EQ(open(view, deleted).hr, S_OK);
    ASSERT_EQ(::unlink(deleted.c_str()), 0);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto pages = as<CFolioAVPageView>(dispatch);
    VARIANT_BOOL ok = 0;
    // The open descriptor still reads the file: every page shows.
    for (LONG page : {11, 5, 0}) {
        ASSERT_EQ(pages->GoTo_(page, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
    }
    EXPECT_EQ(pagesOf(view), 12);

    // Truncated to nothing: the file is no longer the document on show, which stays; its pages
    // not drawn yet are not drawn from what the file holds now, and none shows as broken.
    const std::string truncated = dir.file("truncated.pdf");
    fixtures::writeFixture(truncated, {fixtures::FixtureKind::Pdf, 12, "Truncated", 595, 842});
    ASSERT_EQ(open(view, truncated).hr, S_OK);
    ASSERT_EQ(::truncate(truncated.c_str(), 0), 0);
    ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
    pages = as<CFolioAVPageView>(dispatch);
    for (LONG page : {11, 5}) {
        ASSERT_EQ(pages->GoTo_(page, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(showsErrorMark());
    EXPECT_EQ(pagesOf(view), 12);
    expectAlive();
}

// Documents that crashed, hung or exhausted the server before, each found by hand or by the
// fuzzer (bench/fuzz): the fault they showed, and what the server does with them now.
TEST_F(Hostile, DocumentsThatOnceBrokeTheServerOpenToWhatExistsOrFailWithinTheBound)
{
    const std::string good = fixtures::markedPdf(2);
    const struct {
        const char* name; // and the fault it showed
        std::function<void(const std::string&)> write;
        HRESULT hr;
        LONG pages; // when it opens
    } cases[] = {
        {"/Count 2^31-1: killed the server at once (per-page state sized by /Count)",
         [](auto& p) { server::test::writeFile(p, fixtures::hugePageCountPdf(2147483647)); }, S_OK, 1},
        {"/Count 10^8: killed the server after seconds (the same, slower)",
         [](auto& p) { server::test::writeFile(p, fixtures::hugePageCountPdf(100000000)); }, S_OK, 1},
        {"/Count beyond int with three pages", [](auto& p) { server::test::writeFile(p, fixtures::hugePageCountPdf(99999999999LL, 3)); },
         S_OK, 3},
        {"a terabyte of holes between a header and a byte: hung past the call bound (repair read it all)",
         [](auto& p) {
             server::test::writeFile(p, "%PDF-1.7\n");
             ASSERT_EQ(::truncate(p.c_str(), off_t {1} << 40), 0);
             const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(::pwrite(fd, "x", 1, (off_t {1} << 40) - 1), 1);
             ::close(fd);
         },
         MakeHResult(0x80040209), 0},
        {"64 GiB of zeros after a good document: read whole, for seconds, on the thread of every client",
         [&](auto& p) {
             server::test::writeFile(p, good);
             ASSERT_EQ(::truncate(p.c_str(), off_t {64} << 30), 0);
         },
         S_OK, 2},
        {"a zero MediaBox", [](auto& p) { server::test::writeFile(p, fixtures::mediaBoxPdf("0 0 0 0")); }, S_OK, 1},
        {"a MediaBox of 10^30", [](auto& p) { server::test::writeFile(p, fixtures::mediaBoxPdf("0 0 1e30 1e30")); }, S_OK, 1},
        {"a form that draws itself", [](auto& p) { server::test::writeFile(p, fixtures::formLoopPdf()); }, S_OK, 1},
    };
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("hostile.pdf");
        ::unlink(path.c_str());
        c.write(path);
        const Answer answer = open(view, path);
        EXPECT_EQ(answer.hr, c.hr) << ToUtf8(answer.description);
        if (c.hr == S_OK) {
            EXPECT_EQ(pagesOf(view), c.pages);
        } else {
            EXPECT_TRUE(contains(answer.description, FromUtf8(path))) << ToUtf8(answer.description);
        }
        expectAlive();
    }
}

// Hostile documents searched and read as text, as a host would: every search ends within its
// bound, finding nothing (none of them holds the word) or saying that its time ran out; every
// page's text is read or refused with the reason; the server answers afterwards.
TEST_F(Hostile, DocumentsMadeToBreakAReaderAreSearchedAndReadAsTextWithinTheBoundsAndFindNothingFalse)
{
    const std::string sampler = fixtures::makeTextSampler();
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"10^9 fills in nested forms", fixtures::nestedFormsPdf(9, 10, 2)},
        {"a form that draws itself", fixtures::formLoopPdf()},
        {"a page tree that holds itself", fixtures::pageTreeLoopPdf()},
        {"arrays nested 100,000 deep", fixtures::deepNestingPdf(100000)},
        {"a form drawn 200,000 times", fixtures::xobjectFanoutPdf(200000)},
        {"a zero MediaBox", fixtures::mediaBoxPdf("0 0 0 0")},
        {"a MediaBox of 10^30", fixtures::mediaBoxPdf("0 0 1e30 1e30")},
        {"/Count 2^31-1", fixtures::hugePageCountPdf(2147483647)},
        {"a line of 300,000 characters", fixtures::makeProse(1, std::string(300000, 'W'))},
        {"the text sampler cut short", fixtures::truncatedCopy(sampler, sampler.size() / 2)},
    };
    for (std::uint32_t seed : {3u, 7u, 11u})
        cases.push_back({"the text sampler with bits flipped, seed " + std::to_string(seed),
                         fixtures::bitFlippedCopy(sampler, 40, seed)});
    for (const auto& entry : std::filesystem::directory_iterator(FOLIO_FUZZ_FINDINGS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        cases.push_back({"fuzzer finding " + entry.path().filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), {})});
    }
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    int opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("hostile.pdf");
        ::unlink(path.c_str());
        server::test::writeFile(path, c.bytes);
        if (open(view, path).hr != S_OK) {
            expectAlive();
            continue;
        }
        ++opened;
        const BStr word(u"Nowhereword");
        VARIANT_BOOL found = 7;
        const auto started = std::chrono::steady_clock::now();
        const HRESULT searched = view->FindText(word.Get(), 0, 0, 1, &found);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        if (searched == S_OK) {
            EXPECT_EQ(found, VARIANT_FALSE);
        } else {
            EXPECT_EQ(searched, MakeHResult(0x800705B4)) << ToUtf8(lastDescription());
        }
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
        auto doc = as<CFolioPDDoc>(dispatch);
        ASSERT_TRUE(doc);
        for (LONG page = 0; page < std::min<LONG>(pagesOf(view), 3); ++page) {
            ComPtr<IDispatch> made;
            const auto asked = std::chrono::steady_clock::now();
            const HRESULT hr = doc->CreateTextSelect(page, nullptr, made.ReleaseAndGetAddressOf());
            EXPECT_LT(std::chrono::steady_clock::now() - asked, kPageTime * 8) << "page " << page;
            if (hr == S_OK) {
                auto select = as<CFolioTextSelect>(made);
                ASSERT_TRUE(select) << "page " << page;
                BSTR text = nullptr;
                EXPECT_EQ(select->GetText(&text), S_OK) << "page " << page;
                SysFreeString(text);
            } else {
                EXPECT_EQ(hr, MakeHResult(0x80040210)) << "page " << page << ": " << ToUtf8(lastDescription());
                EXPECT_FALSE(made) << "page " << page;
            }
        }
        expectAlive();
    }
    EXPECT_GT(opened, 8);
}

TEST_F(Hostile, APageOfABillionFillsShowsTheErrorMarkAndLeavesTheServerFree)
{
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    const std::string heavy = dir.file("heavy.pdf");
    server::test::writeFile(heavy, fixtures::nestedFormsPdf(9, 10, 1));
    ASSERT_EQ(open(view, heavy).hr, S_OK);
    // Asked for at several zooms while the first is being worked on: each is stopped or refused,
    // and the server answers calls throughout.
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto pages = as<CFolioAVPageView>(dispatch);
    VARIANT_BOOL ok = 0;
    for (LONG zoom : {50, 125, 300, 800}) {
        ASSERT_EQ(pages->ZoomTo(0, zoom, &ok), S_OK);
        expectAlive();
    }
    EXPECT_TRUE(folio::test::waitUntil([&] { return showsErrorMark(); }, 10s));

    // The next document shows at once in the same host, not blank behind the heavy page's work.
    const std::string good = dir.file("good.pdf");
    fixtures::writeFixture(good, {fixtures::FixtureKind::Pdf, 3, "Good", 595, 842});
    ASSERT_EQ(open(view, good).hr, S_OK);
    const fixtures::PageMark mark = fixtures::pageMark(1);
    const std::uint32_t colour = (std::uint32_t {mark.colour.r} << 16) | (std::uint32_t {mark.colour.g} << 8) | mark.colour.b;
    EXPECT_TRUE(folio::test::waitUntil([&] {
        const auto shown = x.findByClass(host, "Folio External Window");
        if (!shown)
            return false;
        const auto pixels = x.pixels(*shown);
        return std::count_if(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return near(p, colour); }) > 100;
    }, 5s));

}

// Whether the process has ended: gone, or a zombie that the bus, its parent, has not reaped yet
// (dbus-daemon takes its time over that).
bool ended(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, name, state;
    stat >> number >> name >> state;
    return !stat || state == "Z";
}

// Servers that the bus starts from now on get `name` set to `value`.
void activateWith(const std::string& name, const std::string& value)
{
    int status = -1;
    folio::test::shell("dbus-update-activation-environment " + folio::test::shellQuote(name + "=" + value), &status);
    EXPECT_EQ(status, 0);
}

TEST_F(Hostile, ExitEndsTheServerAtOnceWhileAPageIsWorkedOn)
{
    // A page bound far beyond the test: only stopping the work lets the render threads be joined.
    activateWith("FOLIO_SERVER_PAGE_MS", "600000");
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    const std::string heavy = dir.file("heavy.pdf");
    server::test::writeFile(heavy, fixtures::nestedFormsPdf(9, 10, 1));
    ASSERT_EQ(open(view, heavy).hr, S_OK);
    std::this_thread::sleep_for(300ms); // the page is being worked on
    const pid_t server = g_bus->OwnerPid(kAppName);
    ASSERT_NE(server, 0);
    auto app = runningApp();
    VARIANT_BOOL ok = 0;
    ASSERT_EQ(app->Exit(&ok), S_OK);
    EXPECT_TRUE(folio::test::waitUntil([&] { return ended(server); }, 3s)) << "the server did not end after Exit";
    activateWith("FOLIO_SERVER_PAGE_MS", std::to_string(kPageTime.count()));
}

TEST_F(Hostile, WindowIdsThatCannotHoldAViewAreRefusedWithTheReason)
{
    const std::string path = dir.file("doc.pdf");
    fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, 1, "Doc", 595, 842});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);

    const std::uint32_t inputOnly = x.createInputOnlyWindow({300, 300});
    const struct {
        const char* name;
        std::uint32_t window;
        HRESULT hr;
        std::u16string_view words;
    } cases[] = {
        {"the root window", x.root(), MakeHResult(0x80070057), u"ルート ウィンドウ"},
        {"an InputOnly window", inputOnly, MakeHResult(0x80070057), u"InputOnly"},
        {"no window at all", 0x7ffffff0, MakeHResult(0x80070578), u"ウィンドウではありません"},
        {"zero", 0, MakeHResult(0x80070578), u"ウィンドウではありません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = open(view, FromUtf8(path), c.window);
        EXPECT_EQ(answer.hr, c.hr) << ToUtf8(answer.description);
        EXPECT_TRUE(contains(answer.description, c.words)) << ToUtf8(answer.description);
        EXPECT_FALSE(x.findByClass(x.root(), "Folio External Window")) << "a view was made";
        expectAlive();
    }
    // The same document into a proper window opens.
    EXPECT_EQ(open(view, path).hr, S_OK);
}

TEST_F(Hostile, AWindowOfAnotherScreenIsRefused)
{
    // A display of two screens; the server shows its views on the first, the window is on the second.
    folio::test::PrivateDisplay display("640x480x24", 2);
    folio::server::test::XHost second((display.name() + ".1").c_str());
    ASSERT_TRUE(second.connected());
    // This client is on that display's first screen, and so is the server it starts.
    const std::string harnessDisplay = std::getenv("DISPLAY");
    setenv("DISPLAY", display.name().c_str(), 1);
    activateWith("DISPLAY", display.name());
    const std::uint32_t window = second.createWindow({300, 300});

    const std::string path = dir.file("doc.pdf");
    fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, 1, "Doc", 595, 842});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    const Answer answer = open(view, FromUtf8(path), window);
    EXPECT_EQ(answer.hr, MakeHResult(0x80070057)) << ToUtf8(answer.description);
    EXPECT_TRUE(contains(answer.description, u"別のスクリーン")) << ToUtf8(answer.description);
    EXPECT_TRUE(second.children(window).empty());
    expectAlive();
    auto app = runningApp();
    VARIANT_BOOL ok = 0;
    app->Exit(&ok);
    EXPECT_TRUE(folio::test::waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s));
    setenv("DISPLAY", harnessDisplay.c_str(), 1);
    activateWith("DISPLAY", harnessDisplay);
}

} // namespace
