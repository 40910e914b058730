#pragma once

// The foreign X window that a view lives in, watched on an X connection of the server's own that
// all hosts share. Watching through Qt's connection would mix the hosts' events with those of
// Qt's own windows.

#include <QObject>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>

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
    QSize size() const { return m_size; }

    // Called from the event loop once the host has been destroyed or its size has changed. They
    // must not delete the HostWindow before they return.
    std::function<void()> onDestroyed;
    std::function<void(QSize)> onResized;

private:
    friend class HostWatcher;
    HostWindow(std::uint32_t window, QSize size) : m_window(window), m_size(size) {}

    std::uint32_t m_window;
    QSize m_size;
    bool m_destroyed = false;
};

} // namespace folio::server
