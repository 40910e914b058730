// SPDX-License-Identifier: AGPL-3.0-or-later
// The session-bus transport's inside, shared by its parts: the connection and its pump
// (BusConnection.cpp), calls to other processes' objects (BusCalls.cpp), this process's exported
// objects and their stubs (BusExports.cpp), and class objects with activation (BusClasses.cpp).
// Nothing outside platform/com includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Bus.h"
#include "platform/com/BusErrors.h"
#include "platform/com/BusHandles.h"
#include "platform/com/Marshal.h"
#include "platform/com/Messages.h"

namespace com::bus {

inline constexpr const char* kClassObjectInterface = "Folio.COM.ClassObject";
inline constexpr const char* kUnknownInterface = "Folio.COM.Unknown";
inline constexpr const char* kObjectPrefix = "/Folio/Object";

class State;

inline constexpr const char* kClassPrefix = "/Folio/Class";

// The signal that carries what a failure's error reply cannot: sent just before the reply, to a
// caller that asked for it in its client dictionary (kErrorInfoKey), with the call's serial, the
// HRESULT, the source, the help file and the help context ("uussu"). Messages from one sender
// reach their receiver in order, so the caller has it when the reply comes.
inline constexpr const char* kErrorInfoInterface = "Folio.COM";
inline constexpr const char* kErrorInfoMember = "ErrorInfo";
inline constexpr const char* kErrorInfoKey = "ERRORINFO";

// A client-dictionary key for callers whose connection lasts one call (a shell's gdbus call or
// busctl): the object that such a class call hands out is held by the server itself, on behalf
// of kKeeper, and so is every object that a call on it from a connection that holds none hands
// out. Such calls are served as kKeeper's, which no bus name can be ("keep" has no ':'), so that
// what they open stays when the calling connection goes. The server lets go of kept objects once
// they speak for nothing any more (SessionTransport::ReleaseKept).
inline constexpr const char* kKeepKey = "KEEP";
inline constexpr const char* kKeeper = "keep";

// --- Clients (BusClients.cpp) ---------------------------------------------------------------

// What a client tells of itself with each class call, by name (DISPLAY, XAUTHORITY).
using ClientProperties = std::map<std::string, std::string>;
// Writes this process's properties, as a class call's last argument ("a{ss}").
int AppendClientProperties(sd_bus_message* m);
// Reads them at the message's current place.
int ReadClientProperties(sd_bus_message* m, ClientProperties* told);

// --- Exported objects (BusExports.cpp) ------------------------------------------------------

// An object of one automation interface names it in its path: "o<n>_" and the interface's bus
// name with every byte other than A-Z, a-z and 0-9 written as "_" and two hexadecimal digits (as
// sd_bus_path_encode escapes), "/Folio/Object/<instance>/o3_Folio_2eCFolioPDDoc". A client may make
// its proxy of that interface at once, so that the cast to it needs no call; the path is
// otherwise an opaque name, and a client that ignores the hint asks QueryInterface as before.
std::string PathNaming(const std::string& path, const wire::InterfaceInfo& info);
// The interface that an object's path names, if this process knows it; null for any other path.
const wire::InterfaceInfo* InterfaceNamedIn(std::string_view path);

struct Exported;

// One method of one interface of an exported object: what its vtable entry's handler receives,
// so a call reaches the method that the bus already chose, without a look-up of its own.
struct ExportedMethod {
    Exported* object;
    IUnknown* pointer;  // the object's pointer for the method's interface
    const wire::MethodInfo* method;
};

struct Exported {
    State* state;
    std::string path;
    ComPtr<IUnknown> identity;
    // Per interface the object answers: its pointer and one entry per method, in slot order.
    struct Face {
        ComPtr<IUnknown> pointer;
        std::vector<ExportedMethod> methods;
    };
    std::map<const wire::InterfaceInfo*, Face> faces;
    std::map<std::string, std::size_t, std::less<>> clientRefs;
};

// The sd-bus vtable of one automation interface, built from its method list.
struct InterfaceVtable {
    State* state;
    const wire::InterfaceInfo* info;
    std::vector<std::string> names;  // parameter names, NUL-separated, per method, then per signal
    std::vector<sd_bus_vtable> table;
    Slot slot;
};

// --- Class objects (BusClasses.cpp) ---------------------------------------------------------

struct Published {
    State* state;
    GUID clsid {};
    ComPtr<IClassFactory> factory;
    ComPtr<IUnknown> active;
    Slot slot;
};

// --- Message readers and writers (BusCalls.cpp) ---------------------------------------------

// Writes arguments into a message; objects are exported for `client`.
class MessageWriter final : public wire::Writer {
public:
    MessageWriter(State& state, sd_bus_message* m, const char* client) : state_(state), m_(m), client_(client) {}
    HRESULT Int16(SHORT v) override;
    HRESULT Int32(LONG v) override;
    HRESULT String(const std::string& s) override;
    HRESULT Object(IUnknown* object) override;

