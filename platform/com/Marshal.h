// SPDX-License-Identifier: AGPL-3.0-or-later
// Marshalling of interface methods, derived from the interfaces' declarations.
//
// An interface is declared once, as a list of methods (see Imports/Folio_TLB_Methods.h). From that
// list come its C++ declaration, a proxy class that forwards every method through a Channel, and a
// table of MethodInfo records through which a transport calls the methods of a real object. Nothing
// is marshalled by hand per method: the types of a method's parameters pick the wire form.
//
// Wire forms (D-Bus signatures): SHORT and VARIANT_BOOL 'n', LONG 'i', BSTR 's' (UTF-8; text that is
// not valid UTF-16 fails with E_INVALIDARG), IDispatch* 'o' (an object path on the answering
// process; null is "/"). Every method has its value as its last, out, parameter.
//
// An interface may also declare signals: what its objects tell every listener of their own accord
// (a page turned by the user, say). A signal has in-parameters only, of the integer and text
// types, and no answer; an object sends one with EmitSignal, and the transport puts it on the wire
// as a D-Bus signal of the interface from the object's path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/BStr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"
#include "platform/com/Unknown.h"
#include "platform/com/Utf.h"

namespace com::wire {

// Where arguments are written; implemented by the transport over its message type.
class Writer {
public:
    virtual HRESULT Int16(SHORT v) = 0;
    virtual HRESULT Int32(LONG v) = 0;
    virtual HRESULT String(const std::string& utf8) = 0;
    // Exports an object (or null) and writes its reference.
    virtual HRESULT Object(IUnknown* object) = 0;

protected:
    ~Writer() = default;
};

class Reader {
public:
    virtual HRESULT Int16(SHORT* v) = 0;
    virtual HRESULT Int32(LONG* v) = 0;
    virtual HRESULT String(std::string* utf8) = 0;
    // Reads an object reference and makes the local stand-in for it (null for none).
    virtual HRESULT Object(ComPtr<IDispatch>* object) = 0;

protected:
    ~Reader() = default;
};

// The form of one parameter type on the wire, and how it is held while a call is being served.
template <class T>
struct Type;

// Integers travel as themselves.
template <class Int, char Sig, HRESULT (Writer::*WriteInt)(Int), HRESULT (Reader::*ReadInt)(Int*)>
struct IntegerType {
    static constexpr char kSig = Sig;
    using Holder = Int;
    static HRESULT Write(Writer& w, Int v) { return (w.*WriteInt)(v); }
    static HRESULT Read(Reader& r, Holder* h) { return (r.*ReadInt)(h); }
    static Int Pass(Holder& h) { return h; }
    static void Clear(Int* out) { *out = 0; }
    static void Free(Int*) {}
};

template <>
struct Type<SHORT> : IntegerType<SHORT, 'n', &Writer::Int16, &Reader::Int16> {};
template <>
struct Type<LONG> : IntegerType<LONG, 'i', &Writer::Int32, &Reader::Int32> {};

template <>
struct Type<BSTR> {
    static constexpr char kSig = 's';
    using Holder = BStr;
    static HRESULT Write(Writer& w, BSTR v)
    {
        auto utf8 = Utf16ToUtf8Strict(BstrView(v));
        if (!utf8)
            return E_INVALIDARG;
        return w.String(*utf8);
    }
    static HRESULT Read(Reader& r, Holder* h)
    {
        std::string utf8;
        if (HRESULT hr = r.String(&utf8); FAILED(hr))
            return hr;
        auto text = Utf8ToUtf16Strict(utf8);
        if (!text)
            return E_INVALIDARG;
        *h = BStr(*text);
        return S_OK;
    }
    static BSTR Pass(Holder& h) { return h.Get(); }
    static void Clear(BSTR* out) { *out = nullptr; }
    static void Free(BSTR* out) { SysFreeString(std::exchange(*out, nullptr)); }
};

template <>
struct Type<IDispatch*> {
    static constexpr char kSig = 'o';
    using Holder = ComPtr<IDispatch>;
    static HRESULT Write(Writer& w, IDispatch* v) { return w.Object(v); }
    static HRESULT Read(Reader& r, Holder* h) { return r.Object(h); }
    static IDispatch* Pass(Holder& h) { return h.Get(); }
    static void Clear(IDispatch** out) { *out = nullptr; }
    static void Free(IDispatch** out)
    {
        if (IDispatch* d = std::exchange(*out, nullptr))
            d->Release();
    }
};

// --- Method records --------------------------------------------------------------------------

struct MethodInfo {
    const char* name;
    std::string inSignature;
    std::string outSignature;
    std::vector<std::string> inNames;
    std::string outName;
    // Reads the in-arguments, calls the method on `object` (a pointer to the interface), and on
    // success writes the result. Answers the method's HRESULT, or a marshalling failure.
    HRESULT (*invoke)(void* object, Reader& in, Writer& out);
    // The in-arguments (by position) that name files: a caller's runtime sends them as absolute
    // paths (platform/com/Paths.h), since the serving process's folder is not the caller's.
    std::vector<std::size_t> pathArguments = {};
};

namespace detail {

template <class F>
struct MethodTraits;
template <class I, class... Args>
struct MethodTraits<HRESULT (I::*)(Args...)> {
    using Interface = I;
    using ArgTuple = std::tuple<Args...>;
    static constexpr size_t kArity = sizeof...(Args);
    using Out = std::remove_pointer_t<std::tuple_element_t<kArity - 1, ArgTuple>>;
    template <size_t K>
    using In = std::tuple_element_t<K, ArgTuple>;
};

template <auto M, size_t... K>
HRESULT InvokeImpl(void* object, Reader& in, Writer& out, std::index_sequence<K...>)
{
    using T = MethodTraits<decltype(M)>;
    using I = typename T::Interface;
    using R = typename T::Out;
    std::tuple<typename Type<typename T::template In<K>>::Holder...> holders{};
    HRESULT hr = S_OK;
    (void)((SUCCEEDED(hr = Type<typename T::template In<K>>::Read(in, &std::get<K>(holders)))) && ...);
    if (FAILED(hr))
        return hr;
    R result{};
    hr = (static_cast<I*>(object)->*M)(Type<typename T::template In<K>>::Pass(std::get<K>(holders))..., &result);
    if (SUCCEEDED(hr)) {
        HRESULT written = Type<R>::Write(out, result);
        if (FAILED(written))
            hr = written;
    }
    Type<R>::Free(&result);
    return hr;
}

template <auto M>
HRESULT Invoke(void* object, Reader& in, Writer& out)
{
    using T = MethodTraits<decltype(M)>;
    return InvokeImpl<M>(object, in, out, std::make_index_sequence<T::kArity - 1>());
}

std::vector<std::string> SplitNames(const char* list);

template <class T, size_t... K>
std::string InSignature(std::index_sequence<K...>)
{
    return std::string{Type<typename T::template In<K>>::kSig...};
}

}  // namespace detail

// A method's record, from its member pointer and the names of its parameters as "(a, b, pResult)".
template <auto M>
MethodInfo MakeMethod(const char* name, const char* paramNames)
{
    using T = detail::MethodTraits<decltype(M)>;
    std::vector<std::string> names = detail::SplitNames(paramNames);
    std::string outName = names.empty() ? "result" : names.back();
    if (!names.empty())
        names.pop_back();
    return MethodInfo{name,
                      detail::InSignature<T>(std::make_index_sequence<T::kArity - 1>()),
                      std::string(1, Type<typename T::Out>::kSig),
                      std::move(names),
                      std::move(outName),
                      &detail::Invoke<M>};
}

// --- Signal records --------------------------------------------------------------------------

struct SignalInfo {
    const char* name;
    std::string signature;
    std::vector<std::string> names;
};

// A signal's record, from its parameter types and their names as "(a, b)".
template <class... Args>
SignalInfo MakeSignal(const char* name, const char* paramNames)
{
    static_assert(((!std::is_same_v<Args, IDispatch*>)&&...), "a signal carries no object references");
    return SignalInfo{name, std::string{Type<Args>::kSig...}, detail::SplitNames(paramNames)};
}

namespace detail {
template <class F>
struct SignalOf;
template <class... Args>
struct SignalOf<void(Args...)> {
    static SignalInfo Make(const char* name, const char* paramNames) { return MakeSignal<Args...>(name, paramNames); }
};
}  // namespace detail

// The same from the parameters written as a function type, void(LONG nPage, LONG nPageCount).
template <class F>
SignalInfo MakeSignalOf(const char* name, const char* paramNames)
{
    return detail::SignalOf<F>::Make(name, paramNames);
}

// --- Proxies ---------------------------------------------------------------------------------

struct InterfaceInfo;

// Sends signal `signal` (its index in the interface's list) of `info` from `source`, with the
// arguments that `write` writes, to whoever listens through the process's transport. S_FALSE when
// nobody can hear it: no transport, or the object was never handed to another process.
HRESULT EmitSignalWith(const InterfaceInfo& info, size_t signal, IUnknown* source,
                       const std::function<HRESULT(Writer&)>& write);

template <class... Args>
HRESULT EmitSignal(const InterfaceInfo& info, size_t signal, IUnknown* source, Args... args)
{
    return EmitSignalWith(info, signal, source, [&](Writer& w) {
        HRESULT hr = S_OK;
        (void)((SUCCEEDED(hr = Type<Args>::Write(w, args))) && ...);
        return hr;
    });
}

// What is called with the arguments of each signal that a listener hears.
using SignalReceiver = std::function<void(Reader&)>;

// Listens to signal `signal` (its index in the list) of `info` that `source` sends: a proxy's
// remote object, through the transport, or an object of this process (EmitSignal tells this
// process's listeners too). `listener` runs on this thread, from whatever drives the transport
// (any call, or the event loop); it reads the arguments and must not call out itself. `*stop`
// ends the listening; it may be called after the proxy or the connection has gone.
HRESULT ListenToSignal(IUnknown* source, const InterfaceInfo& info, size_t signal, SignalReceiver listener,
                       std::function<void()>* stop);

// Reads a signal's arguments, of the types of the function type F (void(LONG nPage, LONG
// nPageCount)), and answers a function that calls `call` with them later, holding them until then;
// empty when they could not be read.
template <class F>
struct SignalArguments;
template <class... Args>
struct SignalArguments<void(Args...)> {
    template <class Call>
    static std::function<void()> Bind(Reader& r, Call call)
    {
        return BindEach(r, std::move(call), std::index_sequence_for<Args...>());
    }

private:
    template <class Call, size_t... K>
    static std::function<void()> BindEach(Reader& r, Call call, std::index_sequence<K...>)
    {
        auto holders = std::make_shared<std::tuple<typename Type<Args>::Holder...>>();
        HRESULT hr = S_OK;
        (void)((SUCCEEDED(hr = Type<Args>::Read(r, &std::get<K>(*holders)))) && ...);
        if (FAILED(hr))
            return {};
        return [holders, call = std::move(call)] { call(Type<Args>::Pass(std::get<K>(*holders))...); };
    }
};

// A connection to one remote object, shared by the proxies of its interfaces.
class Channel {
public:
    virtual ~Channel() = default;
    // Calls method `slot` of interface `info`: `write` fills in the arguments, `read` takes the
    // result from a successful answer. A failed answer sets the thread's error info and returns its
    // HRESULT.
    virtual HRESULT Call(const InterfaceInfo& info, size_t slot, const std::function<HRESULT(Writer&)>& write,
                         const std::function<HRESULT(Reader&)>& read) = 0;
    // Asks the remote object for another interface and makes a proxy for it.
    virtual HRESULT QueryInterface(REFIID iid, void** ppv) = 0;
    // False once the transport knows that the object can no longer be reached: its server has
    // gone, or the object is no longer there. A call that merely timed out says nothing about it.
    virtual bool Connected() const { return true; }
    // Where the remote object is, for listening to its signals: the bus's address, the serving
    // connection's name on it and the object's path. False where the channel has no such address.
    virtual bool Address(std::string* bus, std::string* peer, std::string* path) const
    {
        (void)bus, (void)peer, (void)path;
        return false;
    }
    // Listens to one of the object's signals (ListenToSignal).
    virtual HRESULT Listen(const InterfaceInfo&, size_t, SignalReceiver, std::function<void()>*) { return E_NOTIMPL; }
};

// What the runtime asks of a proxy, behind CoIsHandlerConnected and com::bus::AddressOf.
struct IProxyState : IUnknown {
    virtual bool Connected() = 0;
    virtual bool Address(std::string* bus, std::string* peer, std::string* path) = 0;
    virtual HRESULT Listen(const InterfaceInfo& info, size_t signal, SignalReceiver listener,
                           std::function<void()>* stop) = 0;

protected:
    ~IProxyState() = default;
};

// What a transport needs to know of an interface: its name on the wire, its methods in slot order,
// how to make a proxy for it, and the signals its objects send.
struct InterfaceInfo {
    IID iid;
    const char* name;
    std::vector<MethodInfo> methods;
    // A new proxy (one reference) for the remote object behind `channel`.
    IUnknown* (*makeProxy)(std::shared_ptr<Channel> channel);
    std::vector<SignalInfo> signals = {};
};

// Interfaces known to this process's transport.
void RegisterInterface(const InterfaceInfo* info);
const InterfaceInfo* FindInterface(REFIID iid);
std::vector<const InterfaceInfo*> RegisteredInterfaces();

// The base of every generated proxy: interfaces other than its own are asked of the remote object;
// late binding is not offered, as for every object of this runtime.
template <class I>
class Proxy : public Object<I, IProxyState> {
public:
    explicit Proxy(std::shared_ptr<Channel> channel, const InterfaceInfo& info)
        : channel_(std::move(channel)), info_(info)
    {
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        HRESULT hr = Object<I, IProxyState>::QueryInterface(riid, ppv);
        return hr == E_NOINTERFACE ? channel_->QueryInterface(riid, ppv) : hr;
    }

