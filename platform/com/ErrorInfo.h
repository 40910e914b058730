// SPDX-License-Identifier: AGPL-3.0-or-later
// Error information: a failing method describes its failure in an error object that it hands to
// SetErrorInfo; the caller takes it with GetErrorInfo. Each thread has one slot, and reading it
// empties it.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/BStr.h"
#include "platform/com/Unknown.h"

namespace com {

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPCOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPCOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPCOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// S_FALSE and a null *pperrinfo when the thread holds none.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

// The four fields of an error object, read in one go, and the failure's name for other processes.
struct ErrorFields {
    std::u16string source;
    std::u16string description;
    std::u16string helpFile;
    DWORD helpContext = 0;
    // A D-Bus error name that says what failed ("Folio.Error.NoDocument"); empty: the transport
    // names the failure by its code.
    std::string name = {};
};

// What this runtime's error objects answer besides IErrorInfo: the failure's name.
struct IErrorName : IUnknown {
    virtual HRESULT GetName(std::string* name) = 0;

protected:
    ~IErrorName() = default;
};

// Sets the thread's error info from the fields and returns hr, so that a method can end with
// `return ReportError(E_INVALIDARG, u"Folio.Server", u"...")`.
HRESULT ReportError(HRESULT hr, const ErrorFields& fields);
HRESULT ReportError(HRESULT hr, std::u16string_view source, std::u16string_view description);

// Takes the thread's error info, if any, and reads its fields.
bool TakeErrorInfo(ErrorFields* fields);

}  // namespace com

COM_INTERFACE_ID(com::IErrorInfo, "{1CF2B120-547D-101B-8E65-08002B2BD119}");
COM_INTERFACE_ID(com::ICreateErrorInfo, "{22F03340-547D-101B-8E65-08002B2BD119}");
COM_INTERFACE_ID(com::IErrorName, "{5B0E7C1A-3D94-4F26-A8B1-6C2D9E04F713}");