    // The arguments written from here on are those of `method`: its path arguments go absolute.
    void WritingArgumentsOf(const wire::MethodInfo* method) { method_ = method; }

private:
    State& state_;
    sd_bus_message* m_;
    const char* client_;
    const wire::MethodInfo* method_ = nullptr;
    std::size_t written_ = 0;
};

// Reads arguments from a message; object references become proxies addressed to `peer`.
class MessageReader final : public wire::Reader {
public:
    MessageReader(std::shared_ptr<State> state, sd_bus_message* m, const char* peer)
        : state_(std::move(state)), m_(m), peer_(peer ? peer : "")
    {
    }
    HRESULT Int16(SHORT* v) override;
    HRESULT Int32(LONG* v) override;
    HRESULT String(std::string* s) override;
    HRESULT Object(ComPtr<IDispatch>* object) override;

private:
    std::shared_ptr<State> state_;
    sd_bus_message* m_;
    std::string peer_;
};

// --- The transport's state ------------------------------------------------------------------

class State : public std::enable_shared_from_this<State> {
public:
    // The connection (BusConnection.cpp). Open connects, or connects anew a client's connection
    // that was lost; Lost says whether there is no open connection now.
    Status Open();
    bool Lost() const;
    // A new call of `member` of `interface` at `path` on `destination`, with `argument` (when
    // given) as its one string argument.
    Status NewCall(const std::string& destination, const std::string& path, const char* interface,
                   const char* member, Message* call, const char* argument = nullptr);
    // Sends `call` and waits for its answer, bounded by CallTimeoutMicroseconds(); an error reply
    // becomes the failed status.
    Status CallSync(sd_bus_message* call, Callee callee, Message* reply);

    // Calls out (BusCalls.cpp): a proxy for the object at `path` on `peer` ("/" is null).
    HRESULT MakeProxy(const std::string& peer, const std::string& path, REFIID riid, void** ppv);
    // Serving processes that have gone, as this process has learnt from the bus (the peer's name
    // lost its owner) or from a call (the name had none). Unique names are never reused, so a peer
    // once gone stays gone.
    void WatchPeer(const std::string& peer);
    void PeerGone(const std::string& peer);
    bool IsGone(const std::string& peer) const { return gonePeers.count(peer) != 0; }

    // Exports (BusExports.cpp).
    Status Serve();
    HRESULT Export(IUnknown* object, const char* client, std::string* path);
    void DropReference(Exported& e, const std::string& client, std::size_t count);
    void DropClient(const std::string& client);
    // The client on whose behalf a call from `sender` on `object` is served: kKeeper for an object
    // that it holds and the sender does not, else the sender.
    std::string ActingClient(const char* sender, IUnknown* object) const;
    // Answers `call` with `reply` on success, else with an error reply carrying the thread's
    // error info, which the serving method set.
    int SendResult(sd_bus_message* call, HRESULT hr, sd_bus_message* reply);

    // Sends signal `signal` of `info` from the exported object `source` (BusExports.cpp).
    HRESULT EmitSignal(const wire::InterfaceInfo& info, std::size_t signal, IUnknown* source,
                       const std::function<HRESULT(wire::Writer&)>& write);

    // Runs one served call (the `id` that DeferCall's callers see); answers it unless the method
    // deferred it, in which case it waits in `pending` for Resume(id).
    int Invoke(sd_bus_message* call, IUnknown* object, const wire::MethodInfo* method, std::uint64_t id);
    void Resume(std::uint64_t id);

