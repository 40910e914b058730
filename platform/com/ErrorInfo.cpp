// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/ErrorInfo.h"

#include "platform/com/Object.h"

namespace com {
namespace {

// Keeps one error description per thread: a failing method leaves its source, text, help file,
// help context and name there, and whoever handles the HRESULT collects them. ReportError fills a
// new object and puts it in the thread's slot, replacing what was there; TakeErrorInfo goes
// through GetErrorInfo, which empties the slot, and copies the fields out. A description must be
// collected on the thread that reported it, and only the first reader gets it.
class ErrorObject final : public Object<IErrorInfo, ICreateErrorInfo, IErrorName> {
public:
    HRESULT GetGUID(GUID* p) override { return p ? (*p = guid_, S_OK) : E_POINTER; }
    HRESULT GetSource(BSTR* p) override { return Copy(source_, p); }
    HRESULT GetDescription(BSTR* p) override { return Copy(description_, p); }
    HRESULT GetHelpFile(BSTR* p) override { return Copy(helpFile_, p); }
    HRESULT GetHelpContext(DWORD* p) override { return p ? (*p = helpContext_, S_OK) : E_POINTER; }

    HRESULT SetGUID(REFGUID g) override { guid_ = g; return S_OK; }
    HRESULT SetSource(LPCOLESTR s) override { return Set(source_, s); }
    HRESULT SetDescription(LPCOLESTR s) override { return Set(description_, s); }
    HRESULT SetHelpFile(LPCOLESTR s) override { return Set(helpFile_, s); }
    HRESULT SetHelpContext(DWORD c) override { helpContext_ = c; return S_OK; }

    HRESULT GetName(std::string* name) override { return name ? (*name = name_, S_OK) : E_POINTER; }

    // Leaves guid_ alone, so an object filled only from here answers GetGUID with the zero GUID.
    void SetAll(const ErrorFields& f)
    {
        source_ = f.source;
        description_ = f.description;
        helpFile_ = f.helpFile;
        helpContext_ = f.helpContext;
        name_ = f.name;
    }

private:
    // The caller owns the BSTR. The length is passed explicitly, so embedded NULs survive, and an
    // empty field yields an allocated empty string, not null.
    static HRESULT Copy(const std::u16string& s, BSTR* p)
    {
        if (!p)
            return E_POINTER;
        *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return *p ? S_OK : E_OUTOFMEMORY;
    }
    // Null clears the field. Other input is read up to its first NUL, unlike SetAll, which copies
    // whole strings.
    static HRESULT Set(std::u16string& field, LPCOLESTR s)
    {
        field = s ? std::u16string(s) : std::u16string();
        return S_OK;
    }

    GUID guid_{};
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
    std::string name_;
};

// The thread's slot. Reading it takes it.
thread_local ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo)
{
    if (!pperrinfo)
        return E_POINTER;
    auto error = Make<ErrorObject>();
    *pperrinfo = ComPtr<ICreateErrorInfo>(static_cast<ICreateErrorInfo*>(error.Get())).Detach();
    return S_OK;
}

// Null empties the slot. The slot holds its own reference, so the caller keeps its own.
HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo)
{
    t_errorInfo = ComPtr<IErrorInfo>(perrinfo);
    return S_OK;
}

// Detach hands the slot's reference to the caller; a second call in a row gives null and S_FALSE.
HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo)
{
    if (!pperrinfo)
        return E_POINTER;
    *pperrinfo = t_errorInfo.Detach();
    return *pperrinfo ? S_OK : S_FALSE;
}

HRESULT ReportError(HRESULT hr, const ErrorFields& fields)
{
    auto error = Make<ErrorObject>();
    error->SetAll(fields);
    t_errorInfo = ComPtr<IErrorInfo>(static_cast<IErrorInfo*>(error.Get()));
    // Handed back unchanged, so a failing method can report and return in one statement.
    return hr;
}

HRESULT ReportError(HRESULT hr, std::u16string_view source, std::u16string_view description)
{
    return ReportError(hr, ErrorFields{std::u16string(source), std::u16string(description), {}, 0});
}

// The slot is emptied even when `fields` is null, which discards a stale description.
bool TakeErrorInfo(ErrorFields* fields)
{
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.ReleaseAndGetAddressOf()) != S_OK || !info)
        return false;
    BStr source, description, helpFile;
    DWORD context = 0;
    info->GetSource(source.ReleaseAndGetAddressOf());
    info->GetDescription(description.ReleaseAndGetAddressOf());
    info->GetHelpFile(helpFile.ReleaseAndGetAddressOf());
    info->GetHelpContext(&context);
    std::string name;
    // SetErrorInfo accepts any IErrorInfo, so the name is optional: without IErrorName it stays
    // empty.
    ComPtr<IErrorName> named;
    if (SUCCEEDED(info->QueryInterface(IID_OF<IErrorName>, named.ReleaseAndGetVoidAddressOf())) && named)
        named->GetName(&name);
    if (fields)
        *fields = ErrorFields{source.Str(), description.Str(), helpFile.Str(), context, std::move(name)};
    return true;
}

}  // namespace com
