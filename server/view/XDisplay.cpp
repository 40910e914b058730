// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/XDisplay.h"

#include "server/render/ThreadQueue.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <X11/Xauth.h>

#include <xcb/shm.h>
#include <xcb/xcb_keysyms.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace folio::server {

namespace {

// How long connecting to a display may take in all: the probe, libxcb's connect and the first
// requests. Past it the callers waiting for that display are told that it cannot be opened.
constexpr std::chrono::milliseconds kConnectBound {1500};
// At most this many displays are being connected to at once; a caller on one more is refused at
// once. Each attempt is a thread, which a display that answers the probe and then stalls libxcb
// can hold until that display closes the connection.
constexpr std::size_t kMostAttempts = 64;
// A display that could not be opened is not tried again for this long, so that every caller that
// waited for it hears the same answer when its call goes on.
constexpr std::chrono::milliseconds kFailureKept {250};

using Clock = std::chrono::steady_clock;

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

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads `size` bytes from `fd` before `deadline`; false for silence, an end or an error first.
bool readWhole(int fd, unsigned char* into, std::size_t size, Clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd readable {fd, POLLIN, 0};
        if (::poll(&readable, 1, millisecondsLeft(deadline)) != 1)
            return false;
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether something that listens where the display name points answers an X connection's setup
// whole before `deadline`. libxcb's own connect waits for that answer without end, and any local
// program can listen on a TCP port or in /tmp/.X11-unix and answer nothing, or a byte and then
// nothing: so the server asks first, with a bound. Whatever answers a whole reply, even a
// refusal, is left to libxcb. False only for silence or a reply cut short.
bool answersBefore(const std::string& name, Clock::time_point deadline)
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
            if (::poll(&writable, 1, millisecondsLeft(deadline)) == 1 &&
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
    // The setup request without a key: little-endian, protocol 11.0. The reply, whether it
    // refuses, accepts or asks for more, starts with eight bytes whose last two give the length of
    // the rest in four-byte units.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answered = false;
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
        unsigned char head[8] = {};
        if (readWhole(fd, head, sizeof head, deadline)) {
            const std::size_t rest = 4u * (static_cast<std::size_t>(head[6]) | static_cast<std::size_t>(head[7]) << 8);
            std::vector<unsigned char> body(rest);
            answered = readWhole(fd, body.data(), rest, deadline);
        }
    }
    ::close(fd);
    return answered;
}

// The caller's key for display `name` from its key file `authority` (MIT-MAGIC-COOKIE-1), found
// as libxcb finds a key in XAUTHORITY: by the display's number and, for this machine, its host
// name, else by the display's address. libxcb reads only XAUTHORITY, a variable of the whole
// process that no thread may change while others run; the key is handed to it instead.
struct CallerKey {
    std::string name;
    std::string data;
};

CallerKey keyFor(const std::string& name, const std::string& authority)
{
    CallerKey key;
    char* host = nullptr;
    int number = 0;
    if (!xcb_parse_display(name.c_str(), &host, &number, nullptr))
        return key;
    const std::string hostName = host ? host : "";
    std::free(host);
    const std::string numberText = std::to_string(number);
    char thisHost[256] = {};
    ::gethostname(thisHost, sizeof thisHost - 1);
    const bool local = hostName.empty() || hostName == "unix" || hostName == "localhost" || hostName == "127.0.0.1"
        || hostName == thisHost;
    std::string address;
    if (!local) {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) == 0 && found) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
            address.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
        }
        if (found)
            ::freeaddrinfo(found);
    }
    std::FILE* file = std::fopen(authority.c_str(), "rb");
    if (!file)
        return key;
    constexpr unsigned short kFamilyInternet = 0, kFamilyLocal = 256, kFamilyWild = 65535;
    while (Xauth* entry = XauReadAuth(file)) {
        const std::string entryAddress(entry->address, entry->address_length);
        const std::string entryNumber(entry->number, entry->number_length);
        const std::string entryName(entry->name, entry->name_length);
        const bool addressMatches = entry->family == kFamilyWild
            || (local && entry->family == kFamilyLocal && entryAddress == thisHost)
            || (!local && entry->family == kFamilyInternet && entryAddress == address);
        if (key.name.empty() && addressMatches && (entryNumber.empty() || entryNumber == numberText)
            && entryName == "MIT-MAGIC-COOKIE-1") {
            key.name = entryName;
            key.data.assign(entry->data, entry->data_length);
        }
        XauDisposeAuth(entry);
    }
    std::fclose(file);
    return key;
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


// What connecting to a display found: the connection, ready for the serving thread, or why
// there is none.
struct Attempt {
    xcb_connection_t* connection = nullptr;
    bool sharedMemory = false;
    std::string why;
};

