// SPDX-License-Identifier: AGPL-3.0-or-later
// The base of the automation server components: a component that stands for one object of an
// automation server and connects to it by itself on first use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/forms/Classes.h"

namespace com::wire {
class Reader;
}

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

// How the components' events reach their handlers: the application installs a poster that runs
// each event later from its event loop, as a handler of its own (never inside another handler's
// outgoing call). Without a poster, components hear nothing.
using TEventPoster = void (*)(std::function<void()> event);
void SetEventPoster(TEventPoster poster);
TEventPoster EventPoster();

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

    // Listens to signal `name` of `object`'s interface `iid` while the component holds the object:
    // `read` reads the signal's arguments and answers the call of the component's handler (empty
    // for none), which the event poster runs later, unless the component has let go of the object
    // by then. An object that cannot be listened to leaves the component without that event, and
    // working otherwise.
    void ListenTo(com::IUnknown* object, com::REFIID iid, const char* name,
                  std::function<std::function<void()>(com::wire::Reader&)> read);
    // Ends every listening; events already posted are dropped.
    void StopListening();

private:
    std::vector<std::function<void()>> listening_;
    std::shared_ptr<int> listeningToken_ = std::make_shared<int>(0);

    [[noreturn]] void RaiseCreationFailure(com::HRESULT hr) const;

    bool autoConnect_ = false;
    TConnectKind connectKind_ = ckRunningOrNew;
};

}  // namespace forms
