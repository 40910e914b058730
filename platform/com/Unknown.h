// SPDX-License-Identifier: AGPL-3.0-or-later
// IUnknown, IDispatch and the counted-reference smart pointer that all code uses instead of calling
// AddRef and Release by hand.
#pragma once

#include <utility>

#include "platform/com/Types.h"

namespace com {

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct ITypeInfo;
struct VARIANT;
struct DISPPARAMS;
struct EXCEPINFO;

// Dual interfaces derive from IDispatch. Callers of this runtime bind early, through the table of
// methods; late binding is not offered, and the methods below answer E_NOTIMPL.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

protected:
    ~IDispatch() = default;
};

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference of its own to p.
    ComPtr(T* p) noexcept : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& other) noexcept : ComPtr(static_cast<T*>(other.Get())) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }

    // Adopts a reference that the caller already owns.
    static ComPtr Adopt(T* p) noexcept
    {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    void Attach(T* p) noexcept
    {
        Reset();
        p_ = p;
    }
    [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }

    void Reset() noexcept
    {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // For out parameters: releases what is held first.
    T** ReleaseAndGetAddressOf() noexcept
    {
        Reset();
        return &p_;
    }
    void** ReleaseAndGetVoidAddressOf() noexcept { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

    template <class U>
    HRESULT As(ComPtr<U>* out) const noexcept
    {
        if (!p_)
            return E_POINTER;
        return p_->QueryInterface(IID_OF<U>, out->ReleaseAndGetVoidAddressOf());
    }

    // Copies a new reference into an out parameter.
    HRESULT CopyTo(T** out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = p_;
        if (p_)
            p_->AddRef();
        return S_OK;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace com

COM_INTERFACE_ID(com::IUnknown, "{00000000-0000-0000-C000-000000000046}");
COM_INTERFACE_ID(com::IDispatch, "{00020400-0000-0000-C000-000000000046}");
