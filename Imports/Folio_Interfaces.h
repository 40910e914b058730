// SPDX-License-Identifier: AGPL-3.0-or-later
// The document server's automation interfaces and their class and interface identifiers: what the
// viewer and the server share. The viewer's server components are in Folio_TLB.h.
#pragma once

#include "platform/com/com.h"

#include "Imports/Folio_Codes.h"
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
struct CFolioRect : IDispatch {
    FOLIO_TLB_CFolioRect(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioRect() = default;
};
struct CFolioPoint : IDispatch {
    FOLIO_TLB_CFolioPoint(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioPoint() = default;
};
struct CFolioPDPage : IDispatch {
    FOLIO_TLB_CFolioPDPage(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioPDPage() = default;
};
struct CFolioTextSelect : IDispatch {
    FOLIO_TLB_CFolioTextSelect(FOLIO_TLB_DECLARE_METHOD)
protected:
    ~CFolioTextSelect() = default;
};

#undef FOLIO_TLB_DECLARE_METHOD

// What a server object calls to send its interface's signals (the lists in Folio_TLB_Methods.h):
// CFolioAVDocSignals::PageChanged(view, page, count) tells every listener in another process. A
// signal from an object that no other process holds reaches nobody (S_FALSE).
#define FOLIO_TLB_DECLARE_SIGNAL(I, N, P, A) static HRESULT N FOLIO_TLB_PREPEND(com::IUnknown* source, P);
#define FOLIO_TLB_SIGNALS_OF(I)                 \
    struct I##Signals {                         \
        FOLIO_TLB_##I##_SIGNALS(FOLIO_TLB_DECLARE_SIGNAL) \
    };
FOLIO_TLB_SIGNALS_OF(CFolioApp)
FOLIO_TLB_SIGNALS_OF(CFolioAVDoc)
FOLIO_TLB_SIGNALS_OF(CFolioAVPageView)
FOLIO_TLB_SIGNALS_OF(CFolioPDDoc)
FOLIO_TLB_SIGNALS_OF(CFolioRect)
FOLIO_TLB_SIGNALS_OF(CFolioPoint)
FOLIO_TLB_SIGNALS_OF(CFolioTextSelect)
FOLIO_TLB_SIGNALS_OF(CFolioPDPage)
#undef FOLIO_TLB_SIGNALS_OF
#undef FOLIO_TLB_DECLARE_SIGNAL

// The server's classes, one row each: the class, its identifier, its interface and that interface's
// identifier. Everything else that names a class comes from here: the CLASS_ constants and
// interface identifiers below, the class's name on the bus (com::bus::ClassBusName of its
// identifier) and the D-Bus service files, which the build writes from kFolioClasses
// (packaging/dbus).
#define FOLIO_TLB_CLASSES(X)                                                                                    \
    X(FolioApp, "{85DE1C45-2C66-101B-B02E-04021C009402}", CFolioApp, "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}")   \
    X(FolioAVDoc, "{72498821-3203-101B-B02E-04021C009402}", CFolioAVDoc, "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}") \
    X(FolioPDDoc, "{FF76CB60-2E68-101B-B02E-04021C009402}", CFolioPDDoc, "{9B4CD3E7-4981-101B-9CA8-9240CE2738AE}") \
    X(FolioAVPageView, "{E0E2408B-F751-4C49-8543-A11266600EB6}", CFolioAVPageView,                              \
      "{9B4CD3E9-4981-101B-9CA8-9240CE2738AE}")                                                                \
    X(FolioRect, "{F4B7874A-161F-4D67-9DFC-6072DEC0B982}", CFolioRect, "{24DCB55C-B62A-4715-B733-DEE091591CCB}") \
    X(FolioPoint, "{FA751ABE-8175-471C-8332-BF7445CCAED1}", CFolioPoint, "{0342A691-4BD7-44D3-821C-6A6A34CD9698}")

// The interfaces that no class makes, one row each: the interface and its identifier. Their objects
// come only from methods of the others (CreateTextSelect gives a CFolioTextSelect); everything that
// serves, declares or describes an interface takes these rows as well as the classes' above.
#define FOLIO_TLB_OBJECT_INTERFACES(Y) \
    Y(CFolioTextSelect, "{13CB0299-EE02-495E-8872-4398FFEA7ACB}") \
    Y(CFolioPDPage, "{370FFBA1-02A8-4E9A-A0C0-D3DE072960B4}")

#define FOLIO_TLB_CLASS_ID(Name, Clsid, Interface, Iid) inline constexpr com::CLSID CLASS_##Name = com::MakeGuid(Clsid);
FOLIO_TLB_CLASSES(FOLIO_TLB_CLASS_ID)
#undef FOLIO_TLB_CLASS_ID

struct FolioClass {
    const char* name;
    com::CLSID clsid;
    const char* interfaceName;
    com::IID iid;
};
#define FOLIO_TLB_CLASS_ROW(Name, Clsid, Interface, Iid) {#Name, com::MakeGuid(Clsid), #Interface, com::MakeGuid(Iid)},
inline constexpr FolioClass kFolioClasses[] = {FOLIO_TLB_CLASSES(FOLIO_TLB_CLASS_ROW)};
#undef FOLIO_TLB_CLASS_ROW

// Makes the interfaces known to the transport (proxies and method records). Idempotent; the
// components call it, and so does the server before it publishes its classes.
void RegisterFolioInterfaces();

}  // namespace folio

#define FOLIO_TLB_INTERFACE_ID(Name, Clsid, Interface, Iid) COM_INTERFACE_ID(folio::Interface, Iid);
#define FOLIO_TLB_OBJECT_INTERFACE_ID(Interface, Iid) COM_INTERFACE_ID(folio::Interface, Iid);
FOLIO_TLB_CLASSES(FOLIO_TLB_INTERFACE_ID)
FOLIO_TLB_OBJECT_INTERFACES(FOLIO_TLB_OBJECT_INTERFACE_ID)
#undef FOLIO_TLB_OBJECT_INTERFACE_ID
#undef FOLIO_TLB_INTERFACE_ID
