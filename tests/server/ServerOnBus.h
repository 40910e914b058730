// SPDX-License-Identifier: AGPL-3.0-or-later
// The real server on a private bus of a test program's own, as its tests share it.
#pragma once

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace folio::server::test {

// The real server for every test of a program: a private bus that starts `server` when a test
// first asks for one of its classes, with `settings` in the environment that the bus passes on
// (its idle time, its bounds). Without an X display there is none when `needsDisplay`, and the
// tests that need it skip. `bus` is set for the tests.
class ServerOnBus : public ::testing::Environment {
public:
    using Settings = std::vector<std::pair<std::string, std::string>>;
    ServerOnBus(folio::test::ActivationBus*& bus, std::string server, Settings settings, bool needsDisplay = true)
        : m_bus(bus), m_server(std::move(server)), m_settings(std::move(settings)), m_needsDisplay(needsDisplay)
    {
    }

    void SetUp() override
    {
        if (m_needsDisplay && !std::getenv("DISPLAY"))
            return;
        for (const auto& [name, value] : m_settings)
            setenv(name.c_str(), value.c_str(), 1);
        m_bus = folio::test::StartRuntimeOnBus(folio::test::ServerClassNames(), m_server);
    }
    void TearDown() override
    {
        if (m_bus)
            folio::test::StopRuntimeOnBus(m_bus);
        m_bus = nullptr;
    }

private:
    folio::test::ActivationBus*& m_bus;
    std::string m_server;
    Settings m_settings;
    bool m_needsDisplay;
};

// Ends whatever server the test started, so that the next test starts from none: it waits a
// second for the server to end by itself, then kills it.
inline void endServer(folio::test::ActivationBus* bus)
{
    const std::string app = com::bus::ClassBusName(CLASS_FolioApp);
    for (int i = 0; i < 300 && bus->OwnerPid(app) != 0; ++i) {
        if (i == 100)
            kill(bus->OwnerPid(app), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace folio::server::test
