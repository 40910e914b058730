// SPDX-License-Identifier: AGPL-3.0-or-later
// Printing through the private cupsd's file-backed default queue: what comes out has the pages
// asked for, in the order asked for, and a job that cannot be carried out leaves nothing behind.

#include "server/document/Printing.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"
#include "tests/harness/PrintSystem.h"

#include <cups/cups.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace folio::server {
namespace {

using namespace std::chrono_literals;

// The printed pages, by the block colour each one sets first, turned back into fixture page numbers.
std::vector<int> printedPages(const std::string& postscript, int pageCount)
{
    std::vector<int> pages;
    std::size_t at = 0;
    const std::regex colour(R"(([0-9.]+) ([0-9.]+) ([0-9.]+) rg)");
    while ((at = postscript.find("\n%%Page: ", at)) != std::string::npos) {
        const std::size_t next = postscript.find("\n%%Page: ", at + 1);
        const std::string page = postscript.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at += 1;
        int found = 0;
        for (std::sregex_iterator it(page.begin(), page.end(), colour), end; it != end && !found; ++it) {
            const int r = static_cast<int>(std::lround(std::stod((*it)[1]) * 255));
            const int g = static_cast<int>(std::lround(std::stod((*it)[2]) * 255));
            const int b = static_cast<int>(std::lround(std::stod((*it)[3]) * 255));
            if (r == 0 && g == 0 && b == 0)
                continue; // the page number's text
            for (int candidate = 1; candidate <= pageCount; ++candidate) {
                const auto mark = fixtures::pageMark(candidate).colour;
                if (std::abs(mark.r - r) <= 2 && std::abs(mark.g - g) <= 2 && std::abs(mark.b - b) <= 2)
                    found = candidate;
            }
        }
        pages.push_back(found);
    }
    return pages;
}

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("CUPS_SERVER") || !std::getenv("FOLIO_TEST_PRINT_OUTPUT"))
            GTEST_SKIP() << "needs the private cupsd of scripts/test or scripts/with-harness";
        output = std::getenv("FOLIO_TEST_PRINT_OUTPUT");
    }

    int openFixture(int pages, mode_t mode = 0644)
    {
        const std::string path = dir.file("print.pdf");
        fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, pages, "Printed", 595, 842});
        chmod(path.c_str(), mode);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd;
    }

    void TearDown() override
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Waits for job `id` to finish and answers what it wrote.
    std::string waitForOutput(int id)
    {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            cups_job_t* jobs = nullptr;
            const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_COMPLETED);
            bool done = false;
            for (int i = 0; i < count; ++i)
                done = done || (jobs[i].id == id && jobs[i].state >= IPP_JSTATE_CANCELED);
            cupsFreeJobs(count, jobs);
            if (done)
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::ifstream file(output, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static int pendingJobs()
    {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(count, jobs);
        return count;
    }

    // Makes a held job with no document, as a server killed while it printed leaves one, marked
    // with `owner` as the server's instance (none when empty).
    static int heldJob(const std::string& owner)
    {
        ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/folio-test");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Left behind");
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
        if (!owner.empty())
            ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, printJobOwnerAttribute, nullptr, owner.c_str());
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/printers/folio-test");
        ipp_attribute_t* id = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
        const int job = id ? ippGetInteger(id, 0) : 0;
        ippDelete(response);
        return job;
    }

    static ipp_jstate_t jobState(int id)
    {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        ipp_jstate_t state = IPP_JSTATE_PENDING;
        for (int i = 0; i < count; ++i)
            if (jobs[i].id == id)
                state = jobs[i].state;
        cupsFreeJobs(count, jobs);
        return state;
    }

    folio::test::ScratchDir dir;
    std::string output;
    int fd = -1;
    PrintCanceller canceller;
};

TEST_F(PrintTest, PrintsThePagesAskedForInTheOrderAskedFor)
{
    ASSERT_GE(openFixture(5), 0);
    const struct {
        PrintRequest request;
        std::vector<int> expected;
    } cases[] = {
        {{0, 4, 3, 1, 0, 0, 0, 0, kPrintAllPages}, {1, 2, 3, 4, 5}},
        {{1, 3, 3, 1, 0, 0, 0, 0, kPrintAllPages}, {2, 3, 4}},
        {{0, 4, 3, 1, 0, 0, 0, 0, kPrintEvenPages}, {2, 4}},
        {{0, 4, 2, 0, 0, 0, 0, 0, kPrintOddPages}, {1, 3, 5}},
        {{1, 3, 3, 1, 0, 1, 0, 0, kPrintAllPages}, {4, 3, 2}},
        {{0, 4, 1, 1, 1, 1, 0, 0, kPrintOddPages}, {5, 3, 1}},
    };
    for (const auto& c : cases) {
        auto job = preparePrintJob(c.request, 5);
        ASSERT_TRUE(job.ok());
        auto id = submitPrintJob(fd, "Printed", job.value(), canceller);
        ASSERT_TRUE(id.ok()) << id.error().description.toStdString();
        const std::string printed = waitForOutput(id.value());
        ASSERT_EQ(printed.rfind("%!PS", 0), 0u) << "not PostScript";
        EXPECT_NE(printed.find("%%Pages: " + std::to_string(c.expected.size()) + "\n"), std::string::npos);
        EXPECT_EQ(printedPages(printed, 5), c.expected) << job.value().attributes.front().second;
    }
}

