/*
 * Carries COM-style calls over the D-Bus session bus, in both roles. As a client it turns a class
 * id into a bus name and path, sends the call and wraps the returned object path in a proxy whose
 * channel gives the remote reference back when destroyed. As a server it publishes class objects,
 * exports the objects that calls return and counts references per client, dropping those of a
 * client that leaves the bus. Both roles share one State, which owns the connection and must be
 * opened first. Incoming messages are dispatched by sd_bus_process, run from Process or while
 * CallSync waits.
 */
#include "platform/com/Bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "platform/com/ErrorInfo.h"
#include "platform/com/Marshal.h"
#include "platform/com/Utf.h"

namespace com::bus {
namespace {

constexpr const char* kClassObjectInterface = "Folio.COM.ClassObject";
constexpr const char* kUnknownInterface = "Folio.COM.Unknown";
constexpr const char* kObjectPrefix = "/Folio/Object";
constexpr const char* kClassPrefix = "/Folio/Class";
// An HRESULT travels as an error name made of this prefix and eight hex digits. The trailing h is
// needed because an element of a D-Bus error name must not start with a digit.
constexpr const char* kHResultErrorPrefix = "Folio.COM.HResult.h";
constexpr const char16_t* kSource = u"Folio.COM";

// Drops the braces and turns each dash into an underscore, since an element of a D-Bus object path
// takes only letters, digits and underscores. A GUID starting {0A1B2C3D-4E5F- becomes
// 0A1B2C3D_4E5F_. The callers put CLSID_ in front, which also keeps the bus name's element from
// starting with a digit.
std::string GuidToken(REFCLSID clsid)
{
    std::string s = GuidToString(clsid);  // {XXXXXXXX-XXXX-...}
    std::string token;
    for (char c : s.substr(1, s.size() - 2))
        token += c == '-' ? '_' : c;
    return token;
}

// E_FAIL, 0x80004005, becomes Folio.COM.HResult.h80004005: 27 characters and a NUL, well within
// the buffer. ReplyToHResult parses the digits back.
std::string HResultErrorName(HRESULT hr)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%08X", kHResultErrorPrefix, static_cast<unsigned>(hr));
    return buffer;
}

// The error info and HRESULT for a failure that the transport itself detects.
HRESULT TransportFailure(HRESULT hr, std::u16string description)
{
    return ReportError(hr, ErrorFields{kSource, std::move(description), {}, 0});
}

// Takes a negative errno as sd-bus returns it. The codes of a lost connection become
// RPC_S_SERVER_UNAVAILABLE, the rest RPC_E_SERVERFAULT with the system's text. Out of memory
// returns at once, without building a description.
HRESULT FromErrno(int r)
{
    if (r == -ENOMEM)
        return E_OUTOFMEMORY;
    if (r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE || r == -ESHUTDOWN)
        return TransportFailure(RPC_S_SERVER_UNAVAILABLE, u"セッション バスとの接続が失われました。");
    return TransportFailure(RPC_E_SERVERFAULT, u"セッション バスの呼び出しに失敗しました: " +
                                                   FromUtf8(std::strerror(-r)) + u"。");
}

// --- Message readers and writers ------------------------------------------------------------

class State;

// Appends values to a message that it does not own; whoever created the message also releases it.
class MessageWriter final : public wire::Writer {
public:
    MessageWriter(State& state, sd_bus_message* m, const char* client) : state_(state), m_(m), client_(client) {}
    HRESULT Int16(SHORT v) override { return Check(sd_bus_message_append_basic(m_, 'n', &v)); }
    HRESULT Int32(LONG v) override { return Check(sd_bus_message_append_basic(m_, 'i', &v)); }
    HRESULT String(const std::string& s) override { return Check(sd_bus_message_append_basic(m_, 's', s.c_str())); }
    HRESULT Object(IUnknown* object) override;

private:
    static HRESULT Check(int r) { return r < 0 ? E_OUTOFMEMORY : S_OK; }
    State& state_;
    sd_bus_message* m_;
    // Passed to Export, which counts the reference for each object written under this name.
    const char* client_;
};

class MessageReader final : public wire::Reader {
public:
    // The peer is the bus name of the message's sender. An object path means something only
    // together with that name, so Object needs it to make a proxy.
    MessageReader(std::shared_ptr<State> state, sd_bus_message* m, const char* peer)
        : state_(std::move(state)), m_(m), peer_(peer ? peer : "")
    {
    }
    HRESULT Int16(SHORT* v) override { return Check(sd_bus_message_read_basic(m_, 'n', v)); }
    HRESULT Int32(LONG* v) override { return Check(sd_bus_message_read_basic(m_, 'i', v)); }
    HRESULT String(std::string* s) override
    {
        // sd-bus hands out a pointer into the message, so the text is copied before the message
        // can be released.
        const char* p = nullptr;
        if (HRESULT hr = Check(sd_bus_message_read_basic(m_, 's', &p)); FAILED(hr))
            return hr;
        *s = p;
        return S_OK;
    }
    HRESULT Object(ComPtr<IDispatch>* object) override;

private:
    // Zero from sd-bus means that no value is left, so a missing argument is an error here, unlike
    // in the writer's check.
    static HRESULT Check(int r) { return r <= 0 ? RPC_E_INVALID_DATA : S_OK; }
    std::shared_ptr<State> state_;
    sd_bus_message* m_;
    std::string peer_;
};

// --- Exported objects (server side) ---------------------------------------------------------

struct Exported {
    // Not owning: the State owns this entry through byPath. Handlers get the Exported as userdata
    // and reach the State from here.
    State* state;
    std::string path;
    // The pointer the object gives for IUnknown, which COM requires to be the same on each query;
    // byIdentity uses it as its key. Holding the reference keeps the address from being reused by
    // another object while the entry exists.
    ComPtr<IUnknown> identity;
    // The interfaces the object answers, by their name on the bus.
    std::map<std::string, std::pair<const wire::InterfaceInfo*, ComPtr<IUnknown>>, std::less<>> interfaces;
    // References by the client name given to Export. A count that reaches zero is erased, and an
    // empty map after a drop means that the object is unexported.
    std::map<std::string, std::size_t, std::less<>> clientRefs;
};

// What one class offers: a factory, a running object or both. Withdraw removes the entry and the
// bus name once both are gone.
struct Published {
    ComPtr<IClassFactory> factory;
    ComPtr<IUnknown> active;
    sd_bus_slot* slot = nullptr;
};

// One vtable per automation interface, built from its method list.
struct InterfaceVtable {
    State* state;
    const wire::InterfaceInfo* info;
    std::vector<std::string> names;  // parameter names, NUL-separated, per method
    // sd-bus keeps pointers to this table and to the names instead of copying them, so both must
    // stay in place while the slot lives.
    std::vector<sd_bus_vtable> table;
    sd_bus_slot* slot = nullptr;
};

// Nothing here takes a lock, and an sd_bus connection is not thread-safe, so all use belongs on
// one thread. Each remote channel holds a shared_ptr to the State, which keeps the connection open
// until the last of them has sent its Release.
class State : public std::enable_shared_from_this<State> {
public:
    ~State();

