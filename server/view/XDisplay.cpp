// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/XDisplay.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <xcb/shm.h>
#include <xcb/xcb_keysyms.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace folio::server {

namespace {

// How long a display may take to answer a new connection's first request.
constexpr std::chrono::milliseconds kAnswerBound {1500};

// The connections by display, while something holds them.
std::map<std::string, std::weak_ptr<XDisplay>>& registry()
{
    static std::map<std::string, std::weak_ptr<XDisplay>> displays;
    return displays;
}

// The screen number that a display name asks for (".1" in ":0.1"), 0 when it names none.
int screenOf(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    const std::size_t dot = name.find('.', colon == std::string_view::npos ? 0 : colon);
    if (colon == std::string_view::npos || dot == std::string_view::npos)
        return 0;
    int screen = 0;
    for (char c : name.substr(dot + 1)) {
        if (c < '0' || c > '9' || screen > 255)
            return 0;
        screen = screen * 10 + (c - '0');
    }
    return screen;
}

// Whether something that listens where the display name points answers an X connection's first
// request within `bound`. libxcb's own connect waits for that answer without end, on the thread that
// serves every caller: a listener that never answers (any local program can make one, on a TCP
// port or in /tmp/.X11-unix) would hold the whole server. So the server asks first, with a bound;
// whatever answers at all, even with a refusal, is left to libxcb. False only for silence.
bool answersWithin(const std::string& name, std::chrono::milliseconds bound)
{
    char* host = nullptr;
    int number = 0;
    if (!xcb_parse_display(name.c_str(), &host, &number, nullptr))
        return true; // libxcb says what is wrong with the name
    const std::string hostName = host ? host : "";
    std::free(host);
    int fd = -1;
    const auto connected = [&](const sockaddr* address, socklen_t length, int family) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, address, length) == 0 || errno == EINPROGRESS) {
            pollfd writable {fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (::poll(&writable, 1, static_cast<int>(bound.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                return true;
        }
        ::close(fd);
        fd = -1;
        return false;
    };
    if (hostName.empty() || hostName == "unix") {
        // The abstract socket first, then the file, as libxcb tries them.
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        for (const bool abstract : {true, false}) {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
            if (connected(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX))
                break;
        }
    } else {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(hostName.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) == 0) {
            for (addrinfo* a = found; a && fd < 0; a = a->ai_next)
                connected(a->ai_addr, a->ai_addrlen, a->ai_family);
            ::freeaddrinfo(found);
        }
    }
    if (fd < 0)
        return true; // nothing listens there: libxcb fails at once and says so
    // The setup request without a key: little-endian, protocol 11.0. Any first byte of an answer
    // (refused, accepted, or asking for more) shows an X server behind the socket.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answered = false;
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
        pollfd readable {fd, POLLIN, 0};
        answered = ::poll(&readable, 1, static_cast<int>(bound.count())) == 1;
    }
    ::close(fd);
    return answered;
}

// Opens a connection with the caller's key file in XAUTHORITY, where it gave one: libxcb reads
// the key only from there. Only the thread that serves calls opens connections, and it puts the
// variable back at once.
xcb_connection_t* connectWith(const std::string& name, const std::string& authority)
{
    std::optional<std::string> saved;
    if (!authority.empty()) {
        if (const char* own = std::getenv("XAUTHORITY"))
            saved = own;
        ::setenv("XAUTHORITY", authority.c_str(), 1);
    }
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    if (!authority.empty()) {
        if (saved)
            ::setenv("XAUTHORITY", saved->c_str(), 1);
        else
            ::unsetenv("XAUTHORITY");
    }
    return connection;
}

const char* connectFailure(int error)
{
    switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "no memory for the connection";
    default: return "the X server cannot be reached or refused the connection";
    }
}

} // namespace

std::string displayKey(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos)
        return std::string(name);
    std::string_view host = name.substr(0, colon), number = name.substr(colon + 1);
    if (const std::size_t dot = number.find('.'); dot != std::string_view::npos)
        number = number.substr(0, dot);
    if (host == "unix" || host == "localhost")
        host = {};
    return std::string(host) + ":" + std::string(number);
}

