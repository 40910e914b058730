// SPDX-License-Identifier: AGPL-3.0-or-later
// The real folio-server's lifetime on a private bus: a server that the bus started ends soon after
// its last client has let go (here 50 ms), and a client that asks for an object while it is ending
// gets one from a new server, never a failure.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"
#include "tests/harness/Harness.h"
#include "tests/server/ServerOnBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

using namespace com;
using namespace folio;
using namespace std::chrono_literals;

namespace {

folio::test::ActivationBus* g_bus = nullptr;

// The bus passes its own environment on to the servers it starts.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new folio::server::test::ServerOnBus(
    g_bus, FOLIO_SERVER_EXECUTABLE, {{"FOLIO_SERVER_IDLE_MS", "50"}}, false));

const std::string kDocName = bus::ClassBusName(CLASS_FolioPDDoc);

std::string describe(HRESULT hr)
{
    ErrorFields fields;
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
    std::string text = code;
    if (TakeErrorInfo(&fields)) {
        text += ' ';
        text += ToUtf8(fields.description);
    }
    return text;
}

// TERM, as a session that ends sends it, ends a server the way Exit does: its names go, then its
// objects, and it returns from main (which is also what lets a sanitizer's exit-time checks run),
// even while a client still holds one of its objects.
TEST(Lifetime, TermEndsTheServerCleanlyWhileAClientHoldsAnObject)
{
    ASSERT_FALSE(g_bus->HasOwner(kDocName));
    folio::test::ChildProcess server({FOLIO_SERVER_EXECUTABLE});
    ASSERT_TRUE(folio::test::waitUntil([] { return g_bus->HasOwner(kDocName); }, 10s));
    ComPtr<CFolioPDDoc> doc;
    ASSERT_EQ(CoCreateInstance(CLASS_FolioPDDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioPDDoc>,
                               doc.ReleaseAndGetVoidAddressOf()),
              S_OK);
    EXPECT_EQ(g_bus->OwnerPid(kDocName), server.pid());

    server.signal(SIGTERM);
    const std::optional<int> status = server.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the server did not end on TERM";
    EXPECT_EQ(*status, 0) << "ended by the signal rather than by returning";
    EXPECT_FALSE(g_bus->HasOwner(kDocName));
    LONG pages = 0;
    EXPECT_TRUE(FAILED(doc->GetNumPages(&pages)));
}

// Objects asked for around the moment the idle server ends: each creation either reaches the
// server before it decides to end (which keeps it) or finds it ending, and then must be served by a
// new one. Measured before the ending server refused in a way the runtime retries: about 2 in 400
// failed with "unknown object".
TEST(Lifetime, ObjectsAskedForWhileTheIdleServerEndsComeFromANewServer)
{
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(30, 80);
    std::set<pid_t> servers;
    std::vector<std::string> failures;
    const auto until = std::chrono::steady_clock::now() + 40s;
    int rounds = 0;
    for (; rounds < 250 && std::chrono::steady_clock::now() < until; ++rounds) {
        ComPtr<CFolioPDDoc> doc;
        HRESULT hr = CoCreateInstance(CLASS_FolioPDDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioPDDoc>,
                                      doc.ReleaseAndGetVoidAddressOf());
        LONG pages = 0;
        if (SUCCEEDED(hr))
            hr = doc->GetNumPages(&pages);
        if (FAILED(hr))
            failures.push_back(describe(hr));
        else
            EXPECT_EQ(pages, -1);
        if (rounds % 8 == 0)
            servers.insert(g_bus->OwnerPid(kDocName));
        doc = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << rounds << " failed, the first: " << failures.front();
    // The pauses straddle the idle time, so servers ended and new ones started all along.
    EXPECT_GT(servers.size(), 3u);
}

} // namespace
