// The viewer as a user meets it: folioview started as its own process, its buttons clicked and its
// file dialog typed into with xdotool, and the result read back from the X server (window tree,
// captions, pixels), from the bus (is a server running?) and from the printed file.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_image.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"
#include "tests/winapi/XTestClient.h"

using namespace folio::test;
using namespace std::chrono_literals;
using testing_x::Geometry;

namespace {

const std::string kAppBusName = "Folio.Class.CLSID_85DE1C45_2C66_101B_B02E_04021C009402";
const std::string kViewBusName = "Folio.Class.CLSID_72498821_3203_101B_B02E_04021C009402";

// Colours of a window's pixels, read with a connection of the test's own.
class Pixels {
public:
    Pixels(xcb_connection_t* c, uint32_t window, Geometry g) : width_(g.width), height_(g.height)
    {
        auto* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, g.width, g.height, ~0u), nullptr);
        if (reply) {
            const uint8_t* data = xcb_get_image_data(reply);
            data_.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        }
    }
    bool Empty() const { return data_.empty(); }
    folio::fixtures::Rgb At(int x, int y) const
    {
        const uint8_t* p = &data_[(static_cast<size_t>(y) * width_ + x) * 4];
        return {p[2], p[1], p[0]};
    }
    // How many pixels have exactly this colour.
    int Count(folio::fixtures::Rgb colour) const
    {
        int n = 0;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                n += At(x, y) == colour;
        return n;
    }
    // The bounding box of the pixels of this colour (width 0 when there are none).
    Geometry Box(folio::fixtures::Rgb colour) const
    {
        int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                if (At(x, y) == colour) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        return x1 < 0 ? Geometry{} : Geometry{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }

private:
    int width_, height_;
    std::vector<uint8_t> data_;
};

class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOLIO_REQUIRE_HARNESS();
        x = std::make_unique<testing_x::XTestClient>();
        c = xcb_connect(nullptr, nullptr);
        EndServer();
        dir = std::make_unique<ScratchDir>();
        folio::fixtures::writeFixture(dir->file("ten.pdf"), {.pages = 10, .title = "十頁の報告書 Ten"});
        folio::fixtures::writeFixture(dir->file("second.pdf"), {.pages = 3, .title = "Second document"});
        folio::fixtures::writeFixture(dir->file("notes.pdf"), {.kind = folio::fixtures::FixtureKind::Text});
    }

    void TearDown() override
    {
        if (viewer)
            viewer->stop();
        viewer.reset();
        EndServer();
        if (c)
            xcb_disconnect(c);
    }

    void StartViewer(ChildProcess::Env env = {})
    {
        viewer.emplace(std::vector<std::string>{FOLIOVIEW_PATH}, std::move(env));
        ASSERT_TRUE(waitUntil([&] { return (window = FindTopLevel("Form1")) != 0; }, 20s)) << "no viewer window";
        // The window is usable once its panels are mapped.
        ASSERT_TRUE(waitUntil([&] { return x->Children(window).size() >= 2; }, 10s));
    }

    // A top-level window of the viewer's process whose name is `name` (any name when empty),
    // other than `except`.
    uint32_t FindTopLevel(const std::string& name, uint32_t except = 0, uint32_t parent = 0)
    {
        if (parent == 0)
            parent = x->Root();
        for (uint32_t w : x->Children(parent)) {
            auto owner = x->Cardinals(w, "_NET_WM_PID");
            if (w != except && !owner.empty() && owner[0] == static_cast<uint32_t>(viewer->pid()) &&
                (name.empty() || x->Text(w, "WM_NAME") == name) && Viewable(w))
                return w;
            if (uint32_t found = FindTopLevel(name, except, w))
                return found;
        }
        return 0;
    }

    bool Viewable(uint32_t w)
    {
        auto* r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(r);
        return viewable;
    }

    // Panel1, Panel2 and Panel3 are native windows: the client area's children, left to right, and
    // Panel2's one child.
    uint32_t Panel(int n)
    {
        std::vector<uint32_t> panels = x->Children(window);
        std::sort(panels.begin(), panels.end(),
                  [&](uint32_t a, uint32_t b) { return x->GetGeometry(a).x < x->GetGeometry(b).x; });
        if (n == 3)
            return x->Children(panels.at(1)).at(0);
        return panels.at(static_cast<size_t>(n - 1));
    }
    std::string Panel3Text() { return x->Text(Panel(3), "WM_NAME"); }
    std::string Caption() { return x->Text(window, "_NET_WM_NAME"); }

    void Click(int button)
    {
        static const int tops[] = {16, 44, 72, 101, 130, 159};
        Geometry panel2 = x->GetGeometry(Panel(2));
        Xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(panel2.x + 14 + 37) + " " +
                std::to_string(tops[button - 1] + 12) + " click 1");
    }

    // The modal window that a command opened (the file dialog or a message box).
    uint32_t WaitForModal()
    {
        uint32_t modal = 0;
        waitUntil([&] { return (modal = FindTopLevel("", window)) != 0; }, 10s);
        return modal;
    }

    // Clicks Button1 and confirms `path` in the dialog; answers whether the dialog went away.
    bool Open(const std::string& path)
    {
        Click(1);
        uint32_t dialog = WaitForModal();
        if (!dialog)
            return false;
        Xdotool("windowactivate --sync " + std::to_string(dialog));
        Xdotool("key --clearmodifiers ctrl+a");
        Xdotool("type --delay 2 " + shellQuote(path));
        Xdotool("key Return");
        return waitUntil([&] { return !Viewable(dialog); }, 10s);
    }

    // The message box the failure report shows: its text, read through the clipboard as the box
    // offers it with Ctrl+C, and dismissed afterwards.
    std::string MessageBoxText()
    {
        uint32_t box = WaitForModal();
        if (!box)
            return {};
        Xdotool("windowactivate --sync " + std::to_string(box));
        Xdotool("key ctrl+c");
        std::string text;
        waitUntil([&] { return !(text = shell("xclip -o -selection clipboard 2>/dev/null")).empty(); }, 5s);
        Xdotool("key Return");
        waitUntil([&] { return !Viewable(box); }, 5s);
        return text;
    }

    // The server's view window inside Panel1, if there is one.
    uint32_t ViewWindow(uint32_t parent = 0)
    {
        if (parent == 0)
            parent = Panel(1);
        for (uint32_t w : x->Children(parent)) {
            std::string cls = x->Text(w, "WM_CLASS");
            if (cls.find("Folio External Window") != std::string::npos)
                return w;
            if (uint32_t found = ViewWindow(w))
                return found;
        }
        return 0;
    }

    // Waits until the view shows the mark of `page` (1-based).
    bool ShowsPage(int page)
    {
        return waitUntil(
            [&] {
                uint32_t view = ViewWindow();
                if (!view)
                    return false;
                Pixels pixels(c, view, x->GetGeometry(view));
                return !pixels.Empty() && pixels.Count(folio::fixtures::pageMark(page).colour) > 100;
            },
            10s, 20ms);
    }

    Geometry MarkBox(int page)
    {
        uint32_t view = ViewWindow();
        return Pixels(c, view, x->GetGeometry(view)).Box(folio::fixtures::pageMark(page).colour);
    }

    bool ServerRunning()
    {
        std::string out = shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                "org.freedesktop.DBus.NameHasOwner string:" + kAppBusName + " 2>/dev/null");
        return out.find("boolean true") != std::string::npos;
    }

    // Ends a server that a test left running. It was started by the private bus for this test.
    void EndServer()
    {
        for (int i = 0; i < 100 && ServerRunning(); ++i) {
            std::string out = shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                    "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID string:" +
                                    kAppBusName + " 2>/dev/null");
            std::smatch m;
            if (std::regex_search(out, m, std::regex("uint32 ([0-9]+)")))
                kill(std::stoi(m[1]), SIGKILL);
            std::this_thread::sleep_for(20ms);
        }
    }

    static void Xdotool(const std::string& args) { shell("xdotool " + args); }

    std::unique_ptr<testing_x::XTestClient> x;
    xcb_connection_t* c = nullptr;
    std::unique_ptr<ScratchDir> dir;
    std::optional<ChildProcess> viewer;
    uint32_t window = 0;
};

