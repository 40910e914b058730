// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One X connection for each display that the server has hosts and views on: opened when a caller
// on that display first hands over a window, shared by every host watched and every view window
// made there, and closed once the last of them has gone, or at once when the display goes away
// (its X server ended), which counts as the destruction of every host on it. Only the window
// system's files (WindowSystem.cpp, HostWindow.cpp, XSelection.cpp) use this.

#include <QObject>
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
typedef struct _XCBKeySymbols xcb_key_symbols_t;

namespace folio::server {

// What a connection hands the events of one window to.
using XEventSink = std::function<void(const xcb_generic_event_t& event)>;

class XDisplay : public std::enable_shared_from_this<XDisplay> {
public:
    // The connection to the display `name` (as DISPLAY gives it), opened now where the server has
    // none to that display yet; `authority` is the caller's XAUTHORITY file, used for opening
    // only, empty for the server's own. Nothing, and the reason in `why`, when it cannot be opened.
    // A connection that prepare() made is taken from there; any other is made here, waiting for
    // the display as long as it takes (up to the bound), so that only callers that cannot be put
    // off (those in this process) come here without prepare().
    static std::shared_ptr<XDisplay> open(const std::string& name, const std::string& authority, std::string* why);
    // Starts connecting to the display `name` off this thread (the probe, the connect, the first
    // requests: a display that does not answer holds up no one but the callers waiting for it),
    // unless there is a connection, or an attempt, already. `ready` runs on this thread once
    // open() can answer at once: with the connection, or why there is none, at the latest when
    // the bound on connecting has passed.
    static void prepare(const std::string& name, const std::string& authority, std::function<void()> ready);
    // Whether the server has a working connection to the display `name` now.
    static bool connected(const std::string& name);
    // How many displays the server has a connection to now.
    static std::size_t openCount();

    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    xcb_connection_t* connection() const { return m_connection; }
    // The root window of the screen that the display name `name` (on this display) names.
    xcb_window_t screenRoot(std::string_view name) const;
    // The visual and depth that view windows on the screen of `root` use: a true-colour one of 24
    // bits in 32-bit pixels, the layout the engine draws in. Depth 0 where the screen has none.
    struct Visual {
        xcb_visualid_t id = 0;
        std::uint8_t depth = 0;
        xcb_colormap_t colormap = 0;
    };
    Visual viewVisual(xcb_window_t root) const;
    // Whether the X server takes images through shared memory (MIT-SHM, on this machine).
    bool sharedMemory() const { return m_sharedMemory; }
    void refuseSharedMemory() { m_sharedMemory = false; }
    // The keyboard's symbols, read at first use and kept up to date.
    xcb_key_symbols_t* keySymbols();
    // Whether the display has gone away.
    bool lost() const { return m_lost; }

    // Events about `window` go to `sink` of `who` until `who` stops listening.
    void listen(xcb_window_t window, const void* who, XEventSink sink);
    void stopListening(xcb_window_t window, const void* who);
    // Called once the display has gone away, after the sinks have been told nothing more.
    void onLost(const void* who, std::function<void()> callback);
    void forgetLost(const void* who);

    // Hands out the events that have come in, now or from the event loop soon: a turn's worth
    // now (a flood waits for the next turns, behind the bus's calls), dropping what no window of
    // ours can use (events that only the X server sends, when another program sent them) and
    // what a later event of the same turn says again (pointer motion, exposure, a window's size).
    // Any wait for an answer of the X server outside readEvents reads the events that came
    // before it into xcb's queue, where the socket's notifier no longer sees them: it is followed
    // by readSoon.
    void readEvents();
    void readSoon();
    // Hands out every event that is in xcb's queue already, however many: what came before an
    // answer that was just waited for, when it must be seen before anything else happens.
    void readQueuedEvents();
    // Waits until the X server has carried out every request sent so far (and reads soon).
    void sync();

private:
    XDisplay(std::string key, xcb_connection_t* connection, bool sharedMemory);
    void loseDisplay();
    // One turn of readEvents (of readQueuedEvents when `queuedOnly`): whether events are left.
    bool handOut(bool queuedOnly);

    std::string m_key;
    xcb_connection_t* m_connection;
    bool m_sharedMemory = false;
    bool m_lost = false;
    bool m_readSoon = false; // a readEvents is queued for the event loop
    xcb_generic_event_t* m_peeked = nullptr; // taken from xcb's queue before the loop slept, not handed out yet
    xcb_key_symbols_t* m_keySymbols = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QMetaObject::Connection m_beforeSleep; // the look into xcb's queue before the event loop sleeps
    struct Sink {
        const void* who;
        std::shared_ptr<XEventSink> sink;
    };
    std::multimap<xcb_window_t, Sink> m_sinks;
    std::vector<std::pair<const void*, std::function<void()>>> m_lostCallbacks;
};

// The host and display number of a display name, without the screen; "unix" and "localhost" are
// this machine, as no host is.
std::string displayKey(std::string_view name);

} // namespace folio::server