    bool Connected() override { return channel_->Connected(); }
    bool Address(std::string* bus, std::string* peer, std::string* path) override
    {
        return channel_->Address(bus, peer, path);
    }
    HRESULT Listen(const InterfaceInfo& info, size_t signal, SignalReceiver listener, std::function<void()>* stop) override
    {
        return channel_->Listen(info, signal, std::move(listener), stop);
    }

protected:
    // Forwards method `slot`; the last argument is the out parameter.
    template <class... Args>
    HRESULT Forward(size_t slot, Args... args)
    {
        auto all = std::forward_as_tuple(args...);
        constexpr size_t n = sizeof...(Args);
        auto* out = std::get<n - 1>(all);
        using R = std::remove_pointer_t<decltype(out)>;
        if (!out)
            return E_POINTER;
        Type<R>::Clear(out);
        auto write = [&](Writer& w) { return WriteIn(w, all, std::make_index_sequence<n - 1>()); };
        auto read = [&](Reader& r) {
            typename Type<R>::Holder h{};
            HRESULT hr = Type<R>::Read(r, &h);
            if (SUCCEEDED(hr))
                Take(h, out);
            return hr;
        };
        return channel_->Call(info_, slot, write, read);
    }

private:
    template <class Tuple, size_t... K>
    static HRESULT WriteIn(Writer& w, Tuple& all, std::index_sequence<K...>)
    {
        HRESULT hr = S_OK;
        (void)((SUCCEEDED(hr = Type<std::remove_cvref_t<std::tuple_element_t<K, Tuple>>>::Write(w, std::get<K>(all)))) &&
               ...);
        return hr;
    }
    static void Take(SHORT h, SHORT* out) { *out = h; }
    static void Take(LONG h, LONG* out) { *out = h; }
    static void Take(BStr& h, BSTR* out) { *out = h.Detach(); }
    static void Take(ComPtr<IDispatch>& h, IDispatch** out) { *out = h.Detach(); }

    std::shared_ptr<Channel> channel_;
    const InterfaceInfo& info_;
};

}  // namespace com::wire

COM_INTERFACE_ID(com::wire::IProxyState, "{6E3C0B52-8F4A-4D2B-9C71-3A5E2F0D8B14}");
