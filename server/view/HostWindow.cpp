#include "server/view/HostWindow.h"

#include <QCoreApplication>
#include <QString>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace folio::server {

// The one connection that watches every host, and the hosts by window.
class HostWatcher : public QObject {
public:
    static HostWatcher* instance()
    {
        static HostWatcher* watcher = nullptr;
        if (!watcher && qApp)
            watcher = new HostWatcher(qApp);
        return watcher;
    }

    xcb_connection_t* connection() const { return m_connection; }
    xcb_window_t screenRoot() const { return m_screenRoot; }
    void add(HostWindow* host) { m_hosts.emplace(host->m_window, host); }
    void remove(HostWindow* host)
    {
        auto [first, last] = m_hosts.equal_range(host->m_window);
        for (auto it = first; it != last; ++it) {
            if (it->second == host) {
                m_hosts.erase(it);
                return;
            }
        }
    }

    // Events that arrived while watch() waited for its replies are already in xcb's queue, where
    // the notifier does not see them.
    void readSoon()
    {
        QMetaObject::invokeMethod(this, [this] { readEvents(); }, Qt::QueuedConnection);
    }

    void readEvents();

private:
    explicit HostWatcher(QObject* parent) : QObject(parent)
    {
        int screen = 0;
        m_connection = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(m_connection)) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            return;
        }
        // Views are made on the display's default screen, the one Qt shows its windows on too.
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screen && roots.rem; ++i)
            xcb_screen_next(&roots);
        m_screenRoot = roots.rem ? roots.data->root : XCB_NONE;
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEventsNow(); });
    }

    ~HostWatcher() override
    {
        delete m_notifier;
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    void readEventsNow()
    {
        if (!m_connection)
            return;
        std::multimap<std::uint32_t, HostWindow*> touched;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            std::uint32_t window = 0;
            std::optional<QSize> size;
            bool destroyed = false;
            switch (event->response_type & 0x7f) {
            case XCB_DESTROY_NOTIFY: {
                auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
                // With StructureNotify the event names the destroyed window in both fields.
                if (destroy->window == destroy->event) {
                    window = destroy->window;
                    destroyed = true;
                }
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (configure->window == configure->event) {
                    window = configure->window;
                    size = QSize(configure->width, configure->height);
                }
                break;
            }
            default: break;
            }
            std::free(event);
            auto [first, last] = m_hosts.equal_range(window);
            for (auto it = first; window && it != last; ++it) {
                HostWindow* host = it->second;
                if (destroyed)
                    host->m_destroyed = true;
                if (size && *size != host->m_size) {
                    host->m_size = *size;
                    touched.emplace(window, host);
                }
            }
        }
        const bool lost = xcb_connection_has_error(m_connection);
        if (lost)
            m_notifier->setEnabled(false);
        // Callbacks last, on a copy: a callback may lead to other hosts being added or removed.
        std::vector<HostWindow*> hosts;
        for (auto& [window, host] : m_hosts)
            hosts.push_back(host);
        for (HostWindow* host : hosts) {
            if (lost)
                host->m_destroyed = true;
            if (host->m_destroyed) {
                if (host->onDestroyed)
                    host->onDestroyed();
                host->onDestroyed = nullptr;
                host->onResized = nullptr;
            }
        }
        for (auto& [window, host] : touched) {
            if (!host->m_destroyed && host->onResized)
                host->onResized(host->m_size);
        }
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_screenRoot = XCB_NONE;
    QSocketNotifier* m_notifier = nullptr;
    std::multimap<std::uint32_t, HostWindow*> m_hosts;
};

void HostWatcher::readEvents()
{
    readEventsNow();
}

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

std::string HostWindow::display()
{
    static const std::string name = qEnvironmentVariable("DISPLAY").toStdString();
    return name;
}

namespace {

// The host and display number of a display name, without the screen.
std::pair<std::string_view, std::string_view> serverOf(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos)
        return {name, {}};
    std::string_view host = name.substr(0, colon), number = name.substr(colon + 1);
    if (const std::size_t dot = number.find('.'); dot != std::string_view::npos)
        number = number.substr(0, dot);
    if (host == "unix" || host == "localhost")
        host = {};
    return {host, number};
}

} // namespace

bool sameDisplay(std::string_view a, std::string_view b)
{
    return serverOf(a) == serverOf(b);
}

double HostWindow::displayDotsPerInch()
{
    HostWatcher* watcher = HostWatcher::instance();
    if (!watcher || !watcher->connection())
        return kDefaultDotsPerInch;
    return resourcesDotsPerInch(watcher->connection(), askResources(watcher->connection()));
}

void HostWindow::prepare()
{
    HostWatcher::instance();
}

std::optional<HostRefusal> checkHostWindow(xcb_connection_t* connection, xcb_window_t screenRoot, std::uint32_t window,
                                           std::string_view callerDisplay, std::string_view serverDisplay)
{
    if (!callerDisplay.empty() && !sameDisplay(callerDisplay, serverDisplay))
        return HostRefusal::OtherDisplay;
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

Result<std::unique_ptr<HostWindow>, HostRefusal> HostWindow::watch(std::uint32_t window, std::string_view callerDisplay)
{
    HostWatcher* watcher = HostWatcher::instance();
    xcb_connection_t* connection = watcher ? watcher->connection() : nullptr;
    if (auto refusal = checkHostWindow(connection, connection ? watcher->screenRoot() : XCB_NONE, window, callerDisplay, display()))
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
    watcher->readEvents();
    std::unique_ptr<HostWindow> host(new HostWindow(window, QSize(reply->width, reply->height), dotsPerInch));
    std::free(reply);
    watcher->add(host.get());
    watcher->readSoon();
    return host;
}

HostWindow::~HostWindow()
{
    if (HostWatcher* watcher = HostWatcher::instance())
        watcher->remove(this);
}

} // namespace folio::server
