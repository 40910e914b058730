// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/forms/OleServer.h"

#include "platform/forms/ComObj.h"

namespace forms {

// Connects a component to a COM server object. Loaded may trigger the subclass's Connect, and
// GetServer looks up or creates the object according to the effective connect kind. FServerData
// must be set before GetServer runs, because the class ID is read through it.
TOleServer::TOleServer(TComponent* AOwner) : TComponent(AOwner) {}

TOleServer::~TOleServer() = default;

void TOleServer::Loaded()
{
    TComponent::Loaded();
    if (!(ComponentState() & csDesigning) && AutoConnect())
        Connect();
}

void TOleServer::RaiseCreationFailure(com::HRESULT hr) const
{
    throw EOleSysError(OleErrorMessage(hr) + u", ClassID: " + com::GuidToU16String(FServerData->ClassID), hr);
}

com::ComPtr<com::IUnknown> TOleServer::GetServer()
{
    using namespace com;
    const CLSID& clsid = FServerData->ClassID;
    ComPtr<IUnknown> unknown;
    auto create = [&] {
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_OF<IUnknown>,
                                      unknown.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr))
            RaiseCreationFailure(hr);
    };
    switch (EffectiveConnectKind()) {
    case ckRunningOrNew:
        // Any lookup failure, not just a missing instance, leads to creation.
        if (FAILED(com::GetActiveObject(clsid, nullptr, unknown.ReleaseAndGetAddressOf())))
            create();
        break;
    case ckNewInstance:
        create();
        break;
    case ckRunningInstance:
        // There is no fallback to creation here: a failed lookup goes to OleCheck.
        OleCheck(com::GetActiveObject(clsid, nullptr, unknown.ReleaseAndGetAddressOf()));
        break;
    case ckRemote:
        // Creation on another machine is not offered by this runtime.
        RaiseCreationFailure(REGDB_E_CLASSNOTREG);
    // Nothing is looked up, so the caller receives a null pointer.
    case ckAttachToInterface:
        break;
    }
    return unknown;
}

}  // namespace forms
