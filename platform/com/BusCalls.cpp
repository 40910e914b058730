// SPDX-License-Identifier: AGPL-3.0-or-later
// Calls to objects of other processes: messages written and read through the interfaces' method
// lists, the synchronous call with its bound, the status of an answer, and the channel behind
// every proxy.
#include <time.h>

#include <algorithm>
#include <chrono>

#include "platform/com/BusState.h"
#include "platform/com/Messages.h"
#include "platform/com/Paths.h"
#include "platform/com/Utf.h"

namespace com::bus {
namespace {

HRESULT Written(int r)
{
    return r < 0 ? E_OUTOFMEMORY : S_OK;
}

HRESULT Read(int r)
{
    return r <= 0 ? RPC_E_INVALID_DATA : S_OK;
}

// The status of an answer: success for a method return; otherwise the failure of a server object,
// with the error info that it set, or the failure of the bus. A server of this runtime has sent the
// error info's code and fields just before its error reply; the reply's message is the description.
Status ReplyStatus(State& state, sd_bus_message* reply, Callee callee, bool timedOut)
{
    if (!sd_bus_message_is_method_error(reply, nullptr))
        return S_OK;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    std::string_view name = e && e->name ? e->name : "";
    std::string_view message = e && e->message ? e->message : "";
    const char* sender = sd_bus_message_get_sender(reply);
    std::uint64_t cookie = 0;
    std::optional<State::SentErrorInfo> sent;
    if (sender && sd_bus_message_get_reply_cookie(reply, &cookie) >= 0) {
        auto it = state.sentErrorInfo.find({sender, cookie});
        if (it != state.sentErrorInfo.end()) {
            sent = std::move(it->second);
            state.sentErrorInfo.erase(it);
        }
    }
    std::optional<HRESULT> code = sent ? std::optional<HRESULT>(sent->hr) : ParseHResultErrorName(name);
    // A description of the runtime's own is named by its row, which gives the code too.
    for (const MessageRow& row : Messages())
        if (!code && row.kind == MessageKind::Description && name == row.name)
            code = row.hr;
    if (!code && !name.starts_with(kServerErrorPrefix))
        return FromBusError(name, message, callee, timedOut);
    HRESULT hr = code && FAILED(*code) ? *code : E_FAIL;
    ErrorFields fields = sent ? std::move(sent->fields) : ErrorFields{};
    fields.description = FromUtf8(message);
    fields.name = std::string(name);
    // Nothing set on the server side: no error info here either.
    if (fields.source.empty() && fields.description.empty() && fields.helpFile.empty() && fields.helpContext == 0)
        return hr;
    return Status(hr, std::move(fields));
}

// Keeps the error info that a server sends ahead of its error reply, for ReplyStatus.
int OnErrorInfo(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    if (!sd_bus_message_is_signal(m, kErrorInfoInterface, kErrorInfoMember))
        return 0;
    auto* state = static_cast<State*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    std::uint32_t serial = 0, hr = 0, context = 0;
    const char *source = nullptr, *helpFile = nullptr;
    if (!sender || sd_bus_message_read(m, "uussu", &serial, &hr, &source, &helpFile, &context) < 0)
        return 1;
    // Bounded: infos whose replies never came (a call that timed out) do not pile up.
    if (state->sentErrorInfo.size() >= 64)
        state->sentErrorInfo.erase(state->sentErrorInfo.begin());
    state->sentErrorInfo[{sender, serial}] =
        State::SentErrorInfo{static_cast<HRESULT>(hr), ErrorFields{FromUtf8(source), {}, FromUtf8(helpFile), context}};
    return 1;
}

// Waits for the connection's next event, through the thread's wait hook when one is installed.
int Wait(sd_bus* bus)
{
    CallWaitHook hook = CoGetCallWaitHook();
    if (!hook)
        return sd_bus_wait(bus, UINT64_MAX);
    const int fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    if (fd < 0)
        return fd;
    if (events < 0)
        return events;
    std::uint64_t until = UINT64_MAX, relative = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs =
            static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
        relative = until > nowUs ? until - nowUs : 0;
    }
    hook(fd, static_cast<short>(events), relative);
    return 0;
}

// The channel to one remote object, shared by the proxies of its interfaces; it holds one remote
// reference, given back when the last proxy goes.
class RemoteObject final : public wire::Channel, public std::enable_shared_from_this<RemoteObject> {
public:
    RemoteObject(std::shared_ptr<State> state, std::string peer, std::string path)
        : state_(std::move(state)), peer_(std::move(peer)), path_(std::move(path)), generation_(state_->generation)
    {
        state_->WatchPeer(peer_);
    }
    ~RemoteObject() override
    {
        // Nobody waits for an answer; a connection that has gone has dropped the reference already.
        if (state_->Lost() || OfLostConnection() || state_->IsGone(peer_))
            return;
        Message m;
        if (state_->NewCall(peer_, path_, kUnknownInterface, "Release", &m).Ok() &&
            sd_bus_message_set_expect_reply(m.get(), 0) >= 0)
            (void)sd_bus_send(state_->bus.get(), m.get(), nullptr);
    }

