// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What the automation objects share: every method of an interface answers E_NOTIMPL with a
// description naming it until a concrete object overrides it, and failures become error info in
// one place.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/com.h"
#include "server/automation/WithoutDocument.h"
#include "server/document/ServerError.h"

#include <QString>

#include <functional>
#include <string_view>
#include <type_traits>

namespace folio::server {

inline constexpr std::u16string_view kErrorSource = u"folio-server";

// The language of the client whose call is being served, which its descriptions of failures are
// worded in. The entry point tells it from what the transport was told; a caller in this process
// (no transport) is the viewer's kind and gets Japanese.
inline std::function<Language()>& callerLanguage()
{
    static std::function<Language()> language;
    return language;
}

// Sets the thread's error info from `error`, worded for the caller and named, and answers its
// HRESULT.
inline com::HRESULT fail(const ServerError& error)
{
    const Language language = callerLanguage() ? callerLanguage()() : Language::Japanese;
    return com::ReportError(error.hresult, com::ErrorFields {std::u16string(kErrorSource),
                                                             describe(error, language).toStdU16String(), {}, 0,
                                                             error.name});
}

inline com::HRESULT fail(ServerErrc code, std::u16string_view method)
{
    return fail(makeError(code, {}, {QString::fromStdU16String(std::u16string(method))}));
}

// The guard of every method of the table: `answer` runs with what `document` points at; without
// one, the result is what the method's row says. The result starts empty either way.
template <WithoutDocument without, class Document, class R, class Answer>
com::HRESULT needsDocument(Document* document, R* result, Answer&& answer)
{
    *result = R {};
    if (document)
        return answer(*document);
    if constexpr (without == WithoutDocument::Fails) {
        return fail(makeError(ServerErrc::NoDocument));
    } else if constexpr (without == WithoutDocument::False) {
        static_assert(std::is_same_v<R, com::VARIANT_BOOL>, "only a VARIANT_BOOL answers false");
        *result = com::VARIANT_FALSE;
        return com::S_OK;
    } else {
        static_assert(std::is_same_v<R, com::LONG>, "only a LONG answers -1");
        *result = -1;
        return com::S_OK;
    }
}

inline com::HRESULT notImplemented(std::u16string_view method)
{
    return fail(ServerErrc::NotImplemented, method);
}

// A text argument as Qt's text.
inline QString text(com::BSTR b)
{
    const auto view = com::BstrView(b);
    return QString::fromUtf16(view.data(), static_cast<qsizetype>(view.size()));
}

inline com::VARIANT_BOOL truth(bool value)
{
    return value ? com::VARIANT_TRUE : com::VARIANT_FALSE;
}

// Hands out a new reference to `object` as the IDispatch of its interface I.
template <class I, class T>
com::HRESULT handOut(const com::ComPtr<T>& object, com::IDispatch** result)
{
    *result = nullptr;
    if (!object)
        return com::S_OK;
    return static_cast<I*>(object.Get())->QueryInterface(com::IID_OF<com::IDispatch>, reinterpret_cast<void**>(result));
}

template <class I>
class Automation;

#define FOLIO_SERVER_NOT_IMPLEMENTED(I, N, R, P, A) \
    com::HRESULT N FOLIO_TLB_APPEND(R* pResult, P) override { return notImplemented(u"" #I "." #N); }

#define FOLIO_SERVER_AUTOMATION(I)                             \
    template <>                                                \
    class Automation<I> : public com::Object<I> {              \
    public:                                                    \
        FOLIO_TLB_##I(FOLIO_SERVER_NOT_IMPLEMENTED)            \
    }

FOLIO_SERVER_AUTOMATION(CFolioApp);
FOLIO_SERVER_AUTOMATION(CFolioAVDoc);
FOLIO_SERVER_AUTOMATION(CFolioAVPageView);
FOLIO_SERVER_AUTOMATION(CFolioPDDoc);
FOLIO_SERVER_AUTOMATION(CFolioRect);
FOLIO_SERVER_AUTOMATION(CFolioPoint);
FOLIO_SERVER_AUTOMATION(CFolioPDPage);
FOLIO_SERVER_AUTOMATION(CFolioTextSelect);

#undef FOLIO_SERVER_AUTOMATION
#undef FOLIO_SERVER_NOT_IMPLEMENTED

} // namespace folio::server
