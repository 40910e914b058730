// SPDX-License-Identifier: AGPL-3.0-or-later
// Many clients on one document server at once, each a process of its own doing what a viewer does
// (bench/load/LoadClient.cpp), and what is left on the server afterwards: failed calls, documents,
// exported objects, and resident memory against the server's idle level. Also the cost to the
// server of objects that one client creates and holds.
//
//   bench_load [--clients N] [--seconds S] [--no-memory-check] [--linger S]   (20 clients, 60 s)
//   bench_load --objects N                                        (cost per held object)
//
// It runs inside the private test environment (scripts/with-harness), whose bus starts the
// server. Exit status 0 when no call failed, nothing was left over and (unless told otherwise)
// the server's memory came back to within 10 % of its idle level.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "platform/com/com.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace com;
using namespace folio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAppName = bus::ClassBusName(CLASS_FolioApp);

pid_t serverPid()
{
    const std::string out = test::shell("busctl --address=" + test::shellQuote(test::env("DBUS_SESSION_BUS_ADDRESS")) +
                                        " call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                                        "GetConnectionUnixProcessID s " + kAppName + " 2>/dev/null");
    std::smatch m;
    return std::regex_search(out, m, std::regex("u ([0-9]+)")) ? static_cast<pid_t>(std::stoi(m[1])) : 0;
}

std::string serverUniqueName()
{
    const std::string out = test::shell("busctl --address=" + test::shellQuote(test::env("DBUS_SESSION_BUS_ADDRESS")) +
                                        " call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                                        "GetNameOwner s " + kAppName + " 2>/dev/null");
    std::smatch m;
    return std::regex_search(out, m, std::regex("s \"([^\"]+)\"")) ? m[1].str() : std::string();
}

// Resident memory of a process, in KiB ("VmRSS" or "VmHWM").
long memoryOf(pid_t pid, const char* field = "VmRSS")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

// The objects that the server has exported to clients, counted from its object tree on the bus.
int exportedObjects(const std::string& unique)
{
    const std::string out = test::shell("busctl --address=" + test::shellQuote(test::env("DBUS_SESSION_BUS_ADDRESS")) +
                                        " tree --list " + unique + " 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    const std::regex object("^/Folio/Object/[^/]+/o[0-9]+(_[A-Za-z0-9_]+)?$");
    while (std::getline(lines, line))
        count += std::regex_match(line, object);
    return count;
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

ComPtr<CFolioApp> attach()
{
    ComPtr<IUnknown> unknown;
    if (FAILED(GetActiveObject(CLASS_FolioApp, nullptr, unknown.ReleaseAndGetAddressOf())) &&
        FAILED(CoCreateInstance(CLASS_FolioApp, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<IUnknown>, unknown.ReleaseAndGetVoidAddressOf())))
        return nullptr;
    ComPtr<CFolioApp> app;
    unknown.As(&app);
    return app;
}

struct ClientResult {
    long calls = 0, failures = 0;
    double p50 = 0, p99 = 0, max = 0;
    std::string first;
};

std::optional<ClientResult> parse(const std::string& text)
{
    ClientResult r;
    char first[512] = {};
    if (std::sscanf(text.c_str(), "calls %ld failures %ld p50 %lf p99 %lf max %lf first %511[^\n]", &r.calls, &r.failures, &r.p50,
                    &r.p99, &r.max, first) < 5)
        return std::nullopt;
    r.first = first;
    return r;
}

int load(int clients, double seconds, bool checkMemory, double linger)
{
    test::ScratchDir dir;
    std::vector<std::string> files = {dir.file("twelve.pdf"), dir.file("three-hundred.pdf")};
    fixtures::writeFixture(files[0], {.pages = 12, .title = "Twelve"});
    fixtures::writeFixture(files[1], {.pages = 300, .title = "Three hundred"});
    // A real manual as well, where the machine has one: its pages are what take memory.
    for (const char* manual : {"/usr/share/R/doc/manual/fullrefman.pdf", "/usr/share/R/doc/manual/R-intro.pdf"})
        if (std::filesystem::exists(manual))
            files.emplace_back(manual);

    ComPtr<CFolioApp> app = attach();
    if (!app) {
        std::fprintf(stderr, "bench_load: cannot reach a server\n");
        return 2;
    }
    const pid_t server = serverPid();
    const std::string unique = serverUniqueName();
    auto client = [&](const std::string& output, double time) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$0\" \"$@\" >\"$out\"", FOLIO_LOAD_CLIENT,
                                         output, std::to_string(time)};
        argv.insert(argv.end(), files.begin(), files.end());
        return test::ChildProcess(argv);
    };
    std::this_thread::sleep_for(1s);
    const long cold = memoryOf(server);
    // The idle level that counts is the one before any document (the server as it starts). Also
    // shown: the level once one client has used it for two seconds, which holds what the first
    // documents make and the server keeps (engine, render threads and their allocator arenas).
    client(dir.file("warm-up.out"), 2).wait(60s);
    std::this_thread::sleep_for(2s);
    const long warm = memoryOf(server);
    const long idle = cold;
    std::printf("server pid %d, idle %.1f MiB (%.1f MiB after a first client); %d clients for %.0f s over %zu documents\n",
                server, mib(idle), mib(warm), clients, seconds, files.size());

    std::vector<test::ChildProcess> running;
    std::vector<std::string> outputs;
    for (int i = 0; i < clients; ++i) {
        outputs.push_back(dir.file("client" + std::to_string(i) + ".out"));
        running.push_back(client(outputs.back(), seconds));
    }
    long peak = idle;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds) + 120s;
    bool anyRunning = true;
    while (anyRunning && Clock::now() < deadline) {
        peak = std::max(peak, memoryOf(server));
        anyRunning = false;
        for (auto& client : running)
            anyRunning = anyRunning || client.running();
        std::this_thread::sleep_for(100ms);
    }
    int crashed = 0;
    for (auto& client : running) {
        const std::optional<int> status = client.wait(1s);
        crashed += !status || *status > 1;
    }

    ClientResult total;
    std::vector<double> p50s;
    for (const auto& output : outputs) {
        std::ifstream file(output);
        std::stringstream text;
        text << file.rdbuf();
        const auto r = parse(text.str());
        if (!r) {
            ++crashed;
            continue;
        }
        total.calls += r->calls;
        total.failures += r->failures;
        total.p99 = std::max(total.p99, r->p99);
        total.max = std::max(total.max, r->max);
        p50s.push_back(r->p50);
        if (total.first.empty() && r->first != "-")
            total.first = r->first;
    }
    std::sort(p50s.begin(), p50s.end());

    // What is left once every client has gone: documents, objects, memory.
    LONG documents = -1;
    int objects = -1;
    const auto settle = Clock::now() + 10s;
    do {
        std::this_thread::sleep_for(200ms);
        app->GetNumAVDocs(&documents);
        objects = exportedObjects(unique) - 1;  // the benchmark's own hold on the application
    } while ((documents != 0 || objects != 0) && Clock::now() < settle);
    std::this_thread::sleep_for(2s);
    const long after = memoryOf(server);
    const long hwm = memoryOf(server, "VmHWM");

    std::printf("calls %ld, failed %ld%s%s, clients that did not finish %d\n", total.calls, total.failures,
                total.first.empty() ? "" : ", the first: ", total.first.c_str(), crashed);
    std::printf("latency per client: median of medians %.0f us, worst p99 %.0f us, worst %.0f us\n",
                p50s.empty() ? 0.0 : p50s[p50s.size() / 2], total.p99, total.max);
    std::printf("left over: %ld documents, %d objects\n", static_cast<long>(documents), objects);
    std::printf("server memory: idle %.1f MiB, peak %.1f MiB (high-water %.1f), after %.1f MiB, after/idle %.2f "
                "(%.2f against the level after a first client)\n",
                mib(idle), mib(peak), mib(hwm), mib(after), static_cast<double>(after) / static_cast<double>(idle),
                static_cast<double>(after) / static_cast<double>(warm));

    // Time to look at the server from outside (its pid is printed above) before it ends.
    if (linger > 0) {
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(linger));
        std::printf("after lingering: %.1f MiB\n", mib(memoryOf(server)));
    }
    VARIANT_BOOL ok = 0;
    app->Exit(&ok);
    app = nullptr;
    const bool memoryBack = after <= idle * 11 / 10;
    return total.failures == 0 && crashed == 0 && documents == 0 && objects == 0 && (!checkMemory || memoryBack) ? 0 : 1;
}

