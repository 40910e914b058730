// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/server/BusSignals.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <utility>

namespace folio::server::test {

// Gathers the D-Bus signals of one interface on a session-bus connection of its own and hands them
// out by name or all at once. The bus library runs the callback from inside pump, on the caller's
// thread; it turns each message into a BusSignal and appends it to m_signals, from which next and
// drain take. Nothing is read between calls, so signals wait on the connection until one of the
// two is called. If connecting or subscribing fails, m_bus stays null and later calls report no
// signals.
SignalListener::SignalListener(const std::string& interface)
{
    if (sd_bus_open_user(&m_bus) < 0) {
        m_bus = nullptr;
        return;
    }
    const std::string rule = "type='signal',interface='" + interface + "'";
    if (sd_bus_add_match(m_bus, &m_match, rule.c_str(), &SignalListener::received, this) < 0) {
        sd_bus_flush_close_unref(m_bus);
        m_bus = nullptr;
    }
}

SignalListener::~SignalListener()
{
    // A slot holds a reference to its bus, so it is released first; null is accepted, for when no
    // match was made.
    sd_bus_slot_unref(m_match);
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
}

bool SignalListener::ready()
{
    // A call answered by the daemon comes after the match it was sent after.
    if (!m_bus)
        return false;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                     nullptr, &reply, "");
    sd_bus_message_unref(reply);
    return r >= 0;
}

int SignalListener::received(sd_bus_message* m, void* self, sd_bus_error*)
{
    BusSignal signal;
    signal.path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    signal.member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    signal.received = std::chrono::steady_clock::now();
    for (;;) {
        char type = 0;
        // Zero is the end of the message and a negative value an error; both keep the arguments
        // read so far.
        if (sd_bus_message_peek_type(m, &type, nullptr) <= 0)
            break;
        if (type == 'i') {
            std::int32_t v = 0;
            sd_bus_message_read_basic(m, 'i', &v);
            signal.arguments.push_back(std::to_string(v));
        } else if (type == 'n') {
            std::int16_t v = 0;
            sd_bus_message_read_basic(m, 'n', &v);
            signal.arguments.push_back(std::to_string(v));
        } else if (type == 's') {
            const char* v = nullptr;
            sd_bus_message_read_basic(m, 's', &v);
            signal.arguments.emplace_back(v ? v : "");
        } else {
            // Without stepping over the value the loop would peek at it forever; the mark keeps
            // later arguments at their positions.
            sd_bus_message_skip(m, nullptr);
            signal.arguments.emplace_back("?");
        }
    }
    static_cast<SignalListener*>(self)->m_signals.push_back(std::move(signal));
    return 0;
}

void SignalListener::pump(std::chrono::milliseconds wait)
{
    if (!m_bus)
        return;
    while (sd_bus_process(m_bus, nullptr) > 0) {
    }
    // The wait is in microseconds, so 50 ms becomes 50000, and it ends early when something
    // arrives.
    sd_bus_wait(m_bus, static_cast<std::uint64_t>(wait.count()) * 1000);
    while (sd_bus_process(m_bus, nullptr) > 0) {
    }
}

std::optional<BusSignal> SignalListener::next(const std::string& member, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searching before looking at the clock lets a zero timeout still find a queued signal.
        auto it = std::find_if(m_signals.begin(), m_signals.end(), [&](const BusSignal& s) { return s.member == member; });
        if (it != m_signals.end()) {
            BusSignal found = std::move(*it);
            m_signals.erase(it);
            return found;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until || !m_bus)
            return std::nullopt;
        pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(50)));
    }
}

std::vector<BusSignal> SignalListener::drain(std::chrono::milliseconds quiet)
{
    // SIZE_MAX can't equal the real size, so at least one pump runs.
    for (std::size_t before = SIZE_MAX; before != m_signals.size();) {
        before = m_signals.size();
        pump(quiet);
    }
    return std::exchange(m_signals, {});
}

} // namespace folio::server::test
