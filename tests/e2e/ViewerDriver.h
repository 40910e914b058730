// SPDX-License-Identifier: AGPL-3.0-or-later
// Driving the real viewer from outside, as a user would, and reading back what the X server shows:
// used by the end-to-end tests and by the viewer benchmarks.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"
#include "tests/winapi/XTestClient.h"

namespace folio::test {

// A window's pixels, read at one moment.
class Pixels {
public:
    // The rectangle `area` of the window, in the window's own coordinates.
    Pixels(xcb_connection_t* c, uint32_t window, testing_x::Geometry area);
    bool Empty() const { return data_.empty(); }
    fixtures::Rgb At(int x, int y) const;
    // How many pixels have exactly this colour.
    int Count(fixtures::Rgb colour) const;
    // The bounding box of the pixels of this colour (width 0 when there are none).
    testing_x::Geometry Box(fixtures::Rgb colour) const;
    // A hash of all the pixels, to see whether anything changed.
    std::size_t Digest() const;

private:
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> data_;
};

class ViewerDriver {
public:
    ViewerDriver();
    ~ViewerDriver();

    // Starts folioview (with the environment changes given; another build's when `program` names
    // one; with `args` on its command line) and waits for its window.
    bool Start(ChildProcess::Env env = {}, const std::string& program = {}, const std::vector<std::string>& args = {});
    ChildProcess& Process() { return *viewer_; }
    void Stop();
    uint32_t Window() const { return window_; }
    testing_x::XTestClient& X() { return *x_; }

    uint32_t Panel(int n);
    std::string Panel3Text();
    std::string Caption();

    // Clicks button n (1 to 6) with synthetic input; returns when the X server has the events.
    // It first waits until the window holds still (WaitUntilStill), unless `waitUntilStill` is
    // false: for a benchmark, which waits once before it starts its clock and clicks at its pace.
    void Click(int button, bool waitUntilStill = true);
    // Waits until the window has stayed where it is for three looks 30 ms apart.
    bool WaitUntilStill();
    // Presses Return in the focused window.
    void PressReturn();
    // The window that a command opened (the file dialog or a message box), within the timeout.
    uint32_t WaitForModal(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Clicks Button1 and types `path` into the dialog, which BeginOpen leaves open for the caller to
    // confirm and Open confirms.
    uint32_t BeginOpen(const std::string& path);
    bool Open(const std::string& path);
    void TypeInto(uint32_t dialog, const std::string& text);
    void Cancel(uint32_t dialog);
    // The failure report's caption and text (as the box publishes them on its X window), then
    // dismissed.
    std::string MessageBoxText();

    // The server's view window inside Panel1, if there is one.
    uint32_t ViewWindow(uint32_t parent = 0);
    int CountViewWindows();
    // Whether the view shows the mark of page `page` (1-based) now.
    bool ShowsPageNow(int page);
    bool ShowsPage(int page, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    testing_x::Geometry MarkBox(int page);
    // A hash of what the view shows now (0 without a view).
    std::size_t ViewDigest();

    bool Viewable(uint32_t w);
    // The window's whole area in its own coordinates.
    testing_x::Geometry Whole(uint32_t window);
    // The viewer's viewable top-level windows named `name` (any name when empty), other than
    // `except` and what is inside it.
    std::vector<uint32_t> TopLevels(const std::string& name, uint32_t except = 0);
    uint32_t FindTopLevel(const std::string& name, uint32_t except = 0);

    // Is a document server running on the session bus? Ending one that a test left running, with
    // `signal` (SIGKILL for a server that dies rather than ends).
    static bool ServerRunning();
    // The running server's process id, as the bus knows it; 0 when none is running.
    static pid_t ServerPid();
    static void EndServer(int signal = SIGTERM);
    static void Xdotool(const std::string& args);

private:
    std::optional<std::pair<int, int>> RootPosition(uint32_t w);
    bool WaitUntilSettled();

    std::unique_ptr<testing_x::XTestClient> x_;
    xcb_connection_t* c_ = nullptr;
    std::optional<ChildProcess> viewer_;
    uint32_t window_ = 0;
};

// The application class's well-known name on the bus, from the classes' table in Imports/.
std::string AppBusName();

}  // namespace folio::test