std::shared_ptr<XDisplay> XDisplay::open(const std::string& name, const std::string& authority, std::string* why)
{
    const std::string key = displayKey(name);
    auto& displays = registry();
    if (auto it = displays.find(key); it != displays.end()) {
        if (auto display = it->second.lock(); display && !display->lost())
            return display;
        displays.erase(it);
    }
    if (!answersWithin(name, kAnswerBound)) {
        if (why)
            *why = "the X server did not answer";
        return nullptr;
    }
    xcb_connection_t* connection = connectWith(name, authority);
    if (const int error = xcb_connection_has_error(connection)) {
        if (why)
            *why = connectFailure(error);
        xcb_disconnect(connection);
        return nullptr;
    }
    if (screenOf(name) >= xcb_setup_roots_length(xcb_get_setup(connection))) {
        if (why)
            *why = connectFailure(XCB_CONN_CLOSED_INVALID_SCREEN);
        xcb_disconnect(connection);
        return nullptr;
    }
    std::shared_ptr<XDisplay> display(new XDisplay(key, connection));
    displays[key] = display;
    return display;
}

std::size_t XDisplay::openCount()
{
    std::size_t count = 0;
    for (const auto& [key, display] : registry())
        count += display.expired() ? 0 : 1;
    return count;
}

XDisplay::XDisplay(std::string key, xcb_connection_t* connection) : m_key(std::move(key)), m_connection(connection)
{
    // Shared memory needs the X server on this machine; the first window that tries it finds out
    // whether the X server can attach our segments (WindowSystem.cpp), and a test can turn it off.
    const char* off = std::getenv("FOLIO_SERVER_NO_SHM");
    if (!(off && *off && *off != '0')) {
        xcb_shm_query_version_reply_t* version = xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
        m_sharedMemory = version != nullptr;
        std::free(version);
    }
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readEvents(); });
}

XDisplay::~XDisplay()
{
    // The display may go while its own notifier reports (its last view closed on an event): the
    // notifier goes from the event loop.
    m_notifier->setEnabled(false);
    QObject::disconnect(m_notifier.get(), nullptr, nullptr, nullptr);
    m_notifier.release()->deleteLater();
    if (m_keySymbols)
        xcb_key_symbols_free(m_keySymbols);
    xcb_disconnect(m_connection);
    auto& displays = registry();
    if (auto it = displays.find(m_key); it != displays.end() && it->second.expired())
        displays.erase(it);
}

xcb_window_t XDisplay::screenRoot(std::string_view name) const
{
    const int wanted = screenOf(name);
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < wanted && roots.rem; ++i)
        xcb_screen_next(&roots);
    return roots.rem ? roots.data->root : XCB_NONE;
}

XDisplay::Visual XDisplay::viewVisual(xcb_window_t root) const
{
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    bool thirtyTwoBits = false;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
        thirtyTwoBits |= formats.data->depth == 24 && formats.data->bits_per_pixel == 32;
    if (!thirtyTwoBits)
        return {};
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
        const xcb_screen_t* screen = screens.data;
        if (screen->root != root)
            continue;
        std::optional<Visual> found;
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
            if (depths.data->depth != 24)
                continue;
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
                const xcb_visualtype_t* v = visuals.data;
                if (v->_class != XCB_VISUAL_CLASS_TRUE_COLOR || v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff)
                    continue;
                // The screen's own visual needs no colour map of ours.
                if (v->visual_id == screen->root_visual)
                    return {v->visual_id, 24, screen->default_colormap};
                if (!found)
                    found = Visual {v->visual_id, 24, 0};
            }
        }
        if (!found)
            return {};
        // Another visual than the root's needs a colour map made for it; one per window is
        // cheap, and it goes with the connection.
        found->colormap = xcb_generate_id(m_connection);
        xcb_create_colormap(m_connection, XCB_COLORMAP_ALLOC_NONE, found->colormap, root, found->id);
        return *found;
    }
    return {};
}

void XDisplay::listen(xcb_window_t window, const void* who, XEventSink sink)
{
    m_sinks.emplace(window, Sink {who, std::make_shared<XEventSink>(std::move(sink))});
}

void XDisplay::stopListening(xcb_window_t window, const void* who)
{
    auto [first, last] = m_sinks.equal_range(window);
    for (auto it = first; it != last; ++it) {
        if (it->second.who == who) {
            // A sink that is being called now finishes on its own copy.
            m_sinks.erase(it);
            return;
        }
    }
}

