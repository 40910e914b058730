// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/HostWindow.h"

#include "server/view/XDisplay.h"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace folio::server {

std::optional<double> xftDotsPerInch(std::string_view resources)
{
    constexpr std::string_view name = "Xft.dpi:";
    std::optional<double> found;
    while (!resources.empty()) {
        const std::size_t end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        if (!line.starts_with(name))
            continue;
        line.remove_prefix(name.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        double value = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        // A later line wins, as in the resource database; nonsense is ignored.
        if (error == std::errc() && value >= 24 && value <= 2400)
            found = value;
        else
            found.reset();
    }
    return found;
}

namespace {

xcb_get_property_cookie_t askResources(xcb_connection_t* connection)
{
    // The resource database lives on the first screen's root window.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return xcb_get_property(connection, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1u << 20);
}

double resourcesDotsPerInch(xcb_connection_t* connection, xcb_get_property_cookie_t cookie)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::optional<double> dpi;
    if (reply && reply->format == 8) {
        dpi = xftDotsPerInch(std::string_view(static_cast<const char*>(xcb_get_property_value(reply)),
                                              static_cast<std::size_t>(xcb_get_property_value_length(reply))));
    }
    std::free(reply);
    return dpi.value_or(kDefaultDotsPerInch);
}

} // namespace

bool sameDisplay(std::string_view a, std::string_view b)
{
    return displayKey(a) == displayKey(b);
}

std::string HostWindow::displayFor(std::string_view callerDisplay)
{
    if (!callerDisplay.empty())
        return std::string(callerDisplay);
    // The server's own, as it was started: a caller that says nothing is taken to be there.
    static const std::string own = [] {
        const char* name = std::getenv("DISPLAY");
        return std::string(name ? name : "");
    }();
    return own;
}

std::optional<HostRefusal> checkHostWindow(xcb_connection_t* connection, xcb_window_t screenRoot, std::uint32_t window)
{
    if (window == XCB_NONE || !connection)
        return HostRefusal::NotAWindow;
    xcb_get_geometry_cookie_t geometry = xcb_get_geometry(connection, window);
    xcb_get_window_attributes_cookie_t attributes = xcb_get_window_attributes(connection, window);
    xcb_get_geometry_reply_t* place = xcb_get_geometry_reply(connection, geometry, nullptr);
    xcb_get_window_attributes_reply_t* kind = xcb_get_window_attributes_reply(connection, attributes, nullptr);
    std::optional<HostRefusal> refusal;
    // A pixmap answers the geometry request too; only a window has attributes.
    if (!place || !kind)
        refusal = HostRefusal::NotAWindow;
    else if (window == place->root)
        refusal = HostRefusal::Root;
    else if (kind->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
        refusal = HostRefusal::InputOnly;
    else if (place->root != screenRoot)
        refusal = HostRefusal::OtherScreen;
    std::free(place);
    std::free(kind);
    return refusal;
}

void HostWindow::prepare(const CallerDisplay& caller, std::function<void()> ready)
{
    const std::string name = displayFor(caller.name);
    if (name.empty()) {
        ready();
        return;
    }
    XDisplay::prepare(name, caller.name.empty() ? std::string() : caller.authority, std::move(ready));
}

bool HostWindow::displayConnected(const CallerDisplay& caller)
{
    const std::string name = displayFor(caller.name);
    return name.empty() || XDisplay::connected(name);
}

Result<std::unique_ptr<HostWindow>, HostRefusal> HostWindow::watch(std::uint32_t window, const CallerDisplay& caller)
{
    const std::string name = displayFor(caller.name);
    if (name.empty())
        return HostRefusal::NoDisplay;
    // The caller's key goes with the caller's display only; the server's own display takes the
    // server's own key.
    std::shared_ptr<XDisplay> display = XDisplay::open(name, caller.name.empty() ? std::string() : caller.authority, nullptr);
    if (!display)
        return HostRefusal::NoDisplay;
    xcb_connection_t* connection = display->connection();
    const xcb_window_t root = display->screenRoot(name);
    if (auto refusal = checkHostWindow(connection, root, window))
        return *refusal;
    // Select first and ask for the geometry second: a host destroyed in between then still
    // reaches us as a DestroyNotify instead of slipping through.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_void_cookie_t select = xcb_change_window_attributes_checked(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_get_geometry_cookie_t geometry = xcb_get_geometry(connection, window);
    xcb_get_property_cookie_t resources = askResources(connection);
    xcb_generic_error_t* error = xcb_request_check(connection, select);
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, geometry, nullptr);
    const double dotsPerInch = resourcesDotsPerInch(connection, resources);
    if (error || !reply) {
        std::free(error);
        std::free(reply);
        return HostRefusal::NotAWindow;
    }
    // X reuses the ids of destroyed windows. Everything that happened before the replies came is
    // in xcb's queue by now; handing it out before the new host joins keeps the death of an
    // earlier window with this id from being taken for this one's.
    display->readQueuedEvents();
    if (display->lost())
        return HostRefusal::NoDisplay;
    std::unique_ptr<HostWindow> host(new HostWindow(display, root, window, QSize(reply->width, reply->height), dotsPerInch));
    std::free(reply);
    display->readSoon();
    return host;
}

HostWindow::HostWindow(std::shared_ptr<XDisplay> display, std::uint32_t screenRoot, std::uint32_t window, QSize size, double dotsPerInch)
    : m_display(std::move(display))
    , m_screenRoot(screenRoot)
    , m_window(window)
    , m_size(size)
    , m_dotsPerInch(dotsPerInch)
{
    m_display->listen(m_window, this, [this](const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY: {
            // With StructureNotify the event names the destroyed window in both fields.
            const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
            if (destroy.window == destroy.event)
                destroyed();
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            const QSize size(configure.width, configure.height);
            if (configure.window == configure.event && !m_destroyed && size != m_size) {
                m_size = size;
                if (onResized)
                    onResized(m_size);
            }
            break;
        }
        default: break;
        }
    });
    // A display that goes away takes its windows with it.
    m_display->onLost(this, [this] { destroyed(); });
}

void HostWindow::destroyed()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // Moved out first: the callback may lead to other hosts being added or removed.
    auto callback = std::move(onDestroyed);
    onDestroyed = nullptr;
    onResized = nullptr;
    if (callback)
        callback();
}

HostWindow::~HostWindow()
{
    m_display->stopListening(m_window, this);
    m_display->forgetLost(this);
}

} // namespace folio::server