    HRESULT Open();
    HRESULT CallSync(sd_bus_message* call, sd_bus_message** reply);
    HRESULT ReplyToHResult(sd_bus_message* reply, bool timedOut);

    HRESULT Export(IUnknown* object, const char* client, std::string* path);
    void DropReference(Exported& e, const std::string& client, std::size_t count);
    void DropClient(const std::string& client);
    HRESULT MakeProxy(const std::string& peer, const std::string& path, REFIID riid, void** ppv);
    void NotifyReferences();

    HRESULT Publish(REFCLSID clsid, IClassFactory* factory, IUnknown* active);
    void Withdraw(REFCLSID clsid, bool factory, bool active);

    static int OnObjectMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnUnknownMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnClassMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int FindObject(sd_bus*, const char* path, const char* interface, void* userdata, void** found, sd_bus_error*);
    static int FindUnknown(sd_bus*, const char* path, const char* interface, void* userdata, void** found, sd_bus_error*);
    static int EnumerateObjects(sd_bus*, const char* prefix, void* userdata, char*** nodes, sd_bus_error*);
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);

    int SendResult(sd_bus_message* call, HRESULT hr, sd_bus_message* reply);

    sd_bus* bus = nullptr;
    // Set on the first attempt, whether it works or not. Later calls get openResult, so a failed
    // connection is not tried again.
    bool opened = false;
    HRESULT openResult = S_OK;
    // Random for each connection and part of each exported path, so that a path kept from an
    // earlier server process does not name an object of this one.
    std::string instance;
    std::uint64_t nextObject = 1;
    // Owns the exported objects. byIdentity points into it, so Export and DropReference change the
    // two together.
    std::map<std::string, std::unique_ptr<Exported>, std::less<>> byPath;
    std::map<IUnknown*, Exported*> byIdentity;
    std::map<CLSID, Published> classes;
    std::vector<std::unique_ptr<InterfaceVtable>> vtables;
    sd_bus_slot* unknownSlot = nullptr;
    sd_bus_slot* enumeratorSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
    // The sum of clientRefs over the exported objects, kept in step by Export and DropReference.
    std::size_t totalRefs = 0;
    // Called after Export adds a reference and after DropReference takes some away.
    std::function<void()> onReferences;
    std::function<void(const std::string&)> onClientLeft;
    // The sender of the call being served; empty between calls.
    std::string caller;
    bool serving = false;
};

// Answered by every exported object, beside its own interfaces. Release has no reply, matching
// ~RemoteObject, which sends it without waiting.
const sd_bus_vtable kUnknownVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("QueryInterface", "s", SD_BUS_PARAM(iid), "b", SD_BUS_PARAM(supported),
                             State::OnUnknownMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", State::OnUnknownMethod, SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_METHOD_NO_REPLY),
    SD_BUS_VTABLE_END,
};

