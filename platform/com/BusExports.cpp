// SPDX-License-Identifier: AGPL-3.0-or-later
// This process's objects on the bus: the object vtables, one per automation interface, through
// which calls reach the methods (the stubs); the references that clients hold; the answers.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/com/BusState.h"
#include "platform/com/Utf.h"

namespace com::bus {
namespace {

// The object whose interface `v` the path names; its method entries are what the vtable's offsets
// point into.
int FindObject(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*)
{
    // sd-bus calls this for a path below the object prefix. Returning 0 says that this path does
    // not offer the interface; returning 1 makes `*found`, plus the offset of the method called,
    // the handler's userdata.
    auto* v = static_cast<InterfaceVtable*>(userdata);
    auto it = v->state->byPath.find(std::string_view(path));
    if (it == v->state->byPath.end())
        return 0;
    auto face = it->second->faces.find(v->info);
    // An interface without methods has no first entry to point at, so it counts as not found here.
    if (face == it->second->faces.end() || face->second.methods.empty())
        return 0;
    *found = face->second.methods.data();
    return 1;
}

// Finds the same objects for the interface that all of them share. It gives the Exported itself,
// not a method entry, because the entries of kUnknownVtable have no offset and their handlers cast
// userdata to Exported.
int FindUnknown(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*)
{
    auto* state = static_cast<State*>(userdata);
    auto it = state->byPath.find(std::string_view(path));
    if (it == state->byPath.end())
        return 0;
    *found = it->second.get();
    return 1;
}

int EnumerateObjects(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*)
{
    auto* state = static_cast<State*>(userdata);
    // sd-bus takes over the list and frees it string by string, hence calloc and strdup. The extra
    // zeroed slot is the null that ends the list; with no objects it is the whole list.
    auto** list = static_cast<char**>(std::calloc(state->byPath.size() + 1, sizeof(char*)));
    if (!list)
        return -ENOMEM;
    std::size_t i = 0;
    for (auto& [path, e] : state->byPath)
        list[i++] = strdup(path.c_str());
    *nodes = list;
    return 0;
}

// The call that the thread is serving now, for DeferCall.
struct ServedCall {
    // Weak, so that a resume callback kept by a method does not keep the transport's state alive.
    std::weak_ptr<State> state;
    std::uint64_t id = 0;
    // Set by DeferCall while the method runs and read by Invoke once the method has returned.
    bool deferred = false;
};
// Points into the stack frame of the innermost Invoke on this thread, and is null outside any.
// Invoke puts the outer value back, so calls served within calls nest.
thread_local ServedCall* t_served = nullptr;

int OnObjectMethod(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    // The entry may go during the call (the call can end the object's last remote reference), so
    // what the call needs is taken first, the interface pointer held.
    const auto& entry = *static_cast<ExportedMethod*>(userdata);
    State* state = entry.object->state;
    ComPtr<IUnknown> keep(entry.pointer);
    // A new call takes the next id here; a deferred one keeps its id when Resume runs it again.
    return state->Invoke(m, keep.Get(), entry.method, state->nextCall++);
}

// Says only whether the object has the interface; no reference is added. A malformed id gets the
// answer false, while a message without a string fails with an error.
int OnQueryInterface(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* e = static_cast<Exported*>(userdata);
    const char* text = nullptr;
    if (sd_bus_message_read_basic(m, 's', &text) <= 0)
        return -EINVAL;
    GUID iid;
    // An int because sd-bus reads a "b" argument from the variable arguments as an int.
    int supported = 0;
    if (ParseGuid(std::string_view(text), iid)) {
        if (iid == IID_OF<IUnknown> || iid == IID_OF<IDispatch>)
            supported = 1;
        for (auto& [info, face] : e->faces)
            if (info->iid == iid)
                supported = 1;
    }
    return sd_bus_reply_method_return(m, "b", supported);
}

int OnRelease(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* e = static_cast<Exported*>(userdata);
    const char* client = sd_bus_message_get_sender(m);
    // The bus fills in the sender, so a client gives back references counted under its own name,
    // and a name that holds none changes nothing. This may destroy `*e`, so `e` must not be used
    // afterwards.
    e->state->DropReference(*e, client ? client : "", 1);
    return 1;
}

int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    // Unique names start with ':' and an empty new owner means that the connection has ended:
    // (":1.42", ":1.42", "") is a client leaving. Well-known names changing hands are ignored.
    if (name[0] == ':' && newOwner[0] == '\0') {
        auto* state = static_cast<State*>(userdata);
        // The references go first and the callback comes last, so that onClientLeft already sees a
        // count of zero for this client.
        state->DropClient(name);
        state->clients.erase(name);
        state->clientProcesses.erase(name);
        if (state->onClientLeft)
            state->onClientLeft(name);
    }
    return 0;
}

const sd_bus_vtable kUnknownVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("QueryInterface", "s", SD_BUS_PARAM(iid), "b", SD_BUS_PARAM(supported),
                             OnQueryInterface, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", OnRelease, SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_METHOD_NO_REPLY),
    SD_BUS_VTABLE_END,
};

// The vtable of one interface. Each method's offset leads from the object's first method entry for
// the interface (what FindObject gives) to the entry of that method.
std::unique_ptr<InterfaceVtable> MakeVtable(State* state, const wire::InterfaceInfo* info)
{
    auto v = std::make_unique<InterfaceVtable>();
    v->state = state;
    v->info = info;
    v->names.reserve(info->methods.size());
    for (const auto& method : info->methods) {
        // sd-bus takes the argument names of a member as one block of NUL-terminated strings, the
        // inputs first and then the result.
        std::string names;
        for (const auto& n : method.inNames)
            names += n + '\0';
        names += method.outName + '\0';
        v->names.push_back(std::move(names));
    }
    for (const auto& signal : info->signals) {
        std::string names;
        for (const auto& n : signal.names)
            names += n + '\0';
        v->names.push_back(std::move(names));
    }
    // The entries are built only now that `names` is complete. They keep c_str() pointers into it,
    // and a push_back that reallocates the vector would move short strings and leave those
    // pointers dangling.
    v->table.push_back(SD_BUS_VTABLE_START(0));
    for (std::size_t k = 0; k < info->methods.size(); ++k) {
        const auto& method = info->methods[k];
        sd_bus_vtable entry{};
        entry.type = _SD_BUS_VTABLE_METHOD;
        entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
        entry.x.method.member = method.name;
        entry.x.method.signature = method.inSignature.c_str();
        entry.x.method.result = method.outSignature.c_str();
        entry.x.method.handler = &OnObjectMethod;
        // For k = 2 the handler gets the address of methods.data() plus two entries. This holds
        // only while Export fills `methods` in the order of info->methods.
        entry.x.method.offset = k * sizeof(ExportedMethod);
        entry.x.method.names = v->names[k].c_str();
        v->table.push_back(entry);
    }
    // Declared so that introspection shows them; they are sent by EmitSignal, not through here.
    for (std::size_t k = 0; k < info->signals.size(); ++k) {
        const auto& signal = info->signals[k];
        sd_bus_vtable entry{};
        entry.type = _SD_BUS_VTABLE_SIGNAL;
        entry.x.signal.member = signal.name;
        entry.x.signal.signature = signal.signature.c_str();
        // The names of signals follow those of all methods: with three methods, signal 0 uses
        // names[3].
        entry.x.signal.names = v->names[info->methods.size() + k].c_str();
        v->table.push_back(entry);
    }
    v->table.push_back(SD_BUS_VTABLE_END);
    return v;
}

// A name that D-Bus takes as an error's: two or more elements of letters, digits and '_', none
// starting with a digit; the bus drops a connection that sends any other.
bool ValidErrorName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name.find('.') == std::string::npos)
        return false;
    // True while the next character would begin an element. "Folio.Busy" passes; "Folio..Busy"
    // fails at the second dot, "Folio.3D" at the digit, and "Folio." at the end, where an element
    // is still awaited.
    bool start = true;
    for (char c : name) {
        if (c == '.') {
            if (start)
                return false;
            start = true;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (!start && std::isdigit(static_cast<unsigned char>(c)))) {
            start = false;
        } else {
            return false;
        }
    }
    return !start;
}

}  // namespace

