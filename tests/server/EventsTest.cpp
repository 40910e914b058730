// SPDX-License-Identifier: AGPL-3.0-or-later
// What a program that embeds a view sees of it from outside, on the real server: the signals of
// the document view, heard on a bus connection of the listener's own, and the view's window.

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/AutomationClients.h"
#include "tests/server/BusSignals.h"
#include "tests/server/ServerOnBus.h"
#include "tests/server/XHost.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace com;
using namespace folio;
using namespace std::chrono_literals;
using folio::server::test::BusSignal;
using folio::server::test::Peer;
using folio::server::test::SignalListener;
using folio::server::test::TempDir;
using folio::test::as;
using folio::test::create;

namespace {

folio::test::ActivationBus* g_bus = nullptr;
const std::string kAppName = bus::ClassBusName(CLASS_FolioApp);

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(
    new folio::server::test::ServerOnBus(g_bus, FOLIO_SERVER_EXECUTABLE, {{"FOLIO_SERVER_IDLE_MS", "500"}}));

std::vector<std::string> args(std::initializer_list<std::string> list)
{
    return list;
}

class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_bus || !x.connected())
            GTEST_SKIP() << "needs an X display (DISPLAY)";
        ASSERT_TRUE(listener.ready());
    }

    void TearDown() override
    {
        if (!g_bus)
            return;
        view.Reset();
        folio::server::test::endServer(g_bus);
        TakeErrorInfo(nullptr);
    }

    std::string marked(const std::string& name, int pages)
    {
        const std::string path = dir.file(name);
        fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, pages, name, 595, 842});
        return path;
    }

    // Opens `path` at fit page in a new host window; answers the path of the view's object on the
    // bus, as its first signal names it.
    std::string open(const std::string& path, std::uint32_t* hostOut = nullptr)
    {
        host = x.createWindow({400, 300});
        if (hostOut)
            *hostOut = host;
        view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        BStr file(FromUtf8(path));
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
        auto first = listener.next("PageChanged");
        return first ? first->path : std::string();
    }

    std::uint32_t viewWindow()
    {
        LONG window = 0;
        EXPECT_EQ(view->GetWindowHandle(&window), S_OK);
        return static_cast<std::uint32_t>(window);
    }

    ComPtr<CFolioAVPageView> pageView()
    {
        ComPtr<IDispatch> dispatch;
        EXPECT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
        return as<CFolioAVPageView>(dispatch);
    }

    TempDir dir;
    folio::server::test::XHost x;
    SignalListener listener;
    std::uint32_t host = 0;
    ComPtr<CFolioAVDoc> view;
};

TEST_F(Events, TheViewTellsItsWindow)
{
    open(marked("window.pdf", 2));
    const auto found = x.findByClass(host, "Folio External Window");
    ASSERT_TRUE(found);
    EXPECT_EQ(viewWindow(), *found);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(view->Close(1, &ok), S_OK);
    LONG window = 7;
    EXPECT_EQ(view->GetWindowHandle(&window), MakeHResult(0x80040205)) << "nothing open";
    EXPECT_EQ(window, 0);
}

