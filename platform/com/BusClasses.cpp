// SPDX-License-Identifier: AGPL-3.0-or-later
// Classes on the bus: the class objects that this process publishes (CreateInstance,
// GetActiveObject), and reaching the classes of other processes, which the bus starts on demand.
#include <utility>

#include "platform/com/BusState.h"
#include "platform/com/Messages.h"

namespace com::bus {
namespace {

std::string GuidToken(REFCLSID clsid)
{
    std::string s = GuidToString(clsid);  // {XXXXXXXX-XXXX-...}
    std::string token;
    for (char c : s.substr(1, s.size() - 2))
        token += c == '-' ? '_' : c;
    return token;
}

// Answers a class object's call with the object (exported for `holder`, the caller or kKeeper) or
// the failure.
int AnswerWithObject(sd_bus_message* m, Published& published, HRESULT hr, const ComPtr<IUnknown>& object,
                     const std::string& holder)
{
    Message reply;
    int r = sd_bus_message_new_method_return(m, Out(reply));
    if (r < 0)
        return r;
    std::string objectPath;
    if (SUCCEEDED(hr))
        hr = published.state->Export(object.Get(), holder.c_str(), &objectPath);
    if (SUCCEEDED(hr) && sd_bus_message_append_basic(reply.get(), 'o', objectPath.c_str()) < 0)
        hr = E_OUTOFMEMORY;
    r = published.state->SendResult(m, hr, reply.get());
    return r < 0 ? r : 1;
}

int OnCreateInstance(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& published = *static_cast<Published*>(userdata);
    TakeErrorInfo(nullptr);
    ComPtr<IUnknown> object;
    const char* text = nullptr;
    const char* sender = sd_bus_message_get_sender(m);
    GUID iid;
    ClientProperties told;
    HRESULT hr;
    const bool read = sd_bus_message_read_basic(m, 's', &text) > 0 && ReadClientProperties(m, &told) >= 0;
    const std::string holder = read && told.count(kKeepKey) ? kKeeper : sender ? sender : "";
    // Known before anything is answered, so that the answer is in the caller's language and what
    // the factory makes can already tell where its caller is.
    if (read)
        published.state->NoteClient(sender, std::move(told));
    if (published.state->stopping)
        hr = published.state->Describe(com::Message::ServerEnding, sender);
    else if (!read)
        hr = E_INVALIDARG;
    else if (!ParseGuid(std::string_view(text), iid))
        hr = published.state->Describe(com::Message::InterfaceIdMalformed, sender, u"{id}", text);
    else if (!published.factory)
        hr = REGDB_E_CLASSNOTREG;
    else {
        std::string outer = std::exchange(published.state->caller, holder);
        hr = published.factory->CreateInstance(nullptr, iid, object.ReleaseAndGetVoidAddressOf());
        published.state->caller = std::move(outer);
    }
    if (SUCCEEDED(hr) && !object)
        hr = E_UNEXPECTED;
    return AnswerWithObject(m, published, hr, object, holder);
}

int OnGetActiveObject(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& published = *static_cast<Published*>(userdata);
    TakeErrorInfo(nullptr);
    ClientProperties told;
    const char* sender = sd_bus_message_get_sender(m);
    const bool read = ReadClientProperties(m, &told) >= 0;
    const std::string holder = read && told.count(kKeepKey) ? kKeeper : sender ? sender : "";
    if (read)
        published.state->NoteClient(sender, std::move(told));
    if (published.state->stopping)
        return AnswerWithObject(m, published, published.state->Describe(com::Message::ServerEnding, sender), nullptr,
                                holder);
    if (!published.active)
        return AnswerWithObject(m, published,
                                published.state->Describe(com::Message::NoRunningObject, sender, u"{clsid}",
                                                          GuidToString(published.clsid)),
                                nullptr, holder);
    return AnswerWithObject(m, published, S_OK, published.active, holder);
}

const sd_bus_vtable kClassVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("CreateInstance", "sa{ss}", SD_BUS_PARAM(iid) SD_BUS_PARAM(client), "o", SD_BUS_PARAM(object_path),
                             OnCreateInstance,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetActiveObject", "a{ss}", SD_BUS_PARAM(client), "o", SD_BUS_PARAM(object_path), OnGetActiveObject,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::string ClassBusName(REFCLSID clsid)
{
    return "Folio.Class.CLSID_" + GuidToken(clsid);
}

std::string ClassObjectPath(REFCLSID clsid)
{
    return std::string(kClassPrefix) + "/CLSID_" + GuidToken(clsid);
}

Status State::Publish(REFCLSID clsid, IClassFactory* factory, IUnknown* active)
{
    if (Status s = Open(); !s.Ok())
        return s;
    if (Status s = Serve(); !s.Ok())
        return s;
    Published& p = classes[clsid];
    p.state = this;
    p.clsid = clsid;
    if (factory)
        p.factory = ComPtr<IClassFactory>(factory);
    if (active)
        p.active = ComPtr<IUnknown>(active);
    if (!p.slot) {
        std::string path = ClassObjectPath(clsid);
        int r = sd_bus_add_object_vtable(bus.get(), Out(p.slot), path.c_str(), kClassObjectInterface, kClassVtable, &p);
        if (r >= 0)
            r = sd_bus_request_name(bus.get(), ClassBusName(clsid).c_str(), 0);
        // Taken already while the server waited for its first client.
        if (r == -EALREADY)
            r = 0;
        if (r < 0) {
            classes.erase(clsid);
            return FromErrno(r, Doing::Publishing);
        }
    }
    return S_OK;
}

void State::Withdraw(REFCLSID clsid, bool factory, bool active)
{
    auto it = classes.find(clsid);
    if (it == classes.end())
        return;
    if (factory)
        it->second.factory.Reset();
    if (active)
        it->second.active.Reset();
    if (it->second.factory || it->second.active)
        return;
    // A name that is no longer ours (the connection has gone) needs no release.
    (void)sd_bus_release_name(bus.get(), ClassBusName(clsid).c_str());
    classes.erase(it);
}

void State::StopServing()
{
    if (stopping || !bus)
        return;
    stopping = true;
    // Once the bus has taken the names back, it sends new callers to a new server; calls that
    // reached this one before are answered from here on with the refusal that callers retry.
    for (auto& [clsid, published] : classes)
        (void)sd_bus_release_name(bus.get(), ClassBusName(clsid).c_str());
}

void SessionTransport::StartServer(REFCLSID clsid)
{
    if (!state_->Open().Ok())
        return;
    sd_bus* bus = state_->bus.get();
    Message m;
    // Out(m) fills m at the end of its statement, so the message is made in a statement of its own.
    if (sd_bus_message_new_method_call(bus, Out(m), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "StartServiceByName") < 0)
        return;
    if (sd_bus_message_append(m.get(), "su", ClassBusName(clsid).c_str(), 0u) < 0 || sd_bus_message_set_expect_reply(m.get(), 0) < 0)
        return;
    // Written out now, so that the bus starts the server while this process goes on.
    if (sd_bus_send(bus, m.get(), nullptr) >= 0)
        sd_bus_flush(bus);
}

HRESULT SessionTransport::CreateInstance(REFCLSID clsid, REFIID riid, void** ppv)
{
    *ppv = nullptr;
    if (Status s = state_->Open(); !s.Ok())
        return Deliver(s);
    std::string name = ClassBusName(clsid), path = ClassObjectPath(clsid), iid = GuidToString(riid);
    Message reply;
    // A server that was ending when the call reached it refuses it (or, ending, answers that the
    // class object is gone, or does not answer at all); by then the bus has taken its names back,
    // so the same call again starts a new server. A few tries bound a server that keeps failing so.
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        Message m;
        if (Status s = state_->NewCall(name, path, kClassObjectInterface, "CreateInstance", &m, iid.c_str()); !s.Ok())
            return Deliver(s);
        if (int r = AppendClientProperties(m.get()); r < 0)
            return Deliver(FromErrno(r));
        Status s = state_->CallSync(m.get(), Callee::Class, &reply);
        if (s.Ok())
            break;
        const bool ending = s.hr == CO_E_SERVER_STOPPING || s.hr == RPC_E_DISCONNECTED;
        if (!ending || attempt == kTries)
            return Deliver(s);
    }
    const char* objectPath = nullptr;
    const char* peer = sd_bus_message_get_sender(reply.get());
    if (sd_bus_message_read_basic(reply.get(), 'o', &objectPath) <= 0 || !peer || !*peer)
        return Deliver(RPC_E_INVALID_DATA);
    return state_->MakeProxy(peer, objectPath, riid, ppv);
}

HRESULT SessionTransport::GetActiveObject(REFCLSID clsid, IUnknown** ppunk)
{
    *ppunk = nullptr;
    // Whatever keeps the object from being found, the answer is that there is none.
    auto none = [] { return Deliver(MK_E_UNAVAILABLE); };
    if (!state_->Open().Ok())
        return none();
    // Asking the bus who owns the name starts nothing.
    std::string name = ClassBusName(clsid);
    BusError error;
    Message owner;
    int r = sd_bus_call_method(state_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", error.get(), Out(owner), "s", name.c_str());
    const char* unique = nullptr;
    if (r < 0 || sd_bus_message_read_basic(owner.get(), 's', &unique) <= 0 || !unique || !*unique)
        return none();
    std::string peer = unique;

    std::string path = ClassObjectPath(clsid);
    Message m;
    if (!state_->NewCall(peer, path, kClassObjectInterface, "GetActiveObject", &m).Ok() ||
        AppendClientProperties(m.get()) < 0)
        return none();
    Message reply;
    const char* objectPath = nullptr;
    if (!state_->CallSync(m.get(), Callee::Object, &reply).Ok() ||
        sd_bus_message_read_basic(reply.get(), 'o', &objectPath) <= 0)
        return none();
    return state_->MakeProxy(peer, objectPath, IID_OF<IUnknown>, reinterpret_cast<void**>(ppunk));
}

HRESULT SessionTransport::PublishClass(REFCLSID clsid, IClassFactory* factory)
{
    return Deliver(state_->Publish(clsid, factory, nullptr));
}

void SessionTransport::StopServing()
{
    state_->StopServing();
}

void SessionTransport::WithdrawClass(REFCLSID clsid)
{
    state_->Withdraw(clsid, true, false);
}

HRESULT SessionTransport::PublishActiveObject(REFCLSID clsid, IUnknown* object)
{
    return Deliver(state_->Publish(clsid, nullptr, object));
}

void SessionTransport::WithdrawActiveObject(REFCLSID clsid)
{
    state_->Withdraw(clsid, false, true);
}

HRESULT SessionTransport::EmitSignal(const wire::InterfaceInfo& info, size_t signal, IUnknown* source,
                                     const std::function<HRESULT(wire::Writer&)>& write)
{
    return state_->EmitSignal(info, signal, source, write);
}

}  // namespace com::bus
