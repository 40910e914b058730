// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/e2e/ViewerDriver.h"

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"

#include <signal.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <regex>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;
using testing_x::Geometry;

namespace folio::test {

std::string AppBusName()
{
    return com::bus::ClassBusName(CLASS_FolioApp);
}

namespace {

const std::string kAppBusName = AppBusName();

xcb_keycode_t KeycodeOf(xcb_connection_t* c, xcb_keysym_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    xcb_keycode_t found = 0;
    if (r) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        for (int k = 0; k < count && !found; ++k)
            for (int j = 0; j < r->keysyms_per_keycode; ++j)
                if (syms[k * r->keysyms_per_keycode + j] == keysym)
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        std::free(r);
    }
    return found;
}

}  // namespace

Pixels::Pixels(xcb_connection_t* c, uint32_t window, Geometry g) : width_(g.width), height_(g.height)
{
    auto* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(g.x), static_cast<int16_t>(g.y),
                      static_cast<uint16_t>(g.width),
                      static_cast<uint16_t>(g.height), ~0u),
        nullptr);
    if (reply) {
        const uint8_t* data = xcb_get_image_data(reply);
        data_.assign(data, data + xcb_get_image_data_length(reply));
        std::free(reply);
    }
}

fixtures::Rgb Pixels::At(int x, int y) const
{
    const uint8_t* p = &data_[(static_cast<size_t>(y) * width_ + x) * 4];
    return {p[2], p[1], p[0]};
}

std::size_t Pixels::Digest() const
{
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size()));
}

int Pixels::Count(fixtures::Rgb colour) const
{
    int n = 0;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            n += At(x, y) == colour;
    return n;
}

Geometry Pixels::Box(fixtures::Rgb colour) const
{
    int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            if (At(x, y) == colour) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    return x1 < 0 ? Geometry{} : Geometry{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

ViewerDriver::ViewerDriver() : x_(std::make_unique<testing_x::XTestClient>()), c_(xcb_connect(nullptr, nullptr)) {}

ViewerDriver::~ViewerDriver()
{
    Stop();
    xcb_disconnect(c_);
}

bool ViewerDriver::Start(ChildProcess::Env env, const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program.empty() ? std::string(FOLIOVIEW_PATH) : program};
    argv.insert(argv.end(), args.begin(), args.end());
    viewer_.emplace(std::move(argv), std::move(env));
    // The main window is the viewer's outermost window that is not a dialog (a dialog is transient
    // for it), once it is viewable. It is found by that, not by its caption "Form1": a file named
    // on the command line can be open, and the caption the document's title, before the first
    // look. Nothing inside a window of the viewer's is looked at: its native panels carry the
    // same properties as a top-level window, and are viewable before the main window is framed.
    auto mainWindow = [&]() -> uint32_t {
        std::vector<uint32_t> pending{x_->Root()};
        while (!pending.empty()) {
            const uint32_t parent = pending.back();
            pending.pop_back();
            for (uint32_t w : x_->Children(parent)) {
                auto owner = x_->Cardinals(w, "_NET_WM_PID");
                if (owner.empty() || owner[0] != static_cast<uint32_t>(viewer_->pid()))
                    pending.push_back(w);
                else if (x_->Cardinals(w, "WM_TRANSIENT_FOR").empty() && Viewable(w))
                    return w;
            }
        }
        return 0;
    };
    if (!waitUntil([&] { return (window_ = mainWindow()) != 0; }, 20s)) {
        std::cerr << "the viewer's main window did not show\n";
        return false;
    }
    // Usable once its panels are there and it stays where it is.
    if (!waitUntil([&] { return x_->Children(window_).size() >= 2; }, 10s)) {
        std::cerr << "the viewer's window " << window_ << " (" << x_->Text(window_, "WM_NAME")
                  << ") has no panels\n";
        return false;
    }
    if (!WaitUntilSettled()) {
        std::cerr << "the viewer's window " << window_ << " was not framed, or did not hold still\n";
        return false;
    }
    return true;
}

std::optional<std::pair<int, int>> ViewerDriver::RootPosition(uint32_t w)
{
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, x_->Root(), 0, 0), nullptr);
    if (!t)
        return std::nullopt;
    std::pair<int, int> position{t->dst_x, t->dst_y};
    std::free(t);
    return position;
}

