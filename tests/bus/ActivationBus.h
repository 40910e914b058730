// SPDX-License-Identifier: AGPL-3.0-or-later
// A private session bus on which the given bus names are activatable: each has a service file that
// starts `exec`. It becomes this process's session bus (DBUS_SESSION_BUS_ADDRESS) for the
// transport to connect to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace folio::test {

class ActivationBus {
public:
    ActivationBus(const std::vector<std::string>& names, const std::string& exec);

    const std::string& Address() const { return bus_.address(); }
    // The PID of the process that owns `name`, or 0.
    pid_t OwnerPid(const std::string& name) const;
    bool HasOwner(const std::string& name) const { return OwnerPid(name) != 0; }
    // Kills the bus daemon, as a crash of the session's bus would, and starts a new one at the
    // same address with the same names activatable.
    void Restart()
    {
        bus_.killDaemon();
        bus_.start();
    }

private:
    ScratchDir services_;
    PrivateBus bus_;
};

}  // namespace folio::test
