// The document server's automation interfaces and their class and interface identifiers: what the
// viewer and the server share. The viewer's server components are in Folio_TLB.h.
#pragma once

#include "platform/com/com.h"

#include "Imports/Folio_TLB_Methods.h"

// Appends `extra` to a parenthesised list that may be empty: (a, b) -> (a, b, extra), () -> (extra).
#define FOLIO_TLB_UNPAREN(...) __VA_ARGS__
#define FOLIO_TLB_APPEND(extra, list) FOLIO_TLB_APPEND_I(extra, FOLIO_TLB_UNPAREN list)
#define FOLIO_TLB_APPEND_I(extra, ...) FOLIO_TLB_APPEND_II(extra, __VA_ARGS__)
#define FOLIO_TLB_APPEND_II(extra, ...) (__VA_ARGS__ __VA_OPT__(, ) extra)
// Puts `first` before a parenthesised list that is not empty: (a, b) -> (first, a, b).
#define FOLIO_TLB_PREPEND(first, list) FOLIO_TLB_PREPEND_I(first, FOLIO_TLB_UNPAREN list)
#define FOLIO_TLB_PREPEND_I(first, ...) (first, __VA_ARGS__)

namespace folio {

using com::BSTR;
using com::HRESULT;
using com::IDispatch;
using com::LONG;
using com::SHORT;
using com::VARIANT_BOOL;

#define FOLIO_TLB_DECLARE_METHOD(I, N, R, P, A) virtual HRESULT N FOLIO_TLB_APPEND(R* pResult, P) = 0;

struct CFolioApp : IDispatch {
    FOLIO_TLB_CFolioApp(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioApp() = default;
};
struct CFolioAVDoc : IDispatch {
    FOLIO_TLB_CFolioAVDoc(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioAVDoc() = default;
};
struct CFolioAVPageView : IDispatch {
    FOLIO_TLB_CFolioAVPageView(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioAVPageView() = default;
};
struct CFolioPDDoc : IDispatch {
    FOLIO_TLB_CFolioPDDoc(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioPDDoc() = default;
};

#undef FOLIO_TLB_DECLARE_METHOD

// Class identifiers of the server's objects.
inline constexpr com::CLSID CLASS_FolioApp = com::MakeGuid("{85DE1C45-2C66-101B-B02E-04021C009402}");
inline constexpr com::CLSID CLASS_FolioAVDoc = com::MakeGuid("{72498821-3203-101B-B02E-04021C009402}");
inline constexpr com::CLSID CLASS_FolioPDDoc = com::MakeGuid("{FF76CB60-2E68-101B-B02E-04021C009402}");
inline constexpr com::CLSID CLASS_FolioAVPageView = com::MakeGuid("{E0E2408B-F751-4C49-8543-A11266600EB6}");

// Makes the four interfaces known to the transport (proxies and method records). Idempotent; the
// components call it, and so does the server before it publishes its classes.
void RegisterFolioInterfaces();

}  // namespace folio

COM_INTERFACE_ID(folio::CFolioApp, "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}");
COM_INTERFACE_ID(folio::CFolioAVDoc, "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}");
COM_INTERFACE_ID(folio::CFolioPDDoc, "{9B4CD3E7-4981-101B-9CA8-9240CE2738AE}");
COM_INTERFACE_ID(folio::CFolioAVPageView, "{9B4CD3E9-4981-101B-9CA8-9240CE2738AE}");