// A window manager frames a new window when it gets round to it, and framing moves the window by
// the frame's border and title bar; on a busy machine the window can also be placed once more
// after its first open has ended. A click aimed just before such a move lands on the button above
// the one aimed at (seen: Button2 instead of Button3). So the window counts as started once a
// running window manager has framed it, and every click waits until the window holds still.
bool ViewerDriver::WaitUntilSettled()
{
    const bool managed = !x_->Cardinals(x_->Root(), "_NET_SUPPORTING_WM_CHECK").empty();
    if (managed && !waitUntil([&] { return x_->Parent(window_) != x_->Root(); }, 10s))
        return false;
    return WaitUntilStill();
}

bool ViewerDriver::WaitUntilStill()
{
    std::optional<std::pair<int, int>> last = RootPosition(window_);
    int still = 0;
    return waitUntil(
        [&] {
            std::optional<std::pair<int, int>> now = RootPosition(window_);
            still = now && now == last ? still + 1 : 0;
            last = now;
            return still >= 3;
        },
        10s, 30ms);
}

void ViewerDriver::Stop()
{
    if (viewer_)
        viewer_->stop();
    viewer_.reset();
}

std::vector<uint32_t> ViewerDriver::TopLevels(const std::string& name, uint32_t except)
{
    std::vector<uint32_t> found;
    if (!viewer_)
        return found;
    std::vector<uint32_t> pending{x_->Root()};
    while (!pending.empty()) {
        uint32_t parent = pending.back();
        pending.pop_back();
        for (uint32_t w : x_->Children(parent)) {
            // The main window's own native panels are not windows of their own for this purpose.
            if (w == except)
                continue;
            auto owner = x_->Cardinals(w, "_NET_WM_PID");
            if (!owner.empty() && owner[0] == static_cast<uint32_t>(viewer_->pid()) &&
                (name.empty() || x_->Text(w, "WM_NAME") == name) && Viewable(w))
                found.push_back(w);
            else
                pending.push_back(w);
        }
    }
    return found;
}

uint32_t ViewerDriver::FindTopLevel(const std::string& name, uint32_t except)
{
    std::vector<uint32_t> found = TopLevels(name, except);
    return found.empty() ? 0 : found.front();
}

bool ViewerDriver::Viewable(uint32_t w)
{
    auto* r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    return viewable;
}

uint32_t ViewerDriver::Panel(int n)
{
    std::vector<uint32_t> panels = x_->Children(window_);
    std::sort(panels.begin(), panels.end(),
              [&](uint32_t a, uint32_t b) { return x_->GetGeometry(a).x < x_->GetGeometry(b).x; });
    // Panel1 on the left, Panel2 (which holds Panel3) on the right, also once another client has
    // destroyed Panel1.
    if (n == 3)
        return x_->Children(panels.back()).at(0);
    return n == 1 ? panels.front() : panels.back();
}

std::string ViewerDriver::Panel3Text()
{
    return x_->Text(Panel(3), "WM_NAME");
}

std::string ViewerDriver::Caption()
{
    return x_->Text(window_, "_NET_WM_NAME");
}

void ViewerDriver::Click(int button, bool waitUntilStill)
{
    static const int tops[] = {16, 44, 72, 101, 130, 159};
    Geometry panel2 = x_->GetGeometry(Panel(2));
    const int x = panel2.x + 14 + 37, y = tops[button - 1] + 12;
    if (waitUntilStill)
        WaitUntilStill();
    // The pointer goes to the button first, and the press follows only once it is there: a window
    // that moved between the aim and the motion is aimed at again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::optional<std::pair<int, int>> origin = RootPosition(window_);
        if (!origin)
            return;
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->Root(),
                            static_cast<int16_t>(origin->first + x), static_cast<int16_t>(origin->second + y), 0);
        auto* pointer = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, window_), nullptr);
        const bool there = pointer && pointer->same_screen && pointer->win_x == x && pointer->win_y == y;
        std::free(pointer);
        if (there)
            break;
        std::this_thread::sleep_for(50ms);
    }
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip: delivered
}

