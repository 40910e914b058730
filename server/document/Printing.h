#pragma once

// Printing without a dialog: the document's own file goes to the default CUPS destination, whose
// filters make the printer's language, with the pages and order chosen as IPP job attributes.

#include "Imports/Folio_Codes.h"
#include "server/document/ServerError.h"
#include "server/engine/Result.h"

#include <chrono>
#include <functional>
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
// the environment, else 10 s, well below a client's bound for the whole call.
std::chrono::milliseconds printTimeout();

// Sends the bytes of `fd` as a PDF job named `title` to the default destination and answers once
// CUPS has accepted the whole job, or fails once `bound` has passed without that. Blocks; any
// thread. A job that fails after it was made, also one that the print system has not yet
// answered for when the bound passes, never prints: it is held until its whole document is in and
// released only then, and a failed one is cancelled, later if the print system is not answering now.
// The steps of a submission, each a request to the print system.
enum class PrintStep { FindDestination, CreateJob, SendDocument, FinishDocument, ReleaseJob };

Result<int, ServerError> submitPrintJob(int fd, const std::string& title, const PrintJob& job,
                                        std::chrono::milliseconds bound = printTimeout(),
                                        const std::function<void(PrintStep)>& beforeStep = {});

} // namespace folio::server
