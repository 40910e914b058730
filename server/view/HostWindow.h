// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The foreign X window that a view lives in, watched on the server's connection to its display
// (XDisplay.h), which the view window is made on too: one connection per display, opened when
// the first caller there hands over a window.

#include "server/engine/Result.h"

#include <QSize>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folio::server {

class XDisplay;

// Where a caller is: its X display (as its DISPLAY names it) and the key file for it (its
// XAUTHORITY), each empty where the caller did not say.
struct CallerDisplay {
    std::string name;
    std::string authority;
};

// Why a window id that a client hands over cannot hold a view.
enum class HostRefusal {
    NotAWindow,  // no window of that id on the display
    Root,        // a screen's root window: the view would be a full-screen window of its own
    InputOnly,   // a window that cannot show anything
    OtherScreen, // a window on another screen than the one the caller's display name names
    NoDisplay,   // the caller's display cannot be opened (or neither the caller nor the server has one)
};

// Whether `window` may hold a view, asked on `connection`, whose screen `screenRoot` the caller is
// on. Every window id a client gives passes through here and nowhere else.
std::optional<HostRefusal> checkHostWindow(xcb_connection_t* connection, xcb_window_t screenRoot, std::uint32_t window);

class HostWindow {
public:
    // Starts watching `window` on the caller's display (no name: the server's own), opening a
    // connection to that display where the server has none yet, with the caller's key file (none:
    // the server's). The reason instead when it cannot hold a view (checkHostWindow, or NoDisplay).
    static Result<std::unique_ptr<HostWindow>, HostRefusal> watch(std::uint32_t window, const CallerDisplay& caller = {});
    // Connects to the caller's display off the serving thread where the server has no connection
    // there yet (XDisplay::prepare), so that a watch after `ready` (on this thread) waits for no
    // display. `ready` at once when there is nothing to connect to.
    static void prepare(const CallerDisplay& caller, std::function<void()> ready);
    // Whether the server is connected to the caller's display already (or there is none to
    // connect to), so that a watch waits for no display.
    static bool displayConnected(const CallerDisplay& caller);
    ~HostWindow();

    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    std::uint32_t id() const { return m_window; }
    // In the display's device pixels.
    QSize size() const { return m_size; }
    // The resolution of the host's display, which zoom 100 shows a page at: its X resource
    // Xft.dpi as it was when the watch began, else 96.
    double dotsPerInch() const { return m_dotsPerInch; }
    // The connection to the host's display, and the root window of the host's screen.
    const std::shared_ptr<XDisplay>& display() const { return m_display; }
    std::uint32_t screenRoot() const { return m_screenRoot; }

    // The display that a caller who says `callerDisplay` is served on: its own, else the server's
    // (DISPLAY as the server was started with it); empty when neither is known.
    static std::string displayFor(std::string_view callerDisplay);

    // Called from the event loop once the host has been destroyed (or its display has gone away)
    // or its size has changed. They must not delete the HostWindow before they return.
    std::function<void()> onDestroyed;
    std::function<void(QSize)> onResized;

private:
    HostWindow(std::shared_ptr<XDisplay> display, std::uint32_t screenRoot, std::uint32_t window, QSize size, double dotsPerInch);
    void destroyed();

    std::shared_ptr<XDisplay> m_display;
    std::uint32_t m_screenRoot;
    std::uint32_t m_window;
    QSize m_size;
    double m_dotsPerInch;
    bool m_destroyed = false;
};

// The resolution that the X resources `resources` (the text of a display's RESOURCE_MANAGER
// property, one "name:\tvalue" a line) give in Xft.dpi; nothing when they give none that can be used.
std::optional<double> xftDotsPerInch(std::string_view resources);

inline constexpr double kDefaultDotsPerInch = 96;

// Whether two names of X displays, as DISPLAY gives them ("host:number.screen"), name the same X
// server: the screen does not matter, and no host, "unix" and "localhost" are this machine's.
bool sameDisplay(std::string_view a, std::string_view b);

} // namespace folio::server
