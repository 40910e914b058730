// SPDX-License-Identifier: AGPL-3.0-or-later
// The proxies and marshalling records of the interfaces, derived from the method lists in
// Folio_TLB_Methods.h.
#include "Imports/Folio_Interfaces.h"

#include <mutex>

#include "platform/com/Marshal.h"

namespace folio {
namespace {

// --- Proxies and method records --------------------------------------------------------------

// The methods' arguments named szFullPath are files: the runtime sends them as absolute paths.
std::vector<com::wire::MethodInfo> WithPaths(std::vector<com::wire::MethodInfo> methods)
{
    // The argument's name alone decides, by an exact match. For OpenInWindowEx, whose first
    // argument is szFullPath, index 0 is recorded; a method without such an argument keeps its
    // list as it came. Renaming the argument in the method lists would therefore stop its path
    // from being marked, and a new path argument needs this very name.
    for (auto& method : methods)
        for (std::size_t k = 0; k < method.inNames.size(); ++k)
            if (method.inNames[k] == "szFullPath")
                method.pathArguments.push_back(k);
    // The vector was taken by value, so the marks are made on this function's own copy, which is
    // moved out here.
    return methods;
}

// Turns a method list into enumerators numbered from 0 in list order. FOLIO_TLB_METHOD_RECORD
// walks the same list, so a slot's number is also the position of that method's record; both must
// keep coming from one list.
#define FOLIO_TLB_SLOT(I, N, R, P, A) N,
// The proxy's body for one method. With P as (LONG a), A as (a) and R as T it gives HRESULT N(LONG
// a, T* pResult), which returns Forward(Slot::N, a, pResult). The result pointer comes last in
// both the signature and the call, and a method without arguments becomes N(T* pResult), since the
// append macro drops the comma for an empty list.
#define FOLIO_TLB_PROXY_METHOD(I, N, R, P, A)                               \
    HRESULT N FOLIO_TLB_APPEND(R* pResult, P) override                      \
    {                                                                       \
        return Forward FOLIO_TLB_PREPEND(Slot::N, FOLIO_TLB_APPEND(pResult, A)); \
    }
// The types come from the member pointer and the names from the text of A, so the names in A must
// stand in the order of the parameters in P. Taking &I::N also means that a method name cannot be
// overloaded within an interface.
#define FOLIO_TLB_METHOD_RECORD(I, N, R, P, A) \
    com::wire::MakeMethod<&I::N>(#N, #A ", pResult"),

// Numbers the signals from 0, apart from the methods. FOLIO_TLB_SIGNAL_RECORD follows the same
// list, so the slot that a signal function passes to EmitSignal is the position of its record.
#define FOLIO_TLB_SIGNAL_SLOT(I, N, P, A) N,
// A signal's parameters as a function type, void(LONG nPage, ...), give its record its types.
#define FOLIO_TLB_SIGNAL_RECORD(I, N, P, A) com::wire::MakeSignalOf<void P>(#N, #A),

// Makes the slots, the proxy class and the record of one interface. The record is a function's
// static: it is built on the first call, once even with several threads, and keeps one address,
// which is what registration hands over. The factory in it calls Interface##Info() again, which
// works because it runs only after the record is complete. It answers a new proxy with a reference
// added for the caller, and casts by way of Interface to reach IUnknown.
#define FOLIO_TLB_MARSHALLING(Interface)                                                          \
    struct Interface##Slots {                                                                     \
        enum : size_t { FOLIO_TLB_##Interface(FOLIO_TLB_SLOT) };                                  \
    };                                                                                            \
    struct Interface##SignalSlots {                                                               \
        /* An interface without signals still has the count, so the enum declares something. */ \
        enum : size_t { FOLIO_TLB_##Interface##_SIGNALS(FOLIO_TLB_SIGNAL_SLOT) SignalCount };    \
    };                                                                                            \
    class Interface##Proxy final : public com::wire::Proxy<Interface> {                           \
    public:                                                                                       \
        using Slot = Interface##Slots;                                                            \
        using Proxy::Proxy;                                                                       \
        FOLIO_TLB_##Interface(FOLIO_TLB_PROXY_METHOD)                                             \
    };                                                                                            \
    const com::wire::InterfaceInfo& Interface##Info()                                             \
    {                                                                                             \
        static const com::wire::InterfaceInfo info{                                               \
            com::IID_OF<Interface>, "Folio." #Interface, WithPaths({FOLIO_TLB_##Interface(FOLIO_TLB_METHOD_RECORD)}), \
            [](std::shared_ptr<com::wire::Channel> channel) -> com::IUnknown* {                   \
                auto* proxy = new Interface##Proxy(std::move(channel), Interface##Info());        \
                proxy->AddRef();                                                                  \
                return static_cast<Interface*>(proxy);                                            \
            },                                                                                    \
            {FOLIO_TLB_##Interface##_SIGNALS(FOLIO_TLB_SIGNAL_RECORD)}};                          \
        return info;                                                                              \
    }

// One set per row of the classes' table; each interface is "Folio.<interface>" on the bus.
#define FOLIO_TLB_MARSHALLING_ROW(Name, Clsid, Interface, Iid) FOLIO_TLB_MARSHALLING(Interface)
// These interfaces have no class and so no name or class identifier in their row; they need the
// same proxy and record, because their objects cross the bus as results of other methods.
#define FOLIO_TLB_MARSHALLING_OBJECT_ROW(Interface, Iid) FOLIO_TLB_MARSHALLING(Interface)
// This must come before the signal functions and the registration below, which use the Info
// functions and SignalSlots enums made here. All of them stay local to this file through the
// unnamed namespace.
FOLIO_TLB_CLASSES(FOLIO_TLB_MARSHALLING_ROW)
FOLIO_TLB_OBJECT_INTERFACES(FOLIO_TLB_MARSHALLING_OBJECT_ROW)
#undef FOLIO_TLB_MARSHALLING_OBJECT_ROW
#undef FOLIO_TLB_MARSHALLING_ROW

}  // namespace

// --- Signals ---------------------------------------------------------------------------------

#define FOLIO_TLB_DEFINE_SIGNAL(I, N, P, A)                                             \
    HRESULT I##Signals::N FOLIO_TLB_PREPEND(com::IUnknown* source, P)                   \
    {                                                                                   \
        return com::wire::EmitSignal FOLIO_TLB_PREPEND(I##Info(), FOLIO_TLB_PREPEND(I##SignalSlots::N, FOLIO_TLB_PREPEND(source, A))); \
    }
// Only the interface's name is used from the row; it picks the signal list, and an interface with
// an empty list yields no functions.
#define FOLIO_TLB_SIGNALS_ROW(Name, Clsid, Interface, Iid) FOLIO_TLB_##Interface##_SIGNALS(FOLIO_TLB_DEFINE_SIGNAL)
#define FOLIO_TLB_SIGNALS_OBJECT_ROW(Interface, Iid) FOLIO_TLB_##Interface##_SIGNALS(FOLIO_TLB_DEFINE_SIGNAL)
// Defines the functions declared in the Signals structs of the header, so it stands outside the
// unnamed namespace. CFolioAVDocSignals::PageChanged, for one, passes CFolioAVDocInfo(), its slot,
// the source object and then its arguments in list order to EmitSignal.
FOLIO_TLB_CLASSES(FOLIO_TLB_SIGNALS_ROW)
FOLIO_TLB_OBJECT_INTERFACES(FOLIO_TLB_SIGNALS_OBJECT_ROW)
#undef FOLIO_TLB_SIGNALS_OBJECT_ROW
#undef FOLIO_TLB_SIGNALS_ROW
#undef FOLIO_TLB_DEFINE_SIGNAL

void RegisterFolioInterfaces()
{
    // The flag is shared by all callers in the process, which is what lets the components and the
    // server each call this without agreeing on who is first.
    static std::once_flag once;
    // A caller that arrives while another thread is registering waits until that is done, so on
    // return the interfaces are registered whoever did it. Should the registration throw, the flag
    // stays unset and the next call tries again.
    std::call_once(once, [] {
// Passes the address of the function's static record, which stays valid after this call returns.
#define FOLIO_TLB_REGISTER_ROW(Name, Clsid, Interface, Iid) com::wire::RegisterInterface(&Interface##Info());
#define FOLIO_TLB_REGISTER_OBJECT_ROW(Interface, Iid) com::wire::RegisterInterface(&Interface##Info());
        // Both tables are walked, so an interface added as a row to either one is registered
        // without a change here.
        FOLIO_TLB_CLASSES(FOLIO_TLB_REGISTER_ROW)
        FOLIO_TLB_OBJECT_INTERFACES(FOLIO_TLB_REGISTER_OBJECT_ROW)
#undef FOLIO_TLB_REGISTER_OBJECT_ROW
#undef FOLIO_TLB_REGISTER_ROW
    });
}

}  // namespace folio
