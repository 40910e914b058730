// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/bus/ActivationBus.h"

#include <cstdlib>
#include <fstream>
#include <regex>

namespace folio::test {
namespace {

// Runs while bus_ is being initialised and fills the directory of services_. That works only
// because services_ is declared before bus_ and so already exists; the daemon then finds the files
// when it starts.
std::vector<std::string> WriteServiceFiles(const ScratchDir& dir, const std::vector<std::string>& names,
                                           const std::string& exec)
{
    for (const auto& name : names) {
        std::ofstream f(dir.file(name + ".service"));
        f << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
    }
    return {dir.path()};
}

}  // namespace

ActivationBus::ActivationBus(const std::vector<std::string>& names, const std::string& exec)
    : bus_(WriteServiceFiles(services_, names, exec))
{
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    // These would still describe the bus that started this process, if one did, and not the
    // private one.
    unsetenv("DBUS_STARTER_ADDRESS");
    unsetenv("DBUS_STARTER_BUS_TYPE");
}

pid_t ActivationBus::OwnerPid(const std::string& name) const
{
    std::string out = shell("busctl --address=" + shellQuote(Address()) +
                            " call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                            "GetConnectionUnixProcessID s " + shellQuote(name) + " 2>/dev/null");
    std::smatch m;
    // busctl prints the reply as "u 1234". Without an owner the call fails, the output has no such
    // match and the result is 0.
    return std::regex_search(out, m, std::regex("u ([0-9]+)")) ? static_cast<pid_t>(std::stoi(m[1])) : 0;
}

}  // namespace folio::test
