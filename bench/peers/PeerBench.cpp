// SPDX-License-Identifier: AGPL-3.0-or-later
// Folio against the open-source viewers that its users would pick instead, measured from outside as
// a user sees it: every viewer is started from nothing on the same X server, driven with synthetic
// input and timed by watching the whole screen. bench/peers/run builds the corpus, pins the
// processes and starts this inside the private test environment; see bench/README.md.
//
//   bench_peers [--runs N] [--steps N] [--watch-cpu N] [--systems a,b] [--docs a,b] CORPUS_DIR
//   bench_peers --links [--runs N] [--steps N] [--watch-cpu N] [--systems a,b] CORPUS_DIR
//
// With --links it times only clicks on links: each page of the corpus's links document is one
// link to the next page, clicked in the middle of the window, from the button's press to the next
// page settled.
//
// A picture counts as settled at the last change of the screen before it stayed the same for a
// quiet period; a figure is the time from the input (or the process start) to that change.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/e2e/ViewerDriver.h"

using namespace folio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace {

double ToMs(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Quantile(std::vector<double> v, double q)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double Median(const std::vector<double>& v)
{
    return Quantile(v, 0.5);
}

// The whole screen, grabbed through shared memory over and over on a thread of its own (pinned to
// a processor that the viewers do not use); remembers when the picture changed.
class ScreenWatch {
public:
    explicit ScreenWatch(int cpu) : c_(xcb_connect(nullptr, nullptr))
    {
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = s->root;
        width_ = s->width_in_pixels;
        height_ = s->height_in_pixels;
        size_t bytes = static_cast<size_t>(width_) * height_ * 4;
        shmId_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        data_ = static_cast<const uint64_t*>(shmat(shmId_, nullptr, SHM_RDONLY));
        seg_ = xcb_generate_id(c_);
        xcb_shm_attach(c_, seg_, static_cast<uint32_t>(shmId_), 0);
        words_ = bytes / 8;
        thread_ = std::thread([this, cpu] {
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            }
            Run();
        });
    }
    ~ScreenWatch()
    {
        stop_ = true;
        thread_.join();
        xcb_shm_detach(c_, seg_);
        xcb_disconnect(c_);
        shmdt(data_);
        shmctl(shmId_, IPC_RMID, nullptr);
    }

    // Waits until the screen has not changed for `quiet` after a change later than `from`; answers
    // when that change was, or nothing when there was none within `timeout`.
    std::optional<Clock::time_point> Settle(Clock::time_point from, Ms quiet, Ms timeout = 20s)
    {
        for (;;) {
            auto now = Clock::now();
            std::optional<Clock::time_point> last;
            {
                std::lock_guard lock(m_);
                if (!changes_.empty() && changes_.back() > from)
                    last = changes_.back();
            }
            if (last && now - *last >= quiet)
                return last;
            if (now - from > timeout)
                return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }
    // Waits for the screen to stay the same for `quiet`, whether or not it changes first.
    void Quiet(Ms quiet, Ms timeout = 10s)
    {
        auto from = Clock::now();
        for (;;) {
            auto now = Clock::now();
            Clock::time_point last = from;
            {
                std::lock_guard lock(m_);
                if (!changes_.empty())
                    last = std::max(last, changes_.back());
            }
            if (now - last >= quiet || now - from > timeout)
                return;
            std::this_thread::sleep_for(2ms);
        }
    }
    int ChangesSince(Clock::time_point from)
    {
        std::lock_guard lock(m_);
        return static_cast<int>(std::count_if(changes_.begin(), changes_.end(), [&](auto t) { return t > from; }));
    }
    // When the screen changed after `from`, in ms from it: what makes up a start, step by step.
    std::string ChangeTimes(Clock::time_point from)
    {
        std::lock_guard lock(m_);
        std::string times;
        for (auto t : changes_)
            if (t > from)
                times += (times.empty() ? "" : " ") +
                         std::to_string(std::lround(std::chrono::duration<double, std::milli>(t - from).count()));
        return times;
    }

private:
    void Run()
    {
        uint64_t last = 0;
        while (!stop_) {
            auto* r = xcb_shm_get_image_reply(
                c_,
                xcb_shm_get_image(c_, root_, 0, 0, static_cast<uint16_t>(width_), static_cast<uint16_t>(height_), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
                nullptr);
            auto at = Clock::now();
            if (!r) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::free(r);
            uint64_t h = 0x9E3779B97F4A7C15ull;
            for (size_t i = 0; i < words_; ++i)
                h = (h ^ data_[i]) * 0x100000001B3ull + (h >> 29);
            if (h != last) {
                last = h;
                std::lock_guard lock(m_);
                changes_.push_back(at);
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    int width_, height_;
    int shmId_;
    const uint64_t* data_;
    size_t words_;
    xcb_shm_seg_t seg_;
    std::mutex m_;
    std::vector<Clock::time_point> changes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Synthetic key presses through XTest, with Shift or Control held where the key needs them.
class Keyboard {
public:
    Keyboard() : c_(xcb_connect(nullptr, nullptr))
    {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        min_ = setup->min_keycode;
        int count = setup->max_keycode - setup->min_keycode + 1;
        auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_, static_cast<uint8_t>(count)),
                                                 nullptr);
        per_ = r->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        map_.assign(syms, syms + count * per_);
        std::free(r);
    }
    ~Keyboard() { xcb_disconnect(c_); }

    // "Next", "n", "W", "ctrl+9": a keysym name of the few this benchmark uses, or one character.
    void Press(const std::string& spec)
    {
        std::string key = spec;
        bool ctrl = false;
        if (key.rfind("ctrl+", 0) == 0) {
            ctrl = true;
            key = key.substr(5);
        }
        static const std::map<std::string, xcb_keysym_t> named = {
            {"Next", 0xff56}, {"Prior", 0xff55}, {"Return", 0xff0d}, {"space", 0x20}};
        xcb_keysym_t sym = named.count(key) ? named.at(key) : static_cast<xcb_keysym_t>(key[0]);
        auto [code, column] = Find(sym);
        if (!code)
            return;
        xcb_keycode_t shift = Find(0xffe1).first, control = Find(0xffe3).first;
        if (ctrl)
            Fake(XCB_KEY_PRESS, control);
        if (column == 1)
            Fake(XCB_KEY_PRESS, shift);
        Fake(XCB_KEY_PRESS, code);
        Fake(XCB_KEY_RELEASE, code);
        if (column == 1)
            Fake(XCB_KEY_RELEASE, shift);
        if (ctrl)
            Fake(XCB_KEY_RELEASE, control);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    // A press and release of the first pointer button where the pointer is.
    void Click()
    {
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    std::pair<xcb_keycode_t, int> Find(xcb_keysym_t sym)
    {
        for (int column = 0; column < std::min(per_, 2); ++column)
            for (size_t k = 0; k < map_.size() / static_cast<size_t>(per_); ++k)
                if (map_[k * static_cast<size_t>(per_) + static_cast<size_t>(column)] == sym)
                    return {static_cast<xcb_keycode_t>(min_ + k), column};
        return {0, 0};
    }
    void Fake(uint8_t type, xcb_keycode_t code)
    {
        xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    xcb_connection_t* c_;
    int min_ = 0, per_ = 1;
    std::vector<xcb_keysym_t> map_;
};

// Resident memory of a process, and of every process in its process group.
long RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

std::vector<pid_t> GroupMembers(pid_t pgid)
{
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        pid_t pid = std::atoi(e->d_name);
        if (getpgid(pid) == pgid)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

long GroupRssKiB(pid_t pgid)
{
    long sum = 0;
    for (pid_t p : GroupMembers(pgid))
        sum += RssKiB(p);
    return sum;
}

// The memory that a set of processes holds in the machine: each resident page once, however many
// of the processes map it (libraries that two processes both use are in memory once). Pages are
// told apart by their frame numbers in /proc/PID/pagemap, which only a privileged reader sees; 0
// when they cannot be read.
long UniqueResidentKiB(const std::vector<pid_t>& pids)
{
    std::unordered_set<std::uint64_t> frames;
    const long page = sysconf(_SC_PAGESIZE);
    for (pid_t pid : pids) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0)
            continue;
        std::string line;
        std::vector<std::uint64_t> entries;
        while (std::getline(maps, line)) {
            unsigned long from = 0, to = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || to <= from)
                continue;
            entries.resize((to - from) / static_cast<unsigned long>(page));
            const ssize_t got = pread(pagemap, entries.data(), entries.size() * sizeof(std::uint64_t),
                                      static_cast<off_t>(from / static_cast<unsigned long>(page) * sizeof(std::uint64_t)));
            for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(std::uint64_t)); ++i) {
                const std::uint64_t e = entries[static_cast<size_t>(i)];
                const std::uint64_t frame = e & ((1ull << 55) - 1);
                if ((e >> 63) & 1 && frame != 0)
                    frames.insert(frame);
            }
        }
        ::close(pagemap);
    }
    return static_cast<long>(frames.size()) * page / 1024;
}

// The document server on the bus at `address` (the session bus when empty).
pid_t ServerPid(const std::string& address)
{
    std::string bus = address.empty() ? "--session" : "--bus=" + test::shellQuote(address);
    std::string out =
        test::shell("dbus-send " + bus + " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.GetConnectionUnixProcessID "
                    "string:" + test::AppBusName() + " 2>/dev/null");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("uint32 ([0-9]+)")))
        return std::stoi(m[1]);
    return 0;
}

// Ends a server that the viewer's exit left running, so that the next run starts one anew.
void EndServer(const std::string& address)
{
    for (int i = 0; i < 100; ++i) {
        pid_t pid = ServerPid(address);
        if (!pid)
            return;
        kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

// What one run of one viewer on one document gave.
struct Run {
    double start = -1;  // process start (Folio: the Return in its open dialog) to first page settled
    double viewerStart = -1, open = -1;  // Folio: the viewer's own start, before the dialog
    double launch = -1; // Folio: `folioview FILE` started to first page settled (peers: `start`)
    std::vector<double> next;         // per step, input to settled (Folio: Button3 clicks)
    std::vector<double> nextKey;      // Folio: Page_Down in the view
    double fitWidth = -1;
    double fitAfterStep = -1; // fit width pressed 100 ms after a page step, to settled
    double burst = -1;                // last of 20 steps 50 ms apart to settled
    bool burstRightPage = true;
    double rssMiB = -1, viewerMiB = -1, serverMiB = -1;
    double uniqueMiB = -1; // the same processes, each resident page once (UniqueResidentKiB)
};

struct Doc {
    std::string name, path;
};

struct Options {
    int runs = 3, steps = 6, watchCpu = -1;
    bool links = false; // time link clicks only
    std::string baseline; // a build folder of an earlier Folio, measured as "before"
    std::vector<std::string> systems, docs;
    std::string corpus;
};

constexpr Ms kStartQuiet = 1000ms, kStepQuiet = 700ms;
// After a zoom and after a burst of steps a viewer may show a first small change (its zoom field,
// a scroll bar) and draw the page itself in the background more than the step's quiet period
// later; qpdfview does, on pages of many paths. These two wait for the screen to stay still longer.
constexpr Ms kSlowQuiet = 2000ms;
constexpr int kBurst = 20, kMemorySteps = 100;
constexpr int kWindowWidth = 1200, kWindowHeight = 700;

class Bench {
public:
    explicit Bench(const Options& o) : o_(o), screen_(o.watchCpu) {}

    // A peer viewer started as a process with the file.
    Run Peer(const std::string& name, const Doc& doc)
    {
        struct Keys {
            std::vector<std::string> argv;
            std::string next, fit, page; // next page, fit width, fit page
        };
        static const std::map<std::string, Keys> peers = {
            {"mupdf", {{"mupdf"}, "Next", "W", "Z"}},
            {"zathura", {{"zathura"}, "Next", "s", "a"}},
            {"evince", {{"evince"}, "n", "w", "f"}},
            {"qpdfview", {{"qpdfview"}, "space", "ctrl+9", "ctrl+8"}},
        };
        const Keys& k = peers.at(name);
        std::vector<std::string> argv = k.argv;
        argv.push_back(doc.path);
        Run r;
        test::ScratchDir settings;
        auto t0 = Clock::now();
        std::optional<test::ChildProcess> child;
        try {
            child.emplace(argv, FreshSettings(settings));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
            return r;
        }
        auto settled = screen_.Settle(t0, kStartQuiet, 60s);
        if (!settled)
            return r;
        r.start = ToMs(*settled - t0);
        Shot(name, doc, "start");
        Prepare(FindWindow(child->pid(), name));
        auto step = [&](const std::string& key, Ms quiet = kStepQuiet) {
            auto t = Clock::now();
            keys_.Press(key);
            auto s = screen_.Settle(t, quiet, 5s + quiet);
            return s ? ToMs(*s - t) : -1.0;
        };
        for (int i = 0; i < o_.steps; ++i)
            r.next.push_back(step(k.next));
        r.burst = Burst([&] { keys_.Press(k.next); });
        Shot(name, doc, "burst");
        r.fitWidth = step(k.fit, kSlowQuiet);
        Shot(name, doc, "fit");
        r.fitAfterStep =
            FitAfterStep([&] { keys_.Press(k.page); }, [&] { keys_.Press(k.next); }, [&] { keys_.Press(k.fit); });
        Shot(name, doc, "fit-after-step");
        Memory([&] { keys_.Press(k.next); }, o_.steps + kBurst);
        r.rssMiB = static_cast<double>(GroupRssKiB(child->pid())) / 1024;
        if (long unique = UniqueResidentKiB(GroupMembers(child->pid())))
            r.uniqueMiB = static_cast<double>(unique) / 1024;
        child->stop();
        return r;
    }

    // Folio: the viewer started as a process, then the file opened from its dialog; the server is
    // started by the bus at the open.
    // `bus` is the address of the session bus that starts the server (empty: the test
    // environment's, with the server of the build measured); `viewer` the viewer of the build
    // that the bus's server belongs to (the two speak to each other over the bus, and the way
    // they do may differ between builds).
    Run Folio(const Doc& doc, const std::string& bus = {}, const std::string& viewer = {})
    {
        Run r;
        EndServer(bus);
        test::ViewerDriver driver;
        test::ScratchDir settings;
        auto env = FreshSettings(settings);
        if (!bus.empty())
            env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus});
        // Started with the file, as from a file manager or a shell: the viewer, the bus starting
        // the server, the open and the first drawing, to the page settled. That viewer then goes,
        // with its server, and a new one opens the file from its dialog.
        {
            test::ViewerDriver launched;
            auto tl = Clock::now();
            if (launched.Start(env, viewer, {doc.path})) {
                if (auto s = screen_.Settle(tl, kStartQuiet, 30s))
                    r.launch = ToMs(*s - tl);
                // FOLIO_PEERS_CHANGES: every change on screen of the launch, to tell its steps apart.
                if (std::getenv("FOLIO_PEERS_CHANGES"))
                    std::fprintf(stderr, "launch %s: screen changed at %s ms\n", doc.name.c_str(),
                                 screen_.ChangeTimes(tl).c_str());
                Shot("folio", doc, "launch");
                launched.X().SendDeleteWindow(launched.Window());
                launched.Process().wait(5s);
            }
            launched.Stop();
            EndServer(bus);
            screen_.Quiet(300ms, 5s);
        }
        auto t0 = Clock::now();
        if (!driver.Start(env, viewer))
            return r;
        auto shown = screen_.Settle(t0, kStartQuiet, 30s);
        if (!shown)
            return r;
        r.viewerStart = ToMs(*shown - t0);
        uint32_t dialog = driver.BeginOpen(doc.path);
        if (!dialog)
            return r;
        screen_.Quiet(300ms, 2s);  // the dialog's caret blinks, so it never stays quite still
        auto tr = Clock::now();
        driver.PressReturn();
        if (!test::waitUntil([&] { return !driver.Viewable(dialog); }, 3s)) {
            std::fprintf(stderr, "folio: the dialog did not take the name\n");
            return r;
        }
        auto opened = screen_.Settle(tr, kStartQuiet, 60s);
        if (!opened)
            return r;
        r.open = ToMs(*opened - tr);
        r.start = r.open;
        pid_t server = ServerPid(bus);
        Shot("folio", doc, "start");
        Prepare(std::to_string(driver.Window()));

        // The driver's wait for a window that holds still (about 70 ms) comes before the clock
        // starts, once, and the clicks then come at the benchmark's own pace.
        driver.WaitUntilStill();
        auto timed = [&](auto&& act, Ms quiet = kStepQuiet) {
            auto t = Clock::now();
            act();
            auto s = screen_.Settle(t, quiet, 5s + quiet);
            return s ? ToMs(*s - t) : -1.0;
        };
        for (int i = 0; i < o_.steps; ++i)
            r.next.push_back(timed([&] { driver.Click(3, false); }));
        // The view takes the keys once it has the focus; the click that gives it the focus is not
        // timed.
        FocusWindow(driver.ViewWindow());
        for (int i = 0; i < o_.steps; ++i)
            r.nextKey.push_back(timed([&] { keys_.Press("Next"); }));
        // Page_Down in the view does not go through the viewer, so its page number shows the
        // page of the last click until the next click.
        r.burst = Burst([&] { driver.Click(3, false); });
        int after = PageShown(driver), expected = 1 + 2 * o_.steps + kBurst;
        r.burstRightPage = after == expected;
        if (!r.burstRightPage)
            std::fprintf(stderr, "folio: the burst ended on page %d, not %d\n", after, expected);
        Shot("folio", doc, "burst");
        const auto beforeFit = Clock::now();
        r.fitWidth = timed([&] { driver.Click(5, false); }, kSlowQuiet);
        if (std::getenv("FOLIO_PEERS_CHANGES"))
            std::fprintf(stderr, "fit width %s: screen changed at %s ms\n", doc.name.c_str(), screen_.ChangeTimes(beforeFit).c_str());
        Shot("folio", doc, "fit");
        // The viewer has no fit page button: back to 100 % (Button4), a page smaller than the
        // window here too, from which fit width zooms in, as from the peers' fit page.
        r.fitAfterStep = FitAfterStep([&] { driver.Click(4, false); }, [&] { driver.Click(3, false); },
                                      [&] { driver.Click(5, false); });
        Shot("folio", doc, "fit-after-step");
        FocusWindow(driver.ViewWindow());
        Memory([&] { keys_.Press("Next"); }, 2 * o_.steps + kBurst);
        r.viewerMiB = static_cast<double>(GroupRssKiB(driver.Process().pid())) / 1024;
        r.serverMiB = server ? static_cast<double>(RssKiB(server)) / 1024 : 0;
        r.rssMiB = r.viewerMiB + r.serverMiB;
        {
            std::vector<pid_t> pids = GroupMembers(driver.Process().pid());
            if (server)
                pids.push_back(server);
            if (long unique = UniqueResidentKiB(pids))
                r.uniqueMiB = static_cast<double>(unique) / 1024;
        }
        SaveSmaps(driver.Process().pid(), "folioview-" + doc.name);
        if (server)
            SaveSmaps(server, "folio-server-" + doc.name);
        driver.X().SendDeleteWindow(driver.Window());
        driver.Process().wait(5s);
        driver.Stop();
        EndServer(bus);
        return r;
    }

    // Link clicks: the viewer started with the links document (Folio from launch, with the file),
    // its window made the same size as every other's, then `steps` clicks in the middle of the
    // document's area, each from the press to the next page settled. The pointer is moved (a pixel
    // to and fro) and the screen left to settle before each click, so that whatever a viewer shows
    // for a pointer over a link is done before the clock starts. A click that changes nothing
    // counts as missed (-1).
    std::vector<double> LinkClicks(const std::string& sys, const Doc& doc)
    {
        std::vector<double> clicks;
        std::optional<test::ChildProcess> child;
        std::optional<test::ViewerDriver> driver;
        test::ScratchDir settings;
        std::string window;
        int x = kWindowWidth / 2, y = kWindowHeight / 2;
        if (sys == "folio") {
            EndServer({});
            driver.emplace();
            if (!driver->Start(FreshSettings(settings), {}, {doc.path}))
                return clicks;
            screen_.Settle(Clock::now() - 1s, kStartQuiet, 30s);
            Prepare(std::to_string(driver->Window()));
            const uint32_t view = driver->ViewWindow();
            const testing_x::Geometry g = driver->Whole(view);
            window = std::to_string(view);
            x = g.width / 2, y = g.height / 2;
        } else {
            static const std::map<std::string, std::vector<std::string>> programs = {
                {"mupdf", {"mupdf"}}, {"zathura", {"zathura"}}, {"evince", {"evince"}}, {"qpdfview", {"qpdfview"}}};
            std::vector<std::string> argv = programs.at(sys);
            argv.push_back(doc.path);
            try {
                child.emplace(argv, FreshSettings(settings));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", sys.c_str(), e.what());
                return clicks;
            }
            if (!screen_.Settle(Clock::now(), kStartQuiet, 60s))
                return clicks;
            window = FindWindow(child->pid(), sys);
            Prepare(window);
        }
        // zathura follows a link on a double click (a single one starts a selection there), so it is
        // given one: timed from its second press, as the time between a user's two presses is theirs.
        const bool twice = sys == "zathura";
        for (int i = 0; i < o_.steps; ++i) {
            test::shell("xdotool mousemove --window " + window + " " + std::to_string(x + i % 2) + " " +
                        std::to_string(y) + " 2>/dev/null");
            screen_.Quiet(kStepQuiet, 5s);
            if (twice) {
                keys_.Click();
                std::this_thread::sleep_for(50ms);
            }
            auto t = Clock::now();
            keys_.Click();
            auto s = screen_.Settle(t, kStepQuiet, 5s + kStepQuiet);
            clicks.push_back(s ? ToMs(*s - t) : -1.0);

        }
        Shot(sys, doc, "links");
        if (driver) {
            driver->X().SendDeleteWindow(driver->Window());
            driver->Process().wait(5s);
            driver->Stop();
            EndServer({});
        } else {
            child->stop();
        }
        return clicks;
    }

private:
    // Fit width pressed 100 ms after a page step, the page drawn at the old scale and its
    // neighbours perhaps still being drawn ahead: from the fit width's input to settled. `back`
    // first returns to a scale smaller than fit width (untimed).
    double FitAfterStep(const std::function<void()>& back, const std::function<void()>& step,
                        const std::function<void()>& fit)
    {
        back();
        screen_.Quiet(kSlowQuiet, 30s);
        step();
        std::this_thread::sleep_for(100ms);
        auto t = Clock::now();
        fit();
        auto s = screen_.Settle(t, kSlowQuiet, 30s);
        return s ? ToMs(*s - t) : -1.0;
    }

    double Burst(const std::function<void()>& step)
    {
        Clock::time_point last;
        for (int i = 0; i < kBurst; ++i) {
            auto t = Clock::now();
            step();
            last = t;
            std::this_thread::sleep_until(t + 50ms);
        }
        auto s = screen_.Settle(last, kSlowQuiet, 30s);
        // A viewer that was already done at the last step shows no change after it: it settled
        // at once.
        return s ? std::max(0.0, ToMs(*s - last)) : 0.0;
    }

    // More steps, untimed, so that memory is read after the same number of pages for everyone.
    void Memory(const std::function<void()>& step, int done)
    {
        for (int i = done; i < kMemorySteps; ++i) {
            step();
            std::this_thread::sleep_for(20ms);
        }
        screen_.Quiet(kStepQuiet, 30s);
    }

    int PageShown(test::ViewerDriver& driver)
    {
        std::string text = driver.Panel3Text();
        return std::atoi(text.c_str());
    }

    // The viewer's top-level window: found by its process id, or by its class for viewers that
    // set none.
    static std::string FindWindow(pid_t pid, const std::string& name)
    {
        auto trim = [](std::string s) {
            while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
                s.pop_back();
            return s;
        };
        std::string w = trim(test::shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                         " 2>/dev/null | tail -1"));
        if (w.empty())
            w = trim(test::shell("xdotool search --onlyvisible --class " + name + " 2>/dev/null | tail -1"));
        return w;
    }
    // Every viewer gets the keyboard focus and the same window size before its steps are timed
    // (a viewer whose window was made to fit its page would otherwise have nothing to do for fit
    // width).
    void Prepare(const std::string& w)
    {
        if (!w.empty()) {
            test::shell("xdotool windowmove --sync " + w + " 0 0 2>/dev/null");
            test::shell("xdotool windowsize --sync " + w + " " + std::to_string(kWindowWidth) + " " +
                        std::to_string(kWindowHeight) + " 2>/dev/null");
            test::shell("xdotool windowactivate --sync " + w + " 2>/dev/null");
            test::shell("xdotool windowfocus --sync " + w + " 2>/dev/null");
        }
        screen_.Quiet(kStartQuiet, 10s);
    }
    // Settings and history of the viewer's own, new for each run, so that none reopens a document
    // where the previous run left it.
    // The accessibility bridge of the toolkits is off: the test environment's bus has no
    // accessibility service, and looking for it would only slow the peers down.
    static test::ChildProcess::Env FreshSettings(const test::ScratchDir& dir)
    {
        return {{"XDG_CONFIG_HOME", dir.file("config")}, {"XDG_DATA_HOME", dir.file("data")}, {"NO_AT_BRIDGE", "1"}};
    }
    // A picture of the screen, when FOLIO_PEERS_SHOTS names a folder for them.
    void Shot(const std::string& sys, const Doc& doc, const std::string& what)
    {
        const char* dir = std::getenv("FOLIO_PEERS_SHOTS");
        if (!dir)
            return;
        test::shell("import -window root png:" +
                    test::shellQuote(std::string(dir) + "/" + sys + "-" + doc.name + "-" + what + ".png"));
    }
    void FocusWindow(uint32_t w)
    {
        test::shell("xdotool mousemove --window " + std::to_string(w) + " 40 40 click 1 2>/dev/null");
        screen_.Quiet(300ms, 3s);
    }

    // Where a process's memory goes, mapping by mapping, when FOLIO_PEERS_SMAPS_DIR names a
    // folder for it (the last run's copy stays).
    static void SaveSmaps(pid_t pid, const std::string& name)
    {
        const char* dir = std::getenv("FOLIO_PEERS_SMAPS_DIR");
        if (!dir)
            return;
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
        std::ofstream out(std::string(dir) + "/" + name + ".smaps");
        out << in.rdbuf();
    }

private:
    const Options& o_;
    ScreenWatch screen_;
    Keyboard keys_;
};

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string Cell(double v, int digits = 0)
{
    if (v < 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// The link clicks of every system, interleaved run by run in a rotated order, and the table of them.
int LinkBench(const Options& o, const Doc& doc)
{
    Bench bench(o);
    std::map<std::string, std::vector<double>> clicks;
    for (int run = 0; run < o.runs; ++run)
        for (size_t k = 0; k < o.systems.size(); ++k) {
            const std::string& sys = o.systems[(k + static_cast<size_t>(run)) % o.systems.size()];
            std::vector<double> got = bench.LinkClicks(sys, doc);
            std::string line;
            for (double v : got)
                line += " " + Cell(v, 1);
            std::fprintf(stderr, "run %d %-9s link clicks, ms:%s\n", run + 1, sys.c_str(), line.c_str());
            clicks[sys].insert(clicks[sys].end(), got.begin(), got.end());
        }
    std::printf("\nA link clicked to the next page settled (%d runs, %d clicks each; ms):\n\n", o.runs, o.steps);
    std::printf("| system | median | p90 | missed | Folio / this |\n|---|---|---|---|---|\n");
    const double ours = clicks.count("folio") ? Median(clicks["folio"]) : -1;
    for (const auto& sys : o.systems) {
        const std::vector<double>& v = clicks[sys];
        const double m = Median(v);
        const long missed = std::count_if(v.begin(), v.end(), [](double x) { return x < 0; });
        std::printf("| %s | %s | %s | %ld of %zu | %s |\n", sys.c_str(), Cell(m, 1).c_str(), Cell(Quantile(v, 0.9), 1).c_str(),
                    missed, v.size(), ours > 0 && m > 0 ? Cell(ours / m, 2).c_str() : "-");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    o.systems = {"folio", "mupdf", "zathura", "evince", "qpdfview"};
    o.docs = {"text", "photo", "vector", "scan", "bilevel"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--runs")
            o.runs = std::atoi(value().c_str());
        else if (a == "--steps")
            o.steps = std::atoi(value().c_str());
        else if (a == "--watch-cpu")
            o.watchCpu = std::atoi(value().c_str());
        else if (a == "--systems")
            o.systems = Split(value());
        else if (a == "--docs")
            o.docs = Split(value());
        else if (a == "--baseline")
            o.baseline = value();
        else if (a == "--links")
            o.links = true;
        else
            o.corpus = a;
    }
    if (o.corpus.empty() || !test::inHarness()) {
        std::fprintf(stderr, "usage: bench/peers/run (it starts this inside the private test environment)\n");
        return 2;
    }
    std::map<std::string, std::string> files = {{"text", "fullrefman.pdf"},
                                                {"photo", "photo.pdf"},
                                                {"vector", "vector.pdf"},
                                                {"scan", "scan.pdf"},
                                                {"bilevel", "bilevel.pdf"},
                                                {"links", "links.pdf"}};
    if (o.links)
        return LinkBench(o, {"links", o.corpus + "/" + files.at("links")});
    std::vector<Doc> docs;
    for (const auto& d : o.docs)
        docs.push_back({d, o.corpus + "/" + files.at(d)});

    // The earlier build's server, started by a bus of its own that knows only that build's
    // service files; the viewer is this build's either way.
    std::optional<test::PrivateBus> baselineBus;
    if (!o.baseline.empty()) {
        baselineBus.emplace(std::vector<std::string>{o.baseline + "/share/dbus-1/services"});
        if (std::find(o.systems.begin(), o.systems.end(), "before") == o.systems.end())
            o.systems.insert(o.systems.begin() + 1, "before");
    }
    Bench bench(o);
    std::map<std::pair<std::string, std::string>, std::vector<Run>> runs;  // (system, doc)
    for (int run = 0; run < o.runs; ++run)
        for (const auto& doc : docs)
            for (size_t k = 0; k < o.systems.size(); ++k) {
                // Interleaved, and in a rotated order each run, so that no system always goes first
                // after another's exit.
                const std::string& sys = o.systems[(k + static_cast<size_t>(run)) % o.systems.size()];
                Run r = sys == "folio"    ? bench.Folio(doc)
                    : sys == "before" ? bench.Folio(doc, baselineBus ? baselineBus->address() : std::string(),
                                                    o.baseline + "/app/folioview")
                                      : bench.Peer(sys, doc);
                runs[{sys, doc.name}].push_back(r);
                std::fprintf(stderr,
                             "run %d %-7s %-9s start %s launch %s next %s fit %s fit after step %s burst %s rss %s "
                             "MiB\n",
                             run + 1, doc.name.c_str(), sys.c_str(), Cell(r.start, 1).c_str(),
                             Cell(r.launch, 1).c_str(), Cell(Median(r.next), 1).c_str(), Cell(r.fitWidth, 1).c_str(),
                             Cell(r.fitAfterStep, 1).c_str(), Cell(r.burst, 1).c_str(), Cell(r.rssMiB, 1).c_str());
            }

    // Per system and document: the medians.
    struct Figures {
        double start, viewerStart, open, launch, next, nextP90, nextKey, nextKeyP90, fit, fitAfterStep, burst, rss,
            viewer, server, unique;
        bool burstRight;
    };
    std::map<std::pair<std::string, std::string>, Figures> fig;
    for (auto& [key, rs] : runs) {
        std::vector<double> start, vs, op, launch, next, nextKey, fit, fitAfterStep, burst, rss, viewer, server, unique;
        bool right = true;
        for (auto& r : rs) {
            start.push_back(r.start);
            vs.push_back(r.viewerStart);
            op.push_back(r.open);
            launch.push_back(r.launch >= 0 ? r.launch : r.start);
            next.insert(next.end(), r.next.begin(), r.next.end());
            nextKey.insert(nextKey.end(), r.nextKey.begin(), r.nextKey.end());
            fit.push_back(r.fitWidth);
            fitAfterStep.push_back(r.fitAfterStep);
            burst.push_back(r.burst);
            rss.push_back(r.rssMiB);
            viewer.push_back(r.viewerMiB);
            server.push_back(r.serverMiB);
            unique.push_back(r.uniqueMiB);
            right = right && r.burstRightPage;
        }
        fig[key] = {Median(start),
                    Median(vs),
                    Median(op),
                    Median(launch),
                    Median(next),
                    Quantile(next, 0.9),
                    Median(nextKey),
                    Quantile(nextKey, 0.9),
                    Median(fit),
                    Median(fitAfterStep),
                    Median(burst),
                    Median(rss),
                    Median(viewer),
                    Median(server),
                    Median(unique),
                    right};
    }

    std::printf("\nAll medians (%d runs, %d steps each; ms, MiB):\n\n", o.runs, o.steps);
    std::printf("| system | document | start | launch | next | next p90 | fit width | fit after step | burst | RSS "
                "|\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& doc : docs)
        for (const auto& sys : o.systems) {
            auto it = fig.find({sys, doc.name});
            if (it == fig.end())
                continue;
            const Figures& f = it->second;
            std::string start = Cell(f.start, 1), next = Cell(f.next, 1), p90 = Cell(f.nextP90, 1);
            std::string rss = Cell(f.rss, 0);
            if (sys == "folio" || sys == "before") {
                start += " (viewer start before it " + Cell(f.viewerStart, 0) + ")";
                next += " / " + Cell(f.nextKey, 1);
                p90 += " / " + Cell(f.nextKeyP90, 1);
                rss += " (" + Cell(f.viewer, 0) + " + " + Cell(f.server, 0) + ")";
            }
            rss += "; each page once " + Cell(f.unique, 0);
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s%s | %s |\n", sys.c_str(), doc.name.c_str(),
                        start.c_str(), Cell(f.launch, 1).c_str(), next.c_str(), p90.c_str(), Cell(f.fit, 1).c_str(),
                        Cell(f.fitAfterStep, 1).c_str(), Cell(f.burst, 1).c_str(), f.burstRight ? "" : " (wrong page)",
                        rss.c_str());
        }

    // The table: Folio against the best peer of each figure and document.
    auto best = [&](const std::string& doc, auto figure, const std::vector<std::string>& among) {
        std::string who;
        double v = -1;
        for (const auto& sys : among) {
            auto it = fig.find({sys, doc});
            if (it == fig.end())
                continue;
            double x = figure(it->second);
            if (x >= 0 && (v < 0 || x < v)) {
                v = x;
                who = sys;
            }
        }
        return std::make_pair(v, who);
    };
    std::vector<std::string> peers, toolkit;
    for (const auto& s : o.systems)
        if (s != "folio" && s != "before") {
            peers.push_back(s);
            if (s != "mupdf")
                toolkit.push_back(s);
        }
    std::printf("\nFolio against the best peer (medians; ratio = Folio / peer):\n\n| figure |");
    for (const auto& doc : docs)
        std::printf(" %s |", doc.name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < docs.size(); ++i)
        std::printf("---|");
    std::printf("\n");
    auto row = [&](const char* label, auto figure, const std::vector<std::string>& among, bool ratio) {
        std::printf("| %s |", label);
        for (const auto& doc : docs) {
            auto it = fig.find({"folio", doc.name});
            double ours = it == fig.end() ? -1 : figure(it->second);
            auto [v, who] = best(doc.name, figure, among);
            std::string before;
            if (auto b = fig.find({"before", doc.name}); b != fig.end()) {
                double x = figure(b->second);
                before = " (before " + Cell(x, 1) + (ratio && v > 0 && x >= 0 ? ": " + Cell(x / v, 2) : "") + ")";
            }
            if (ratio && ours >= 0 && v > 0)
                std::printf(" %s vs %s (%s): %.2f%s |", Cell(ours, 1).c_str(), Cell(v, 1).c_str(), who.c_str(), ours / v,
                            before.c_str());
            else
                std::printf(" %s vs %s (%s)%s |", Cell(ours, 1).c_str(), Cell(v, 1).c_str(), who.c_str(), before.c_str());
        }
        std::printf("\n");
    };
    row(
        "start to first page settled (Folio: from its dialog), ms", [](const Figures& f) { return f.start; }, peers,
        true);
    row(
        "start from launch with the file, ms", [](const Figures& f) { return f.launch; }, peers, true);
    row("next page to settled (Button3), ms", [](const Figures& f) { return f.next; }, peers, false);
    row("next page to settled (Page_Down), ms", [](const Figures& f) { return f.nextKey >= 0 ? f.nextKey : f.next; },
        peers, false);
    row("next page p90 (Button3), ms", [](const Figures& f) { return f.nextP90; }, peers, false);
    row("fit width to repainted, ms", [](const Figures& f) { return f.fit; }, peers, true);
    row(
        "fit width 100 ms after a step, ms", [](const Figures& f) { return f.fitAfterStep; }, peers, true);
    row("20 steps 50 ms apart, last to settled, ms", [](const Figures& f) { return f.burst; }, peers, true);
    row("resident memory vs toolkit peers, MiB", [](const Figures& f) { return f.rss; }, toolkit, true);
    row("resident memory vs mupdf, MiB", [](const Figures& f) { return f.rss; }, std::vector<std::string>{"mupdf"},
        true);
    row("resident memory, each page once, vs toolkit peers, MiB", [](const Figures& f) { return f.unique; }, toolkit,
        true);
    row("resident memory, each page once, vs mupdf, MiB", [](const Figures& f) { return f.unique; },
        std::vector<std::string>{"mupdf"}, true);

    return 0;
}