// Needs an open connection, which Publish sees to first. The vtables are fallbacks for the whole
// object prefix, so exporting an object later registers nothing with sd-bus: the find callbacks
// look it up in byPath at each call.
Status State::Serve()
{
    if (serving)
        return S_OK;
    // The object vtables, one per known interface, and the watch for clients leaving.
    int r = sd_bus_add_fallback_vtable(bus.get(), Out(unknownSlot), kObjectPrefix, kUnknownInterface, kUnknownVtable,
                                       &FindUnknown, this);
    if (r >= 0)
        r = sd_bus_add_node_enumerator(bus.get(), Out(enumeratorSlot), kObjectPrefix, &EnumerateObjects, this);
    for (const wire::InterfaceInfo* info : wire::RegisteredInterfaces()) {
        if (r < 0)
            break;
        auto v = MakeVtable(this, info);
        r = sd_bus_add_fallback_vtable(bus.get(), Out(v->slot), kObjectPrefix, info->name, v->table.data(),
                                       &FindObject, v.get());
        // sd-bus keeps the addresses of the table and of `*v` as long as the slot lives. Moving
        // the unique_ptr leaves both where they are; the table must not grow after this.
        vtables.push_back(std::move(v));
    }
    if (r >= 0)
        r = sd_bus_match_signal(bus.get(), Out(ownerSlot), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", &OnNameOwnerChanged, this);
    if (r < 0)
        return FromErrno(r);
    // From here on Open stays with this connection even when it is lost, and EmitSignal starts to
    // send.
    serving = true;
    return S_OK;
}

// Runs one method and either answers the call or, if the method called DeferCall, parks it in
// `pending` under `id`. Resume comes through here again with the same message and id.
int State::Invoke(sd_bus_message* call, IUnknown* object, const wire::MethodInfo* method, std::uint64_t id)
{
    Message reply;
    int r = sd_bus_message_new_method_return(call, Out(reply));
    if (r < 0)
        return r;
    // Clears what an earlier call left on the thread, so that a failure is not described with
    // stale error info.
    TakeErrorInfo(nullptr);
    const char* sender = sd_bus_message_get_sender(call);
    const std::string acting = ActingClient(sender, object);
    MessageReader reader(shared_from_this(), call, sender);
    MessageWriter writer(*this, reply.get(), acting.c_str());
    ServedCall served{weak_from_this(), id};
    // The method may cause another call to be served on this thread before it returns, so both the
    // served call and `caller` are saved here and restored afterwards.
    ServedCall* outer = std::exchange(t_served, &served);
    std::string outerCaller = std::exchange(caller, acting);
    HRESULT hr = method->invoke(object, reader, writer);
    caller = std::move(outerCaller);
    t_served = outer;
    // The HRESULT and the half-built reply of a deferred run are dropped; the run after Resume
    // makes its own.
    if (served.deferred) {
        TakeErrorInfo(nullptr);
        auto& later = pending[id];
        if (!later.call) {
            // The handler's message is only borrowed from sd-bus, so a reference is taken to keep
            // it until Resume.
            later.call.reset(sd_bus_message_ref(call));
            later.object = object;
            later.method = method;
        }
        // A positive result tells sd-bus that the call has been dealt with, so it sends no error
        // of its own while the answer is outstanding.
        return 1;
    }
    r = SendResult(call, hr, reply.get());
    return r < 0 ? r : 1;
}

void State::Resume(std::uint64_t id)
{
    // An id that is not parked is ignored, so running the callback again after the call was
    // answered does nothing.
    auto it = pending.find(id);
    if (it == pending.end())
        return;
    // Taken out before the method runs, because the method may defer again and needs the row for
    // this id free. The local copy keeps the message and the object alive meanwhile.
    PendingCall later = std::move(it->second);
    pending.erase(it);
    // The method reads its arguments again from the start.
    if (sd_bus_message_rewind(later.call.get(), 1) >= 0)
        Invoke(later.call.get(), later.object.Get(), later.method, id);
    // The answer may have been queued outside the event loop's own turn, so the loop is told to
    // look.
    if (onWake)
        onWake();
}

// Zero outside a bus call. The id is the same on the first run and on each run after a deferral,
// so a method can recognise a call that it has already begun.
std::uint64_t CurrentCallId()
{
    return t_served ? t_served->id : 0;
}

// Returns an empty function when the thread is serving no bus call, so the result must be tested
// before use. The callback has to run after the method has returned: before that the call is not
// yet parked, and Resume would find nothing.
std::function<void()> DeferCall()
{
    if (!t_served)
        return {};
    t_served->deferred = true;
    // Copies the state and id, since `t_served` points to a local of Invoke that is gone by the
    // time the callback runs.
    return [state = t_served->state, id = t_served->id] {
        if (auto alive = state.lock())
            alive->Resume(id);
    };
}

HRESULT State::EmitSignal(const wire::InterfaceInfo& info, std::size_t signal, IUnknown* source,
                          const std::function<HRESULT(wire::Writer&)>& write)
{
    // S_FALSE here and below means that nothing was sent because no client can know the object; it
    // is not a failure.
    if (!opened || !serving)
        return S_FALSE;
    ComPtr<IUnknown> identity;
    if (FAILED(source->QueryInterface(IID_OF<IUnknown>, identity.ReleaseAndGetVoidAddressOf())))
        return E_NOINTERFACE;
    // An object gives the same pointer each time it is asked for IUnknown, which makes that
    // pointer usable as a key whatever interface `source` is.
    auto it = byIdentity.find(identity.Get());
    // Faces are keyed by the address of the interface's description, so `info` must be the
    // registered one and not a copy.
    if (it == byIdentity.end() || !it->second->faces.count(&info))
        return S_FALSE;
    Message m;
    int r = sd_bus_message_new_signal(bus.get(), Out(m), it->second->path.c_str(), info.name, info.signals[signal].name);
    if (r < 0)
        return Deliver(FromErrno(r));
    // A signal carries no object references (MakeSignal), so nothing is exported for anyone here.
    MessageWriter writer(*this, m.get(), nullptr);
    if (HRESULT hr = write(writer); FAILED(hr))
        return hr;
    r = sd_bus_send(bus.get(), m.get(), nullptr);
    if (r < 0)
        return Deliver(FromErrno(r));
    // Whatever sd-bus could not write at once waits for the event loop, which is told to look.
    if (onWake)
        onWake();
    return S_OK;
}

// Gives the object's path on the bus and adds one reference for `client`, which one Release
// undoes. An object already exported keeps its path, whoever asks.
HRESULT State::Export(IUnknown* object, const char* client, std::string* path)
{
    if (!object) {
        // An object path cannot be empty, so "/" stands for a null pointer. No reference is
        // counted for it.
        path->assign(1, '/');
        return S_OK;
    }
    ComPtr<IUnknown> identity;
    if (FAILED(object->QueryInterface(IID_OF<IUnknown>, identity.ReleaseAndGetVoidAddressOf())))
        return E_NOINTERFACE;
    const std::string holder = client ? client : "";
    Exported* e = nullptr;
    if (auto it = byIdentity.find(identity.Get()); it != byIdentity.end())
        e = it->second;
    // The limit counts distinct objects, not references: a holder at the limit can still get
    // another reference to an object it already has. An export without a named holder is not
    // limited.
    if (!holder.empty() && (e == nullptr || e->clientRefs.count(holder) == 0)) {
        auto held = objectsHeld.find(holder);
        if (held != objectsHeld.end() && held->second >= kObjectsPerClient)
            return Describe(com::Message::TooManyObjects, holder.c_str(), u"{count}", std::to_string(kObjectsPerClient));
    }
    if (e == nullptr) {
        auto fresh = std::make_unique<Exported>();
        fresh->state = this;
        // `instance` is drawn at random for each connection and the number rises with each object,
        // so a path left over from another process or an object since gone does not lead to a new
        // object.
        fresh->path = std::string(kObjectPrefix) + "/" + instance + "/o" + std::to_string(nextObject++);
        // Holding the identity keeps the object alive while it is exported, and so keeps its
        // address from being reused while it is a key in byIdentity.
        fresh->identity = identity;
        for (const wire::InterfaceInfo* info : wire::RegisteredInterfaces()) {
            ComPtr<IUnknown> pointer;
            if (FAILED(identity->QueryInterface(info->iid, pointer.ReleaseAndGetVoidAddressOf())))
                continue;
            Exported::Face& face = fresh->faces[info];
            face.pointer = pointer;
            // The entries borrow the interface pointer from `face.pointer` and the owner from
            // `fresh`. Both stay valid when the unique_ptr moves into byPath, as the Exported
            // itself does not move.
            for (const auto& method : info->methods)
                face.methods.push_back(ExportedMethod{fresh.get(), pointer.Get(), &method});
        }
        // With exactly one registered interface the path can name it, and InterfaceNamedIn gets it
        // back from the path alone.
        if (fresh->faces.size() == 1)
            fresh->path = PathNaming(fresh->path, *fresh->faces.begin()->first);
        e = fresh.get();
        byIdentity[identity.Get()] = e;
        // byPath owns the export; byIdentity only points to it, so DropReference has to remove
        // both.
        byPath[e->path] = std::move(fresh);
    }
    // Only the first reference that a holder gets to an object counts towards its limit.
    if (++e->clientRefs[holder] == 1 && !holder.empty())
        ++objectsHeld[holder];
    ++totalRefs;
    if (holder == kKeeper)
        ++keptRefs;
    *path = e->path;
    if (onReferences)
        onReferences();
    return S_OK;
}

// Object paths allow only letters, digits and '_', so every other byte, and '_' itself, becomes
// '_' and two hex digits. An interface "Folio.IDoc" on ".../o7" gives ".../o7_Folio_2eIDoc".
std::string PathNaming(const std::string& path, const wire::InterfaceInfo& info)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string named = path + "_";
    for (const char* p = info.name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            named += static_cast<char>(c);
        } else {
            named += '_';
            named += kHex[c >> 4];
            named += kHex[c & 0xf];
        }
    }
    return named;
}