    HRESULT Call(const wire::InterfaceInfo& info, std::size_t slot, const std::function<HRESULT(wire::Writer&)>& write,
                 const std::function<HRESULT(wire::Reader&)>& read) override
    {
        if (OfLostConnection())
            return Deliver(FromBusError(SD_BUS_ERROR_DISCONNECTED, "", Callee::Object, false));
        Message m;
        if (Status s = state_->NewCall(peer_, path_, info.name, info.methods[slot].name, &m); !s.Ok())
            return Deliver(s);
        MessageWriter writer(*state_, m.get(), nullptr);
        writer.WritingArgumentsOf(&info.methods[slot]);
        if (HRESULT hr = write(writer); FAILED(hr))
            return Deliver(hr);
        Message reply;
        if (Status s = state_->CallSync(m.get(), Callee::Object, &reply); !s.Ok())
            return Deliver(Noted(s));
        MessageReader reader(state_, reply.get(), peer_.c_str());
        return Deliver(read(reader));
    }

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        *ppv = nullptr;
        const wire::InterfaceInfo* info = wire::FindInterface(iid);
        if (!info)
            return E_NOINTERFACE;
        if (OfLostConnection())
            return Deliver(FromBusError(SD_BUS_ERROR_DISCONNECTED, "", Callee::Object, false));
        Message m;
        const std::string text = GuidToString(iid);
        if (Status s = state_->NewCall(peer_, path_, kUnknownInterface, "QueryInterface", &m, text.c_str()); !s.Ok())
            return Deliver(s);
        Message reply;
        if (Status s = state_->CallSync(m.get(), Callee::Object, &reply); !s.Ok())
            return Deliver(Noted(s));
        int supported = 0;
        if (sd_bus_message_read_basic(reply.get(), 'b', &supported) <= 0)
            return Deliver(RPC_E_INVALID_DATA);
        if (!supported)
            return E_NOINTERFACE;
        *ppv = info->makeProxy(shared_from_this());
        return S_OK;
    }

    bool Address(std::string* bus, std::string* peer, std::string* path) const override
    {
        *bus = state_->address;
        *peer = peer_;
        *path = path_;
        return !bus->empty();
    }

    // A match for the signal from this object's path, sent by its server alone (a signal that
    // another connection sends from the same path is not the object's).
    HRESULT Listen(const wire::InterfaceInfo& info, std::size_t signal, wire::SignalReceiver listener,
                   std::function<void()>* stop) override
    {
        if (OfLostConnection() || state_->Lost() || state_->IsGone(peer_))
            return Deliver(FromBusError(SD_BUS_ERROR_DISCONNECTED, "", Callee::Object, false));
        auto listening = std::make_unique<State::Listening>();
        listening->state = state_;
        listening->listener = std::move(listener);
        listening->peer = peer_;
        auto onSignal = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
            auto* l = static_cast<State::Listening*>(userdata);
            std::shared_ptr<State> state = l->state.lock();
            if (!state || sd_bus_message_rewind(m, 1) < 0)
                return 0;
            MessageReader reader(state, m, l->peer.c_str());
            l->listener(reader);
            return 0;
        };
        if (Status s = state_->OpenSignalBus(); !s.Ok())
            return Deliver(s);
        int r = sd_bus_match_signal_async(state_->signalBus.get(), Out(listening->slot), peer_.c_str(), path_.c_str(),
                                          info.name, info.signals[signal].name, onSignal, nullptr, listening.get());
        if (r < 0)
            return Deliver(FromErrno(r));
        const std::uint64_t id = state_->nextListening++;
        state_->listenings.emplace(id, std::move(listening));
        *stop = [weak = std::weak_ptr<State>(state_), id] {
            if (auto state = weak.lock())
                state->listenings.erase(id);
        };
        return S_OK;
    }

    // A proxy is connected while its server can be reached through the connection it was made on.
    bool Connected() const override
    {
        return !lost_ && !OfLostConnection() && !state_->Lost() && !state_->IsGone(peer_);
    }

