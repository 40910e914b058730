/*
 * Gives a test its own D-Bus daemon and points the process environment at it. The constructor
 * writes service files and a configuration into a temporary folder, starts the daemon through
 * Spawn with stdout on a pipe, and takes the first line printed as the bus address. Processes
 * spawned afterwards inherit that address from the environment, while OwnerPid hands it to busctl
 * explicitly. The destructor ends the daemon before deleting the folder.
 */
#include "tests/bus/PrivateBus.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace folio::test {

// posix_spawn does not search PATH, so argv[0] must be a path to the executable.
pid_t Spawn(const std::vector<std::string>& argv, int* out_fd)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer; the other entries borrow argv's strings.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipefd[2] = {-1, -1};
    if (out_fd) {
        if (pipe(pipefd) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipefd[0]);
        posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out_fd) {
        // While the parent holds a write end, reading the pipe cannot reach end of file after the
        // child exits.
        close(pipefd[1]);
        *out_fd = pipefd[0];
    }
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

PrivateBus::PrivateBus(const std::vector<std::string>& names, const std::string& exec)
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/folio-bus-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    folder_ = tmpl;
    std::string services = folder_ + "/services";
    mkdir(services.c_str(), 0700);
    for (const auto& name : names) {
        std::ofstream f(services + "/" + name + ".service");
        f << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
    }
    std::ofstream conf(folder_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
         << folder_ << "</listen>\n  <servicedir>" << services
         << "</servicedir>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    // Flushes the configuration to disk before the daemon reads it.
    conf.close();
    int fd = -1;
    daemon_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork", "--print-address=1"},
                    &fd);
    std::string line;
    char c;
    // Blocks until the daemon prints its address; if it exits first, end of file leaves the line
    // empty.
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    close(fd);
    if (line.empty())
        throw std::runtime_error("dbus-daemon did not start");
    address_ = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    unsetenv("DBUS_STARTER_ADDRESS");
    unsetenv("DBUS_STARTER_BUS_TYPE");
}

PrivateBus::~PrivateBus()
{
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        // Reaps the child, so it has exited before its folder goes.
        waitpid(daemon_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + folder_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

pid_t PrivateBus::OwnerPid(const std::string& name) const
{
    std::string cmd = "busctl --address='" + address_ + "' call org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus GetConnectionUnixProcessID s " + name + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    unsigned pid = 0;
    // A reply such as "u 1234" yields 1234; a failed call prints nothing to stdout and yields 0.
    if (std::fscanf(p, "u %u", &pid) != 1)
        pid = 0;
    pclose(p);
    return static_cast<pid_t>(pid);
}

}  // namespace folio::test