void ViewerDriver::PressReturn()
{
    static const xcb_keycode_t kReturn = KeycodeOf(c_, 0xff0d);
    xcb_test_fake_input(c_, XCB_KEY_PRESS, kReturn, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, kReturn, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

uint32_t ViewerDriver::WaitForModal(std::chrono::milliseconds timeout)
{
    uint32_t modal = 0;
    waitUntil([&] { return (modal = FindTopLevel("", window_)) != 0; }, timeout);
    return modal;
}

uint32_t ViewerDriver::BeginOpen(const std::string& path)
{
    Click(1);
    uint32_t dialog = WaitForModal();
    if (dialog)
        TypeInto(dialog, path);
    return dialog;
}

void ViewerDriver::TypeInto(uint32_t dialog, const std::string& text)
{
    Xdotool("windowactivate --sync " + std::to_string(dialog));
    Xdotool("key --clearmodifiers ctrl+a");
    Xdotool("type --delay 2 " + shellQuote(text));
}

bool ViewerDriver::Open(const std::string& path)
{
    uint32_t dialog = BeginOpen(path);
    if (!dialog)
        return false;
    // A dialog that has just come up may still be taking the focus while the first keys arrive;
    // then the name is typed again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        PressReturn();
        if (waitUntil([&] { return !Viewable(dialog); }, 3s))
            return true;
        TypeInto(dialog, path);
    }
    return false;
}

void ViewerDriver::Cancel(uint32_t dialog)
{
    Xdotool("windowactivate --sync " + std::to_string(dialog));
    Xdotool("key Escape");
    waitUntil([&] { return !Viewable(dialog); }, 10s);
}

std::string ViewerDriver::MessageBoxText()
{
    // The report is the window that carries its text; popups of the dialog just closed are not.
    uint32_t box = 0;
    std::string text;
    waitUntil(
        [&] {
            for (uint32_t w : TopLevels("", window_)) {
                if (!(text = x_->Text(w, "_FOLIO_TEXT")).empty()) {
                    box = w;
                    return true;
                }
            }
            return false;
        },
        10s);
    if (text.empty())
        return {};
    text = x_->Text(box, "WM_NAME") + "\n" + text;
    Xdotool("windowactivate --sync " + std::to_string(box));
    Xdotool("key Return");
    waitUntil([&] { return !Viewable(box); }, 5s);
    return text;
}

Geometry ViewerDriver::Whole(uint32_t window)
{
    Geometry g = x_->GetGeometry(window);
    return {0, 0, g.width, g.height};
}

uint32_t ViewerDriver::ViewWindow(uint32_t parent)
{
    if (parent == 0)
        parent = Panel(1);
    for (uint32_t w : x_->Children(parent)) {
        if (x_->Text(w, "WM_CLASS").find("Folio External Window") != std::string::npos)
            return w;
        if (uint32_t found = ViewWindow(w))
            return found;
    }
    return 0;
}

int ViewerDriver::CountViewWindows()
{
    int views = 0;
    for (uint32_t w : x_->Children(Panel(1)))
        views += x_->Text(w, "WM_CLASS").find("Folio External Window") != std::string::npos;
    return views;
}

bool ViewerDriver::ShowsPageNow(int page)
{
    uint32_t view = ViewWindow();
    if (!view)
        return false;
    Pixels pixels(c_, view, Whole(view));
    return !pixels.Empty() && pixels.Count(fixtures::pageMark(page).colour) > 100;
}

bool ViewerDriver::ShowsPage(int page, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return ShowsPageNow(page); }, timeout, 5ms);
}

std::size_t ViewerDriver::ViewDigest()
{
    uint32_t view = ViewWindow();
    if (!view)
        return 0;
    Pixels pixels(c_, view, Whole(view));
    return pixels.Digest();
}

Geometry ViewerDriver::MarkBox(int page)
{
    uint32_t view = ViewWindow();
    if (!view)
        return {};
    return Pixels(c_, view, Whole(view)).Box(fixtures::pageMark(page).colour);
}

bool ViewerDriver::ServerRunning()
{
    std::string out = shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:" + kAppBusName + " 2>/dev/null");
    return out.find("boolean true") != std::string::npos;
}

pid_t ViewerDriver::ServerPid()
{
    const std::string out = shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                  "org.freedesktop.DBus.GetConnectionUnixProcessID string:" + kAppBusName + " 2>/dev/null");
    std::smatch m;
    return std::regex_search(out, m, std::regex("uint32 ([0-9]+)")) ? static_cast<pid_t>(std::stoi(m[1])) : 0;
}

void ViewerDriver::EndServer(int signal)
{
    // A server left running was started by the test environment's own bus for this test. It is
    // sent `signal` (TERM: it ends as at the end of a session, and a sanitizer build's exit-time
    // checks run); one that is still there two seconds later is killed.
    for (int i = 0; i < 200 && ServerRunning(); ++i) {
        const pid_t pid = ServerPid();
        if (pid > 0 && (i == 0 || i >= 100))
            kill(pid, i == 0 ? signal : SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

void ViewerDriver::Xdotool(const std::string& args)
{
    shell("xdotool " + args);
}

}  // namespace folio::test
