// SPDX-License-Identifier: AGPL-3.0-or-later
// Round trip of a forwarded call (component, proxy, bus, stub, object and back) against a raw sd-bus
// call of the same shape between the same two processes, measured alternately in one run.
//
//   bench_transport [iterations]
//
// Prints the median and p99 of each, and their ratios.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"

using namespace com;
using namespace folio;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    double median;
    double p99;
};

Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class F>
double Time(F&& f)
{
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void Report(const char* name, const Stats& ours, const Stats& raw)
{
    std::printf("%-28s median %7.1f us (raw %7.1f us) ratio %.2f | p99 %7.1f us (raw %7.1f us) ratio %.2f\n", name,
                ours.median, raw.median, ours.median / raw.median, ours.p99, raw.p99, ours.p99 / raw.p99);
}

}  // namespace

int main(int argc, char** argv)
{
    int iterations = argc > 1 ? std::atoi(argv[1]) : 5000;
    test::ActivationBus privateBus({bus::ClassBusName(CLASS_FolioApp), bus::ClassBusName(CLASS_FolioAVDoc),
                                 bus::ClassBusName(CLASS_FolioPDDoc)},
                                FOLIO_BUS_TEST_SERVER);
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    {
        forms::TComponent owner(nullptr);
        auto* app = new TFolioApp(&owner);
        auto* doc = new TFolioPDDoc(&owner);
        doc->GetNumPages();  // starts the server
        app->GetNumAVDocs();

        sd_bus* raw = nullptr;
        if (sd_bus_open_user(&raw) < 0)
            return 1;
        auto rawCall = [&](const char* method, const char* sig, auto... args) {
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_call_method(raw, "Folio.Raw", "/Folio/Raw", "Folio.Raw", method, &error, &reply, sig, args...);
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
        };
        // Raw calls address the peer's unique name too, as the proxies do.
        for (int i = 0; i < 200; ++i) {
            doc->DeletePages(1, 2);
            rawCall("Pair", "ii", 1, 2);
        }

        std::vector<double> pairOurs, pairRaw, objectOurs, objectRaw;
        for (int i = 0; i < iterations; ++i) {
            pairOurs.push_back(Time([&] { doc->DeletePages(1, 2); }));
            pairRaw.push_back(Time([&] { rawCall("Pair", "ii", 1, 2); }));
            objectOurs.push_back(Time([&] { ComPtr<IDispatch> view = app->GetAVDoc(0); }));
            objectRaw.push_back(Time([&] { rawCall("Object", "i", 0); }));
        }
        std::printf("%d iterations each, alternating\n", iterations);
        Report("int32, int32 -> int16", Summarise(pairOurs), Summarise(pairRaw));
        Report("int32 -> object (+release)", Summarise(objectOurs), Summarise(objectRaw));
        sd_bus_flush_close_unref(raw);
        app->Exit();
    }
    OleUninitialize();
    return 0;
}