// Both methods run OnClassMethod, which tells them apart by name and answers with the path of an
// exported object.
const sd_bus_vtable kClassVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("CreateInstance", "s", SD_BUS_PARAM(iid), "o", SD_BUS_PARAM(object),
                             State::OnClassMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetActiveObject", "", , "o", SD_BUS_PARAM(object), State::OnClassMethod,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// --- Remote objects (client side) -----------------------------------------------------------

class RemoteObject final : public wire::Channel, public std::enable_shared_from_this<RemoteObject> {
public:
    // Takes over one reference that the server counted when it sent the path, so nothing is
    // announced here. The destructor gives it back.
    RemoteObject(std::shared_ptr<State> state, std::string peer, std::string path)
        : state_(std::move(state)), peer_(std::move(peer)), path_(std::move(path))
    {
    }
    ~RemoteObject() override
    {
        // Our one remote reference goes; nobody waits for an answer.
        sd_bus_message* m = nullptr;
        if (state_->bus && sd_bus_message_new_method_call(state_->bus, &m, peer_.c_str(), path_.c_str(),
                                                          kUnknownInterface, "Release") >= 0) {
            sd_bus_message_set_expect_reply(m, 0);
            sd_bus_send(state_->bus, m, nullptr);
            sd_bus_message_unref(m);
        }
    }

    // Lets write append the arguments, waits in CallSync, then lets read take the results from the
    // reply. If write fails, nothing is sent. After a failure reply is still null, which
    // sd_bus_message_unref accepts, so all outcomes share one cleanup.
    HRESULT Call(const wire::InterfaceInfo& info, std::size_t slot, const std::function<HRESULT(wire::Writer&)>& write,
                 const std::function<HRESULT(wire::Reader&)>& read) override
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(state_->bus, &m, peer_.c_str(), path_.c_str(), info.name,
                                               info.methods[slot].name);
        if (r < 0)
            return FromErrno(r);
        MessageWriter writer(*state_, m, nullptr);
        HRESULT hr = write(writer);
        sd_bus_message* reply = nullptr;
        if (SUCCEEDED(hr))
            hr = state_->CallSync(m, &reply);
        sd_bus_message_unref(m);
        if (SUCCEEDED(hr)) {
            MessageReader reader(state_, reply, peer_.c_str());
            hr = read(reader);
        }
        sd_bus_message_unref(reply);
        return hr;
    }

    // Asks the server whether the object has the interface and, if so, makes a further proxy on
    // this same channel. The server counts nothing for the question: the channel's proxies share
    // its one reference, released when the last of them lets go. An interface that FindInterface
    // does not know fails without a call.
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        *ppv = nullptr;
        const wire::InterfaceInfo* info = wire::FindInterface(iid);
        if (!info)
            return E_NOINTERFACE;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(state_->bus, &m, peer_.c_str(), path_.c_str(), kUnknownInterface,
                                               "QueryInterface");
        if (r < 0)
            return FromErrno(r);
        std::string text = GuidToString(iid);
        sd_bus_message_append_basic(m, 's', text.c_str());
        sd_bus_message* reply = nullptr;
        HRESULT hr = state_->CallSync(m, &reply);
        sd_bus_message_unref(m);
        if (FAILED(hr))
            return hr;
        int supported = 0;
        r = sd_bus_message_read_basic(reply, 'b', &supported);
        sd_bus_message_unref(reply);
        if (r <= 0)
            return RPC_E_INVALID_DATA;
        if (!supported)
            return E_NOINTERFACE;
        *ppv = info->makeProxy(shared_from_this());
        return S_OK;
    }

private:
    std::shared_ptr<State> state_;
    std::string peer_;
    std::string path_;
};

// A stand-in for an object reference whose interface is not known yet.
const wire::InterfaceInfo kDispatchInfo{IID_OF<IDispatch>, "Folio.COM.Dispatch", {}, nullptr};

class DispatchProxy final : public wire::Proxy<IDispatch> {
public:
    explicit DispatchProxy(std::shared_ptr<wire::Channel> channel) : Proxy(std::move(channel), kDispatchInfo) {}
};

// --- State ------------------------------------------------------------------------------------

State::~State()
{
    // The slots go before the connection on which they are registered.
    for (auto& v : vtables)
        sd_bus_slot_unref(v->slot);
    for (auto& [clsid, p] : classes)
        sd_bus_slot_unref(p.slot);
    sd_bus_slot_unref(unknownSlot);
    sd_bus_slot_unref(enumeratorSlot);
    sd_bus_slot_unref(ownerSlot);
    // Flushes before closing, so that a Release still queued by the last proxy goes out.
    if (bus)
        sd_bus_flush_close_unref(bus);
}

HRESULT State::Open()
{
    if (opened)
        return openResult;
    opened = true;
    int r;
    // A process started by the bus finds that bus's address here and connects to it; otherwise the
    // user's bus is used.
    if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS")) {
        r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, starter);
        // An address set by hand does not tell sd-bus that a bus daemon is at the other end. This
        // makes it send the Hello that gives the connection its unique name.
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_user(&bus);
    }
    if (r < 0) {
        // sd_bus_unref returns null, so bus is null after a failure. Events, TimeoutMicroseconds
        // and Process test for that.
        if (bus)
            bus = sd_bus_unref(bus);
        openResult = TransportFailure(RPC_S_SERVER_UNAVAILABLE,
                                      u"セッション バスに接続できません: " + FromUtf8(std::strerror(-r)) + u"。");
        return openResult;
    }
    std::random_device rd;
    char id[32];
    std::snprintf(id, sizeof id, "i%08x%08x", rd(), rd());
    instance = id;
    return openResult = S_OK;
}

// Sends the call and runs the connection until the answer is there. On success the caller owns
// *reply and must unref it; on failure it is null. While this waits, sd_bus_process may dispatch
// other messages too, so references can be dropped and callbacks can run before it returns.
HRESULT State::CallSync(sd_bus_message* call, sd_bus_message** reply)
{
    *reply = nullptr;
    struct Pending {
        bool done = false;
        sd_bus_message* reply = nullptr;
    } pending;
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* p = static_cast<Pending*>(userdata);
        // sd-bus drops its own reference after the callback, so one is taken for the code after
        // the loop.
        p->reply = sd_bus_message_ref(m);
        p->done = true;
        return 1;
    };
    sd_bus_slot* slot = nullptr;
    // Read once, so that the limit given to sd-bus and the comparison after the loop use the same
    // value.
    std::uint64_t timeout = CallTimeoutMicroseconds();
    auto started = std::chrono::steady_clock::now();
    int r = sd_bus_call_async(bus, &slot, call, onReply, &pending, timeout);
    if (r < 0)
        return FromErrno(r);
    // The call's own timeout answers it locally, so this loop ends; the connection's loss ends it too.
    while (!pending.done) {
        // A positive result means that something was handled and more may be queued. The loop
        // waits only after a zero, because waiting earlier could block with the answer already
        // read from the socket.
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;
        if (r > 0)
            continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR)
            break;
    }
    // After a break the call may still be outstanding. Dropping the slot removes the callback
    // before pending, which lives in this stack frame, goes away.
    sd_bus_slot_unref(slot);
    if (!pending.done)
        return FromErrno(r < 0 ? r : -ECONNRESET);
    // The connection answers a call that ran out of time with the same error as one whose peer left
    // without answering; the time taken tells them apart.
    bool timedOut = std::chrono::steady_clock::now() - started >= std::chrono::microseconds(timeout);
    HRESULT hr = ReplyToHResult(pending.reply, timedOut);
    if (FAILED(hr)) {
        sd_bus_message_unref(pending.reply);
        return hr;
    }
    *reply = pending.reply;
    return S_OK;
}