// Undoes PathNaming. A path without a name, a broken escape or a name that is not registered gives
// null.
const wire::InterfaceInfo* InterfaceNamedIn(std::string_view path)
{
    // The last element is "o<n>_<escaped name>"; the digits hold no "_".
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos)
        return nullptr;
    const std::string_view element = path.substr(last + 1);
    const std::size_t mark = element.find('_');
    if (element.size() < 2 || element[0] != 'o' || mark == std::string_view::npos)
        return nullptr;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string name;
    for (std::size_t i = mark + 1; i < element.size(); ++i) {
        if (element[i] != '_') {
            name += element[i];
            continue;
        }
        if (i + 2 >= element.size() || digit(element[i + 1]) < 0 || digit(element[i + 2]) < 0)
            return nullptr;
        // In "_2e" the digits 2 and 14 make 0x2e, a dot. The index then skips both digits, and the
        // loop's own step moves past the last one.
        name += static_cast<char>(digit(element[i + 1]) << 4 | digit(element[i + 2]));
        i += 2;
    }
    for (const wire::InterfaceInfo* info : wire::RegisteredInterfaces())
        if (name == info->name)
            return info;
    return nullptr;
}

// Takes back up to `count` references of one client; SIZE_MAX takes all of them. `e` may be
// destroyed on return, and `client` must not be the key stored in `e.clientRefs`, which is erased
// before `client` is last used.
void State::DropReference(Exported& e, const std::string& client, std::size_t count)
{
    auto it = e.clientRefs.find(client);
    if (it == e.clientRefs.end())
        return;
    count = std::min(count, it->second);
    it->second -= count;
    totalRefs -= count;
    if (client == kKeeper)
        keptRefs -= count;
    if (it->second == 0) {
        e.clientRefs.erase(it);
        // Holders without a name have no row here, as Export does not count them.
        if (auto held = objectsHeld.find(client); held != objectsHeld.end() && --held->second == 0)
            objectsHeld.erase(held);
    }
    if (e.clientRefs.empty()) {
        // Unexported; the object itself goes once its own last reference does.
        std::unique_ptr<Exported> gone = std::move(byPath[e.path]);
        // `gone` still owns the export, so its path and identity can be read while both maps are
        // cleaned. The object's pointers are released at the end of the block, when neither map
        // leads to it any more.
        byPath.erase(gone->path);
        byIdentity.erase(gone->identity.Get());
    }
    if (onReferences)
        onReferences();
}

