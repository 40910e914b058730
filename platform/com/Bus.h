// SPDX-License-Identifier: AGPL-3.0-or-later
// The session-bus transport: reaches classes and running objects of other processes over D-Bus,
// behind CoCreateInstance and GetActiveObject, and offers this process's classes and running
// objects to others.
//
// On the bus:
// - every class has a well-known name derived from its identifier (ClassBusName) and a class
//   object at ClassObjectPath with the interface "Folio.COM.ClassObject" (CreateInstance,
//   GetActiveObject);
// - every object handed out is a path under /Folio/Object on the serving connection, answering
//   "Folio.COM.Unknown" (QueryInterface, Release) and one D-Bus interface per automation interface
//   it supports, named and laid out as the interface's method list says (platform/com/Marshal.h),
//   and sending that interface's signals from its path; an object of a single automation
//   interface names it at the end of its path (PathNaming in BusState.h), so that a proxy of that
//   interface is made without asking QueryInterface;
// - a failed call is an error reply whose message (the body's one string) is the description of the
//   error info, named by the error info's name ("Folio.Error.NoDocument") or else by the code
//   ("Folio.COM.HResult.hXXXXXXXX"), so that every D-Bus library shows what failed; the caller's
//   runtime gets the code, source, help file and help context in a signal just before the reply.
// Proxies address the serving connection's unique name, so a call to a server that has gone fails
// instead of starting a new server that does not know the object.
//
// A client needs only UseSessionBus() once; CoCreateInstance and GetActiveObject then reach other
// processes. A server does:
//
//   auto& transport = com::bus::UseSessionBus();
//   if (FAILED(transport.Open())) ...;                       // no bus: nothing to serve
//   CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
//   RegisterActiveObject(app, appClsid, ACTIVEOBJECT_STRONG, &cookie);
//   // then, from the event loop: a read notifier on Fd() (a write notifier while Events() has
//   // POLLOUT) and a timer to TimeoutMicroseconds(), each calling Process().
//
// Every object that a method hands out (an IDispatch result) is exported for the calling client with
// one reference, counted per client; the client's proxy gives it back when it goes, and a client
// that leaves the bus gives back all of its references.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/Runtime.h"

namespace com::bus {

std::string ClassBusName(REFCLSID clsid);
std::string ClassObjectPath(REFCLSID clsid);

// The language that this process's class calls ask servers to describe failures in, as the
// environment variable LANG names a locale (the client dictionary's LANG). The viewer's texts are
// Japanese by design, and so is this default; a program for people of any language passes its
// caller's (folio-remote passes its environment's).
void SetClientLanguage(std::string lang);

// How long a call waits for its answer: FOLIO_RPC_TIMEOUT_MS from the environment, else 25 s.
std::uint64_t CallTimeoutMicroseconds();

class SessionTransport final : public Transport {
public:
    // Connects lazily, at the first call that needs the bus, to the bus the process was started by
    // (DBUS_STARTER_ADDRESS) or else the user's session bus.
    SessionTransport();
    ~SessionTransport() override;

    HRESULT CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) override;
    HRESULT GetActiveObject(REFCLSID clsid, IUnknown** ppunk) override;
    HRESULT PublishClass(REFCLSID clsid, IClassFactory* factory) override;
    void WithdrawClass(REFCLSID clsid) override;
    HRESULT PublishActiveObject(REFCLSID clsid, IUnknown* object) override;
    void WithdrawActiveObject(REFCLSID clsid) override;
    // A signal goes out from the object's path to every connection that listens for it; an object
    // never handed to a client has no path, and nobody to hear it (S_FALSE).
    HRESULT EmitSignal(const wire::InterfaceInfo& info, size_t signal, IUnknown* source,
                       const std::function<HRESULT(wire::Writer&)>& write) override;

    // A client's signals, on a connection of their own: its descriptor, and the signals that came
    // handed to their listeners.
    int SignalFd() override;
    void DeliverSignals() override;

    // Connects now; a server calls this before publishing, to learn at once if the bus is there.
    HRESULT Open();
    // Asks the bus to start the server of a class now, and returns without waiting for it: a
    // client that is about to call the class (the viewer given a file to open) lets the server
    // start while it starts itself. Nothing changes when the server runs already or no bus can be
    // reached; the class's first call then goes as it would have.
    void StartServer(REFCLSID clsid);
    // Whether a session bus can be reached now: connected, or connected anew after a loss.
    bool Reachable() override;

