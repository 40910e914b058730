// SPDX-License-Identifier: AGPL-3.0-or-later
// The framework's automation failures: how failure codes become exceptions, and their messages.
#pragma once

#include <string>

#include "platform/com/Messages.h"
#include "platform/com/com.h"
#include "platform/forms/SysUtils.h"

namespace forms {

// A failure code of the automation runtime.
class EOleSysError : public Exception {
public:
    EOleSysError(std::u16string message, com::HRESULT errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    com::HRESULT ErrorCode;
};

// A failed call into an automation object, with the error information the object gave.
class EOleException : public EOleSysError {
public:
    EOleException(std::u16string message, com::HRESULT errorCode, std::u16string source, std::u16string helpFile,
                  com::DWORD helpContext)
        : EOleSysError(std::move(message), errorCode),
          Source(std::move(source)),
          HelpFile(std::move(helpFile)),
          HelpContext(helpContext)
    {
    }
    std::u16string Source;
    std::u16string HelpFile;
    com::DWORD HelpContext;
};

// The HRESULT that a call failure with this code is silent for: the handler ends, nothing is shown.
constexpr com::HRESULT kSilentAbortCode = com::MakeHResult(0xA0004004);

// Removes trailing characters of code 0 to 32 and ".".
std::u16string TrimTrailingBlanksAndPeriods(std::u16string text);

// The system's text for a code, trimmed; empty when the system has none.
std::u16string SysErrorMessage(com::HRESULT hr);

// The system's text for a code, else "OLE エラー XXXXXXXX".
std::u16string OleErrorMessage(com::HRESULT hr);

// Raises EOleSysError for a failure code; does nothing for success.
void OleCheck(com::HRESULT hr);

// Raises the failure of a call that answered hr (negative), from the thread's error information:
// EAbort for kSilentAbortCode, otherwise EOleException.
[[noreturn]] void RaiseCallFailure(com::HRESULT hr);

// What a method call's HRESULT turns into: nothing on success, RaiseCallFailure otherwise.
inline void CheckCall(com::HRESULT hr)
{
    if (com::FAILED(hr))
        RaiseCallFailure(hr);
}

// Turns an object reference into interface I: null gives null; an object that does not answer I
// raises EIntfCastError.
template <class I>
com::ComPtr<I> IntfCast(com::IUnknown* object)
{
    com::ComPtr<I> result;
    if (object && com::FAILED(object->QueryInterface(com::IID_OF<I>, result.ReleaseAndGetVoidAddressOf())))
        throw EIntfCastError(com::MessageOf(com::Message::InterfaceNotSupported).text);
    return result;
}

}  // namespace forms
