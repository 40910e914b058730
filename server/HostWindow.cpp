#include "server/HostWindow.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>

namespace folio::server {

std::unique_ptr<HostWindow> HostWindow::watch(std::uint32_t window)
{
    if (window == 0)
        return nullptr;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // Select first and ask for the geometry second: a host destroyed in between then still
    // reaches us as a DestroyNotify instead of slipping through.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_void_cookie_t select = xcb_change_window_attributes_checked(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_get_geometry_cookie_t geometry = xcb_get_geometry(connection, window);
    xcb_generic_error_t* error = xcb_request_check(connection, select);
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, geometry, nullptr);
    if (error || !reply) {
        std::free(error);
        std::free(reply);
        xcb_disconnect(connection);
        return nullptr;
    }
    const QSize size(reply->width, reply->height);
    std::free(reply);
    return std::unique_ptr<HostWindow>(new HostWindow(connection, window, size));
}

HostWindow::HostWindow(xcb_connection_t* connection, std::uint32_t window, QSize size)
    : m_connection(connection), m_window(window), m_size(size)
{
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
    // Events that arrived while watch() waited for its replies are already in xcb's queue, where
    // the notifier does not see them.
    QMetaObject::invokeMethod(this, [this] { readEvents(); }, Qt::QueuedConnection);
}

HostWindow::~HostWindow()
{
    delete m_notifier;
    xcb_disconnect(m_connection);
}

void HostWindow::readEvents()
{
    bool resized = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        switch (event->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == m_window)
                m_destroyed = true;
            break;
        case XCB_CONFIGURE_NOTIFY: {
            auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window == m_window) {
                const QSize size(configure->width, configure->height);
                resized = resized || size != m_size;
                m_size = size;
            }
            break;
        }
        default: break;
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection)) {
        // The display went away; the host is gone for us as well.
        m_notifier->setEnabled(false);
        m_destroyed = true;
    }
    if (m_destroyed) {
        m_notifier->setEnabled(false);
        if (onDestroyed)
            onDestroyed();
        return;
    }
    if (resized && onResized)
        onResized(m_size);
}

} // namespace folio::server
