// A private session bus for one test process: a dbus-daemon of its own, configured with a service
// directory in a temporary folder, and stopped by its PID at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace folio::test {

class PrivateBus {
public:
    // Writes one service file per bus name, each starting `exec`.
    PrivateBus(const std::vector<std::string>& names, const std::string& exec);
    ~PrivateBus();

    const std::string& Address() const { return address_; }
    const std::string& Folder() const { return folder_; }

    // The PID of the process that owns `name`, or 0.
    pid_t OwnerPid(const std::string& name) const;
    bool HasOwner(const std::string& name) const { return OwnerPid(name) != 0; }

private:
    std::string folder_;
    std::string address_;
    pid_t daemon_ = 0;
};

// Starts a process and returns its PID; its stdout is read through *out_fd when given.
pid_t Spawn(const std::vector<std::string>& argv, int* out_fd = nullptr);

}  // namespace folio::test