void XDisplay::onLost(const void* who, std::function<void()> callback)
{
    m_lostCallbacks.emplace_back(who, std::move(callback));
}

void XDisplay::forgetLost(const void* who)
{
    std::erase_if(m_lostCallbacks, [who](const auto& entry) { return entry.first == who; });
}

namespace {

// The window an event is about, for the events that the server selects.
xcb_window_t windowOf(const xcb_generic_event_t& event)
{
    switch (event.response_type & 0x7f) {
    case XCB_EXPOSE: return reinterpret_cast<const xcb_expose_event_t&>(event).window;
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: return reinterpret_cast<const xcb_key_press_event_t&>(event).event;
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: return reinterpret_cast<const xcb_button_press_event_t&>(event).event;
    case XCB_MOTION_NOTIFY: return reinterpret_cast<const xcb_motion_notify_event_t&>(event).event;
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: return reinterpret_cast<const xcb_focus_in_event_t&>(event).event;
    case XCB_DESTROY_NOTIFY: return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).event;
    case XCB_CONFIGURE_NOTIFY: return reinterpret_cast<const xcb_configure_notify_event_t&>(event).event;
    case XCB_CLIENT_MESSAGE: return reinterpret_cast<const xcb_client_message_event_t&>(event).window;
    // The selections' events (XSelection.cpp): a request for what a window of ours offers, its
    // loss to another program, and the property changes of a program that takes a text in parts.
    case XCB_SELECTION_REQUEST: return reinterpret_cast<const xcb_selection_request_event_t&>(event).owner;
    case XCB_SELECTION_CLEAR: return reinterpret_cast<const xcb_selection_clear_event_t&>(event).owner;
    case XCB_PROPERTY_NOTIFY: return reinterpret_cast<const xcb_property_notify_event_t&>(event).window;
    default: return XCB_NONE;
    }
}

} // namespace

void XDisplay::readEvents()
{
    if (m_lost)
        return;
    // A sink may end up letting go of this display (its last view closed): held here, it stays
    // until the events already read have gone to the sinks still there.
    const std::shared_ptr<XDisplay> self = shared_from_this();
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY && m_keySymbols)
            xcb_refresh_keyboard_mapping(m_keySymbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
        // Errors (type 0) come from requests about windows that have gone meanwhile, which the
        // server does not wait for; nothing more is to be done about them.
        if (const xcb_window_t window = windowOf(*event)) {
            // Each listener that is still there when its turn comes: an earlier one may have
            // ended a later one.
            std::vector<const void*> listeners;
            auto [first, last] = m_sinks.equal_range(window);
            for (auto it = first; it != last; ++it)
                listeners.push_back(it->second.who);
            for (const void* who : listeners) {
                std::shared_ptr<XEventSink> sink;
                auto [from, to] = m_sinks.equal_range(window);
                for (auto it = from; it != to && !sink; ++it) {
                    if (it->second.who == who)
                        sink = it->second.sink;
                }
                if (sink)
                    (*sink)(*event);
            }
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection))
        loseDisplay();
}

void XDisplay::readSoon()
{
    if (m_readSoon)
        return;
    m_readSoon = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [display = weak_from_this()] {
            if (auto alive = display.lock()) {
                alive->m_readSoon = false;
                alive->readEvents();
            }
        },
        Qt::QueuedConnection);
}

void XDisplay::sync()
{
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    // Events that came in before the answer wait in xcb's queue now, where the socket's notifier
    // does not see them (the Expose of a window just mapped, a key pressed meanwhile).
    readSoon();
}

void XDisplay::loseDisplay()
{
    // The X server has gone (or broke the connection): every window on it went with it. The next
    // caller on this display gets a new connection; this one closes with its last holder.
    m_lost = true;
    m_notifier->setEnabled(false);
    m_sinks.clear();
    if (auto it = registry().find(m_key); it != registry().end())
        registry().erase(it);
    auto callbacks = std::move(m_lostCallbacks);
    m_lostCallbacks.clear();
    for (auto& [who, callback] : callbacks)
        callback();
}

xcb_key_symbols_t* XDisplay::keySymbols()
{
    if (!m_keySymbols)
        m_keySymbols = xcb_key_symbols_alloc(m_connection);
    return m_keySymbols;
}

} // namespace folio::server