int objects(int count)
{
    ComPtr<CFolioApp> app = attach();
    if (!app) {
        std::fprintf(stderr, "bench_load: cannot reach a server\n");
        return 2;
    }
    const pid_t server = serverPid();
    const std::string unique = serverUniqueName();
    std::this_thread::sleep_for(500ms);
    const long before = memoryOf(server);
    std::vector<ComPtr<CFolioPDDoc>> held;
    held.reserve(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        ComPtr<CFolioPDDoc> doc;
        if (FAILED(CoCreateInstance(CLASS_FolioPDDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioPDDoc>, doc.ReleaseAndGetVoidAddressOf())))
            break;
        held.push_back(doc);
    }
    const double perCreate = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(count);
    std::this_thread::sleep_for(500ms);
    const long holding = memoryOf(server);
    const int exported = exportedObjects(unique);
    held.clear();
    std::this_thread::sleep_for(1s);
    const long released = memoryOf(server);
    const int left = exportedObjects(unique);
    std::printf("%d document objects held by one client: server %.1f -> %.1f MiB, %.0f bytes per object, %d exported "
                "(%d after release), %.0f us per creation; after release %.1f MiB\n",
                count, mib(before), mib(holding), static_cast<double>(holding - before) * 1024.0 / count, exported, left,
                perCreate, mib(released));
    VARIANT_BOOL ok = 0;
    app->Exit(&ok);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int clients = 20, count = 0;
    double seconds = 60, linger = 0;
    bool checkMemory = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--clients" && i + 1 < argc)
            clients = std::atoi(argv[++i]);
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--objects" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (arg == "--linger" && i + 1 < argc)
            linger = std::atof(argv[++i]);
        else if (arg == "--no-memory-check")
            checkMemory = false;
        else {
            std::fprintf(stderr, "usage: bench_load [--clients N] [--seconds S] [--no-memory-check] [--linger S] | --objects N\n");
            return 2;
        }
    }
    if (!test::inHarness()) {
        std::fprintf(stderr, "bench_load: run it inside the private test environment (scripts/with-harness)\n");
        return 2;
    }
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    const int status = count > 0 ? objects(count) : load(clients, seconds, checkMemory, linger);
    OleUninitialize();
    return status;
}
