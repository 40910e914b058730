// SPDX-License-Identifier: AGPL-3.0-or-later
// Helpers for tests that run real processes inside the private test environment that
// scripts/test (through scripts/with-harness) sets up: a private X display, session bus and cupsd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace folio::test {

// True when the private environment's variables are set. Tests that need the display, the bus or
// the printer must not fall back to the machine's own, so they skip without it.
bool inHarness();

#define FOLIO_REQUIRE_HARNESS()                                                              \
  do {                                                                                       \
    if (!::folio::test::inHarness())                                                         \
      GTEST_SKIP() << "needs the private test environment: run scripts/test or "             \
                      "scripts/with-harness";                                                \
  } while (0)

// The value of an environment variable, or `fallback` when it is unset.
std::string env(const char* name, const std::string& fallback = {});

// A folder for the test's files, readable by the lp user (so that it can hold files to print);
// removed with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A process the test starts, in a process group of its own, and stops by its PID (with everything
// it started in that group) when the object goes away.
class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts argv[0] (looked up in PATH) with the test's environment plus `extraEnv`; an entry with an
  // empty value removes that variable. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, Env extraEnv = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once the process has ended within `timeout` (128 + signal number when a signal
  // ended it), otherwise nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // TERM to the group, up to two seconds' grace, then KILL; returns the exit status.
  int stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A session bus of the test's own whose only service directories are `serviceDirs` (none: nothing
// can be activated, as on a machine where no server class is registered). Servers it starts get
// the test's environment, DISPLAY included.
//
// The services the bus starts are the daemon's grandchildren: their standard error goes wherever
// the test's goes and their exit status to no one, so a sanitizer report of theirs (a leak found
// as a server ends) would pass unseen. Their sanitizers write reports to files of the bus's own
// instead, and when the bus goes, the services still running are sent TERM and given time to end;
// any report then fails the test that made the bus.
class PrivateBus {
 public:
  explicit PrivateBus(std::vector<std::string> serviceDirs = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

  // Ends the services the bus started (TERM, then KILL after `grace`) and answers the sanitizer
  // reports they wrote, taking them; empty when there were none.
  std::string endServices(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Kills the bus daemon, as a crash of the session's bus would; what it started is left to end
  // by itself. start() then runs a new daemon at the same address.
  void killDaemon();
  void start();
  // The services that any daemon of this bus started and that are still running.
  std::vector<pid_t> services() const;

 private:
  ScratchDir dir_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
  // Daemons killed before, kept (and their process groups watched) until the bus goes.
  std::vector<ChildProcess> killed_;
  std::vector<pid_t> groups_;
};

// An X display of the test's own: an Xvfb server (1280x800x24 unless `screen` says otherwise, no
// window manager), for tests that need a second display or settings of their own; `screens` of
// that size (":N.0", ":N.1", ...). Stopped by its PID when the object goes away. With `withKey`,
// it admits only clients that show the key in authorityFile() (as XAUTHORITY names it).
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const std::string& screen = "1280x800x24", int screens = 1, bool withKey = false);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // As DISPLAY names it, for example ":7".
  const std::string& name() const { return name_; }
  // The key file of a display made with a key; empty otherwise.
  const std::string& authorityFile() const { return authority_; }

 private:
  ScratchDir dir_;
  std::optional<ChildProcess> server_;
  std::string name_;
  std::string authority_;
};

// Polls `condition` every `interval` until it holds or `timeout` has passed; returns its last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Runs a shell command and returns its standard output; `status` receives its exit status.
std::string shell(const std::string& command, int* status = nullptr);

// Quotes `s` for a POSIX shell.
std::string shellQuote(const std::string& s);

// Whether a print job's PostScript has been written to its end: its last line is the "%%EOF"
// comment. Finding "%%EOF" somewhere is not enough, since the filters' prolog quotes it
// ("currentfile 1(%%EOF)/SubFileDecode filter") long before the first page is written.
bool printedToTheEnd(const std::string& postScript);

// The print output file at `path` once it has been written to its end (printedToTheEnd), read
// every 100 ms for up to `timeout`; nullopt when it is not complete by then.
std::optional<std::string> printedOutput(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace folio::test
