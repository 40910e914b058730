// SPDX-License-Identifier: AGPL-3.0-or-later
// Listening to remote objects' signals on a connection of the listener's own (Bus.h).

#include "platform/com/Bus.h"
#include "platform/com/Marshal.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace com::bus {

// Answers only for a proxy that yields IProxyState and can fill in all three parts of its address;
// null and any other object give nullopt, not an error.
std::optional<ObjectAddress> AddressOf(IUnknown* proxy)
{
    if (!proxy)
        return std::nullopt;
    ComPtr<wire::IProxyState> state;
    if (FAILED(proxy->QueryInterface(IID_OF<wire::IProxyState>, state.ReleaseAndGetVoidAddressOf())) || !state)
        return std::nullopt;
    ObjectAddress address;
    if (!state->Address(&address.bus, &address.peer, &address.path))
        return std::nullopt;
    return address;
}

// Received gets a raw pointer to this as its userdata, so it must stay at one heap address while
// the match exists.
struct SignalListener::Connection {
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    std::function<void(const std::vector<std::string>&)> received;

    ~Connection()
    {
        // The match goes first, while the bus is still open and before `received` is destroyed.
        // Both calls accept null, so a listener that failed halfway through Open is released here
        // too.
        sd_bus_slot_unref(match);
        sd_bus_flush_close_unref(bus);
    }
};

namespace {

// Turns the arguments into text in message order, so the integer -5 arrives as "-5". One
// unreadable or unsupported argument drops the whole signal, and `received` never sees a partial
// list. Returning 0 leaves the message open to other handlers.
int Received(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    // Text and integers, the only kinds a signal of this runtime carries (Marshal.h).
    std::vector<std::string> arguments;
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0)
            break;
        if (type == 's') {
            const char* text = nullptr;
            if (sd_bus_message_read_basic(m, 's', &text) < 0 || !text)
                return 0;
            // The text belongs to the message, so it is copied.
            arguments.emplace_back(text);
        } else if (type == 'i') {
            std::int32_t v = 0;
            if (sd_bus_message_read_basic(m, 'i', &v) < 0)
                return 0;
            arguments.push_back(std::to_string(v));
        } else if (type == 'n') {
            std::int16_t v = 0;
            if (sd_bus_message_read_basic(m, 'n', &v) < 0)
                return 0;
            arguments.push_back(std::to_string(v));
        } else {
            return 0;
        }
    }
    auto* c = static_cast<SignalListener::Connection*>(userdata);
    if (c->received)
        c->received(arguments);
    return 0;
}

} // namespace

SignalListener::SignalListener() : c_(std::make_unique<Connection>()) { }

std::unique_ptr<SignalListener> SignalListener::Open(const std::string& address)
{
    std::unique_ptr<SignalListener> listener(new SignalListener);
    int r = sd_bus_new(&listener->c_->bus);
    if (r >= 0)
        r = sd_bus_set_address(listener->c_->bus, address.c_str());
    // Must be set before the start, which then sends the Hello that a message bus expects first.
    if (r >= 0)
        r = sd_bus_set_bus_client(listener->c_->bus, 1);
    if (r >= 0)
        r = sd_bus_start(listener->c_->bus);
    if (r < 0)
        return nullptr;
    return listener;
}

// Defaulted here because unique_ptr needs the complete Connection to delete it.
SignalListener::~SignalListener() = default;

bool SignalListener::Listen(const ObjectAddress& object, const std::string& interfaceName, const std::string& member,
                            std::function<void(const std::vector<std::string>&)> received)
{
    // A listener has one subscription: a second Listen ends the first, even if the new match then
    // fails.
    c_->match = sd_bus_slot_unref(c_->match);
    c_->received = std::move(received);
    // Only the serving connection can send from its name: another program cannot make the
    // listener hear a signal of its own making.
    const int r = sd_bus_match_signal(c_->bus, &c_->match, object.peer.c_str(), object.path.c_str(),
                                      interfaceName.c_str(), member.c_str(), &Received, c_.get());
    return r >= 0;
}

int SignalListener::Fd() { return sd_bus_get_fd(c_->bus); }

int SignalListener::Events() { return sd_bus_get_events(c_->bus); }

std::uint64_t SignalListener::TimeoutMicroseconds()
{
    // sd-bus gives an absolute CLOCK_MONOTONIC time, not a duration; UINT64_MAX means no timeout.
    std::uint64_t usec = UINT64_MAX;
    return sd_bus_get_timeout(c_->bus, &usec) >= 0 ? usec : UINT64_MAX;
}

void SignalListener::Process()
{
    // Each call handles at most one message, and some may already be queued in memory where
    // polling the descriptor would not show them, so this runs until nothing is left or an error
    // occurs. `received` runs inside this loop.
    while (sd_bus_process(c_->bus, nullptr) > 0) { }
}

} // namespace com::bus