// A normal answer is S_OK. An error name with the HRESULT prefix is a failure sent by SendResult
// and keeps its code and error info. Other names come from the bus or from sd-bus and are mapped
// below, with RPC_E_SERVERFAULT for those not listed.
HRESULT State::ReplyToHResult(sd_bus_message* reply, bool timedOut)
{
    if (!sd_bus_message_is_method_error(reply, nullptr))
        return S_OK;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    std::string name = e && e->name ? e->name : "";
    std::u16string message = FromUtf8(e && e->message ? e->message : "");
    if (name.rfind(kHResultErrorPrefix, 0) == 0) {
        // Folio.COM.HResult.h80070057 leaves the digits 80070057, which become E_INVALIDARG.
        // Should the digits hold a success code, the result is E_FAIL, since the message is an
        // error all the same.
        auto hr = static_cast<HRESULT>(std::strtoul(name.c_str() + std::strlen(kHResultErrorPrefix), nullptr, 16));
        ErrorFields fields;
        const char *description = nullptr, *source = nullptr, *helpFile = nullptr;
        std::uint32_t context = 0;
        // Reads from the start, where the error's message string is the first argument. That is
        // the description; source, help file and context follow as SendResult appended them.
        sd_bus_message_rewind(reply, 1);
        if (sd_bus_message_read(reply, "sssu", &description, &source, &helpFile, &context) > 0) {
            fields = ErrorFields{FromUtf8(source), FromUtf8(description), FromUtf8(helpFile), context};
            // Nothing set on the server side: no error info here either.
            if (fields.source.empty() && fields.description.empty() && fields.helpFile.empty() && context == 0)
                return FAILED(hr) ? hr : E_FAIL;
            ReportError(hr, fields);
        }
        return FAILED(hr) ? hr : E_FAIL;
    }
    auto is = [&](const char* n) { return name == n; };
    // Has to come before the next test, which takes a remaining NO_REPLY as a timeout.
    if (is(SD_BUS_ERROR_NO_REPLY) && !timedOut)
        return TransportFailure(RPC_E_DISCONNECTED, u"サーバーが応答する前に終了しました。");
    if (is(SD_BUS_ERROR_NO_REPLY) || is(SD_BUS_ERROR_TIMEOUT))
        return TransportFailure(RPC_E_TIMEOUT, u"サーバーが " +
                                                   FromUtf8(std::to_string(CallTimeoutMicroseconds() / 1000)) +
                                                   u" ミリ秒以内に応答しませんでした。");
    // CreateInstance turns this code into REGDB_E_CLASSNOTREG, so the names listed here also
    // decide what counts as a class that is not registered.
    if (is(SD_BUS_ERROR_NAME_HAS_NO_OWNER) || is(SD_BUS_ERROR_SERVICE_UNKNOWN) || is(SD_BUS_ERROR_DISCONNECTED))
        return TransportFailure(RPC_S_SERVER_UNAVAILABLE, u"サーバーは終了しています。");
    if (is(SD_BUS_ERROR_UNKNOWN_OBJECT))
        return TransportFailure(RPC_E_DISCONNECTED, u"オブジェクトはサーバーにもうありません。");
    if (is(SD_BUS_ERROR_INVALID_ARGS))
        return TransportFailure(E_INVALIDARG, message);
    return TransportFailure(RPC_E_SERVERFAULT, FromUtf8(name) + u": " + message);
}

// Gives the object a path, or finds the one it already has, and counts one reference. Sending the
// same object twice counts two, because the receiver makes a RemoteObject for each path it gets
// and each sends its own Release. A null object travels as the path "/", which MakeProxy turns
// back into null.
HRESULT State::Export(IUnknown* object, const char* client, std::string* path)
{
    if (!object) {
        *path = "/";
        return S_OK;
    }
    ComPtr<IUnknown> identity;
    if (FAILED(object->QueryInterface(IID_OF<IUnknown>, identity.ReleaseAndGetVoidAddressOf())))
        return E_NOINTERFACE;
    Exported* e;
    if (auto it = byIdentity.find(identity.Get()); it != byIdentity.end()) {
        e = it->second;
    } else {
        auto fresh = std::make_unique<Exported>();
        fresh->state = this;
        // The first object's path ends in /o1, the next in /o2. A number is not used again after
        // its object is unexported, so an old path does not reach a newer object.
        fresh->path = std::string(kObjectPrefix) + "/" + instance + "/o" + std::to_string(nextObject++);
        fresh->identity = identity;
        // Asks the object once for each known interface. FindObject and OnObjectMethod go by the
        // resulting map, so the set stays fixed while the object is exported.
        for (const wire::InterfaceInfo* info : wire::RegisteredInterfaces()) {
            ComPtr<IUnknown> intf;
            if (SUCCEEDED(identity->QueryInterface(info->iid, intf.ReleaseAndGetVoidAddressOf())))
                fresh->interfaces.emplace(info->name, std::make_pair(info, intf));
        }
        e = fresh.get();
        byIdentity[identity.Get()] = e;
        byPath[e->path] = std::move(fresh);
    }
    ++e->clientRefs[client ? client : ""];
    ++totalRefs;
    *path = e->path;
    NotifyReferences();
    return S_OK;
}

