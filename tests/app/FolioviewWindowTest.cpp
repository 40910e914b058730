// SPDX-License-Identifier: AGPL-3.0-or-later
// The real viewer as the user sees it: started as a process of its own on $DISPLAY and looked at
// through the X server only.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "tests/winapi/XTestClient.h"

extern char** environ;

using testing_x::Geometry;

namespace {

bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FolioviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no DISPLAY";
        x = std::make_unique<testing_x::XTestClient>();
        char* argv[] = {const_cast<char*>(FOLIOVIEW_PATH), nullptr};
        ASSERT_EQ(posix_spawn(&pid, FOLIOVIEW_PATH, nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(WaitFor([&] { return (window = FindWindow(x->Root())) != 0; })) << "no window of the viewer";
        ASSERT_TRUE(WaitFor([&] { return x->Children(window).size() == 2; }));
        // The window has settled once it is centred.
        centred = WaitFor([&] { return Centred(Frame(window)); });
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // The viewer's top-level window: the one of our process titled "Form1".
    uint32_t FindWindow(uint32_t parent)
    {
        for (uint32_t w : x->Children(parent)) {
            const std::vector<uint32_t> owner = x->Cardinals(w, "_NET_WM_PID");
            if (!owner.empty() && owner[0] == static_cast<uint32_t>(pid) && x->Text(w, "WM_NAME") == "Form1")
                return w;
            if (uint32_t found = FindWindow(w))
                return found;
        }
        return 0;
    }

    // The outermost window below the root that holds w: the window manager's frame, or w itself.
    uint32_t Frame(uint32_t w)
    {
        while (x->Parent(w) != x->Root() && x->Parent(w) != 0)
            w = x->Parent(w);
        return w;
    }

    bool Centred(uint32_t frame)
    {
        xcb_get_geometry_reply_t* g =
            xcb_get_geometry_reply(x->Connection(), xcb_get_geometry(x->Connection(), frame), nullptr);
        if (g == nullptr)
            return false;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x->Connection())).data;
        const int outerW = g->width + 2 * g->border_width, outerH = g->height + 2 * g->border_width;
        const bool centred = g->x == std::max(0, (screen->width_in_pixels - outerW) / 2) &&
                             g->y == std::max(0, (screen->height_in_pixels - outerH) / 2);
        std::free(g);
        return centred;
    }

    bool WindowManagerRunning() { return !x->Cardinals(x->Root(), "_NET_SUPPORTING_WM_CHECK").empty(); }

    std::unique_ptr<testing_x::XTestClient> x;
    pid_t pid = -1;
    uint32_t window = 0;
    bool centred = false;
};

TEST_F(FolioviewWindowTest, ComesUpCentredWithItsPanelsAndCaptions)
{
    EXPECT_EQ(x->GetGeometry(window).width, 792);
    EXPECT_EQ(x->GetGeometry(window).height, 476);

    // Panel1 and Panel2 are the native children of the client area; Panel3 is inside Panel2.
    std::vector<uint32_t> panels = x->Children(window);
    std::sort(panels.begin(), panels.end(),
              [&](uint32_t a, uint32_t b) { return x->GetGeometry(a).x < x->GetGeometry(b).x; });
    EXPECT_EQ(x->GetGeometry(panels[0]), (Geometry{0, 0, 683, 476}));
    EXPECT_EQ(x->Text(panels[0], "WM_NAME"), "Panel1");
    EXPECT_EQ(x->GetGeometry(panels[1]), (Geometry{683, 0, 109, 476}));
    ASSERT_EQ(x->Children(panels[1]).size(), 1u) << "the buttons have no windows of their own";
    const uint32_t panel3 = x->Children(panels[1])[0];
    EXPECT_EQ(x->GetGeometry(panel3), (Geometry{2, 449, 105, 25}));
    EXPECT_EQ(x->Text(panel3, "WM_NAME"), "Panel3");

    // The outer rectangle, frame and border included, is centred on the screen.
    EXPECT_TRUE(centred) << "frame " << x->GetGeometry(Frame(window)).width << "x"
                         << x->GetGeometry(Frame(window)).height << " at " << x->GetGeometry(Frame(window)).x << ","
                         << x->GetGeometry(Frame(window)).y;

    // The application icon; its pictures are read as the PNG files they are, so no image format
    // plugin is loaded for them (probing a picture's format loads them all).
    EXPECT_FALSE(x->Cardinals(window, "_NET_WM_ICON").empty()) << "the application icon";
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("/imageformats/"), std::string::npos);
}

TEST_F(FolioviewWindowTest, OffersOnlyTheCloseButtonYetTheFrameResizes)
{
    // Motif hints: functions resize, move and close; neither minimise nor maximise.
    const std::vector<uint32_t> hints = x->Cardinals(window, "_MOTIF_WM_HINTS");
    ASSERT_GE(hints.size(), 2u);
    constexpr uint32_t kResize = 2, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;
    EXPECT_EQ(hints[1] & (kResize | kMove | kMinimize | kMaximize | kClose), kResize | kMove | kClose);

    if (WindowManagerRunning()) {
        ASSERT_TRUE(WaitFor([&] { return !x->Cardinals(window, "_NET_WM_ALLOWED_ACTIONS").empty(); }));
        std::vector<uint32_t> allowed = x->Cardinals(window, "_NET_WM_ALLOWED_ACTIONS");
        const auto has = [&](const char* action) {
            return std::find(allowed.begin(), allowed.end(), x->Atom(action)) != allowed.end();
        };
        EXPECT_TRUE(has("_NET_WM_ACTION_RESIZE"));
        EXPECT_TRUE(has("_NET_WM_ACTION_CLOSE"));
        EXPECT_FALSE(has("_NET_WM_ACTION_MINIMIZE"));
        // Maximising is not checked here: fluxbox lists it for every resizable window, even when
        // it draws no maximise button for it.
    }

    // A resize through the window manager lays the panels out again.
    x->Resize(window, 640, 380);
    ASSERT_TRUE(WaitFor([&] { return x->GetGeometry(window).width == 640 && x->GetGeometry(window).height == 380; }));
    std::vector<uint32_t> panels = x->Children(window);
    ASSERT_TRUE(WaitFor([&] {
        for (uint32_t p : panels)
            if (x->GetGeometry(p) == Geometry{531, 0, 109, 380})
                return true;
        return false;
    })) << "Panel2 at the right edge";
}

}  // namespace