// Everything a new connection needs before the serving thread may use it, before `deadline`:
// the probe, libxcb's connect with the caller's key (`authority`, empty for the server's own),
// the screen's check and the first request. Runs on any thread.
Attempt connectNow(const std::string& name, const std::string& authority, Clock::time_point deadline)
{
    Attempt attempt;
    if (!answersBefore(name, deadline)) {
        attempt.why = "the X server did not answer";
        return attempt;
    }
    xcb_connection_t* connection = nullptr;
    if (authority.empty()) {
        connection = xcb_connect(name.c_str(), nullptr);
    } else {
        CallerKey key = keyFor(name, authority);
        xcb_auth_info_t info {static_cast<int>(key.name.size()), key.name.data(), static_cast<int>(key.data.size()),
                              key.data.data()};
        connection = xcb_connect_to_display_with_auth_info(name.c_str(), &info, nullptr);
    }
    if (const int error = xcb_connection_has_error(connection)) {
        attempt.why = connectFailure(error);
        xcb_disconnect(connection);
        return attempt;
    }
    if (screenOf(name) >= xcb_setup_roots_length(xcb_get_setup(connection))) {
        attempt.why = connectFailure(XCB_CONN_CLOSED_INVALID_SCREEN);
        xcb_disconnect(connection);
        return attempt;
    }
    // Shared memory needs the X server on this machine; the first window that tries it finds out
    // whether the X server can attach our segments (WindowSystem.cpp), and a test can turn it off.
    const char* off = std::getenv("FOLIO_SERVER_NO_SHM");
    if (!(off && *off && *off != '0')) {
        xcb_shm_query_version_reply_t* version = xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
        attempt.sharedMemory = version != nullptr;
        std::free(version);
    }
    attempt.connection = connection;
    return attempt;
}

// A connection being made off the serving thread, and the callers waiting for it.
struct PendingDisplay {
    std::mutex lock;
    bool finished = false;  // its thread is done (under lock)
    bool abandoned = false; // the deadline passed first: the thread lets go of what it made (under lock)
    Attempt result;         // under lock until told
    // The serving thread's own:
    bool told = false;
    Clock::time_point keptUntil;
    std::vector<std::function<void()>> waiters;
};

// Attempts are told apart by display and key file: a caller without the key learns nothing of
// what a caller with it gets, nor the other way round.
std::string attemptKeyOf(const std::string& displayKey, const std::string& authority)
{
    return displayKey + '\n' + authority;
}

std::map<std::string, std::shared_ptr<PendingDisplay>>& pendingDisplays()
{
    static std::map<std::string, std::shared_ptr<PendingDisplay>> pending;
    return pending;
}

// Attempts whose thread has not ended, abandoned ones included.
std::atomic<std::size_t>& attemptsUnderWay()
{
    static std::atomic<std::size_t> count {0};
    return count;
}

// On the serving thread, once the attempt has ended or its deadline has passed: the callers
// waiting for it go on, and find the connection (or why there is none) in XDisplay::open.
void tell(const std::shared_ptr<PendingDisplay>& pending)
{
    if (pending->told)
        return;
    {
        std::lock_guard hold(pending->lock);
        if (!pending->finished) {
            pending->abandoned = true;
            pending->result.why = "the X server did not answer within " + std::to_string(kConnectBound.count()) + " ms";
        }
    }
    pending->told = true;
    pending->keptUntil = Clock::now() + kFailureKept;
    for (auto& waiter : std::exchange(pending->waiters, {}))
        waiter();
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
    const std::string attemptKey = attemptKeyOf(key, authority);
    auto& displays = registry();
    auto& pending = pendingDisplays();
    if (auto it = displays.find(key); it != displays.end()) {
        if (auto display = it->second.lock(); display && !display->lost()) {
            // A second connection, made off this thread while this one was made here, goes.
            if (auto made = pending.find(attemptKey); made != pending.end() && made->second->told) {
                std::lock_guard hold(made->second->lock);
                if (made->second->result.connection)
                    xcb_disconnect(std::exchange(made->second->result.connection, nullptr));
            }
            return display;
        }
        displays.erase(it);
    }
    // What a connection made off this thread found, for the callers that waited for it.
    if (auto it = pending.find(attemptKey); it != pending.end() && it->second->told) {
        std::shared_ptr<PendingDisplay> attempt = it->second;
        Attempt result;
        {
            std::lock_guard hold(attempt->lock);
            result = std::exchange(attempt->result, {});
        }
        if (result.connection) {
            pending.erase(it);
            std::shared_ptr<XDisplay> display(new XDisplay(key, result.connection, result.sharedMemory));
            displays[key] = display;
            return display;
        }
        if (Clock::now() < attempt->keptUntil) {
            attempt->result.why = result.why;
            if (why)
                *why = result.why;
            return nullptr;
        }
        pending.erase(it);
    }
    // A caller that cannot wait elsewhere (one in this process) connects here.
    Attempt attempt = connectNow(name, authority, Clock::now() + kConnectBound);
    if (!attempt.connection) {
        if (why)
            *why = attempt.why;
        return nullptr;
    }
    std::shared_ptr<XDisplay> display(new XDisplay(key, attempt.connection, attempt.sharedMemory));
    displays[key] = display;
    return display;
}

