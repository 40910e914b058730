#pragma once

// The foreign X window that a view lives in, watched on an X connection of the server's own that
// all hosts share. Watching through Qt's connection would mix the hosts' events with those of
// Qt's own windows.

#include "server/engine/Result.h"

#include <QObject>
#include <QSize>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folio::server {

// Why a window id that a client hands over cannot hold a view.
enum class HostRefusal {
    NotAWindow,  // no window of that id on the display
    Root,        // a screen's root window: the view would be a full-screen window of its own
    InputOnly,   // a window that cannot show anything
    OtherScreen, // a window on another screen than the one the server shows its views on
    OtherDisplay, // the caller is on another X display: its id names a window there, not here
};

// Whether `window` may hold a view, asked on `connection`, whose screen `screenRoot` the server's
// views are shown on. `callerDisplay` is the display the caller said it is on (empty: not said),
// `serverDisplay` the one `connection` is to; a caller elsewhere is refused before its id is
// looked up at all. Every window id a client gives passes through here and nowhere else.
std::optional<HostRefusal> checkHostWindow(xcb_connection_t* connection, xcb_window_t screenRoot, std::uint32_t window,
                                           std::string_view callerDisplay = {}, std::string_view serverDisplay = {});

class HostWindow {
public:
    // Opens the shared connection now rather than at the first watch, so that the first open does
    // not wait for it. Needs the application object.
    static void prepare();

    // Starts watching `window`; the reason instead when it cannot hold a view (checkHostWindow).
    static Result<std::unique_ptr<HostWindow>, HostRefusal> watch(std::uint32_t window, std::string_view callerDisplay = {});
    ~HostWindow();

    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    std::uint32_t id() const { return m_window; }
    // In the display's device pixels.
    QSize size() const { return m_size; }
    // The resolution of the host's display, which zoom 100 shows a page at: its X resource
    // Xft.dpi as it was when the watch began, else 96.
    double dotsPerInch() const { return m_dotsPerInch; }

    // The same for the server's display now; 96 without one.
    static double displayDotsPerInch();
    // The X display that this server shows its views on (DISPLAY as the server came to have it),
    // empty without one. Window ids name windows on this display only.
    static std::string display();

    // Called from the event loop once the host has been destroyed or its size has changed. They
    // must not delete the HostWindow before they return.
    std::function<void()> onDestroyed;
    std::function<void(QSize)> onResized;

private:
    friend class HostWatcher;
    HostWindow(std::uint32_t window, QSize size, double dotsPerInch) : m_window(window), m_size(size), m_dotsPerInch(dotsPerInch) {}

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