    // Clients (BusClients.cpp): what each told of itself at its latest class call.
    void NoteClient(const char* client, ClientProperties told);
    bool WantsErrorInfo(const char* client) const;
    // Whether the client's class calls asked for Japanese descriptions (LANG "ja..."); every other
    // client, and one that did not say, gets the English ones.
    bool SpeaksJapanese(const char* client) const;
    // Reports a description of the runtime's to `client` as the thread's error info, in the
    // client's language, with `placeholder` (when given) filled in, named by the message's row;
    // answers the row's code.
    HRESULT Describe(com::Message id, const char* client, std::u16string_view placeholder = {},
                     std::string_view filled = {}) const;
    std::map<std::string, ClientProperties, std::less<>> clients;
    // The process of each client, as the bus told it (SessionTransport::ClientProcess).
    std::map<std::string, std::string, std::less<>> clientProcesses;

    // Classes (BusClasses.cpp).
    Status Publish(REFCLSID clsid, IClassFactory* factory, IUnknown* active);
    void Withdraw(REFCLSID clsid, bool factory, bool active);
    void StopServing();

    // Declared first, so that the slots below go before the connection closes.
    Connection bus;
    // A connection of its own for the signals this process listens to, so that handing them on
    // between calls reads nothing that the calls' connection should learn at a call (a server
    // gone, the bus lost); made at the first listening, on the calls' connection's bus.
    Connection signalBus;
    Status OpenSignalBus();
    // Counts the connections made: a proxy made on an earlier one addresses a bus that is gone.
    std::uint64_t generation = 0;
    std::string address; // of the first connection made
    bool opened = false;
    Status openStatus;
    std::string instance;  // part of every object path, so that no path is ever reused

    bool serving = false;
    std::uint64_t nextObject = 1;
    std::map<std::string, std::unique_ptr<Exported>, std::less<>> byPath;
    std::map<IUnknown*, Exported*> byIdentity;
    std::vector<std::unique_ptr<InterfaceVtable>> vtables;
    Slot unknownSlot, enumeratorSlot, ownerSlot;
    std::size_t totalRefs = 0;
    std::size_t keptRefs = 0;  // of totalRefs, those of kKeeper
    // How many objects each client holds references to; none may hold more than kObjectsPerClient,
    // so that one client that never lets go cannot take the server's memory from the others.
    std::map<std::string, std::size_t, std::less<>> objectsHeld;
    static constexpr std::size_t kObjectsPerClient = 16384;
    std::function<void()> onReferences;
    std::function<void(const std::string&)> onClientLeft;
    // The sender of the call being served; empty between calls.
    std::string caller;

    std::map<CLSID, Published> classes;

    struct PendingCall {
        Message call;
        ComPtr<IUnknown> object; // the interface pointer the method is called on
        const wire::MethodInfo* method;
    };
    std::map<std::uint64_t, PendingCall> pending;
    std::uint64_t nextCall = 1;
    std::function<void()> onWake;

    // Ending: the class names are released, and class calls that still arrive are refused with
    // CO_E_SERVER_STOPPING, which a caller's CreateInstance retries on a new server.
    bool stopping = false;

    // The error info that servers sent ahead of their error replies, by sender and call serial,
    // until the reply takes it (BusCalls.cpp).
    struct SentErrorInfo {
        HRESULT hr;
        ErrorFields fields;
    };
    std::map<std::pair<std::string, std::uint64_t>, SentErrorInfo> sentErrorInfo;
    Slot errorInfoFilter;

    // The signals that this process listens to, by the listening's number (BusCalls.cpp); they
    // are matches of the connection they were made on, and go with it.
    struct Listening {
        std::weak_ptr<State> state;
        wire::SignalReceiver listener;
        std::string peer;
        Slot slot;
    };
    std::map<std::uint64_t, std::unique_ptr<Listening>> listenings;
    std::uint64_t nextListening = 1;
    std::map<std::string, Slot, std::less<>> peerWatches;
    std::set<std::string, std::less<>> gonePeers;
};

// The public header's name for the state.
struct SessionTransport::State : bus::State {};

}  // namespace com::bus