TEST_F(Events, AListenerHearsOfEveryPageTurnAndZoomWhateverMadeIt)
{
    const std::string path = open(marked("ten.pdf", 10));
    ASSERT_FALSE(path.empty()) << "no PageChanged at the open";
    auto zoom = listener.next("ZoomChanged");
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->arguments.at(0), "1") << "fit page";
    const std::string window = std::to_string(viewWindow());

    Peer other(dir);
    ASSERT_EQ(other.ask("attach"), "ok 10");
    auto pages = pageView();
    VARIANT_BOOL ok = VARIANT_FALSE;
    const struct {
        const char* cause;
        std::function<void()> act;
        int page;
    } turns[] = {
        {"a key in the view", [&] { folio::test::shell("xdotool mousemove --window " + window + " 50 50 click 1 key Next"); }, 1},
        {"a wheel notch at the page's edge", [&] { folio::test::shell("xdotool mousemove --window " + window + " 50 50 click 5"); }, 2},
        {"this client's GoTo_", [&] { pages->GoTo_(6, &ok); }, 6},
        {"another client's GoTo_", [&] { other.ask("goto 3"); }, 3},
        {"the End key", [&] { folio::test::shell("xdotool key End"); }, 9},
    };
    for (const auto& turn : turns) {
        const auto before = std::chrono::steady_clock::now();
        turn.act();
        auto heard = listener.next("PageChanged");
        ASSERT_TRUE(heard) << turn.cause;
        EXPECT_EQ(heard->path, path) << turn.cause;
        EXPECT_EQ(heard->arguments, args({std::to_string(turn.page), "10"})) << turn.cause;
        if (turn.cause == std::string("this client's GoTo_"))
            RecordProperty("GoToSignalMicroseconds",
                           static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(heard->received - before).count()));
    }

    ASSERT_EQ(pages->ZoomTo(0, 150, &ok), S_OK);
    zoom = listener.next("ZoomChanged");
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->arguments, args({"0", "150"}));
    // Another percent of the same zoom type is a change too.
    ASSERT_EQ(pages->ZoomTo(0, 200, &ok), S_OK);
    zoom = listener.next("ZoomChanged");
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->arguments, args({"0", "200"}));
    // A page step that goes nowhere, and a zoom to the zoom on show, change nothing: nothing is said.
    ASSERT_EQ(pages->GoTo_(9, &ok), S_OK);
    ASSERT_EQ(pages->ZoomTo(0, 200, &ok), S_OK);
    for (const BusSignal& s : listener.drain())
        ADD_FAILURE() << "unexpected " << s.member;
}

TEST_F(Events, AListenerHearsOfAReloadAndOfThePageItHeldTo)
{
    const std::string file = marked("rewritten.pdf", 10);
    const std::string path = open(file);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(pageView()->GoTo_(7, &ok), S_OK);
    ASSERT_TRUE(listener.next("PageChanged"));
    // Rewritten in place, as pdflatex writes its output.
    const std::string bytes = fixtures::makeFixture({fixtures::FixtureKind::Pdf, 4, "Shorter", 595, 842});
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(ftruncate(fileno(f), 0), 0);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto reloaded = listener.next("Reloaded");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->path, path);
    EXPECT_EQ(reloaded->arguments, args({"4"}));
    auto held = listener.next("PageChanged");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->arguments, args({"3", "4"}));
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    LONG pages = 0;
    ASSERT_EQ(as<CFolioPDDoc>(dispatch)->GetNumPages(&pages), S_OK);
    EXPECT_EQ(pages, 4);

    // Rewritten again, longer: the page on show stays, and the count it is shown with changes, so
    // a listener that shows "page / count" hears of it.
    listener.drain(300ms);
    const std::string longer = fixtures::makeFixture({fixtures::FixtureKind::Pdf, 6, "Longer", 595, 842});
    const std::string next = file + ".new";
    {
        std::FILE* g = std::fopen(next.c_str(), "wb");
        ASSERT_TRUE(g);
        std::fwrite(longer.data(), 1, longer.size(), g);
        std::fclose(g);
    }
    ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
    reloaded = listener.next("Reloaded");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->arguments, args({"6"}));
    held = listener.next("PageChanged");
    ASSERT_TRUE(held) << "no PageChanged for a reload that kept the page and changed the count";
    EXPECT_EQ(held->arguments, args({"3", "6"}));
}

