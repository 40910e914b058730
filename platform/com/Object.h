// SPDX-License-Identifier: AGPL-3.0-or-later
// A base for objects implemented in C++: reference counting, QueryInterface over the listed
// interfaces (each derived from IDispatch or IUnknown), and IDispatch's late-binding methods
// answering E_NOTIMPL.
//
//   class Document final : public com::Object<CFolioPDDoc> { ... };
//   com::ComPtr<CFolioPDDoc> doc = com::Make<Document>(args...);
#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/Unknown.h"

namespace com {

namespace detail {

// The listed interfaces as bases. Where one of them is a dual interface, IDispatch's late-binding
// methods are declared here, answering E_NOTIMPL, so that they override IDispatch's in every dual
// interface listed and are declared only where there is an IDispatch to override.
template <bool HasDispatch, class... Interfaces>
class InterfaceBases : public Interfaces... {};

template <class... Interfaces>
class InterfaceBases<true, Interfaces...> : public Interfaces... {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (pctinfo)
            *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
};

}  // namespace detail

template <class... Interfaces>
class Object : public detail::InterfaceBases<(std::is_base_of_v<IDispatch, Interfaces> || ...), Interfaces...> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_OF<IUnknown>)
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        else if (riid == IID_OF<IDispatch> && kHasDispatch)
            *ppv = AsDispatch();
        else
            (void)((riid == IID_OF<Interfaces> ? (*ppv = static_cast<Interfaces*>(this), true) : false) || ...);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

protected:
    Object() = default;
    virtual ~Object() = default;

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    static constexpr bool kHasDispatch = (std::is_base_of_v<IDispatch, Interfaces> || ...);

    IDispatch* AsDispatch()
    {
        IDispatch* d = nullptr;
        (void)((std::is_base_of_v<IDispatch, Interfaces> ? (d = DispatchOf<Interfaces>(), true) : false) || ...);
        return d;
    }
    template <class I>
    IDispatch* DispatchOf()
    {
        if constexpr (std::is_base_of_v<IDispatch, I>)
            return static_cast<IDispatch*>(static_cast<I*>(this));
        else
            return nullptr;
    }

    std::atomic<ULONG> refs_{0};
};

template <class T, class... Args>
ComPtr<T> Make(Args&&... args)
{
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace com
