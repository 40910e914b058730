#pragma once

// The foreign X window that a view lives in, watched on an X connection of our own. Watching
// through Qt's connection would mix the host's events with Qt's own windows' events.

#include <QObject>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>

struct xcb_connection_t;
class QSocketNotifier;

namespace folio::server {

class HostWindow : public QObject {
public:
    // Starts watching `window`; nothing when it does not name a window on the display.
    static std::unique_ptr<HostWindow> watch(std::uint32_t window);
    ~HostWindow() override;

    std::uint32_t id() const { return m_window; }
    QSize size() const { return m_size; }

    // Called from the event loop once the host has been destroyed or its size has changed. They
    // must not delete the HostWindow before they return.
    std::function<void()> onDestroyed;
    std::function<void(QSize)> onResized;

private:
    HostWindow(xcb_connection_t* connection, std::uint32_t window, QSize size);
    void readEvents();

    xcb_connection_t* m_connection;
    std::uint32_t m_window;
    QSize m_size;
    QSocketNotifier* m_notifier = nullptr;
    bool m_destroyed = false;
};

} // namespace folio::server