TEST_F(Events, AListenerHearsWhyAViewClosed)
{
    VARIANT_BOOL ok = VARIANT_FALSE;
    const struct {
        const char* how;
        std::function<void()> close;
        const char* reason;
    } cases[] = {
        {"its own Close", [&] { view->Close(1, &ok); }, "Client"},
        {"another client's Close", [&] { Peer other(dir); other.ask("attach"); other.ask("close"); }, "Client"},
        {"its document's Close", [&] {
             ComPtr<IDispatch> dispatch;
             view->GetPDDoc(dispatch.ReleaseAndGetAddressOf());
             as<CFolioPDDoc>(dispatch)->Close(&ok);
         }, "DocumentGone"},
        {"its host window destroyed", [&] { x.destroyWindow(host); }, "HostWindowGone"},
        // Last: the server ends.
        {"the server ending", [&] { kill(g_bus->OwnerPid(kAppName), SIGTERM); }, "ServerEnding"},
    };
    for (const auto& c : cases) {
        const std::string path = open(marked("closing.pdf", 3));
        ASSERT_FALSE(path.empty()) << c.how;
        listener.drain(50ms);
        c.close();
        auto closed = listener.next("Closed");
        ASSERT_TRUE(closed) << c.how;
        EXPECT_EQ(closed->path, path) << c.how;
        EXPECT_EQ(closed->arguments, args({c.reason})) << c.how;
    }
}

// A host program of another toolkit (tests/server/hosts/), whose lines are read as it writes them.
class HostProgram {
public:
    HostProgram(const TempDir& dir, const std::string& script)
        : m_out(dir.file(std::filesystem::path(script).stem().string() + ".out"))
        , m_process(std::vector<std::string> {"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\"", FOLIO_PYTHON3, script, m_out})
    {
    }
    // The rest of the first line from now on that starts with `start`, within `timeout`.
    std::optional<std::string> next(const std::string& start, std::chrono::milliseconds timeout = 5s)
    {
        std::optional<std::string> found;
        folio::test::waitUntil([&] {
            std::ifstream file(m_out);
            std::string line;
            for (std::size_t n = 0; std::getline(file, line); ++n) {
                if (n < m_read || !file.good())
                    continue;
                m_read = n + 1;
                if (line.rfind(start, 0) == 0) {
                    found = line.substr(std::min(line.size(), start.size() + 1));
                    return true;
                }
            }
            return false;
        }, timeout);
        return found;
    }

private:
    std::string m_out;
    folio::test::ChildProcess m_process;
    std::size_t m_read = 0;
};

