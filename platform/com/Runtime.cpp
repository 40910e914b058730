// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/Runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/Marshal.h"

namespace com {
namespace {

// Counts initialisations per thread and keeps two process-wide tables, of class factories and of
// running objects, behind one mutex. Registering adds an entry under a cookie and, where it
// applies, publishes it through the transport; revoking takes the entry out by that cookie and
// withdraws it. Lookups try the tables first and turn to the transport only when nothing fits. The
// mutex is not recursive, so factories and transports are called after it is released, with
// references or pointers copied out beforehand.
struct ThreadApartment {
    int coInits = 0;
    int oleInits = 0;
};
thread_local ThreadApartment t_apartment;

struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    ComPtr<IClassFactory> factory;
    bool offered;    // registered for other processes too
    // Read at revocation to decide whether the transport must withdraw the class; CoSetTransport
    // sets it anew for each entry.
    bool published;  // handed to the transport
};
struct ActiveEntry {
    DWORD cookie;
    CLSID clsid;
    ComPtr<IUnknown> object;
};

// The process's class table and running-object table. They are the runtime's own state, shared by
// every apartment of the process, as in the system we follow.
struct Tables {
    std::mutex mutex;
    // One counter serves both tables, so until it wraps a class cookie matches nothing among the
    // active objects. It starts at 1, which leaves 0 free for "not registered".
    DWORD nextCookie = 1;
    std::vector<ClassEntry> classes;
    std::vector<ActiveEntry> active;
    Transport* transport = nullptr;
};
Tables& tables()
{
    // Built on first use, which C++ makes thread-safe, so a registration from another unit's
    // static initialiser finds the tables ready.
    static Tables t;
    return t;
}

// Takes the entry registered under `cookie` out of one of the tables; the caller holds the lock.
template <class Entry>
std::optional<Entry> TakeEntry(std::vector<Entry>& entries, DWORD cookie)
{
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.cookie == cookie; });
    if (it == entries.end())
        return std::nullopt;
    // Moved out before the erase, so the reference passes to the caller and its Release can run
    // after the lock is dropped. Releasing here could run a destructor that calls back into the
    // runtime and deadlocks.
    Entry entry = std::move(*it);
    entries.erase(it);
    return entry;
}

}  // namespace

HRESULT CoInitialize(void*)
{
    return t_apartment.coInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    if (t_apartment.coInits > 0)
        --t_apartment.coInits;
}

HRESULT OleInitialize(void* reserved)
{
    HRESULT hr = CoInitialize(reserved);
    if (FAILED(hr))
        return hr;
    // Each OleInitialize has also raised coInits by one. On a fresh thread hr is S_OK; after an
    // earlier CoInitialize it is already S_FALSE, and that is passed on.
    if (t_apartment.oleInits++ != 0)
        return S_FALSE;
    return hr;
}

void OleUninitialize()
{
    // The check keeps a surplus call from using up a count that belongs to a plain CoInitialize.
    if (t_apartment.oleInits > 0) {
        --t_apartment.oleInits;
        CoUninitialize();
    }
}

bool IsApartmentInitialized()
{
    return t_apartment.coInits > 0;
}

void* CoTaskMemAlloc(size_t cb)
{
    // malloc(0) may return null, which a caller would take for lack of memory, so at least one
    // byte is asked for.
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(void* pv)
{
    std::free(pv);
}

std::string GuidToString(const GUID& g)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "{";
    // Writes the highest digit first and keeps leading zeros: 0x2C66 with 4 digits is shifted by
    // 12, 8, 4 and 0 and gives "2C66".
    auto put = [&](std::uint64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            s += hex[(v >> (4 * i)) & 0xF];
    };
    put(g.Data1, 8);
    s += '-';
    put(g.Data2, 4);
    s += '-';
    put(g.Data3, 4);
    s += '-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s += '-';
    for (int i = 2; i < 8; ++i)
        put(g.Data4[i], 2);
    s += '}';
    return s;
}