bool XDisplay::connected(const std::string& name)
{
    auto it = registry().find(displayKey(name));
    if (it == registry().end())
        return false;
    auto display = it->second.lock();
    return display && !display->lost();
}

void XDisplay::prepare(const std::string& name, const std::string& authority, std::function<void()> ready)
{
    const std::string key = displayKey(name);
    const std::string attemptKey = attemptKeyOf(key, authority);
    if (auto it = registry().find(key); it != registry().end()) {
        if (auto display = it->second.lock(); display && !display->lost()) {
            ready();
            return;
        }
    }
    auto& pending = pendingDisplays();
    if (auto it = pending.find(attemptKey); it != pending.end()) {
        const std::shared_ptr<PendingDisplay>& attempt = it->second;
        if (!attempt->told) {
            attempt->waiters.push_back(std::move(ready));
            return;
        }
        bool connected = false;
        {
            std::lock_guard hold(attempt->lock);
            connected = attempt->result.connection != nullptr;
        }
        // Made and not taken yet, or failed a moment ago: open() answers at once.
        if (connected || Clock::now() < attempt->keptUntil) {
            ready();
            return;
        }
        pending.erase(it);
    }
    auto attempt = std::make_shared<PendingDisplay>();
    if (attemptsUnderWay() >= kMostAttempts) {
        attempt->result.why = "too many displays are being connected to at once";
        attempt->told = true;
        attempt->keptUntil = Clock::now() + kFailureKept;
        pending[attemptKey] = attempt;
        ready();
        return;
    }
    attempt->waiters.push_back(std::move(ready));
    pending[attemptKey] = attempt;
    const Clock::time_point deadline = Clock::now() + kConnectBound;
    ++attemptsUnderWay();
    std::thread([attempt, name, authority, deadline] {
        Attempt result = connectNow(name, authority, deadline);
        bool kept = false;
        {
            std::lock_guard hold(attempt->lock);
            attempt->finished = true;
            kept = !attempt->abandoned;
            if (kept)
                attempt->result = result;
        }
        if (!kept && result.connection)
            xcb_disconnect(result.connection);
        --attemptsUnderWay();
        if (kept)
            ThreadQueue::postToMain([attempt] { tell(attempt); });
    }).detach();
    // Whatever the attempt is doing then, its callers hear at the deadline.
    QTimer::singleShot(kConnectBound + std::chrono::milliseconds(20), QCoreApplication::instance(), [attempt] { tell(attempt); });
}

std::size_t XDisplay::openCount()
{
    std::size_t count = 0;
    for (const auto& [key, display] : registry())
        count += display.expired() ? 0 : 1;
    return count;
}

XDisplay::XDisplay(std::string key, xcb_connection_t* connection, bool sharedMemory)
    : m_key(std::move(key)), m_connection(connection), m_sharedMemory(sharedMemory)
{
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readEvents(); });
    // Any wait for an answer of the X server (a geometry, a focus, an image's attachment) reads
    // the events that came before the answer into xcb's queue, where the socket's notifier never
    // sees them: a host's DestroyNotify read so would wait there until the X server next said
    // anything. Before the event loop sleeps, a look into that queue; what is there is handed out
    // on the next turn.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
    if (!dispatcher)
        return;
    m_beforeSleep = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, m_notifier.get(), [this] {
        if (m_lost || m_peeked)
            return;
        m_peeked = xcb_poll_for_queued_event(m_connection);
        if (m_peeked)
            readSoon();
    });
}

XDisplay::~XDisplay()
{
    // The display may go while its own notifier reports (its last view closed on an event): the
    // notifier goes from the event loop.
    m_notifier->setEnabled(false);
    QObject::disconnect(m_notifier.get(), nullptr, nullptr, nullptr);
    QObject::disconnect(m_beforeSleep);
    m_notifier.release()->deleteLater();
    std::free(m_peeked);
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
    case XCB_REPARENT_NOTIFY: return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).event;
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

