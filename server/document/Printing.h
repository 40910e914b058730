// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Printing without a dialog: the document's own file goes to the default CUPS destination, whose
// filters make the printer's language, with the pages and order chosen as IPP job attributes.

#include "Imports/Folio_Codes.h"
#include "server/document/ServerError.h"
#include "server/engine/Result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folio::server {

// The arguments of a silent print request, as automation passes them.
struct PrintRequest {
    int firstPage = 0; // 0-based, inclusive
    int lastPage = 0;  // 0-based, inclusive
    int psLevel = 3;
    int binaryOk = 1;
    int shrinkToFit = 0;
    int reverse = 0;
    int farEastFontOpt = 0;
    int emitHalftones = 0;
    int pageOption = kPrintAllPages; // or kPrintEvenPages, kPrintOddPages
};

// A request checked against a document of `pageCount` pages, as the job's attributes.
struct PrintJob {
    std::vector<std::pair<std::string, std::string>> attributes;
};

Result<PrintJob, ServerError> preparePrintJob(const PrintRequest& request, int pageCount);

// How long the print system may take to answer a print request in all: FOLIO_PRINT_TIMEOUT_MS from
// the environment, else 10 s, and never more than 20 s, so that it always ends well before a
// client's bound for the whole call (25 s): a print whose caller was told that it failed must
// never print afterwards.
std::chrono::milliseconds printTimeout();

using PrintClock = std::chrono::steady_clock;

// When a print must have been accepted: its bound counted from the arrival of its call, so that a
// print that waited (behind another print, or in a server that was stopped) gives up in time.
struct PrintDeadline {
    PrintClock::time_point until;
    std::chrono::milliseconds bound; // as the failure words it

    static PrintDeadline startingNow(std::chrono::milliseconds bound = printTimeout())
    {
        return {PrintClock::now() + bound, bound};
    }
    bool passed() const { return PrintClock::now() >= until; }
};

// Cancels the jobs that failed while the print system was not answering, as soon as it answers
// again, on a thread of its own that is joined when the canceller goes. What is still pending then
// is handed over: every job the server makes carries the server's instance (printJobOwnerAttribute),
// and a canceller that starts first cancels the held jobs whose server has ended (killed during a
// print, or gone before the print system answered).
class PrintCanceller {
public:
    PrintCanceller();
    ~PrintCanceller();
    PrintCanceller(const PrintCanceller&) = delete;
    PrintCanceller& operator=(const PrintCanceller&) = delete;

    struct Pending; // a job (or a creation) to cancel, in Printing.cpp
    void add(std::unique_ptr<Pending> pending);
    // Waits until the start-up sweep is done and nothing is pending, at most `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);
    // How many jobs of ended servers the start-up sweep cancelled.
    int sweptJobs() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The IPP job attribute that names the server instance that made a job, and this process's value
// of it ("<machine id> <boot id> <pid> <start time>").
extern const char* const printJobOwnerAttribute;
std::string printJobOwner();
// Whether the server instance that a job's owner attribute names is still running; a server on
// another machine (the print system may be shared) counts as running.
bool printJobOwnerAlive(const std::string& owner);

// The steps of a submission, each a request to the print system.
enum class PrintStep { FindDestination, CreateJob, SendDocument, FinishDocument, ReleaseJob };

// Sends the bytes of `fd` as a PDF job named `title` to the default destination and answers once
// CUPS has accepted the whole job, or fails once `deadline` has passed without that. Blocks; any
// thread. A job that fails after it was made, also one that the print system has not yet
// answered for when the deadline passes, never prints: it is held until its whole document is in
// and released only while the deadline has not passed, and a failed one is cancelled, through
// `canceller` later if the print system is not answering now.
// `beforeStep`, when given, is called before each step. A descriptor that gives nothing fails with
// PrintNothingSent; `afterSending`, when given, is asked once the document is sent and before the
// job is let go, and a failure it answers fails the print.
Result<int, ServerError> submitPrintJob(int fd, const std::string& title, const PrintJob& job, PrintCanceller& canceller,
                                        PrintDeadline deadline = PrintDeadline::startingNow(),
                                        const std::function<void(PrintStep)>& beforeStep = {},
                                        const std::function<std::optional<ServerError>()>& afterSending = {});

} // namespace folio::server