private:
    // Made on a connection that has since been lost and replaced: its server's name meant something
    // only on that bus.
    bool OfLostConnection() const { return generation_ != state_->generation; }

    // A failed call that shows the object out of reach is remembered: the server has gone (its
    // name has no owner), or it answered that the object is not there (or ended before answering).
    // A timeout is not: a server that is slow or stopped may answer later.
    const Status& Noted(const Status& s)
    {
        if (s.hr == RPC_S_SERVER_UNAVAILABLE)
            state_->PeerGone(peer_);
        else if (s.hr == RPC_E_DISCONNECTED)
            lost_ = true;
        return s;
    }

    std::shared_ptr<State> state_;
    std::string peer_;
    std::string path_;
    std::uint64_t generation_;
    bool lost_ = false;
};

// The bus says that a peer's name has lost its owner: that process has gone.
int OnPeerOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner && !*newOwner)
        static_cast<State*>(userdata)->PeerGone(name);
    return 0;
}

// A stand-in for an object reference whose interface is not known yet.
const wire::InterfaceInfo kDispatchInfo{IID_OF<IDispatch>, "Folio.COM.Dispatch", {}, nullptr};

class DispatchProxy final : public wire::Proxy<IDispatch> {
public:
    explicit DispatchProxy(std::shared_ptr<wire::Channel> channel) : Proxy(std::move(channel), kDispatchInfo) {}
};

}  // namespace

HRESULT MessageWriter::Int16(SHORT v)
{
    ++written_;
    return Written(sd_bus_message_append_basic(m_, 'n', &v));
}

HRESULT MessageWriter::Int32(LONG v)
{
    ++written_;
    return Written(sd_bus_message_append_basic(m_, 'i', &v));
}

HRESULT MessageWriter::String(const std::string& s)
{
    const std::size_t at = written_++;
    if (method_ && std::find(method_->pathArguments.begin(), method_->pathArguments.end(), at) !=
                       method_->pathArguments.end())
        return Written(sd_bus_message_append_basic(m_, 's', AbsolutePath(s).c_str()));
    return Written(sd_bus_message_append_basic(m_, 's', s.c_str()));
}

HRESULT MessageWriter::Object(IUnknown* object)
{
    ++written_;
    std::string path;
    // An object of the process that the message goes to, passed back to it: its own path, which
    // it takes for the object itself, rather than an export of the proxy that it would call back.
    ComPtr<wire::IProxyState> proxy;
    if (object && SUCCEEDED(object->QueryInterface(IID_OF<wire::IProxyState>, proxy.ReleaseAndGetVoidAddressOf())) && proxy) {
        std::string bus, peer;
        const char* destination = sd_bus_message_get_destination(m_);
        (void)proxy->Address(&bus, &peer, &path);
        if (!path.empty() && destination && peer == destination)
            return Written(sd_bus_message_append_basic(m_, 'o', path.c_str()));
        path.clear();
    }
    if (HRESULT hr = state_.Export(object, client_, &path); FAILED(hr))
        return hr;
    return Written(sd_bus_message_append_basic(m_, 'o', path.c_str()));
}

HRESULT MessageReader::Int16(SHORT* v)
{
    return Read(sd_bus_message_read_basic(m_, 'n', v));
}

HRESULT MessageReader::Int32(LONG* v)
{
    return Read(sd_bus_message_read_basic(m_, 'i', v));
}

HRESULT MessageReader::String(std::string* s)
{
    const char* p = nullptr;
    if (HRESULT hr = Read(sd_bus_message_read_basic(m_, 's', &p)); FAILED(hr))
        return hr;
    *s = p;
    return S_OK;
}