std::u16string GuidToU16String(const GUID& g)
{
    std::string s = GuidToString(g);
    // The text is pure ASCII, so widening each char on its own gives valid UTF-16.
    return std::u16string(s.begin(), s.end());
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (!lplpsz)
        return E_INVALIDARG;
    std::u16string s = GuidToU16String(rclsid);
    // 38 characters and the terminator make 39 units, 78 bytes. The caller owns the block and
    // frees it with CoTaskMemFree.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (!out) {
        *lplpsz = nullptr;
        return E_OUTOFMEMORY;
    }
    s.copy(out, s.size());
    out[s.size()] = 0;
    *lplpsz = out;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid)
{
    if (!lpsz || !pclsid)
        return E_INVALIDARG;
    CLSID g;
    if (!ParseGuid(std::u16string_view(lpsz), g)) {
        *pclsid = GUID_NULL;
        return MakeHResult(0x800401F3);  // CO_E_CLASSSTRING
    }
    *pclsid = g;
    return S_OK;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD, DWORD* lpdwRegister)
{
    if (!IsApartmentInitialized())
        return CO_E_NOTINITIALIZED;
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    ComPtr<IClassFactory> factory;
    // The query gives this function a reference of its own, and the table entry takes another.
    if (FAILED(ComPtr<IUnknown>(pUnk).As(&factory)))
        return E_NOINTERFACE;
    auto& t = tables();
    std::unique_lock lock(t.mutex);
    bool offer = (dwClsContext & CLSCTX_LOCAL_SERVER) != 0;
    DWORD cookie = t.nextCookie++;
    Transport* transport = offer ? t.transport : nullptr;
    t.classes.push_back({cookie, rclsid, factory, offer, transport != nullptr});
    // Unlocked before the transport is called, since a transport that used CoGetTransport
    // meanwhile would wait for this same mutex.
    lock.unlock();
    // A class offered before a transport is installed is published when it comes (CoSetTransport).
    if (transport) {
        HRESULT hr = transport->PublishClass(rclsid, factory.Get());
        if (FAILED(hr)) {
            std::lock_guard relock(t.mutex);
            // Undone by cookie, not by class, because other entries may stand under the same
            // identifier. The local factory still holds a reference, so the erase under the lock
            // does not release the last one.
            std::erase_if(t.classes, [&](const ClassEntry& e) { return e.cookie == cookie; });
            return hr;
        }
    }
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    auto& t = tables();
    std::unique_lock lock(t.mutex);
    std::optional<ClassEntry> entry = TakeEntry(t.classes, dwRegister);
    Transport* transport = t.transport;
    lock.unlock();
    // An unknown cookie is passed over and still answers S_OK, unlike in RevokeActiveObject.
    if (entry && entry->published && transport)
        transport->WithdrawClass(entry->clsid);
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsApartmentInitialized())
        return CO_E_NOTINITIALIZED;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    auto& t = tables();
    ComPtr<IClassFactory> factory;
    Transport* transport;
    {
        std::lock_guard lock(t.mutex);
        // There is no break, so the latest registration of a class wins. The copied pointer keeps
        // the factory alive if another thread revokes it once the lock is gone.
        for (auto& e : t.classes)
            if (e.clsid == rclsid)
                factory = e.factory;
        transport = t.transport;
    }
    // Either flag accepts a factory of this process, whatever context it was registered with. With
    // CLSCTX_INPROC_SERVER alone the transport is never asked, and a class missing here gives
    // REGDB_E_CLASSNOTREG.
    if (factory && (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)))
        return factory->CreateInstance(nullptr, riid, ppv);
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) && transport)
        return transport->CreateInstance(rclsid, riid, ppv);
    return REGDB_E_CLASSNOTREG;
}

HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD, DWORD* pdwRegister)
{
    if (!IsApartmentInitialized())
        return CO_E_NOTINITIALIZED;
    if (!punk || !pdwRegister)
        return E_INVALIDARG;
    auto& t = tables();
    std::unique_lock lock(t.mutex);
    DWORD cookie = t.nextCookie++;
    t.active.push_back({cookie, rclsid, ComPtr<IUnknown>(punk)});
    Transport* transport = t.transport;
    lock.unlock();
    // Running objects have no context flag to limit them, so each one is published whenever a
    // transport is installed.
    if (transport) {
        HRESULT hr = transport->PublishActiveObject(rclsid, punk);
        if (FAILED(hr)) {
            std::lock_guard relock(t.mutex);
            std::erase_if(t.active, [&](const ActiveEntry& e) { return e.cookie == cookie; });
            return hr;
        }
    }
    *pdwRegister = cookie;
    return S_OK;
}

HRESULT RevokeActiveObject(DWORD dwRegister, void*)
{
    auto& t = tables();
    std::unique_lock lock(t.mutex);
    std::optional<ActiveEntry> entry = TakeEntry(t.active, dwRegister);
    Transport* transport = t.transport;
    lock.unlock();
    if (!entry)
        return E_INVALIDARG;
    if (transport)
        transport->WithdrawActiveObject(entry->clsid);
    return S_OK;  // the entry's reference goes here, outside the lock
}

namespace {
// Atomic, so one thread can install the hook while another is about to read it.
std::atomic<CallWaitHook> g_callWaitHook{nullptr};
}  // namespace

void CoSetCallWaitHook(CallWaitHook hook)
{
    g_callWaitHook = hook;
}

CallWaitHook CoGetCallWaitHook()
{
    return g_callWaitHook;
}

bool CoIsHandlerConnected(IUnknown* pUnk)
{
    if (!pUnk)
        return false;
    ComPtr<wire::IProxyState> proxy;
    // Only proxies answer this interface; they answer it themselves, without a call.
    if (FAILED(pUnk->QueryInterface(IID_OF<wire::IProxyState>, proxy.ReleaseAndGetVoidAddressOf())))
        return true;
    return proxy->Connected();
}

HRESULT GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk)
{
    if (!ppunk)
        return E_POINTER;
    *ppunk = nullptr;
    if (!IsApartmentInitialized())
        return CO_E_NOTINITIALIZED;
    auto& t = tables();
    Transport* transport;
    {
        std::lock_guard lock(t.mutex);
        // The first match wins here, unlike in CoCreateInstance. CopyTo adds the caller's
        // reference while the lock is held, so a revocation on another thread cannot free the
        // object in between.
        for (auto& e : t.active) {
            if (e.clsid == rclsid)
                return e.object.CopyTo(ppunk);
        }
        transport = t.transport;
    }
    if (transport)
        return transport->GetActiveObject(rclsid, ppunk);
    return MK_E_UNAVAILABLE;
}

void CoSetTransport(Transport* transport)
{
    auto& t = tables();
    // Copies with their own references, so publishing can run without the lock and an entry
    // revoked meanwhile stays alive until its turn is over.
    std::vector<std::pair<CLSID, ComPtr<IClassFactory>>> classes;
    std::vector<std::pair<CLSID, ComPtr<IUnknown>>> active;
    {
        std::lock_guard lock(t.mutex);
        t.transport = transport;
        for (auto& e : t.classes) {
            // A null transport clears the mark on every entry and leaves both lists empty, so the
            // loops below never touch the null pointer.
            e.published = transport != nullptr && e.offered;
            if (e.published)
                classes.emplace_back(e.clsid, e.factory);
        }
        if (transport)
            for (auto& e : t.active)
                active.emplace_back(e.clsid, e.object);
    }
    // What was registered before the transport came is offered now.
    for (auto& [clsid, factory] : classes)
        transport->PublishClass(clsid, factory.Get());
    for (auto& [clsid, object] : active)
        transport->PublishActiveObject(clsid, object.Get());
}

Transport* CoGetTransport()
{
    std::lock_guard lock(tables().mutex);
    return tables().transport;
}

bool CoTransportReachable()
{
    // Only the pointer is read under the lock; Reachable() runs outside it.
    Transport* transport = CoGetTransport();
    return transport == nullptr || transport->Reachable();
}

}  // namespace com
