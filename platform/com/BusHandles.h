// SPDX-License-Identifier: AGPL-3.0-or-later
// Owners of sd-bus handles, so that every message, slot and connection the transport takes is given
// back exactly once, on every path out of the code that took it.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace com::bus {

struct MessageRelease {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotRelease {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct ConnectionRelease {
    // Whatever is queued (a Release, a reply) is still written before the connection closes.
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};

using Message = std::unique_ptr<sd_bus_message, MessageRelease>;
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;
using Connection = std::unique_ptr<sd_bus, ConnectionRelease>;

// Fills an owner through an sd-bus out parameter: sd_bus_message_new_method_call(bus, Out(m), ...).
template <class Owner>
class OutParam {
public:
    explicit OutParam(Owner& owner) : owner_(owner) {}
    ~OutParam() { owner_.reset(raw_); }
    operator typename Owner::pointer*() { return &raw_; }

private:
    Owner& owner_;
    typename Owner::pointer raw_ = nullptr;
};

template <class Owner>
OutParam<Owner> Out(Owner& owner)
{
    return OutParam<Owner>(owner);
}

// An sd_bus_error that frees what it holds.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace com::bus