namespace {

// What one turn of the event loop hands out of a display's events: at most this many to the
// windows, out of at most this many read. The rest waits for the next turn, so that a flood of
// events (another program may send a window of ours as many as it likes) never holds up the
// bus's calls, the pages coming back from the render threads, or the other displays for more
// than a turn's worth of work.
constexpr std::size_t kEventsHandedOutPerTurn = 32;
constexpr std::size_t kEventsReadPerTurn = 512;

// Whether an event that another program sent (SendEvent: the X server marks it so) is one that a
// window of ours can use. Only the keys that an XEmbed embedder forwards (FocusHandover decides
// whether they count) and client messages come that way; exposure, pointer, focus, structure
// and property events are the X server's own, and a forged one, say a size or a destruction that
// never happened, is dropped unseen.
bool usableWhenSent(std::uint8_t type)
{
    return type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_CLIENT_MESSAGE;
}

// Whether the event at `at` says nothing that a later one of `events` does not say again, so that
// handing out only the later one loses nothing: a pointer motion followed by the next motion over
// the same window with the same buttons and modifiers, an exposure of a window that is exposed
// again later (the view draws all of it on the last of a series), a window's size and place
// that a later one replaces.
bool supersededLater(const std::vector<xcb_generic_event_t*>& events, std::size_t at)
{
    const std::uint8_t type = events[at]->response_type & 0x7f;
    const xcb_window_t window = windowOf(*events[at]);
    if (type == XCB_MOTION_NOTIFY) {
        const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(*events[at]);
        for (std::size_t i = at + 1; i < events.size(); ++i) {
            if (windowOf(*events[i]) != window)
                continue;
            const auto& next = reinterpret_cast<const xcb_motion_notify_event_t&>(*events[i]);
            return (events[i]->response_type & 0x7f) == XCB_MOTION_NOTIFY && next.state == motion.state;
        }
        return false;
    }
    if (type != XCB_EXPOSE && type != XCB_CONFIGURE_NOTIFY)
        return false;
    for (std::size_t i = at + 1; i < events.size(); ++i) {
        if ((events[i]->response_type & 0x7f) != type || windowOf(*events[i]) != window)
            continue;
        if (type == XCB_EXPOSE)
            return true;
        // A window's own configure, or a child's that the window hears of: each replaces only its own.
        if (reinterpret_cast<const xcb_configure_notify_event_t*>(events[i])->window ==
            reinterpret_cast<const xcb_configure_notify_event_t*>(events[at])->window)
            return true;
    }
    return false;
}

} // namespace

void XDisplay::readEvents()
{
    if (handOut(false))
        readSoon();
}

void XDisplay::readQueuedEvents()
{
    while (handOut(true)) { }
}

bool XDisplay::handOut(bool queuedOnly)
{
    if (m_lost)
        return false;
    // A sink may end up letting go of this display (its last view closed): held here, it stays
    // until the events already read have gone to the sinks still there.
    const std::shared_ptr<XDisplay> self = shared_from_this();
    std::vector<xcb_generic_event_t*> events;
    events.reserve(kEventsHandedOutPerTurn);
    std::size_t read = 0;
    bool more = false;
    while (events.size() < kEventsHandedOutPerTurn) {
        if (read == kEventsReadPerTurn) {
            more = true;
            break;
        }
        xcb_generic_event_t* event = std::exchange(m_peeked, nullptr);
        if (!event)
            event = queuedOnly ? xcb_poll_for_queued_event(m_connection) : xcb_poll_for_event(m_connection);
        if (!event)
            break;
        ++read;
        const std::uint8_t type = event->response_type & 0x7f;
        const bool sent = event->response_type & 0x80;
        if (sent && !usableWhenSent(type)) {
            std::free(event);
            continue;
        }
        if (type == XCB_MAPPING_NOTIFY && m_keySymbols)
            xcb_refresh_keyboard_mapping(m_keySymbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
        // Errors (type 0) come from requests about windows that have gone meanwhile, which the
        // server does not wait for; nothing more is to be done about them. Events about windows
        // that nobody listens to are of no use either.
        const xcb_window_t window = windowOf(*event);
        if (!window || m_sinks.find(window) == m_sinks.end()) {
            std::free(event);
            continue;
        }
        events.push_back(event);
    }
    more = more || events.size() == kEventsHandedOutPerTurn;
    for (std::size_t at = 0; at < events.size(); ++at) {
        if (m_lost || supersededLater(events, at))
            continue;
        const xcb_generic_event_t& event = *events[at];
        const xcb_window_t window = windowOf(event);
        // Each listener that is still there when its turn comes: an earlier one may have ended a
        // later one.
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
                (*sink)(event);
        }
    }
    for (xcb_generic_event_t* event : events)
        std::free(event);
    if (!m_lost && xcb_connection_has_error(m_connection)) {
        loseDisplay();
        return false;
    }
    // A sink that waited for an answer of the X server (a focus asked for on a click) had xcb
    // read what came meanwhile into its queue, where the socket's notifier does not see it: a
    // turn that handed out anything is followed by another.
    return (more || !events.empty()) && !m_lost;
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
