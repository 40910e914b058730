// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/Marshal.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <variant>

#include "platform/com/Runtime.h"

namespace com::wire {
namespace detail {

// Keeps the process's list of marshalled interfaces and delivers signals to listeners, and splits
// the parameter-name lists that method and signal records are built from. The interface list is
// shared between threads under a mutex, while each thread has its own listener list.
// ListenToSignal hands a proxy's listener to its channel and records other listeners by object
// identity; EmitSignalWith writes the arguments once, replays them to the matching listeners, then
// passes the signal to the transport. Name lists lose parentheses, spaces and empty entries, so
// "(a, b)" gives a and b, and "()" gives none.
std::vector<std::string> SplitNames(const char* list)
{
    std::vector<std::string> names;
    std::string current;
    for (const char* p = list; *p; ++p) {
        char c = *p;
        if (c == '(' || c == ')' || c == ' ')
            continue;
        if (c == ',') {
            if (!current.empty())
                names.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        names.push_back(std::move(current));
    return names;
}

}  // namespace detail

namespace {

struct InterfaceTable {
    std::mutex mutex;
    std::vector<const InterfaceInfo*> interfaces;
};
InterfaceTable& table()
{
    // Built at the first call, so other source files can register interfaces during static
    // initialization, in whatever order that runs.
    static InterfaceTable t;
    return t;
}

}  // namespace

void RegisterInterface(const InterfaceInfo* info)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Compares addresses, not IIDs, so repeating a registration changes nothing. The list holds
    // bare pointers: a record must outlive its use here.
    if (std::find(t.interfaces.begin(), t.interfaces.end(), info) == t.interfaces.end())
        t.interfaces.push_back(info);
}

const InterfaceInfo* FindInterface(REFIID iid)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (auto* i : t.interfaces)
        if (i->iid == iid)
            return i;
    return nullptr;
}

std::vector<const InterfaceInfo*> RegisteredInterfaces()
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // The copy is made before the guard unlocks, so callers walk it without the lock.
    return t.interfaces;
}

namespace {

// A signal's arguments as written, for the listeners in this process.
using Value = std::variant<SHORT, LONG, std::string>;

class ValuesWriter final : public Writer {
public:
    // Each made in place: GCC 12 takes a moved variant with a string for one read uninitialized
    // at -O2.
    HRESULT Int16(SHORT v) override { return Add<SHORT>(v); }
    HRESULT Int32(LONG v) override { return Add<LONG>(v); }
    HRESULT String(const std::string& utf8) override { return Add<std::string>(utf8); }
    HRESULT Object(IUnknown*) override { return E_INVALIDARG; }  // signals carry no objects
    std::vector<Value> values;

private:
    template <class T, class V>
    HRESULT Add(const V& v)
    {
        values.emplace_back(std::in_place_type<T>, v);
        return S_OK;
    }
};

class ValuesReader final : public Reader {
public:
    explicit ValuesReader(const std::vector<Value>& values) : values_(values) {}
    HRESULT Int16(SHORT* v) override { return Take(v); }
    HRESULT Int32(LONG* v) override { return Take(v); }
    HRESULT String(std::string* utf8) override { return Take(utf8); }
    HRESULT Object(ComPtr<IDispatch>*) override { return RPC_E_INVALID_DATA; }

private:
    template <class T>
    HRESULT Take(T* out)
    {
        // A wrong type or a read past the end fails without advancing. With 3 and 10 stored as
        // LONG, two Int32 calls give 3 and 10, and a third fails.
        if (next_ >= values_.size() || !std::holds_alternative<T>(values_[next_]))
            return RPC_E_INVALID_DATA;
        *out = std::get<T>(values_[next_++]);
        return S_OK;
    }
    const std::vector<Value>& values_;
    size_t next_ = 0;
};

// The listeners to objects of this process, by the object's identity; only the thread of the
// objects sends and listens, so they need no lock.
struct LocalListener {
    std::uint64_t id;
    IUnknown* identity;  // not held: a listener keeps no object alive
    // Matched by address, so the sender must pass the very record that the listener gave.
    const InterfaceInfo* info;
    size_t signal;
    std::shared_ptr<SignalReceiver> listener;
};
thread_local std::vector<LocalListener> t_localListeners;
// Ids count per thread, like the list. A stop function must therefore run on the thread that
// listened: on another, the same number may belong to a different listener.
thread_local std::uint64_t t_nextListener = 1;

// COM gives one IUnknown pointer per object whichever interface is asked, so these pointers can be
// compared; interface pointers of the same object may differ.
ComPtr<IUnknown> IdentityOf(IUnknown* object)
{
    ComPtr<IUnknown> identity;
    if (object)
        (void)object->QueryInterface(IID_OF<IUnknown>, identity.ReleaseAndGetVoidAddressOf());
    return identity;
}

}  // namespace

HRESULT ListenToSignal(IUnknown* source, const InterfaceInfo& info, size_t signal, SignalReceiver listener,
                       std::function<void()>* stop)
{
    if (!source || !stop || signal >= info.signals.size() || !listener)
        return E_INVALIDARG;
    *stop = [] {};
    ComPtr<IProxyState> proxy;
    if (SUCCEEDED(source->QueryInterface(IID_OF<IProxyState>, proxy.ReleaseAndGetVoidAddressOf())))
        return proxy->Listen(info, signal, std::move(listener), stop);
    ComPtr<IUnknown> identity = IdentityOf(source);
    if (!identity)
        return E_NOINTERFACE;
    const std::uint64_t id = t_nextListener++;
    t_localListeners.push_back(
        LocalListener{id, identity.Get(), &info, signal, std::make_shared<SignalReceiver>(std::move(listener))});
    *stop = [id] {
        std::erase_if(t_localListeners, [id](const LocalListener& l) { return l.id == id; });
    };
    return S_OK;
}

HRESULT EmitSignalWith(const InterfaceInfo& info, size_t signal, IUnknown* source,
                       const std::function<HRESULT(Writer&)>& write)
{
    if (!source || signal >= info.signals.size())
        return E_INVALIDARG;
    if (!t_localListeners.empty()) {
        ComPtr<IUnknown> identity = IdentityOf(source);
        // Sharing ownership keeps a receiver alive if its entry is erased during delivery. A
        // receiver already gathered is still told, even if an earlier one stops it.
        std::vector<std::shared_ptr<SignalReceiver>> hearing;
        for (const LocalListener& l : t_localListeners)
            if (l.identity == identity.Get() && l.info == &info && l.signal == signal)
                hearing.push_back(l.listener);
        if (!hearing.empty()) {
            ValuesWriter writer;
            if (HRESULT hr = write(writer); FAILED(hr))
                return hr;
            // Copied first: a listener may stop listening while it is told.
            for (const auto& listener : hearing) {
                // A new reader for each listener, so that each starts at the first argument.
                ValuesReader reader(writer.values);
                (*listener)(reader);
            }
        }
    }
    // The transport gets the same write function, which may thus run a second time and must write
    // the same arguments again. Without a transport the answer is S_FALSE, even when listeners
    // here were told.
    Transport* transport = CoGetTransport();
    return transport ? transport->EmitSignal(info, signal, source, write) : S_FALSE;
}

}  // namespace com::wire
