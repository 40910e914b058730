// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/OleServer.h"

#include <string_view>
#include <utility>

#include "platform/com/Marshal.h"
#include "platform/forms/ComObj.h"

namespace forms {

namespace {
// Obtains a component's automation server and carries the server's signals to the component's
// handlers. GetServer finds or creates the object by the effective connect kind, while ListenTo
// subscribes to one signal of it. A signal's arguments are read on arrival, but the resulting call
// goes through the process-wide poster held here, which must be set before ListenTo or nothing is
// subscribed. A token shared with the listeners ties queued calls to the current connection.
TEventPoster g_eventPoster = nullptr;
}  // namespace

void SetEventPoster(TEventPoster poster)
{
    g_eventPoster = poster;
}

TEventPoster EventPoster()
{
    return g_eventPoster;
}

TOleServer::TOleServer(TComponent* AOwner) : TComponent(AOwner) {}

TOleServer::~TOleServer()
{
    StopListening();
}

void TOleServer::ListenTo(com::IUnknown* object, com::REFIID iid, const char* name,
                          std::function<std::function<void()>(com::wire::Reader&)> read)
{
    const com::wire::InterfaceInfo* info = com::wire::FindInterface(iid);
    if (object == nullptr || info == nullptr || g_eventPoster == nullptr)
        return;
    std::size_t signal = 0;
    while (signal < info->signals.size() && std::string_view(info->signals[signal].name) != name)
        ++signal;
    if (signal == info->signals.size())
        return;
    // Held weakly, so that replacing the token in StopListening voids calls still queued; a strong
    // copy would keep them valid.
    std::weak_ptr<int> token = listeningToken_;
    std::function<void()> stop;
    auto listener = [token, read = std::move(read)](com::wire::Reader& r) {
        std::function<void()> call = read(r);
        if (!call || token.expired() || g_eventPoster == nullptr)
            return;
        // The token is tested again when the call runs, since StopListening may come between
        // posting and running.
        g_eventPoster([token, call = std::move(call)] {
            if (!token.expired())
                call();
        });
    };
    if (com::SUCCEEDED(com::wire::ListenToSignal(object, *info, signal, std::move(listener), &stop)))
        listening_.push_back(std::move(stop));
}

void TOleServer::StopListening()
{
    for (auto& stop : std::exchange(listening_, {}))
        stop();
    // Expires the weak copies of earlier listeners, while a later ListenTo starts with a valid
    // token.
    listeningToken_ = std::make_shared<int>(0);
}

void TOleServer::Loaded()
{
    TComponent::Loaded();
    if (!(ComponentState() & csDesigning) && AutoConnect())
        Connect();
}

void TOleServer::RaiseCreationFailure(com::HRESULT hr) const
{
    throw EOleSysError(OleErrorMessage(hr) + u", ClassID: " + com::GuidToU16String(FServerData->ClassID), hr);
}

com::ComPtr<com::IUnknown> TOleServer::GetServer()
{
    using namespace com;
    const CLSID& clsid = FServerData->ClassID;
    ComPtr<IUnknown> unknown;
    auto create = [&] {
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_OF<IUnknown>,
                                      unknown.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr))
            RaiseCreationFailure(hr);
    };
    switch (EffectiveConnectKind()) {
    case ckRunningOrNew:
        // Any failure to get a running object, not just its absence, leads to creating one.
        if (FAILED(com::GetActiveObject(clsid, nullptr, unknown.ReleaseAndGetAddressOf())))
            create();
        break;
    case ckNewInstance:
        create();
        break;
    case ckRunningInstance:
        OleCheck(com::GetActiveObject(clsid, nullptr, unknown.ReleaseAndGetAddressOf()));
        break;
    // RaiseCreationFailure does not return, so control cannot fall into the next case.
    case ckRemote:
        // Creation on another machine is not offered by this runtime.
        RaiseCreationFailure(REGDB_E_CLASSNOTREG);
    // Nothing is looked up or created; the caller gets a null pointer.
    case ckAttachToInterface:
        break;
    }
    return unknown;
}

}  // namespace forms