// Takes at most what the client holds: with 2 held and SIZE_MAX asked for, 2 leave both the entry
// and totalRefs, which would otherwise wrap below zero. A client without an entry changes nothing.
// The Exported may be destroyed here, so a caller must not use it afterwards.
void State::DropReference(Exported& e, const std::string& client, std::size_t count)
{
    auto it = e.clientRefs.find(client);
    if (it == e.clientRefs.end())
        return;
    count = std::min(count, it->second);
    it->second -= count;
    totalRefs -= count;
    if (it->second == 0)
        e.clientRefs.erase(it);
    if (e.clientRefs.empty()) {
        // Unexported; the object itself goes once its own last reference does.
        std::unique_ptr<Exported> gone = std::move(byPath[e.path]);
        // The keys are read from gone, which keeps the entry alive until both maps have let go of
        // it.
        byPath.erase(gone->path);
        byIdentity.erase(gone->identity.Get());
    }
    NotifyReferences();
}

void State::DropClient(const std::string& client)
{
    // Collected first, because DropReference can erase from byPath and so invalidate the iterator
    // of a loop over it.
    std::vector<Exported*> held;
    for (auto& [path, e] : byPath)
        if (e->clientRefs.count(client))
            held.push_back(e.get());
    for (Exported* e : held)
        DropReference(*e, client, SIZE_MAX);
}

void State::NotifyReferences()
{
    if (onReferences)
        onReferences();
}

// The new channel takes over the reference counted for the path, so it is given back even if the
// query at the end fails. IUnknown and IDispatch get a proxy without asking the server; another
// interface known here costs one round trip. The path "/" gives a null pointer and S_OK.
HRESULT State::MakeProxy(const std::string& peer, const std::string& path, REFIID riid, void** ppv)
{
    *ppv = nullptr;
    if (path == "/")
        return S_OK;
    // QueryInterface calls shared_from_this, so a shared_ptr must own the channel from the start.
    auto channel = std::make_shared<RemoteObject>(shared_from_this(), peer, path);
    if (riid == IID_OF<IUnknown> || riid == IID_OF<IDispatch>) {
        auto* proxy = new DispatchProxy(channel);
        proxy->AddRef();
        *ppv = static_cast<IDispatch*>(proxy);
        return S_OK;
    }
    return channel->QueryInterface(riid, ppv);
}

// On success sends reply. On failure leaves it unsent and sends an error in its place, filled from
// the current error info, so nothing may reset that between the failure and this call. The caller
// releases reply in both cases.
int State::SendResult(sd_bus_message* call, HRESULT hr, sd_bus_message* reply)
{
    if (SUCCEEDED(hr))
        return sd_bus_send(nullptr, reply, nullptr);
    ErrorFields fields;
    TakeErrorInfo(&fields);
    std::string name = HResultErrorName(hr);
    std::string description = ToUtf8(fields.description), source = ToUtf8(fields.source),
                helpFile = ToUtf8(fields.helpFile);
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name.c_str(), description.c_str());
    sd_bus_message* m = nullptr;
    // This writes the description as the first argument. The three values appended next complete
    // the sssu that ReplyToHResult reads.
    int r = sd_bus_message_new_method_error(call, &m, &error);
    if (r >= 0)
        r = sd_bus_message_append(m, "ssu", source.c_str(), helpFile.c_str(), fields.helpContext);
    if (r >= 0)
        r = sd_bus_send(nullptr, m, nullptr);
    sd_bus_message_unref(m);
    return r;
}

// sd-bus calls this for a path under the prefix, with the InterfaceVtable as userdata. What goes
// into found becomes the userdata of OnObjectMethod, so that one gets an Exported. Returning 0
// says that there is no such object or that it lacks this interface.
int State::FindObject(sd_bus*, const char* path, const char* interface, void* userdata, void** found, sd_bus_error*)
{
    auto* v = static_cast<InterfaceVtable*>(userdata);
    auto it = v->state->byPath.find(std::string_view(path));
    if (it == v->state->byPath.end())
        return 0;
    if (interface && !it->second->interfaces.count(std::string_view(v->info->name)))
        return 0;
    *found = it->second.get();
    return 1;
}

// Every exported object answers Folio.COM.Unknown, so the path alone decides.
int State::FindUnknown(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*)
{
    auto* state = static_cast<State*>(userdata);
    auto it = state->byPath.find(std::string_view(path));
    if (it == state->byPath.end())
        return 0;
    *found = it->second.get();
    return 1;
}

int State::EnumerateObjects(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*)
{
    auto* state = static_cast<State*>(userdata);
    // The extra zeroed entry ends the list. sd-bus frees the list and its strings with free, so
    // they must not come from new.
    auto** list = static_cast<char**>(std::calloc(state->byPath.size() + 1, sizeof(char*)));
    if (!list)
        return -ENOMEM;
    std::size_t i = 0;
    for (auto& [path, e] : state->byPath)
        list[i++] = strdup(path.c_str());
    *nodes = list;
    return 0;
}

// Finds the method by interface and member name, then invokes it with a reader over the call and a
// writer over the reply. Returning 0 leaves the message to sd-bus, and 1 means that it has been
// dealt with. The Exported is not used after invoke, since the call may have ended it.
int State::OnObjectMethod(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* e = static_cast<Exported*>(userdata);
    State* state = e->state;
    auto it = e->interfaces.find(std::string_view(sd_bus_message_get_interface(m)));
    if (it == e->interfaces.end())
        return 0;
    const wire::InterfaceInfo* info = it->second.first;
    const char* member = sd_bus_message_get_member(m);
    const wire::MethodInfo* method = nullptr;
    for (const auto& candidate : info->methods)
        if (std::strcmp(candidate.name, member) == 0)
            method = &candidate;
    if (!method)
        return 0;
    // Held for the length of the call, which may end the last remote reference to the object.
    ComPtr<IUnknown> keep = it->second.second;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0)
        return r;
    // Discards error info left by earlier work, which SendResult would otherwise send along with a
    // failure of this call.
    TakeErrorInfo(nullptr);
    MessageReader reader(state->shared_from_this(), m, sd_bus_message_get_sender(m));
    MessageWriter writer(*state, reply, sd_bus_message_get_sender(m));
    const char* sender = sd_bus_message_get_sender(m);
    // CallingClient reports this sender while the method runs. Afterwards the previous value is
    // put back, not simply cleared.
    std::string outer = std::exchange(state->caller, sender ? sender : "");
    HRESULT hr = method->invoke(keep.Get(), reader, writer);
    state->caller = std::move(outer);
    r = state->SendResult(m, hr, reply);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Release drops one reference of the sender and may destroy the Exported, so nothing but the