void State::DropClient(const std::string& client)
{
    // Collected first, because DropReference may erase from byPath and would invalidate the
    // iteration.
    std::vector<Exported*> held;
    for (auto& [path, e] : byPath)
        if (e->clientRefs.count(client))
            held.push_back(e.get());
    for (Exported* e : held)
        DropReference(*e, client, SIZE_MAX);
}

// The name under which a call runs. An object that is held for kKeeper, but not by the sender,
// acts for kKeeper; a sender with a reference of its own acts for itself, as does one whose object
// is null or not exported.
std::string State::ActingClient(const char* sender, IUnknown* object) const
{
    std::string client = sender ? sender : "";
    ComPtr<IUnknown> identity;
    if (!object || FAILED(object->QueryInterface(IID_OF<IUnknown>, identity.ReleaseAndGetVoidAddressOf())))
        return client;
    auto it = byIdentity.find(identity.Get());
    if (it != byIdentity.end() && it->second->clientRefs.count(kKeeper) && !it->second->clientRefs.count(client))
        return kKeeper;
    return client;
}

int State::SendResult(sd_bus_message* call, HRESULT hr, sd_bus_message* reply)
{
    // With a null bus, sd_bus_send uses the connection that the message was made for.
    if (SUCCEEDED(hr))
        return sd_bus_send(nullptr, reply, nullptr);
    ErrorFields fields;
    // Takes the error info that the method left, so that it does not linger on the thread for the
    // next call.
    TakeErrorInfo(&fields);
    const std::string description = ToUtf8(fields.description);
    // A caller of this runtime learns the rest first; every other caller reads the reply alone.
    const char* sender = sd_bus_message_get_sender(call);
    // The cookie is the serial number of the call, by which the caller can match the signal to the
    // call it made.
    std::uint64_t cookie = 0;
    if (sender && WantsErrorInfo(sender) && sd_bus_message_get_cookie(call, &cookie) >= 0) {
        const std::string source = ToUtf8(fields.source), helpFile = ToUtf8(fields.helpFile);
        const char* path = sd_bus_message_get_path(call);
        Message signal;
        int r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), Out(signal), path ? path : "/",
                                          kErrorInfoInterface, kErrorInfoMember);
        if (r >= 0)
            r = sd_bus_message_set_destination(signal.get(), sender);
        if (r >= 0)
            r = sd_bus_message_append(signal.get(), "uussu", static_cast<std::uint32_t>(cookie),
                                      static_cast<std::uint32_t>(hr), source.c_str(), helpFile.c_str(),
                                      fields.helpContext);
        // Failing to send the extra details is ignored; the error reply below still goes out and
        // carries the description.
        if (r >= 0)
            (void)sd_bus_send(nullptr, signal.get(), nullptr);
    }
    // The reply's message is the description, its name what failed: the error info's name, or else
    // the code's (also when the name given is not one that D-Bus allows).
    Message m;
    // Starts as a failure so that an unusable name leads straight to the coded reply below, which
    // also serves when the named one could not be built.
    int r = -EINVAL;
    if (ValidErrorName(fields.name)) {
        sd_bus_error named = SD_BUS_ERROR_MAKE_CONST(fields.name.c_str(), description.c_str());
        r = sd_bus_message_new_method_error(call, Out(m), &named);
    }
    if (r < 0) {
        // E_INVALIDARG, for instance, becomes "Folio.COM.HResult.h80070057", from which
        // ParseHResultErrorName reads the code back.
        const std::string name = HResultErrorName(hr);
        sd_bus_error coded = SD_BUS_ERROR_MAKE_CONST(name.c_str(), description.c_str());
        r = sd_bus_message_new_method_error(call, Out(m), &coded);
    }
    if (r >= 0)
        r = sd_bus_send(nullptr, m.get(), nullptr);
    return r;
}

}  // namespace com::bus
