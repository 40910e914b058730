// SPDX-License-Identifier: AGPL-3.0-or-later
// The runtime's services: apartment set-up, class factories, creation of objects by class
// identifier, the table of running objects, and the texts of failure codes.
//
// Everything is first looked up in this process. What is not found here goes to the installed
// transport (the session bus, platform/com/Bus.h), which reaches classes and running objects of
// other processes behind the same calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/BStr.h"
#include "platform/com/Unknown.h"

namespace com {

namespace wire {
struct InterfaceInfo;
class Writer;
}  // namespace wire

// --- Apartments --------------------------------------------------------------------------------
// Counted per thread: the first call answers S_OK, every further one S_FALSE, and each needs its
// matching uninitialisation. A thread that never initialised gets CO_E_NOTINITIALIZED from the
// calls below.
HRESULT CoInitialize(void* pvReserved);
void CoUninitialize();
HRESULT OleInitialize(void* pvReserved);
void OleUninitialize();
bool IsApartmentInitialized();

// --- Memory and identifiers --------------------------------------------------------------------
void* CoTaskMemAlloc(size_t cb);
void CoTaskMemFree(void* pv);
// Registry form ("{85DE1C45-2C66-101B-B02E-04021C009402}"), allocated with CoTaskMemAlloc.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
std::u16string GuidToU16String(const GUID& g);

// --- Class factories ---------------------------------------------------------------------------
struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(int fLock) = 0;

protected:
    ~IClassFactory() = default;
};

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
};
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

enum REGCLS : DWORD { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1 };
enum ACTIVEOBJECT_FLAGS : DWORD { ACTIVEOBJECT_STRONG = 0, ACTIVEOBJECT_WEAK = 1 };

// A factory registered with CLSCTX_INPROC_SERVER serves this process; one registered with
// CLSCTX_LOCAL_SERVER is also offered to other processes through the transport.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// --- Running objects ---------------------------------------------------------------------------
HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister);
HRESULT RevokeActiveObject(DWORD dwRegister, void* pvReserved);
// MK_E_UNAVAILABLE when no object is registered for the class, here or through the transport.
HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);

// --- Connections to other processes' objects -----------------------------------------------------
// Whether the object behind `pUnk` can still be reached: false for a proxy once its server has gone
// (its process ended) or its object is no longer there, true otherwise, and always true for an
// object of this process. A holder that gets false lets go of its reference and connects anew.
bool CoIsHandlerConnected(IUnknown* pUnk);

// --- Waiting for an answer ----------------------------------------------------------------------
// While a call to another process waits for its answer, the calling thread sleeps until the
// transport's descriptor `fd` is ready for `events` (poll flags) or `timeoutUs` microseconds have
// passed (UINT64_MAX: no limit). A GUI layer may install a hook that waits instead and meanwhile
// repaints the thread's windows, as a single-threaded apartment's outgoing call does. The hook
// must take no input and run none of the program's handlers, so that nothing re-enters the code
// that made the call; it may return early, and the transport then waits again.
using CallWaitHook = void (*)(int fd, short events, std::uint64_t timeoutUs);
void CoSetCallWaitHook(CallWaitHook hook);
CallWaitHook CoGetCallWaitHook();

// --- The transport seam ------------------------------------------------------------------------
// What the runtime asks of a transport to other processes. The runtime keeps the in-process tables
// and tells the transport what is registered with CLSCTX_LOCAL_SERVER, so the transport can offer
// it; it asks the transport for classes and running objects that this process does not have.
class Transport {
public:
    virtual ~Transport() = default;

    // Creation of an object of a class served by another process.
    virtual HRESULT CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) = 0;
    // The running object of a class in another process; never starts a process.
    virtual HRESULT GetActiveObject(REFCLSID clsid, IUnknown** ppunk) = 0;

    // Publication of this process's classes and running objects.
    virtual HRESULT PublishClass(REFCLSID clsid, IClassFactory* factory) = 0;
    virtual void WithdrawClass(REFCLSID clsid) = 0;
    virtual HRESULT PublishActiveObject(REFCLSID clsid, IUnknown* object) = 0;
    virtual void WithdrawActiveObject(REFCLSID clsid) = 0;

    // Whether other processes can be reached at all now (for a bus, whether one can be connected
    // to); a caller tells a failure for want of any connection from other failures by it.
    virtual bool Reachable() { return true; }

    // Where the signals that this process listens to (wire::ListenToSignal) arrive: a descriptor
    // for an event loop to watch for reading (-1 while there is none; it may change once a call
    // has listened anew), and what it calls when the descriptor is readable, to hand them to their
    // listeners.
    virtual int SignalFd() { return -1; }
    virtual void DeliverSignals() {}

    // Sends signal `signal` of interface `info` from `source` to the listeners in other processes
    // (wire::EmitSignal). S_FALSE when the object is not reachable from another process.
    virtual HRESULT EmitSignal(const wire::InterfaceInfo&, size_t, IUnknown*, const std::function<HRESULT(wire::Writer&)>&)
    {
        return S_FALSE;
    }
};

// Installs the process's transport (null removes it). The caller keeps ownership and removes it
// before destroying it.
void CoSetTransport(Transport* transport);
Transport* CoGetTransport();
// The installed transport's Reachable(); true without one, when every class is in this process.
bool CoTransportReachable();

// --- Texts of failure codes --------------------------------------------------------------------
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// The system's text for a code, with its trailing line break as the system gives it. Only
// FORMAT_MESSAGE_FROM_SYSTEM is served; the answer is the count of characters written, 0 when the
// code has no text or the buffer is too small.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPOLESTR lpBuffer,
                     DWORD nSize, void* Arguments);

}  // namespace com

COM_INTERFACE_ID(com::IClassFactory, "{00000001-0000-0000-C000-000000000046}");