// return follows it. QueryInterface answers yes or no and counts no reference.
int State::OnUnknownMethod(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* e = static_cast<Exported*>(userdata);
    State* state = e->state;
    const char* client = sd_bus_message_get_sender(m);
    if (sd_bus_message_is_method_call(m, nullptr, "Release")) {
        state->DropReference(*e, client ? client : "", 1);
        return 1;
    }
    const char* text = nullptr;
    if (sd_bus_message_read_basic(m, 's', &text) <= 0)
        return -EINVAL;
    GUID iid;
    int supported = 0;
    if (ParseGuid(std::string_view(text), iid)) {
        // Matches MakeProxy, which makes proxies for these two without asking the server.
        if (iid == IID_OF<IUnknown> || iid == IID_OF<IDispatch>)
            supported = 1;
        for (auto& [name, entry] : e->interfaces)
            if (entry.first->iid == iid)
                supported = 1;
    }
    return sd_bus_reply_method_return(m, "b", supported);
}

int State::OnClassMethod(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* state = static_cast<State*>(userdata);
    const char* client = sd_bus_message_get_sender(m);
    std::string_view path = sd_bus_message_get_path(m);
    Published* published = nullptr;
    // The classes share one vtable with the State as userdata, so the class meant is found from
    // the path of the call.
    for (auto& [clsid, p] : state->classes)
        if (path == ClassObjectPath(clsid))
            published = &p;
    ComPtr<IUnknown> object;
    HRESULT hr = S_OK;
    TakeErrorInfo(nullptr);
    if (sd_bus_message_is_method_call(m, nullptr, "GetActiveObject")) {
        if (!published || !published->active)
            hr = MK_E_UNAVAILABLE;
        else
            object = published->active;
    } else {
        const char* text = nullptr;
        GUID iid;
        if (sd_bus_message_read_basic(m, 's', &text) <= 0 || !ParseGuid(std::string_view(text), iid))
            hr = E_INVALIDARG;
        else if (!published || !published->factory)
            hr = REGDB_E_CLASSNOTREG;
        else {
            // Lets the factory learn through CallingClient for whom it creates the object.
            std::string outer = std::exchange(state->caller, client ? client : "");
            hr = published->factory->CreateInstance(nullptr, iid, object.ReleaseAndGetVoidAddressOf());
            state->caller = std::move(outer);
        }
        // Without this, Export would send the path "/" and the client would get S_OK with a null
        // object.
        if (SUCCEEDED(hr) && !object)
            hr = E_UNEXPECTED;
    }
    // Created before Export, so that a failure here leaves no reference counted for a path that
    // was not sent.
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0)
        return r;
    std::string objectPath;
    if (SUCCEEDED(hr))
        hr = state->Export(object.Get(), client, &objectPath);
    if (SUCCEEDED(hr) && sd_bus_message_append_basic(reply, 'o', objectPath.c_str()) < 0)
        hr = E_OUTOFMEMORY;
    r = state->SendResult(m, hr, reply);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// A name that starts with a colon is a connection's unique name, and an empty new owner means that
// the connection is gone. Class names change owner too but are passed over. The references are
// dropped before the callback runs, so it sees the counts without that client.
int State::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    if (name[0] == ':' && newOwner[0] == '\0') {
        auto* state = static_cast<State*>(userdata);
        state->DropClient(name);
        if (state->onClientLeft)
            state->onClientLeft(name);
    }
    return 0;
}

// Writing an object exports it, so a reference is already counted before the message is sent.
HRESULT MessageWriter::Object(IUnknown* object)
{
    std::string path;
    if (HRESULT hr = state_.Export(object, client_, &path); FAILED(hr))
        return hr;
    return sd_bus_message_append_basic(m_, 'o', path.c_str()) < 0 ? E_OUTOFMEMORY : S_OK;
}

// The path does not tell which interfaces the object has, so this takes IDispatch, which MakeProxy
// gives without a call.
HRESULT MessageReader::Object(ComPtr<IDispatch>* object)
{
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m_, 'o', &path) <= 0)
        return RPC_E_INVALID_DATA;
    return state_->MakeProxy(peer_, path, IID_OF<IDispatch>, object->ReleaseAndGetVoidAddressOf());
}

