// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/harness/Harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

// Starts and stops real processes for tests, and builds a private D-Bus session bus and Xvfb
// display on top of them. ChildProcess forks a program into its own process group. PrivateBus and
// PrivateDisplay each hold one, together with a ScratchDir for its sockets, settings and logs, and
// their constructors return only once the server answers or throw after ten seconds. Readiness
// checks go through waitUntil, which polls a condition against a steady clock. The remaining
// functions run shell commands, quote text for them and decide whether a PostScript print file is
// complete.
extern char** environ;

namespace folio::test {
namespace fs = std::filesystem;

bool inHarness() {
  // Only presence counts: a variable set to an empty string still passes.
  return std::getenv("FOLIO_TEST_TMPDIR") && std::getenv("DISPLAY") &&
         std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("CUPS_SERVER");
}

std::string env(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the XXXXXX inside this string, so after the call the pattern is the real
  // path.
  std::string pattern = env("FOLIO_TEST_TMPDIR", env("TMPDIR", "/tmp")) + "/test.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  // mkdtemp creates the folder with mode 0700, which would keep other users, such as the print
  // system's, out.
  chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, Env extraEnv) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  // Everything the child needs is prepared before fork, so that the child only calls
  // async-signal-safe functions.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // An entry without '=' gives npos here, so the whole entry is taken as its name.
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : extraEnv) overridden = overridden || key == name;
    if (!overridden) envStrings.push_back(entry);
  }
  // Inherited entries with these names were dropped above, so skipping an empty value leaves the
  // variable unset in the child.
  for (const auto& [key, value] : extraEnv)
    if (!value.empty()) envStrings.push_back(key + "=" + value);
  // These arrays point into the strings of argv and envStrings, which must not be changed or
  // resized before the exec.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int ready[2];
  // This pipe reports a failed exec. A successful exec closes the child's write end through
  // O_CLOEXEC, so the parent reads end of file; a failed one sends errno first.
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ < 0) {
    close(ready[0]);
    close(ready[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    setpgid(0, 0);
    execvpe(args[0], args.data(), envp.data());
    const int error = errno;
    (void)!write(ready[1], &error, sizeof error);
    _exit(127);
  }
  // Also set from the parent, so that the group exists before anyone signals it.
  setpgid(pid_, pid_);
  // The parent's own write end must be closed before the read, or end of file would never arrive
  // and the read would hang.
  close(ready[1]);
  int error = 0;
  const bool execFailed = read(ready[0], &error, sizeof error) == sizeof error;
  close(ready[0]);
  if (execFailed) {
    // The child has already left through _exit(127); this reaps it so that no zombie remains.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

// The source is left with pid -1, so its destructor doesn't stop the process that now belongs to
// the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

// A zero timeout makes one check, which also reaps a child that has ended. The test is for the
// presence of a status, so exit status 0 counts as ended too.
bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept and answered from here on, even after
  // stop() has cleared the pid.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGTERM (15) gives 128 + 15 = 143, as a shell would report it.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so that even a timeout of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped its pid may be reused, so nothing is sent then. Unlike stop(), this
  // reaches the child alone and not its group.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int ChildProcess::stop() {
  // Covers an object that was moved from or already stopped.
  if (pid_ <= 0) return -1;
  if (!status_) {
    // The whole group: whatever the child started goes with it. A stopped child is continued so
    // that it can act on TERM.
    ::kill(-pid_, SIGTERM);
    ::kill(-pid_, SIGCONT);
    if (!wait(std::chrono::seconds(2))) {
      ::kill(-pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  } else {
    // The child is gone; anything it left in its group is stopped too.
    ::kill(-pid_, SIGKILL);
  }
  // Still empty when the child could not be reaped even after KILL; -1 then stands for an unknown
  // status.
  const int status = status_.value_or(-1);
  pid_ = -1;
  return status;
}

namespace {

bool acceptsConnections(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating null, which the copy below includes.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

PrivateBus::PrivateBus(std::vector<std::string> serviceDirs) {
  const std::string socket = dir_.file("socket");
  std::ofstream config(dir_.file("session.conf"));
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
            "  <listen>unix:path=" << socket << "</listen>\n  <auth>EXTERNAL</auth>\n";
  for (const auto& dir : serviceDirs) config << "  <servicedir>" << dir << "</servicedir>\n";
  config << "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  // Closing flushes the file, which the daemon reads as soon as it starts.
  config.close();
  // The folder must exist before any process tries to open its report file there.
  fs::create_directory(dir_.file("sanitizer"));
  address_ = "unix:path=" + socket;
  start();
}

void PrivateBus::start() {
  const std::string socket = dir_.file("socket");
  std::error_code error;
  // A daemon ended by SIGKILL leaves its socket file behind, and the new one has to bind the same
  // path. On the first start there is nothing to remove.
  fs::remove(socket, error);
  const std::string reports = dir_.file("sanitizer");
  ChildProcess::Env env;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // Options already set are kept: "detect_leaks=1" becomes "detect_leaks=1:log_path=" and the
    // report path. The call is qualified because the local `env` hides the function.
    const std::string options = folio::test::env(name);
    env.emplace_back(name, (options.empty() ? "" : options + ":") + "log_path=" + reports + "/report");
  }
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                           "--config-file=" + dir_.file("session.conf")},
                  env);
  // ChildProcess makes the child a group leader, so its pid is also the group's id. Entries stay
  // after killDaemon(), so services of earlier daemons are still found.
  groups_.push_back(daemon_->pid());
  // The socket's file exists from its bind, a moment before the daemon listens on it: the bus is
  // there once a connection to it is taken (seen: clients refused in that moment on a busy machine).
  if (!waitUntil([&] { return acceptsConnections(socket); }, std::chrono::seconds(10)))
    throw std::runtime_error("the private dbus-daemon did not start");
}

void PrivateBus::killDaemon() {
  if (!daemon_) return;
  ::kill(daemon_->pid(), SIGKILL);
  // Reaps the daemon and records its status, so that the later stop() goes straight to killing
  // what is left in the group.
  daemon_->wait(std::chrono::seconds(5));
  // Moved rather than destroyed, since the destructor's stop() would end the services in the
  // daemon's group right now.
  killed_.push_back(std::move(*daemon_));
  daemon_.reset();
}

namespace {

// The processes of group `group` other than the bus daemon and its own helpers, that have not
// ended yet.
std::vector<pid_t> servicesOf(pid_t group) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp ...; the command name may itself hold spaces and parentheses.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    // A process that ended since the listing leaves the line empty and is skipped here.
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0, pgrp = 0;
    // Parsing starts after the last ')': for "812 (a (b)) S 800 790" it reads state S, parent 800
    // and group 790.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X' && comm != "dbus-daemon")
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace

std::vector<pid_t> PrivateBus::services() const {
  std::vector<pid_t> found;
  for (pid_t group : groups_)
    if (group > 0)
      for (pid_t pid : servicesOf(group)) found.push_back(pid);
  return found;
}

std::string PrivateBus::endServices(std::chrono::milliseconds grace) {
  if (groups_.empty()) return {};
  // Only the services are signalled, not the daemon. CONT lets a stopped service act on the TERM.
  for (pid_t pid : services()) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
  }
  // The list is read afresh for KILL, so it holds just those that outlasted the grace period.
  if (!waitUntil([&] { return services().empty(); }, grace))
    for (pid_t pid : services()) ::kill(pid, SIGKILL);
  std::string reports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir_.file("sanitizer"), error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    reports += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each report is removed once read, so a second call doesn't return it again.
    fs::remove(entry.path(), error);
  }
  return reports;
}

PrivateBus::~PrivateBus() {
  // Runs before the members are destroyed: the daemons are stopped after this, and dir_, declared
  // first, goes last with the report folder.
  const std::string reports = endServices();
  if (!reports.empty()) ADD_FAILURE() << "a process started by the private bus reported:\n" << reports;
}

PrivateDisplay::PrivateDisplay(const std::string& screen, int screens, bool withKey) {
  // Xvfb picks a free display itself and writes its number to descriptor 3 once it accepts
  // connections: both the choice and the readiness signal.
  const std::string numberFile = dir_.file("display");
  std::string screenOptions;
  // Two screens give " -screen 0 '1280x800x24' -screen 1 '1280x800x24'".
  for (int i = 0; i < screens; ++i) screenOptions += " -screen " + std::to_string(i) + " " + shellQuote(screen);
  if (withKey) {
    // One MIT-MAGIC-COOKIE-1 entry for any address and any display number (family 0xffff, both
    // lengths 0), so that it is written before Xvfb has picked its number.
    authority_ = dir_.file("Xauthority");
    // The explicit lengths 8 and 2 keep the null bytes, which would otherwise end the literals.
    // 0x12 is 18, the length of the name, and 0x10 is 16, the number of key bytes added below.
    std::string entry = std::string("\xff\xff\0\0\0\0\0\x12", 8) + "MIT-MAGIC-COOKIE-1" + std::string("\0\x10", 2);
    for (int i = 0; i < 16; ++i) entry.push_back(static_cast<char>(0x41 + i * 7 % 26));
    // The temporary stream closes at the end of this statement, so the key is on disk before the
    // server starts.
    std::ofstream(authority_, std::ios::binary) << entry;
    screenOptions += " -auth " + shellQuote(authority_);
  }
  // With exec, the server replaces the shell and keeps its pid, so signals and the exit status
  // concern Xvfb itself.
  server_.emplace(std::vector<std::string>{
      "sh", "-c",
      "exec Xvfb -displayfd 3" + screenOptions + " -nolisten tcp -noreset 3>" + shellQuote(numberFile) + " 2>" +
          shellQuote(dir_.file("xvfb.log"))});
  std::string number;
  const bool ready = waitUntil(
      [&] {
        std::ifstream in(numberFile);
        // The shell's redirection creates the file before Xvfb writes to it, so an empty file
        // means not ready yet.
        return static_cast<bool>(std::getline(in, number)) && !number.empty();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  if (!ready) throw std::runtime_error("the private Xvfb did not start");
  name_ = ":" + number;
}

// Members are destroyed in reverse order, so the server is stopped before its folder is removed.
PrivateDisplay::~PrivateDisplay() = default;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // One last check after the deadline. With a zero timeout a false condition is therefore
    // evaluated twice, so it must bear repeating.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
}

std::string shell(const std::string& command, int* status) {
  std::string out;
  // Only standard output is captured. Reading goes on to end of file, so a background process that
  // keeps the pipe open delays the return.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  // A shell ended by a signal gives -1, not 128 plus the signal number as ChildProcess::wait does.
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'. An empty string becomes ''.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool printedToTheEnd(const std::string& postScript) {
  // Printers' PostScript may end in the end-of-transmission byte after the comment.
  const std::size_t end = postScript.find_last_not_of(" \r\n\x04");
  // The text is empty or holds nothing but trailing characters.
  if (end == std::string::npos) return false;
  const std::string_view lastLine = std::string_view(postScript).substr(0, end + 1);
  const std::size_t start = lastLine.find_last_of('\n');
  // For "a\n%%EOF\n", `end` is 6 and the newline is at 1, so the text from 2 on is compared.
  // Without a newline the whole text is the last line.
  return lastLine.substr(start == std::string_view::npos ? 0 : start + 1) == "%%EOF";
}

std::optional<std::string> printedOutput(const std::string& path, std::chrono::milliseconds timeout) {
  std::string text;
  const bool complete = waitUntil(
      [&] {
        std::ifstream file(path, std::ios::binary);
        // Each poll reads the whole file again, so on success `text` is exactly what passed the
        // check. A file that doesn't exist yet reads as empty and counts as incomplete.
        text.assign(std::istreambuf_iterator<char>(file), {});
        return printedToTheEnd(text);
      },
      timeout, std::chrono::milliseconds(100));
  if (!complete) return std::nullopt;
  return text;
}

}  // namespace folio::test