TEST_F(PrintTest, PrintsAFileThatOnlyItsOwnerMayRead)
{
    // The server sends the document's bytes; the printing system never opens the file itself.
    ASSERT_GE(openFixture(2, 0600), 0);
    chmod(dir.path().c_str(), 0700);
    auto id = submitPrintJob(fd, "Private", preparePrintJob({0, 1, 3, 1, 0, 0, 0, 0, kPrintAllPages}, 2).value(), canceller);
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(id.ok()) << id.error().description.toStdString();
    EXPECT_EQ(printedPages(waitForOutput(id.value()), 2), (std::vector<int> {1, 2}));
}

TEST_F(PrintTest, ADestinationThatIsMissingOrRefusesFailsWithTheReasonAndPrintsNothing)
{
    ASSERT_GE(openFixture(2), 0);
    const PrintJob job = preparePrintJob({0, 1, 3, 1, 0, 0, 0, 0, kPrintAllPages}, 2).value();
    const int before = pendingJobs();

    setenv("PRINTER", "folio-no-such-queue", 1);
    auto missing = submitPrintJob(fd, "Missing", job, canceller);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ServerErrc::NoDefaultPrinter);

    int status = 0;
    folio::test::shell("lpadmin -p folio-srv-refusing -E -v file:///dev/null && cupsreject folio-srv-refusing", &status);
    ASSERT_EQ(status, 0);
    setenv("PRINTER", "folio-srv-refusing", 1);
    auto refused = submitPrintJob(fd, "Refused", job, canceller);
    unsetenv("PRINTER");
    folio::test::shell("lpadmin -x folio-srv-refusing", &status);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ServerErrc::PrintRefused);
    EXPECT_TRUE(refused.error().description.contains("folio-srv-refusing")) << refused.error().description.toStdString();
    EXPECT_EQ(pendingJobs(), before);
}

TEST_F(PrintTest, AFileWithNothingToSendIsNoSuccessAndLeavesNoJob)
{
    // Emptied after it was checked (truncated under its document, say): nothing would print.
    const std::string path = dir.file("empty.pdf");
    folio::test::shell("true > " + folio::test::shellQuote(path));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int before = pendingJobs();
    auto id = submitPrintJob(fd, "Empty", preparePrintJob({0, 1, 3, 1, 0, 0, 0, 0, kPrintAllPages}, 2).value(), canceller);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().code, ServerErrc::PrintNothingSent);
    EXPECT_TRUE(folio::test::waitUntil([&] { return pendingJobs() == before; }, 5s));
}

TEST_F(PrintTest, APrintSystemThatStopsAnsweringFailsWithinTheBoundAndTheJobNeverPrints)
{
    ASSERT_GE(openFixture(2), 0);
    const PrintJob job = preparePrintJob({0, 1, 3, 1, 0, 0, 0, 0, kPrintAllPages}, 2).value();
    folio::test::PrintSystem cups;
    if (!cups.known())
        GTEST_SKIP() << "needs the harness's cupsd PID (FOLIO_TEST_CUPSD_PID)";
    const int before = pendingJobs();

    // The print system stops just before each request of a submission in turn: before a job
    // exists, when the job is being made, and when its document is half or wholly sent.
    for (const PrintStep stopAt : {PrintStep::FindDestination, PrintStep::CreateJob, PrintStep::SendDocument, PrintStep::FinishDocument}) {
        SCOPED_TRACE("stopped before step " + std::to_string(static_cast<int>(stopAt)));
        std::remove(output.c_str());
        const auto start = std::chrono::steady_clock::now();
        auto id = submitPrintJob(fd, "Stalled", job, canceller, PrintDeadline::startingNow(1500ms), [&](PrintStep step) {
            if (step == stopAt)
                cups.stop();
        });
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().code, ServerErrc::PrintTimedOut);
        EXPECT_EQ(id.error().hresult, static_cast<std::int32_t>(0x800705B4));
        EXPECT_TRUE(id.error().description.contains("1.5 秒以内に応答しませんでした")) << id.error().description.toStdString();
        EXPECT_GE(took, 1000ms);
        EXPECT_LT(took, 6s) << "the bound holds the whole submission, not each wait within it";

        // Once the print system answers again, what it had not answered is undone: no job is
        // left and nothing prints.
        cups.resume();
        EXPECT_TRUE(folio::test::waitUntil([&] { return pendingJobs() == before; }, 15s)) << pendingJobs() << " jobs";
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(pendingJobs(), before);
        EXPECT_FALSE(std::ifstream(output).good()) << "the failed job printed";
    }

    // And the next print goes through.
    auto next = submitPrintJob(fd, "After", job, canceller);
    ASSERT_TRUE(next.ok()) << next.error().description.toStdString();
    EXPECT_EQ(printedPages(waitForOutput(next.value()), 2), (std::vector<int> {1, 2}));
}