// The first call sets up the object vtables and the watch for the whole connection; later ones add
// only their class. A null factory or active leaves what is already published in place, so a class
// can get the two in separate calls.
HRESULT State::Publish(REFCLSID clsid, IClassFactory* factory, IUnknown* active)
{
    if (HRESULT hr = Open(); FAILED(hr))
        return hr;
    if (!serving) {
        // The object vtables, one per known interface, and the watch for clients leaving.
        int r = sd_bus_add_fallback_vtable(bus, &unknownSlot, kObjectPrefix, kUnknownInterface, kUnknownVtable,
                                           &State::FindUnknown, this);
        if (r >= 0)
            r = sd_bus_add_node_enumerator(bus, &enumeratorSlot, kObjectPrefix, &State::EnumerateObjects, this);
        for (const wire::InterfaceInfo* info : wire::RegisteredInterfaces()) {
            if (r < 0)
                break;
            auto v = std::make_unique<InterfaceVtable>();
            v->state = this;
            v->info = info;
            v->names.reserve(info->methods.size());
            v->table.push_back(SD_BUS_VTABLE_START(0));
            for (const auto& method : info->methods) {
                // Inputs a and b with output c give a, b and c, each followed by a NUL, which is
                // the layout sd-bus reads.
                std::string names;
                for (const auto& n : method.inNames)
                    names += n + '\0';
                names += method.outName + '\0';
                v->names.push_back(std::move(names));
            }
            // A second pass, after names is complete: the entries point at the characters of its
            // strings, which a growing vector could move.
            for (std::size_t k = 0; k < info->methods.size(); ++k) {
                const auto& method = info->methods[k];
                sd_bus_vtable entry{};
                entry.type = _SD_BUS_VTABLE_METHOD;
                entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
                entry.x.method.member = method.name;
                entry.x.method.signature = method.inSignature.c_str();
                entry.x.method.result = method.outSignature.c_str();
                // All methods share one handler, which finds its method again by name. Offset 0
                // hands it the pointer from FindObject unchanged.
                entry.x.method.handler = &State::OnObjectMethod;
                entry.x.method.offset = 0;
                entry.x.method.names = v->names[k].c_str();
                v->table.push_back(entry);
            }
            v->table.push_back(SD_BUS_VTABLE_END);
            // The prefix covers objects exported later as well, so Export registers nothing with
            // sd-bus. Moving v afterwards moves only the pointer; the InterfaceVtable that sd-bus
            // knows stays where it is.
            r = sd_bus_add_fallback_vtable(bus, &v->slot, kObjectPrefix, info->name, v->table.data(),
                                           &State::FindObject, v.get());
            vtables.push_back(std::move(v));
        }
        if (r >= 0)
            r = sd_bus_match_signal(bus, &ownerSlot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged", &State::OnNameOwnerChanged, this);
        if (r < 0)
            return FromErrno(r);
        serving = true;
    }
    Published& p = classes[clsid];
    if (factory)
        p.factory = ComPtr<IClassFactory>(factory);
    if (active)
        p.active = ComPtr<IUnknown>(active);
    if (!p.slot) {
        std::string path = ClassObjectPath(clsid);
        // The object is registered before the name is requested, because a client waiting for the
        // name may call as soon as it has an owner.
        int r = sd_bus_add_object_vtable(bus, &p.slot, path.c_str(), kClassObjectInterface, kClassVtable, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, ClassBusName(clsid).c_str(), 0);
        // Takes back the slot and the entry, so that a later Publish of this class starts afresh.
        // The reference p is dangling after the erase. EEXIST means that another connection owns
        // the name.
        if (r < 0) {
            sd_bus_slot_unref(std::exchange(p.slot, nullptr));
            classes.erase(clsid);
            return r == -EEXIST ? TransportFailure(CO_E_SERVER_EXEC_FAILURE, u"このクラスは別のサーバーが提供しています。")
                                : FromErrno(r);
        }
    }
    return S_OK;
}

// Clears the chosen parts but keeps the name and the class object while the other part remains.
// Objects already exported are not affected, as their own entries hold them.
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
    sd_bus_release_name(bus, ClassBusName(clsid).c_str());
    sd_bus_slot_unref(it->second.slot);
    classes.erase(it);
}

}  // namespace

// folio-make-service-files uses this for the names in the service files too. After a change here
// they must be written again, or the bus will not find the server by its new name.
std::string ClassBusName(REFCLSID clsid)
{
    return "Folio.Class.CLSID_" + GuidToken(clsid);
}

std::string ClassObjectPath(REFCLSID clsid)
{
    return std::string(kClassPrefix) + "/CLSID_" + GuidToken(clsid);
}

// Takes a whole number of milliseconds above zero: 1500 gives 1500000. A value of 0, or text after
// the digits as in 1500ms, gives the default of 25 seconds. The environment is read on each call.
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

struct SessionTransport::State : bus::State {};

SessionTransport::SessionTransport() : state_(std::make_shared<State>()) {}

SessionTransport::~SessionTransport() = default;

HRESULT SessionTransport::Open()
{
    return state_->Open();
}

// Calls the class's well-known name, for which the bus can start a server. The proxy is then bound
// to the sender of the reply, the server's unique name, so later calls go to the process that
// holds the object and not to whoever owns the class name by then.
HRESULT SessionTransport::CreateInstance(REFCLSID clsid, REFIID riid, void** ppv)
{
    *ppv = nullptr;
    if (HRESULT hr = state_->Open(); FAILED(hr))
        return hr;
    std::string name = ClassBusName(clsid), path = ClassObjectPath(clsid), iid = GuidToString(riid);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(state_->bus, &m, name.c_str(), path.c_str(), kClassObjectInterface,
                                           "CreateInstance");
    if (r >= 0)
        r = sd_bus_message_append_basic(m, 's', iid.c_str());
    if (r < 0) {
        sd_bus_message_unref(m);
        return FromErrno(r);
    }
    sd_bus_message* reply = nullptr;
    HRESULT hr = state_->CallSync(m, &reply);
    sd_bus_message_unref(m);
    if (FAILED(hr)) {
        // A class that no installed service offers is a class that is not registered.
        if (hr == RPC_S_SERVER_UNAVAILABLE) {
            TakeErrorInfo(nullptr);
            return REGDB_E_CLASSNOTREG;
        }
        return hr;
    }
    const char* objectPath = nullptr;
    r = sd_bus_message_read_basic(reply, 'o', &objectPath);
    std::string peer = sd_bus_message_get_sender(reply) ? sd_bus_message_get_sender(reply) : "";
    // objectPath points into the reply, so it is copied before the reply is released.
    std::string objectPathCopy = r > 0 ? objectPath : "";
    sd_bus_message_unref(reply);
    if (r <= 0 || peer.empty())
        return RPC_E_INVALID_DATA;
    return state_->MakeProxy(peer, objectPathCopy, riid, ppv);
}

