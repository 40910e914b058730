// SPDX-License-Identifier: AGPL-3.0-or-later
// The server components, derived from the method lists in Folio_TLB_Methods.h.
#include "Imports/Folio_TLB.h"

#include "platform/com/Marshal.h"

namespace folio {
namespace {

// --- Forwarding operations -------------------------------------------------------------------

// The place for a method's result, emptied before the call.
template <class R>
struct ResultSlot {
    // Value-initialised, so a SHORT, LONG or VARIANT_BOOL starts at 0. A method that reports
    // success without writing its out-parameter then yields 0 or false, not an indeterminate
    // value.
    R value{};
    R* Address() { return &value; }
    // A plain copy is enough here, because the number types own nothing. Result types that carry
    // ownership need a specialization of their own.
    R Take() { return value; }
};
// A BSTR out-parameter is allocated by the callee and freed by the caller. The general slot would
// hand on a bare pointer that nobody frees, so this one keeps the text in an owner. What Take
// returns must match ComponentResult<BSTR>, since the forwarding operations return it directly.
template <>
struct ResultSlot<BSTR> {
    com::BStr value;
    // The callee overwrites the pointer without looking at it, so text still held at that moment
    // would leak; the owner therefore lets go first.
    BSTR* Address() { return value.ReleaseAndGetAddressOf(); }
    // The member has to be moved explicitly, as returning it by name would copy it. The text
    // leaves the slot, so Take is meant to be called once, after the call has succeeded.
    com::BStr Take() { return std::move(value); }
};
// By COM's rules an object reference comes back already counted for the caller. The smart pointer
// adopts that count and releases it on every path, including when an exception leaves the
// operation after the method has filled the slot.
template <>
struct ResultSlot<IDispatch*> {
    com::ComPtr<IDispatch> value;
    // The address of the bare pointer is passed, so the callee's count is taken over as it is; a
    // further AddRef here would keep the object alive for good.
    IDispatch** Address() { return value.ReleaseAndGetAddressOf(); }
    // Moving passes the one count on to the caller, with no extra AddRef and Release.
    com::ComPtr<IDispatch> Take() { return std::move(value); }
};

// Never returns, so DefaultInterface can hand out FIntf after this check knowing that it is not
// null. The line is a number given by each component, not the place of the throw.
[[noreturn]] void RaiseNotConnected(int line)
{
    // The assertion that DefaultInterface raises when the component holds nothing after connecting.
    std::u16string message = com::MessageOf(com::Message::NotConnected).text;
    // Builds the suffix that follows the message text; for TFolioApp it reads "
    // (Imports/Folio_TLB.cpp, 2044 行)".
    message += u" (";
    message += kFolioTlbSource;
    message += u", ";
    message += com::FromUtf8(std::to_string(line));
    message += u" 行)";
    throw forms::EAssertionFailed(std::move(message));
}

}  // namespace

// Each signal whose event is set is listened to; its arguments are read when it comes and handed
// to the event when the event loop runs it.
#define FOLIO_TLB_LISTEN(I, N, P, A)                                                                 \
    if (On##N)                                                                                      \
        ListenTo(FIntf.Get(), com::IID_OF<I>, #N, [this](com::wire::Reader& r) {                    \
            return com::wire::SignalArguments<void P>::Bind(r, [this](auto... args) {              \
                if (On##N)                                                                          \
                    On##N(this, args...);                                                           \
            });                                                                                     \
        });

// Defines one component around FIntf, which is empty while disconnected. InitServerData must run
// before the count is raised, because it sets FServerData; the record is static, so InstanceCount
// covers all live instances of the class. Connect does nothing while FIntf is set, which is why
// DefaultInterface disconnects a dead reference first. Without a server Connect stays silent and
// leaves FIntf empty; only DefaultInterface raises. ConnectTo with null just disconnects. Events
// are registered while connecting, so one set later is not heard until the next connection; each
// is tested again when run, as it may have been cleared meanwhile.
#define FOLIO_TLB_COMPONENT(Class, Interface, ClassIdValue, AssertLine)                            \
    forms::TServerData Class::ServerDataRecord = {ClassIdValue, com::IID_OF<Interface>, com::GUID_NULL, \
                                                   500, 0};                                         \
                                                                                                    \
    Class::Class(forms::TComponent* AOwner) : TOleServer(AOwner)                                    \
    {                                                                                               \
        RegisterFolioInterfaces();                                                                  \
        InitServerData();                                                                           \
        ++FServerData->InstanceCount;                                                               \
    }                                                                                               \
                                                                                                    \
    Class::~Class()                                                                                 \
    {                                                                                               \
        Disconnect();                                                                               \
        --FServerData->InstanceCount;                                                               \
    }                                                                                               \
                                                                                                    \
    void Class::InitServerData() { FServerData = &ServerDataRecord; }                               \
                                                                                                    \
    void Class::Connect()                                                                           \
    {                                                                                               \
        if (FIntf)                                                                                  \
            return;                                                                                 \
        com::ComPtr<com::IUnknown> punk = GetServer();                                              \
        if (punk)                                                                                   \
            FIntf = forms::IntfCast<Interface>(punk.Get());                                         \
        ConnectEvents();                                                                            \
    }                                                                                               \
                                                                                                    \
    void Class::ConnectTo(Interface* svrIntf)                                                       \
    {                                                                                               \
        /* Held before letting go, so that the same object given again survives. */                \
        com::ComPtr<Interface> keep(svrIntf);                                                       \
        Disconnect();                                                                               \
        FIntf = std::move(keep);                                                                    \
        ConnectEvents();                                                                            \
    }                                                                                               \
                                                                                                    \
    void Class::Disconnect()                                                                        \
    {                                                                                               \
        StopListening();                                                                            \
        FIntf.Reset();                                                                              \
    }                                                                                               \
                                                                                                    \
    void Class::ConnectEvents()                                                                     \
    {                                                                                               \
        if (!FIntf)                                                                                 \
            return;                                                                                 \
        FOLIO_TLB_##Interface##_SIGNALS(FOLIO_TLB_LISTEN)                                           \
    }                                                                                               \
                                                                                                    \
    com::ComPtr<Interface> Class::DefaultInterface()                                                \
    {                                                                                               \
        /* A reference whose server has gone is let go: this operation connects anew. */            \
        if (FIntf && !com::CoIsHandlerConnected(FIntf.Get()))                                       \
            Disconnect();                                                                           \
        if (!FIntf)                                                                                 \
            Connect();                                                                              \
        if (!FIntf)                                                                                 \
            RaiseNotConnected(AssertLine);                                                          \
        return FIntf;                                                                               \
    }

// The last argument is the line that the assertion reports; it is fixed and does not follow edits
// to this file. The operations further down come from the method lists: GetNumAVDocs, with result
// LONG, becomes TFolioApp::GetNumAVDocs(), which passes the slot's address as the last argument
// and returns the LONG. The per-class macros exist to replace the interface name in each entry
// with the component's class. Every operation asks DefaultInterface anew, so it may connect or
// raise before the call, and its local reference keeps the object held until the call is over,
// even if the component disconnects during it.
FOLIO_TLB_COMPONENT(TFolioApp, CFolioApp, CLASS_FolioApp, 2044)
FOLIO_TLB_COMPONENT(TFolioAVDoc, CFolioAVDoc, CLASS_FolioAVDoc, 2281)
FOLIO_TLB_COMPONENT(TFolioAVPageView, CFolioAVPageView, CLASS_FolioAVPageView, 2509)
FOLIO_TLB_COMPONENT(TFolioPDDoc, CFolioPDDoc, CLASS_FolioPDDoc, 2681)

#define FOLIO_TLB_OP_TFolioApp(I, N, R, P, A) FOLIO_TLB_OP(TFolioApp, N, R, P, A)
#define FOLIO_TLB_OP_TFolioAVDoc(I, N, R, P, A) FOLIO_TLB_OP(TFolioAVDoc, N, R, P, A)
#define FOLIO_TLB_OP_TFolioAVPageView(I, N, R, P, A) FOLIO_TLB_OP(TFolioAVPageView, N, R, P, A)
#define FOLIO_TLB_OP_TFolioPDDoc(I, N, R, P, A) FOLIO_TLB_OP(TFolioPDDoc, N, R, P, A)
#define FOLIO_TLB_OP(Class, N, R, P, A)                                   \
    ComponentResult<R> Class::N P                                         \
    {                                                                     \
        auto intf = DefaultInterface();                                   \
        ResultSlot<R> result;                                             \
        forms::CheckCall(intf->N FOLIO_TLB_APPEND(result.Address(), A));  \
        return result.Take();                                             \
    }

FOLIO_TLB_CFolioApp(FOLIO_TLB_OP_TFolioApp)
FOLIO_TLB_CFolioAVDoc(FOLIO_TLB_OP_TFolioAVDoc)
FOLIO_TLB_CFolioAVPageView(FOLIO_TLB_OP_TFolioAVPageView)
FOLIO_TLB_CFolioPDDoc(FOLIO_TLB_OP_TFolioPDDoc)

}  // namespace folio