// A server stopped during a print (or starved) that goes on after its bound while the print system
// has answered meanwhile: it fails the print and the job never prints, whichever step it was at,
// also the release of a job that is wholly in.
TEST_F(PrintTest, AServerThatGoesOnPastItsBoundNeverPrintsAndLeavesNoJob)
{
    ASSERT_GE(openFixture(2), 0);
    const PrintJob job = preparePrintJob({0, 1, 3, 1, 0, 0, 0, 0, kPrintAllPages}, 2).value();
    const int before = pendingJobs();
    for (const PrintStep stalledAt :
         {PrintStep::FindDestination, PrintStep::CreateJob, PrintStep::SendDocument, PrintStep::FinishDocument, PrintStep::ReleaseJob}) {
        SCOPED_TRACE("stalled before step " + std::to_string(static_cast<int>(stalledAt)));
        std::remove(output.c_str());
        auto id = submitPrintJob(fd, "Late", job, canceller, PrintDeadline::startingNow(800ms), [&](PrintStep step) {
            if (step == stalledAt)
                std::this_thread::sleep_for(900ms);
        });
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().code, ServerErrc::PrintTimedOut);
        EXPECT_TRUE(folio::test::waitUntil([&] { return pendingJobs() == before; }, 10s)) << pendingJobs() << " jobs";
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(std::ifstream(output).good()) << "the late job printed";
    }
}

// The next server cancels what an ended one left held; it leaves the jobs of servers that still
// run, and held jobs that are not a server's.
TEST_F(PrintTest, HeldJobsOfServersThatEndedAreCancelledByTheNextOne)
{
    const std::string self = printJobOwner();
    std::istringstream fields(self);
    std::string machine, boot, pidAndStart;
    fields >> machine >> boot;
    std::getline(fields, pidAndStart); // " <pid> <start time>"
    const std::string here = machine + " " + boot;
    const struct {
        const char* what;
        std::string owner;
        bool cancelled;
    } cases[] = {
        {"a server that ended", here + " 999999999 12345", true},
        {"a server of an earlier boot", machine + " 00000000-0000-0000-0000-000000000000" + pidAndStart, true},
        {"a number reused by another process", here + " 1 999999999999", true},
        {"a server that still runs", self, false},
        {"a server on another machine that shares the print system", "0123456789abcdef0123456789abcdef " + boot + " 999999999 12345", false},
        {"not a server's", "", false},
    };
    ASSERT_TRUE(canceller.waitIdle(10s)) << "this test's own canceller has swept before the jobs are made";
    std::vector<int> ids;
    for (const auto& c : cases) {
        ids.push_back(heldJob(c.owner));
        ASSERT_GT(ids.back(), 0) << c.what << ": " << cupsLastErrorString();
    }
    PrintCanceller next;
    ASSERT_TRUE(next.waitIdle(10s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(jobState(ids[i]) == IPP_JSTATE_CANCELED, cases[i].cancelled) << cases[i].what;
        cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, ids[i], 0);
    }
    EXPECT_EQ(next.sweptJobs(), 3);
}

// A canceller that goes while the print system does not answer ends at once and hands its job
// over, held and marked, to the next server's sweep.
TEST_F(PrintTest, ACancellerEndsAtOnceAndHandsOverWhatThePrintSystemHasNotAnswered)
{
    ASSERT_GE(openFixture(2), 0);
    const PrintJob job = preparePrintJob({0, 1, 3, 1, 0, 0, 0, 0, kPrintAllPages}, 2).value();
    folio::test::PrintSystem cups;
    if (!cups.known())
        GTEST_SKIP() << "needs the harness's cupsd PID (FOLIO_TEST_CUPSD_PID)";
    auto ending = std::make_unique<PrintCanceller>();
    auto id = submitPrintJob(fd, "Handed over", job, *ending, PrintDeadline::startingNow(1500ms), [&](PrintStep step) {
        if (step == PrintStep::FinishDocument)
            cups.stop();
    });
    ASSERT_FALSE(id.ok());
    const auto start = std::chrono::steady_clock::now();
    ending.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    cups.resume();
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    int held = 0;
    for (int i = 0; i < count; ++i) {
        held += jobs[i].state == IPP_JSTATE_HELD && std::string(jobs[i].title) == "Handed over";
        cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, jobs[i].id, 0);
    }
    cupsFreeJobs(count, jobs);
    EXPECT_EQ(held, 1) << "held for the next server";
}

} // namespace
} // namespace folio::server