// Looks up the present owner of the class name and then calls that unique name, for which the bus
// does not start anything, even if the server leaves in between. A name without an owner and a
// call that fails both come back as MK_E_UNAVAILABLE.
HRESULT SessionTransport::GetActiveObject(REFCLSID clsid, IUnknown** ppunk)
{
    *ppunk = nullptr;
    if (FAILED(state_->Open()))
        return MK_E_UNAVAILABLE;
    // Asking the bus who owns the name starts nothing.
    std::string name = ClassBusName(clsid);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", name.c_str());
    sd_bus_error_free(&error);
    if (r < 0)
        return MK_E_UNAVAILABLE;
    const char* owner = nullptr;
    std::string peer = sd_bus_message_read_basic(reply, 's', &owner) > 0 ? owner : "";
    sd_bus_message_unref(reply);
    if (peer.empty())
        return MK_E_UNAVAILABLE;

    std::string path = ClassObjectPath(clsid);
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(state_->bus, &m, peer.c_str(), path.c_str(), kClassObjectInterface,
                                       "GetActiveObject");
    if (r < 0)
        return FromErrno(r);
    HRESULT hr = state_->CallSync(m, &reply);
    sd_bus_message_unref(m);
    if (FAILED(hr)) {
        // The result is replaced by a plain code, so the error info recorded for the failed call
        // is dropped with it.
        TakeErrorInfo(nullptr);
        return MK_E_UNAVAILABLE;
    }
    const char* objectPath = nullptr;
    r = sd_bus_message_read_basic(reply, 'o', &objectPath);
    std::string objectPathCopy = r > 0 ? objectPath : "";
    sd_bus_message_unref(reply);
    if (r <= 0)
        return MK_E_UNAVAILABLE;
    return state_->MakeProxy(peer, objectPathCopy, IID_OF<IUnknown>, reinterpret_cast<void**>(ppunk));
}

HRESULT SessionTransport::PublishClass(REFCLSID clsid, IClassFactory* factory)
{
    return state_->Publish(clsid, factory, nullptr);
}

// An active object published for the same class keeps the class name on the bus.
void SessionTransport::WithdrawClass(REFCLSID clsid)
{
    state_->Withdraw(clsid, true, false);
}

HRESULT SessionTransport::PublishActiveObject(REFCLSID clsid, IUnknown* object)
{
    return state_->Publish(clsid, nullptr, object);
}

void SessionTransport::WithdrawActiveObject(REFCLSID clsid)
{
    state_->Withdraw(clsid, false, true);
}

// Opens the connection if needed, so an event loop can start with this call; -1 means that there
// is no bus.
int SessionTransport::Fd()
{
    return SUCCEEDED(state_->Open()) ? sd_bus_get_fd(state_->bus) : -1;
}

// The poll events to wait for. They change as messages are queued and sent, so ask again before
// each poll.
int SessionTransport::Events()
{
    return state_->bus ? sd_bus_get_events(state_->bus) : 0;
}

// An absolute time on CLOCK_MONOTONIC, as sd-bus gives it, not a duration. UINT64_MAX means no
// deadline, which is also the answer without a connection or after an error.
std::uint64_t SessionTransport::TimeoutMicroseconds()
{
    std::uint64_t usec = UINT64_MAX;
    if (state_->bus && sd_bus_get_timeout(state_->bus, &usec) < 0)
        usec = UINT64_MAX;
    return usec;
}

// One sd_bus_process call handles at most one message, and messages already read from the socket
// no longer make the descriptor readable, so this runs until nothing is left. An error ends the
// loop as well and is not reported.
void SessionTransport::Process()
{
    if (!state_->bus)
        return;
    while (sd_bus_process(state_->bus, nullptr) > 0) {
    }
}

std::size_t SessionTransport::RemoteReferenceCount() const
{
    return state_->totalRefs;
}

void SessionTransport::SetReferencesChanged(std::function<void()> callback)
{
    state_->onReferences = std::move(callback);
}

std::string SessionTransport::CallingClient() const
{
    return state_->caller;
}

// Adds up one client's share over the exported objects; a client that holds nothing gives 0.
std::size_t SessionTransport::RemoteReferenceCount(const std::string& client) const
{
    std::size_t count = 0;
    for (auto& [path, e] : state_->byPath)
        if (auto it = e->clientRefs.find(client); it != e->clientRefs.end())
            count += it->second;
    return count;
}

// Drops the same references as the client's leaving the bus would, but without the SetClientLeft
// callback.
void SessionTransport::ReleaseClient(const std::string& client)
{
    state_->DropClient(client);
}

void SessionTransport::SetClientLeft(std::function<void(const std::string&)> callback)
{
    state_->onClientLeft = std::move(callback);
}

// A bus daemon sets these variables for a process that it starts, and either one is enough.
bool SessionTransport::StartedByBus()
{
    return std::getenv("DBUS_STARTER_BUS_TYPE") != nullptr || std::getenv("DBUS_STARTER_ADDRESS") != nullptr;
}

SessionTransport& UseSessionBus()
{
    // Created on the first call and not deleted, so the pointer given to CoSetTransport stays
    // valid until the process ends.
    static SessionTransport* transport = [] {
        auto* t = new SessionTransport();
        CoSetTransport(t);
        return t;
    }();
    return *transport;
}

}  // namespace com::bus
