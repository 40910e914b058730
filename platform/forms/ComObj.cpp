// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/ComObj.h"

#include <cstdio>

namespace forms {

std::u16string TrimTrailingBlanksAndPeriods(std::u16string text)
{
    // Codes up to 32 include the carriage return and line feed that end system messages: "Not
    // found.\r\n" becomes "Not found". A text of nothing but blanks and periods comes out empty.
    while (!text.empty() && (text.back() <= 32 || text.back() == u'.'))
        text.pop_back();
    return text;
}

std::u16string SysErrorMessage(com::HRESULT hr)
{
    char16_t buffer[512];
    com::DWORD n = com::FormatMessageW(com::FORMAT_MESSAGE_FROM_SYSTEM | com::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<com::DWORD>(hr), 0, buffer, 512, nullptr);
    // n is 0 when the system has no text, which makes the string empty and sends OleErrorMessage
    // to its fallback.
    return TrimTrailingBlanksAndPeriods(std::u16string(buffer, n));
}

std::u16string OleErrorMessage(com::HRESULT hr)
{
    std::u16string text = SysErrorMessage(hr);
    if (!text.empty())
        return text;
    // The framework's formatter writes hexadecimal digits in upper case.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.8X", static_cast<unsigned>(hr));
    return com::MessageOf(com::Message::OleError).text + com::FromUtf8(digits);
}

void OleCheck(com::HRESULT hr)
{
    if (com::FAILED(hr))
        throw EOleSysError(OleErrorMessage(hr), hr);
}

void RaiseCallFailure(com::HRESULT hr)
{
    com::ErrorFields fields;
    // Read before the code is examined, since both exceptions below carry the description.
    com::TakeErrorInfo(&fields);
    if (hr == kSilentAbortCode)
        throw EAbort(fields.description);
    // A description that trims to nothing counts as missing, so the exception gets the text for
    // the code instead.
    std::u16string message = TrimTrailingBlanksAndPeriods(fields.description);
    if (message.empty())
        message = OleErrorMessage(hr);
    throw EOleException(std::move(message), hr, std::move(fields.source), std::move(fields.helpFile),
                        fields.helpContext);
}

}  // namespace forms
