#pragma once

// Printing without a dialog: the document's own file goes to the default CUPS destination, whose
// filters make the printer's language, with the pages and order chosen as IPP job attributes.

#include "Imports/Folio_Codes.h"
#include "server/Result.h"
#include "server/ServerError.h"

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

// Sends the bytes of `fd` as a PDF job named `title` to the default destination and answers once
// CUPS has accepted the whole job. A job that fails half way is cancelled.
Result<int, ServerError> submitPrintJob(int fd, const std::string& title, const PrintJob& job);

} // namespace folio::server
