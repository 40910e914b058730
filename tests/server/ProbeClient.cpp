// SPDX-License-Identifier: AGPL-3.0-or-later
// A second client of the running document server, for tests that check that the server answers
// one client while another client's call waits: asks it how many documents it shows and prints
// the answer and the CLOCK_MONOTONIC time (in milliseconds) at which the answer came.

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"

#include <cstdio>
#include <ctime>

using namespace com;
using namespace folio;

int main()
{
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    ComPtr<IUnknown> running;
    ComPtr<CFolioApp> app;
    LONG count = -1;
    if (GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf()) != S_OK || running.As(&app) != S_OK
        || app->GetNumAVDocs(&count) != S_OK)
        return 1;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%d %lld\n", static_cast<int>(count), static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
    app = nullptr;
    running = nullptr;
    OleUninitialize();
    return 0;
}
