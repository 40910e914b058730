// The document server's automation interfaces, their class and interface identifiers, and the
// four server components through which the viewer reaches them.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/forms/ComObj.h"
#include "platform/forms/OleServer.h"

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

// The value a forwarding operation answers for a method's result type.
template <class R>
struct ComponentResultOf {
    using type = R;
};
template <>
struct ComponentResultOf<BSTR> {
    using type = com::BStr;
};
template <>
struct ComponentResultOf<IDispatch*> {
    using type = com::ComPtr<IDispatch>;
};
template <class R>
using ComponentResult = typename ComponentResultOf<R>::type;

#define FOLIO_TLB_DECLARE_OPERATION(I, N, R, P, A) ComponentResult<R> N P;

// The four components are built alike: they differ in their interface, their server data record,
// their operations and the line number of their assertion.
#define FOLIO_TLB_COMPONENT_CLASS(Class, Interface)                                              \
    class Class : public forms::TOleServer {                                                     \
    public:                                                                                      \
        explicit Class(forms::TComponent* AOwner);                                               \
        ~Class() override;                                                                       \
                                                                                                 \
        void Connect() override;                                                                 \
        void ConnectTo(Interface* svrIntf);                                                      \
        void Disconnect() override;                                                              \
        /* Connects first when nothing is held. */                                               \
        com::ComPtr<Interface> DefaultInterface();                                               \
                                                                                                 \
        static forms::TServerData ServerDataRecord;                                                       \
                                                                                                 \
        FOLIO_TLB_##Interface(FOLIO_TLB_DECLARE_OPERATION)                                       \
                                                                                                 \
    protected:                                                                                   \
        void InitServerData() override;                                                          \
                                                                                                 \
    private:                                                                                     \
        com::ComPtr<Interface> FIntf;                                                            \
    }

FOLIO_TLB_COMPONENT_CLASS(TFolioApp, CFolioApp);
FOLIO_TLB_COMPONENT_CLASS(TFolioAVDoc, CFolioAVDoc);
FOLIO_TLB_COMPONENT_CLASS(TFolioAVPageView, CFolioAVPageView);
FOLIO_TLB_COMPONENT_CLASS(TFolioPDDoc, CFolioPDDoc);

#undef FOLIO_TLB_COMPONENT_CLASS
#undef FOLIO_TLB_DECLARE_OPERATION

// The source location that the components' assertion names.
inline constexpr const char16_t* kFolioTlbSource = u"Imports/Folio_TLB.cpp";

}  // namespace folio

COM_INTERFACE_ID(folio::CFolioApp, "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}");
COM_INTERFACE_ID(folio::CFolioAVDoc, "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}");
COM_INTERFACE_ID(folio::CFolioPDDoc, "{9B4CD3E7-4981-101B-9CA8-9240CE2738AE}");
COM_INTERFACE_ID(folio::CFolioAVPageView, "{9B4CD3E9-4981-101B-9CA8-9240CE2738AE}");
