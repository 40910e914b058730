// SPDX-License-Identifier: AGPL-3.0-or-later
// The connection to the session bus and the pump that an event loop drives it with.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/com/BusState.h"

namespace com::bus {

bool State::Lost() const
{
    return !bus || sd_bus_is_open(bus.get()) <= 0;
}

Status State::Open()
{
    // A process that serves objects lives and ends with its connection. A client whose connection
    // was lost, or never made, connects anew at the next call that needs the bus: a bus restarted
    // at the same address is a new bus, on which nothing of the old one is known, so every proxy
    // of the old connection is gone from here on (generation) and the names learnt on it forgotten.
    if (opened && (serving || !classes.empty() || !Lost()))
        return openStatus;
    if (opened) {
        listenings.clear();
        signalBus.reset();
        peerWatches.clear();
        gonePeers.clear();
        // The filter that takes servers' error info holds the old connection; CallSync adds it
        // again on the new one.
        errorInfoFilter.reset();
        sentErrorInfo.clear();
        bus.reset();
        ++generation;
    }
    opened = true;
    int r;
    // A connection made anew goes to the address of the first, wherever the environment points now.
    const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
    if (!address.empty())
        starter = address.c_str();
    if (starter != nullptr) {
        r = sd_bus_new(Out(bus));
        if (r >= 0)
            r = sd_bus_set_address(bus.get(), starter);
        if (r >= 0)
            r = sd_bus_set_bus_client(bus.get(), 1);
        if (r >= 0)
            r = sd_bus_start(bus.get());
    } else {
        r = sd_bus_open_user(Out(bus));
    }
    if (r < 0) {
        bus.reset();
        return openStatus = FromErrno(r, Doing::Connecting);
    }
    if (const char* connected = nullptr; address.empty() && sd_bus_get_address(bus.get(), &connected) >= 0 && connected)
        address = connected;
    std::random_device rd;
    char id[32];
    std::snprintf(id, sizeof id, "i%08x%08x", rd(), rd());
    instance = id;
    return openStatus = S_OK;
}

Status State::OpenSignalBus()
{
    if (signalBus && sd_bus_is_open(signalBus.get()) > 0)
        return S_OK;
    listenings.clear();
    signalBus.reset();
    if (address.empty())
        return FromErrno(-ENOTCONN, Doing::Connecting);
    int r = sd_bus_new(Out(signalBus));
    if (r >= 0)
        r = sd_bus_set_address(signalBus.get(), address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(signalBus.get(), 1);
    if (r >= 0)
        r = sd_bus_start(signalBus.get());
    if (r < 0) {
        signalBus.reset();
        return FromErrno(r, Doing::Connecting);
    }
    return S_OK;
}

std::uint64_t CallTimeoutMicroseconds()
{
    if (const char* text = std::getenv("FOLIO_RPC_TIMEOUT_MS")) {
        char* end = nullptr;
        unsigned long long ms = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && ms > 0)
            return ms * 1000;
    }
    return 25'000'000;
}

SessionTransport::SessionTransport() : state_(std::make_shared<State>()) {}

SessionTransport::~SessionTransport() = default;

HRESULT SessionTransport::Open()
{
    return Deliver(state_->Open());
}

int SessionTransport::Fd()
{
    return state_->Open().Ok() ? sd_bus_get_fd(state_->bus.get()) : -1;
}

int SessionTransport::Events()
{
    return state_->bus ? sd_bus_get_events(state_->bus.get()) : 0;
}

std::uint64_t SessionTransport::TimeoutMicroseconds()
{
    std::uint64_t usec = UINT64_MAX;
    if (state_->bus && sd_bus_get_timeout(state_->bus.get(), &usec) < 0)
        usec = UINT64_MAX;
    return usec;
}

void SessionTransport::Process()
{
    if (!state_->bus)
        return;
    while (sd_bus_process(state_->bus.get(), nullptr) > 0) {
    }
}

int SessionTransport::SignalFd()
{
    sd_bus* bus = state_->signalBus.get();
    return bus && sd_bus_is_open(bus) > 0 && !state_->listenings.empty() ? sd_bus_get_fd(bus) : -1;
}

void SessionTransport::DeliverSignals()
{
    sd_bus* bus = state_->signalBus.get();
    if (!bus)
        return;
    while (sd_bus_process(bus, nullptr) > 0) {
    }
}

std::size_t SessionTransport::RemoteReferenceCount() const
{
    return state_->totalRefs - state_->keptRefs;
}

void SessionTransport::ReleaseKept(const std::function<bool(IUnknown*)>& spent)
{
    std::vector<Exported*> done;
    for (auto& [path, e] : state_->byPath)
        if (e->clientRefs.count(kKeeper) && spent(e->identity.Get()))
            done.push_back(e.get());
    for (Exported* e : done)
        state_->DropReference(*e, kKeeper, SIZE_MAX);
}

void SessionTransport::SetReferencesChanged(std::function<void()> callback)
{
    state_->onReferences = std::move(callback);
}

void SessionTransport::SetWake(std::function<void()> callback)
{
    state_->onWake = std::move(callback);
}

std::string SessionTransport::CallingClient() const
{
    return state_->caller;
}

std::size_t SessionTransport::RemoteReferenceCount(const std::string& client) const
{
    std::size_t count = 0;
    for (auto& [path, e] : state_->byPath)
        if (auto it = e->clientRefs.find(client); it != e->clientRefs.end())
            count += it->second;
    return count;
}

void SessionTransport::ReleaseClient(const std::string& client)
{
    state_->DropClient(client);
}

void SessionTransport::SetClientLeft(std::function<void(const std::string&)> callback)
{
    state_->onClientLeft = std::move(callback);
}

bool SessionTransport::StartedByBus()
{
    return std::getenv("DBUS_STARTER_BUS_TYPE") != nullptr || std::getenv("DBUS_STARTER_ADDRESS") != nullptr;
}

bool SessionTransport::Reachable()
{
    return state_->Open().Ok() && !state_->Lost();
}

SessionTransport& UseSessionBus()
{
    static SessionTransport* transport = [] {
        auto* t = new SessionTransport();
        CoSetTransport(t);
        return t;
    }();
    return *transport;
}

}  // namespace com::bus