    // A server that is ending calls this first: the bus takes its class names back (so that new
    // callers get a new server), and every class call that still reaches this process is refused
    // with CO_E_SERVER_STOPPING, which a caller's CreateInstance retries on a new server. Process()
    // afterwards answers what had already arrived.
    void StopServing();

    // Driving the server side from an event loop: wait for Events() on Fd() (poll flags), or until
    // the absolute CLOCK_MONOTONIC time TimeoutMicroseconds() (UINT64_MAX: none), then call
    // Process(), which handles everything pending. Call Process() also after any blocking call on
    // this thread, since messages read meanwhile wait in the connection's queue.
    int Fd();
    int Events();
    std::uint64_t TimeoutMicroseconds();
    void Process();

    // References that clients hold on this process's objects, over all clients connected now:
    // the objects kept for callers whose connection lasts one call (a class call whose client
    // dictionary says KEEP) are not counted, so that they keep no idle server running.
    std::size_t RemoteReferenceCount() const;
    // Lets go of every kept object for which `spent` answers true (it speaks for a document that
    // has closed since); a server calls this whenever a document closes.
    void ReleaseKept(const std::function<bool(IUnknown*)>& spent);
    // Called (from Process) whenever RemoteReferenceCount changes.
    void SetReferencesChanged(std::function<void()> callback);

    // Called when the transport has queued an answer outside Process() (a deferred call's), so
    // that the event loop waits for Events() anew.
    void SetWake(std::function<void()> callback);

    // The client whose call this process is serving right now (its unique name on the bus), or
    // empty outside a call from another process. A server keeps apart what each client did with it.
    std::string CallingClient() const;
    // The references that one client holds on this process's objects.
    std::size_t RemoteReferenceCount(const std::string& client) const;
    // Lets go of every reference that one client holds, as if it had left the bus.
    void ReleaseClient(const std::string& client);
    // Called (from Process) when a client has left the bus, after its references have gone.
    void SetClientLeft(std::function<void(const std::string&)> callback);

    // What `client` told of itself at its latest class call: its DISPLAY, XAUTHORITY or LANG
    // (`name`), empty when it did not say. Every client of this runtime tells all three, the
    // display's where it has them.
    std::string ClientEnvironment(const std::string& client, const std::string& name) const;

    // The process that `client` is, as the bus knows its connection: "uid U pid P", asked of the
    // bus once per client (a client cannot claim another's); the client's name where the bus does
    // not tell. Several connections of one program are one process.
    std::string ClientProcess(const std::string& client);

    // Whether the bus started this process to serve a class.
    static bool StartedByBus();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Answering a call later. A method that serves a call from another process may hand slow work to
// another thread rather than wait for it on the thread that serves the bus, so that this thread
// goes on serving other calls and events meanwhile. It calls DeferCall(), starts the work and
// returns E_PENDING; the caller's call stays open. Once the work is done, the serving thread calls
// the function DeferCall() answered: the method is called again with the same arguments and the
// same CurrentCallId(), and what it answers then is the reply (it may also defer again).
// Outside a call from another process DeferCall() answers an empty function and CurrentCallId() 0,
// and the method does its work where it stands.
std::uint64_t CurrentCallId();
std::function<void()> DeferCall();

// Where the remote object behind a proxy is on the bus; nothing for an object of this process.
struct ObjectAddress {
    std::string bus; // the bus's address
    std::string peer; // the serving connection's unique name
    std::string path;
};
std::optional<ObjectAddress> AddressOf(IUnknown* proxy);

// Listens to signals of remote objects on a connection of its own, so that a client, whose calls
// wait for their answers on the transport's connection, hears them from its event loop: wait for
// Events() on Fd(), or until TimeoutMicroseconds(), then call Process(), which delivers what came.
class SignalListener {
public:
    // On the bus of `address`; nothing when it cannot be reached.
    static std::unique_ptr<SignalListener> Open(const std::string& address);
    ~SignalListener();
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    // Calls `received` with the arguments of each signal `member` of the D-Bus interface
    // `interfaceName` that the object sends, as text (integers in decimal). Replaces what this
    // listener listened to before. False when the bus refused the match.
    bool Listen(const ObjectAddress& object, const std::string& interfaceName, const std::string& member,
                std::function<void(const std::vector<std::string>&)> received);

    int Fd();
    int Events();
    std::uint64_t TimeoutMicroseconds();
    void Process();

    struct Connection;

private:
    SignalListener();
    std::unique_ptr<Connection> c_;
};

// Installs a SessionTransport as the process's transport, once; returns it.
SessionTransport& UseSessionBus();

}  // namespace com::bus
