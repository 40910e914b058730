// SPDX-License-Identifier: AGPL-3.0-or-later
// The base of the automation server components: a component that stands for one object of an
// automation server and connects to it by itself on first use.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/forms/Classes.h"

namespace forms {

enum TConnectKind { ckRunningOrNew, ckNewInstance, ckRunningInstance, ckRemote, ckAttachToInterface };

// One static record per component class.
struct TServerData {
    com::GUID ClassID;
    com::GUID IntfIID;
    com::GUID EventIID;
    std::int32_t Version;
    std::int32_t InstanceCount;
};

class TOleServer : public TComponent {
public:
    ~TOleServer() override;

    virtual void Connect() = 0;
    virtual void Disconnect() = 0;

    // Connects once the owner's settings are read, unless designing or AutoConnect is off.
    void Loaded() override;

    bool AutoConnect() const noexcept { return autoConnect_ && EffectiveConnectKind() != ckAttachToInterface; }
    void SetAutoConnect(bool value) noexcept { autoConnect_ = value; }
    TConnectKind ConnectKind() const noexcept { return connectKind_; }
    void SetConnectKind(TConnectKind value) noexcept { connectKind_ = value; }
    std::u16string RemoteMachineName;

    // A non-empty RemoteMachineName makes the kind ckRemote.
    TConnectKind EffectiveConnectKind() const noexcept
    {
        return RemoteMachineName.empty() ? connectKind_ : ckRemote;
    }

    const TServerData* ServerData() const noexcept { return FServerData; }

protected:
    explicit TOleServer(TComponent* AOwner);

    // Points FServerData at the class's record; the concrete class's constructor calls it.
    virtual void InitServerData() = 0;
    // Obtains the server object by the effective connect kind; raises the creation failure.
    virtual com::ComPtr<com::IUnknown> GetServer();

    TServerData* FServerData = nullptr;

private:
    [[noreturn]] void RaiseCreationFailure(com::HRESULT hr) const;

    bool autoConnect_ = false;
    TConnectKind connectKind_ = ckRunningOrNew;
};

}  // namespace forms
