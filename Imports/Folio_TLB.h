// SPDX-License-Identifier: AGPL-3.0-or-later
// The four server components through which the viewer reaches the document server's objects.
#pragma once

#include <cstdint>
#include <functional>

#include "Imports/Folio_Interfaces.h"
#include "platform/forms/ComObj.h"
#include "platform/forms/OleServer.h"

namespace folio {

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
// An event for each signal of the interface, On<Signal>(Sender, arguments...): set before the
// component connects, it is called from the event loop for each signal that the held object sends.
#define FOLIO_TLB_DECLARE_EVENT(I, N, P, A) std::function<void FOLIO_TLB_PREPEND(forms::TComponent* Sender, P)> On##N;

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
        FOLIO_TLB_##Interface##_SIGNALS(FOLIO_TLB_DECLARE_EVENT)                                 \
                                                                                                 \
    protected:                                                                                   \
        void InitServerData() override;                                                          \
                                                                                                 \
    private:                                                                                     \
        /* Listens to the held object's signals whose events are set. */                        \
        void ConnectEvents();                                                                    \
        com::ComPtr<Interface> FIntf;                                                            \
    }

FOLIO_TLB_COMPONENT_CLASS(TFolioApp, CFolioApp);
FOLIO_TLB_COMPONENT_CLASS(TFolioAVDoc, CFolioAVDoc);
FOLIO_TLB_COMPONENT_CLASS(TFolioAVPageView, CFolioAVPageView);
FOLIO_TLB_COMPONENT_CLASS(TFolioPDDoc, CFolioPDDoc);

#undef FOLIO_TLB_COMPONENT_CLASS
#undef FOLIO_TLB_DECLARE_OPERATION
#undef FOLIO_TLB_DECLARE_EVENT

// The source location that the components' assertion names.
inline constexpr const char16_t* kFolioTlbSource = u"Imports/Folio_TLB.cpp";

}  // namespace folio
