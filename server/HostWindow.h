#pragma once

// The foreign X window that a view lives in, watched on an X connection of the server's own that
// all hosts share. Watching through Qt's connection would mix the hosts' events with those of
// Qt's own windows.

#include <QObject>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folio::server {

class HostWindow {
public:
    // Opens the shared connection now rather than at the first watch, so that the first open does
    // not wait for it. Needs the application object.
    static void prepare();

    // Starts watching `window`; nothing when it does not name a window on the display.
    static std::unique_ptr<HostWindow> watch(std::uint32_t window);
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
