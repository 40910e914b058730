// SPDX-License-Identifier: AGPL-3.0-or-later
// Checks that the private test environment is what the other tests rely on, so that a broken
// harness shows up here by name instead of as a puzzling failure somewhere else.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using folio::test::shell;
using folio::test::shellQuote;

namespace {

// A process has gone when it no longer exists or is a zombie waiting for a parent to reap it.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

std::string activatableNames(const std::string& address) {
  return shell("DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address) +
               " dbus-send --session --print-reply --dest=org.freedesktop.DBus"
               " /org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames 2>&1");
}

TEST(Harness, DisplayIsPrivateWithAWindowManager) {
  FOLIO_REQUIRE_HARNESS();
  int status = 0;
  const std::string info = shell("xdpyinfo 2>&1", &status);
  ASSERT_EQ(status, 0) << info;
  EXPECT_NE(info.find("dimensions:    1280x800 pixels"), std::string::npos) << info;
  EXPECT_NE(info.find("depth of root window:    24 planes"), std::string::npos);
  // The window manager announces itself on the root window.
  EXPECT_EQ(shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos, true);
}

TEST(Harness, BusOffersOnlyTheBuildsServices) {
  FOLIO_REQUIRE_HARNESS();
  const std::string names = activatableNames(folio::test::env("DBUS_SESSION_BUS_ADDRESS"));
  // Every activatable name other than the bus's own comes from a service file in the build.
  const std::regex name("string \"([^\"]+)\"");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it) {
    const std::string n = (*it)[1];
    if (n == "org.freedesktop.DBus") continue;
    EXPECT_TRUE(fs::exists(folio::test::env("FOLIO_TEST_SERVICE_DIR") + "/" + n + ".service")) << n;
  }
  // Neither the bus nor XDG_RUNTIME_DIR (where clients look for the user's bus) leads outside the
  // harness's own folder.
  const std::string harnessDir = fs::path(folio::test::env("FOLIO_TEST_TMPDIR")).parent_path().string() + "/";
  EXPECT_NE(folio::test::env("DBUS_SESSION_BUS_ADDRESS").find("unix:path=" + harnessDir), std::string::npos);
  EXPECT_EQ(folio::test::env("XDG_RUNTIME_DIR").rfind(harnessDir, 0), 0u);
}

TEST(Harness, DefaultQueuePrintsTheChosenPagesToTheOutputFile) {
  FOLIO_REQUIRE_HARNESS();
  folio::test::ScratchDir dir;
  const std::string pdf = dir.file("three.pdf");
  folio::fixtures::writeFixture(pdf, {.pages = 3, .title = "Print me"});
  fs::permissions(pdf, fs::perms::others_read, fs::perm_options::add);
  const std::string out = folio::test::env("FOLIO_TEST_PRINT_OUTPUT");
  fs::remove(out);

  int status = 0;
  const std::string lp = shell("lp -o page-ranges=2-3 " + shellQuote(pdf) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << lp;
  const auto text = [&] {
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(folio::test::waitUntil([&] { return folio::test::printedToTheEnd(text()); }, 30s))
      << "nothing printed to " << out;
  const std::string ps = text();
  EXPECT_EQ(ps.rfind("%!PS", 0), 0u);
  EXPECT_NE(ps.find("%%Pages: 2"), std::string::npos);
  const std::regex pageComment("\n%%Page: ");
  EXPECT_EQ(std::distance(std::sregex_iterator(ps.begin(), ps.end(), pageComment), std::sregex_iterator()), 2);
}

TEST(Harness, APrintOutputIsWrittenToTheEndOnlyWhenItsLastLineIsTheEndComment) {
  // The first case is how the filters' output looks while it is still being written.
  const std::string prolog = "%!PS\n%%Pages: (atend)\ncurrentfile 1(%%EOF)/SubFileDecode filter\n";
  const struct {
    std::string text;
    bool complete;
  } cases[] = {
      {prolog, false},
      {prolog + "%%Page: 1 1\nshowpage\n%%Trailer\n%%Pages: 1\n%%EOF\n", true},
      {prolog + "%%Page: 1 1\nshowpage\n%%Trailer\n%%Pages: 1\n%%EOF", true},
      {prolog + "%%Trailer\n%%EOF\r\n\n", true},
      {prolog + "%%Trailer\n%%Pages: 2\n%%EOF\n\x04", true},
      {"%%EOF", true},
      {"", false},
      {"\n\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folio::test::printedToTheEnd(c.text), c.complete) << c.text;
}

TEST(PrivateBus, ActivatesOnlyFromItsOwnDirectoriesAndPassesTheEnvironment) {
  folio::test::ScratchDir dir;
  const std::string services = dir.file("services");
  fs::create_directory(services);
  const std::string seen = dir.file("seen");
  std::ofstream(services + "/org.folio.test.Probe.service")
      << "[D-BUS Service]\nName=org.folio.test.Probe\n"
      << "Exec=/bin/sh -c 'echo \"$$ $FOLIO_PROBE\" > " << seen << "; exec sleep 60'\n";
  setenv("FOLIO_PROBE", "from the test", 1);

  {
    folio::test::PrivateBus empty;
    EXPECT_EQ(activatableNames(empty.address()).find("org.folio.test.Probe"), std::string::npos);
  }
  pid_t probe = 0;
  {
    folio::test::PrivateBus bus({services});
    EXPECT_NE(activatableNames(bus.address()).find("org.folio.test.Probe"), std::string::npos);
    // The probe never takes its name, so the start request is left to time out in the background.
    folio::test::ChildProcess start({"dbus-send", "--bus=" + bus.address(), "--print-reply",
                                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.StartServiceByName",
                                     "string:org.folio.test.Probe", "uint32:0"});
    ASSERT_TRUE(folio::test::waitUntil([&] { return fs::exists(seen) && fs::file_size(seen) > 0; }, 10s));
    const std::string line = shell("cat " + shellQuote(seen));
    probe = std::stoi(line);
    EXPECT_EQ(line.substr(line.find(' ') + 1), "from the test\n");
  }
  unsetenv("FOLIO_PROBE");
  // The bus took the server it started with it.
  ASSERT_GT(probe, 0);
  EXPECT_TRUE(folio::test::waitUntil([&] { return gone(probe); }, 5s));
}

TEST(ChildProcess, StopEndsTheChildAndWhatItStartedEvenWhenStopped) {
  folio::test::ScratchDir dir;
  const std::string pids = dir.file("pids");
  folio::test::ChildProcess child(
      {"sh", "-c", "sleep 60 & echo $! > " + pids + "; wait"});
  ASSERT_TRUE(folio::test::waitUntil([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }, 5s));
  const pid_t grandchild = std::stoi(shell("cat " + shellQuote(pids)));
  child.signal(SIGSTOP);
  EXPECT_EQ(child.stop(), 128 + SIGTERM);
  EXPECT_TRUE(folio::test::waitUntil([&] { return gone(grandchild); }, 5s));
  EXPECT_THROW(folio::test::ChildProcess({"/nonexistent/program"}), std::runtime_error);
}

}  // namespace