TEST_F(Viewer, CancellingTheFirstOpenStartsNoServer)
{
    StartViewer();
    Click(1);
    uint32_t dialog = WaitForModal();
    ASSERT_NE(dialog, 0u);
    Xdotool("windowactivate --sync " + std::to_string(dialog));
    Xdotool("key Escape");
    ASSERT_TRUE(waitUntil([&] { return !Viewable(dialog); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ServerRunning());
    EXPECT_EQ(Caption(), "Form1");
    EXPECT_EQ(Panel3Text(), "Panel3");
    EXPECT_EQ(ViewWindow(), 0u);
}

TEST_F(Viewer, OpensPagesZoomsAndClosesTheDocument)
{
    StartViewer();
    ASSERT_TRUE(Open(dir->file("ten.pdf")));
    ASSERT_TRUE(waitUntil([&] { return Panel3Text() == "1 / 10"; }, 20s)) << Panel3Text();
    EXPECT_EQ(Caption(), "十頁の報告書 Ten");
    uint32_t view = ViewWindow();
    ASSERT_NE(view, 0u);
    EXPECT_EQ(x->Text(view, "WM_CLASS").find("Folio External Window") != std::string::npos, true);
    EXPECT_TRUE(ShowsPage(1));

    // The view takes Panel1's size at the next resize of the window, not before.
    Geometry before = x->GetGeometry(view);
    Xdotool("windowsize --sync " + std::to_string(window) + " 900 600");
    ASSERT_TRUE(waitUntil([&] { return x->GetGeometry(Panel(1)).width == 900 - 109; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return x->GetGeometry(view).width == 900 - 109 && x->GetGeometry(view).height == 600; },
                          10s))
        << "view " << x->GetGeometry(view).width << "x" << x->GetGeometry(view).height << " was " << before.width
        << "x" << before.height;

    // Next to the last page and once more; previous to the first and once more.
    for (int page = 2; page <= 10; ++page) {
        Click(3);
        ASSERT_TRUE(waitUntil([&] { return Panel3Text() == std::to_string(page) + " / 10"; }, 10s)) << Panel3Text();
        ASSERT_TRUE(ShowsPage(page)) << page;
    }
    Click(3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Panel3Text(), "10 / 10");
    EXPECT_TRUE(ShowsPage(10));
    for (int page = 9; page >= 1; --page) {
        Click(2);
        ASSERT_TRUE(waitUntil([&] { return Panel3Text() == std::to_string(page) + " / 10"; }, 10s)) << Panel3Text();
    }
    EXPECT_TRUE(ShowsPage(1));
    Click(2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Panel3Text(), "1 / 10");

    // The zooms change what is painted and leave Panel3 alone.
    Geometry fitPage = MarkBox(1);
    Click(4);  // 100 %
    ASSERT_TRUE(waitUntil([&] { return MarkBox(1).width != fitPage.width; }, 10s));
    Geometry actual = MarkBox(1);
    Click(5);  // fit visible width
    ASSERT_TRUE(waitUntil([&] { return MarkBox(1).width != actual.width && MarkBox(1).width != 0; }, 10s));
    EXPECT_EQ(Panel3Text(), "1 / 10");

    // A second open closes the first document and shows the second.
    ASSERT_TRUE(Open(dir->file("second.pdf")));
    ASSERT_TRUE(waitUntil([&] { return Panel3Text() == "1 / 3"; }, 20s)) << Panel3Text();
    EXPECT_EQ(Caption(), "Second document");
    EXPECT_TRUE(ShowsPage(1));
    int views = 0;
    for (uint32_t w : x->Children(Panel(1)))
        views += x->Text(w, "WM_CLASS").find("Folio External Window") != std::string::npos;
    EXPECT_EQ(views, 1) << "the first document's view is gone";

    // Closing the window makes the five calls: the server ends and the viewer exits 0.
    ASSERT_TRUE(ServerRunning());
    x->SendDeleteWindow(window);
    std::optional<int> status = viewer->wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(waitUntil([&] { return !ServerRunning(); }, 10s));
    viewer.reset();
}

TEST_F(Viewer, PrintsEveryPageInOrderAndChangesNothingOnScreen)
{
    const std::string output = env("FOLIO_TEST_PRINT_OUTPUT");
    ASSERT_FALSE(output.empty());
    std::remove(output.c_str());
    StartViewer();
    ASSERT_TRUE(Open(dir->file("ten.pdf")));
    ASSERT_TRUE(waitUntil([&] { return Panel3Text() == "1 / 10"; }, 20s));
    Click(3);
    ASSERT_TRUE(waitUntil([&] { return Panel3Text() == "2 / 10"; }, 10s));
    Click(6);
    std::string ps;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::ifstream f(output);
            std::stringstream s;
            s << f.rdbuf();
            ps = s.str();
            return ps.find("%%EOF") != std::string::npos;
        },
        30s, 100ms));
    EXPECT_EQ(ps.rfind("%!PS", 0), 0u);
    EXPECT_NE(ps.find("%%Pages: 10"), std::string::npos);
    std::vector<int> pages;
    std::regex page("%%Page: [^ \\n]+ ([0-9]+)");
    for (auto it = std::sregex_iterator(ps.begin(), ps.end(), page); it != std::sregex_iterator(); ++it)
        pages.push_back(std::stoi((*it)[1]));
    EXPECT_EQ(pages, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(Panel3Text(), "2 / 10");
    EXPECT_TRUE(ShowsPage(2));
    EXPECT_EQ(FindTopLevel("", window), 0u) << "no dialog";
}

