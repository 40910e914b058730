// SPDX-License-Identifier: AGPL-3.0-or-later
// A listener for the server's signals on a connection of its own, as a host in another toolkit
// would listen: a match on the interface, whatever object sends it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace folio::server::test {

struct BusSignal {
    std::string path;
    std::string member;
    std::vector<std::string> arguments; // integers in decimal, text as it is
    std::chrono::steady_clock::time_point received;
};

class SignalListener {
public:
    // On the process's session bus (DBUS_SESSION_BUS_ADDRESS), for the signals of `interface`.
    explicit SignalListener(const std::string& interface = "Folio.CFolioAVDoc");
    ~SignalListener();
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    bool connected() const { return m_bus != nullptr; }
    // Whether the bus daemon has the match: signals sent after this returns true are received.
    bool ready();

    // The next signal named `member` (earlier ones of other names are kept), within `timeout`.
    std::optional<BusSignal> next(const std::string& member, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every signal received until none has come for `quiet`, taken from the listener.
    std::vector<BusSignal> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

private:
    void pump(std::chrono::milliseconds wait);
    static int received(sd_bus_message* m, void* self, sd_bus_error*);

    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_match = nullptr;
    std::vector<BusSignal> m_signals;
};

} // namespace folio::server::test