// After a click in the view the view has the keyboard; the host's shortcut still works, Tab moves
// on to the host's next control and Shift+Tab to the one before, and a click on a control of the
// host's gives the host the keyboard, in a Tk host (a plain window), in a GTK host (a
// Gtk.Socket, an XEmbed embedder) and in a GTK 4 host (the example's embedder of its own, whose
// toolkit acts on no key sent on by another program).
TEST_F(Events, TheKeyboardGoesBackToTheHostForWhatTheViewDoesNotUse)
{
    const struct {
        const char* toolkit;
        const char* script;
        // Whether the view still has the keys after the host's shortcut: in an embedder the focus
        // is the embedder's to move, and a shortcut leaves it where it was; a plain host gets the
        // keyboard back with any key the view does not use.
        bool keepsKeysAfterShortcut;
    } hosts[] = {
        {"Tk", FOLIO_HOSTS_DIR "/tk_focus_host.py", false},
        {"GTK", FOLIO_HOSTS_DIR "/gtk_focus_host.py", true},
        {"GTK 4", FOLIO_HOSTS_DIR "/gtk4_focus_host.py", true},
    };
    const std::string file = marked("keys.pdf", 10);
    for (const auto& h : hosts) {
        HostProgram program(dir, h.script);
        const auto window = program.next("window", 10s);
        ASSERT_TRUE(window) << h.toolkit << " host did not come up";
        const auto after = program.next("after", 10s);
        host = static_cast<std::uint32_t>(std::stoul(*window));
        view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        BStr path(FromUtf8(file));
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(view->OpenInWindowEx(path.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK) << h.toolkit;
        ASSERT_TRUE(listener.next("PageChanged")) << h.toolkit;
        const std::string viewWindow = std::to_string(this->viewWindow());
        const auto click = [&] { folio::test::shell("xdotool mousemove --window " + viewWindow + " 60 60 click 1"); };
        const auto key = [&](const std::string& keys) { folio::test::shell("xdotool key --delay 30 " + keys); };

        int page = 0;
        // A click gives the view the keys it uses.
        click();
        key("Next");
        auto turned = listener.next("PageChanged");
        ASSERT_TRUE(turned) << h.toolkit << ": the view did not get the key after a click";
        EXPECT_EQ(turned->arguments, args({std::to_string(++page), "10"})) << h.toolkit;
        // The host's shortcut reaches the host.
        key("ctrl+o");
        EXPECT_TRUE(program.next("shortcut")) << h.toolkit << ": the host's shortcut did not reach it";
        key("Next");
        turned = listener.next("PageChanged", 300ms);
        if (h.keepsKeysAfterShortcut) {
            EXPECT_TRUE(turned) << h.toolkit << ": the view lost the keyboard to the host's shortcut";
            ++page;
        } else {
            EXPECT_FALSE(turned) << h.toolkit << ": the view kept the keyboard after the host's key";
        }
        // Tab moves on to the host's next control, Shift+Tab back to the one before.
        click();
        key("Tab");
        EXPECT_EQ(program.next("focus after"), "") << h.toolkit << ": Tab did not move on to the host's next control";
        // The keyboard is the host's now, also with the pointer still over the view.
        key("Next");
        EXPECT_FALSE(listener.next("PageChanged", 300ms)) << h.toolkit << ": the view kept the keyboard";
        click();
        key("shift+Tab");
        EXPECT_EQ(program.next("focus before"), "") << h.toolkit << ": Shift+Tab did not move back";
        // A click on the host's own control leaves the keyboard with the host.
        click();
        folio::test::shell("xdotool mousemove " + after.value_or("0 0") + " sleep 0.2 click 1");
        key("Next");
        EXPECT_FALSE(listener.next("PageChanged", 300ms)) << h.toolkit << ": a click on the host's control left the keyboard with the view";
        // And the view has the keyboard again after the next click.
        click();
        key("Next");
        turned = listener.next("PageChanged");
        ASSERT_TRUE(turned) << h.toolkit;
        EXPECT_EQ(turned->arguments, args({std::to_string(++page), "10"})) << h.toolkit;
        ASSERT_EQ(view->Close(1, &ok), S_OK);
        listener.drain(50ms);
    }
}

// Any X client can send the view XEmbed messages. One that names some other window as the view's
// embedder, and focus messages without an embedder, leave the view as it was: a click still gives
// it the keyboard, and Page Down pages.
TEST_F(Events, ForgedXEmbedMessagesChangeNothing)
{
    host = x.createWindow({300, 300});
    const std::uint32_t stranger = x.createWindow({50, 50});
    view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    BStr path(FromUtf8(marked("forged.pdf", 10)));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(view->OpenInWindowEx(path.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    ASSERT_TRUE(listener.next("PageChanged"));
    const std::uint32_t window = viewWindow();
    constexpr std::uint32_t kEmbeddedNotify = 0, kFocusOut = 5, kWindowDeactivate = 2;
    x.sendClientMessage(window, "_XEMBED", {0, kEmbeddedNotify, 0, stranger, 0});
    x.sendClientMessage(window, "_XEMBED", {0, kEmbeddedNotify, 0, window, 0});
    x.sendClientMessage(window, "_XEMBED", {0, kFocusOut, 0, 0, 0});
    x.sendClientMessage(window, "_XEMBED", {0, kWindowDeactivate, 0, 0, 0});
    listener.drain(200ms);
    const std::string id = std::to_string(window);
    folio::test::shell("xdotool mousemove --window " + id + " 60 60 click 1");
    folio::test::shell("xdotool key --delay 30 Next");
    auto turned = listener.next("PageChanged");
    ASSERT_TRUE(turned) << "the forged embedder took the view's keyboard";
    EXPECT_EQ(turned->arguments, args({"1", "10"}));
    ASSERT_EQ(view->Close(1, &ok), S_OK);
    listener.drain(50ms);
}

} // namespace