TEST_F(Viewer, ReportsFilesThatCannotBeOpenedAndOpensTheNextOne)
{
    StartViewer();
    ASSERT_TRUE(Open(dir->file("missing")));
    std::string text = MessageBoxText();
    EXPECT_NE(text.find("missing.PDF"), std::string::npos) << text;
    EXPECT_NE(text.find("folioview"), std::string::npos) << "the title is the caption: " << text;

    ASSERT_TRUE(Open(dir->file("notes.pdf")));
    text = MessageBoxText();
    EXPECT_NE(text.find("notes.pdf"), std::string::npos) << text;

    ASSERT_TRUE(Open(dir->file("ten.pdf")));
    ASSERT_TRUE(waitUntil([&] { return Panel3Text() == "1 / 10"; }, 20s)) << Panel3Text();
    EXPECT_TRUE(ShowsPage(1));
}

TEST_F(Viewer, WithoutRegisteredClassesTheOpenReportsTheCreationFailure)
{
    PrivateBus empty;  // a bus on which no server class is registered
    StartViewer({{"DBUS_SESSION_BUS_ADDRESS", empty.address()}});
    EXPECT_EQ(Caption(), "Form1");
    ASSERT_TRUE(Open(dir->file("ten.pdf")));
    std::string text = MessageBoxText();
    EXPECT_NE(text.find("クラスが登録されていません, ClassID: {72498821-3203-101B-B02E-04021C009402}."),
              std::string::npos)
        << text;
    viewer->stop();
    viewer.reset();
}

}  // namespace