HRESULT MessageReader::Object(ComPtr<IDispatch>* object)
{
    const char* path = nullptr;
    if (HRESULT hr = Read(sd_bus_message_read_basic(m_, 'o', &path)); FAILED(hr))
        return hr;
    // A path of this process's own that the caller holds is the object itself, as it was handed
    // out: a rectangle that a client made here and passes back is read here, not called back
    // through the caller. A path that the caller was never handed stays a proxy to the caller.
    if (auto own = state_->byPath.find(std::string_view(path)); own != state_->byPath.end()) {
        if (auto held = own->second->clientRefs.find(peer_); held != own->second->clientRefs.end() && held->second > 0)
            return own->second->identity->QueryInterface(IID_OF<IDispatch>, object->ReleaseAndGetVoidAddressOf());
    }
    return state_->MakeProxy(peer_, path, IID_OF<IDispatch>, object->ReleaseAndGetVoidAddressOf());
}

Status State::NewCall(const std::string& destination, const std::string& path, const char* interface,
                      const char* member, Message* call, const char* argument)
{
    int r = sd_bus_message_new_method_call(bus.get(), Out(*call), destination.c_str(), path.c_str(), interface, member);
    if (r >= 0 && argument)
        r = sd_bus_message_append_basic(call->get(), 's', argument);
    return r < 0 ? FromErrno(r) : Status();
}

Status State::CallSync(sd_bus_message* call, Callee callee, Message* reply)
{
    reply->reset();
    struct Pending {
        bool done = false;
        Message reply;
    } pending;
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* p = static_cast<Pending*>(userdata);
        p->reply.reset(sd_bus_message_ref(m));
        p->done = true;
        return 1;
    };
    std::uint64_t timeout = CallTimeoutMicroseconds();
    auto started = std::chrono::steady_clock::now();
    Slot slot;
    if (!errorInfoFilter)
        (void)sd_bus_add_filter(bus.get(), Out(errorInfoFilter), &OnErrorInfo, this);
    int r = sd_bus_call_async(bus.get(), Out(slot), call, onReply, &pending, timeout);
    if (r < 0)
        return FromErrno(r);
    // The call's own timeout answers it locally, so this loop ends; the connection's loss ends it too.
    while (!pending.done) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0)
            break;
        if (r > 0)
            continue;
        r = Wait(bus.get());
        if (r < 0 && r != -EINTR)
            break;
    }
    slot.reset();
    if (!pending.done)
        return FromErrno(r < 0 ? r : -ECONNRESET);
    bool timedOut = std::chrono::steady_clock::now() - started >= std::chrono::microseconds(timeout);
    Status status = ReplyStatus(*this, pending.reply.get(), callee, timedOut);
    // A connection that closed under the call answers it locally; the loss is the bus's, not the
    // server's.
    if (!status.Ok() && sd_bus_is_open(bus.get()) <= 0)
        return FromErrno(-ENOTCONN);
    if (status.Ok())
        *reply = std::move(pending.reply);
    return status;
}

void State::WatchPeer(const std::string& peer)
{
    if (!bus || peerWatches.count(peer) || IsGone(peer))
        return;
    // Installed without waiting for the bus's answer; until it is, a failed call tells the same.
    std::string match = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + peer + "'";
    Slot slot;
    if (sd_bus_add_match_async(bus.get(), Out(slot), match.c_str(), &OnPeerOwnerChanged, nullptr, this) >= 0)
        peerWatches.emplace(peer, std::move(slot));
}

void State::PeerGone(const std::string& peer)
{
    // The watch stays until the transport goes: it may be the one whose callback is running.
    gonePeers.insert(peer);
}

HRESULT State::MakeProxy(const std::string& peer, const std::string& path, REFIID riid, void** ppv)
{
    *ppv = nullptr;
    if (path == "/")
        return S_OK;
    auto channel = std::make_shared<RemoteObject>(shared_from_this(), peer, path);
    // An object whose path names its interface gets a proxy of that interface at once: a cast to
    // it is answered here, without a QueryInterface call to the object.
    if (const wire::InterfaceInfo* named = InterfaceNamedIn(path)) {
        if (riid == IID_OF<IUnknown> || riid == IID_OF<IDispatch> || riid == named->iid) {
            ComPtr<IUnknown> proxy;
            proxy.Attach(named->makeProxy(channel));
            return proxy->QueryInterface(riid, ppv);
        }
    }
    if (riid == IID_OF<IUnknown> || riid == IID_OF<IDispatch>) {
        auto* proxy = new DispatchProxy(channel);
        proxy->AddRef();
        *ppv = static_cast<IDispatch*>(proxy);
        return S_OK;
    }
    return channel->QueryInterface(riid, ppv);
}

}  // namespace com::bus
