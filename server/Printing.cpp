#include "server/Printing.h"

#include <cups/cups.h>

#include <cerrno>
#include <memory>

#include <unistd.h>

namespace folio::server {

namespace {

bool isFlag(int value)
{
    return value == 0 || value == 1;
}

QString number(int value)
{
    return QString::number(value);
}

struct DestDeleter {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};

} // namespace

Result<PrintJob, ServerError> preparePrintJob(const PrintRequest& r, int pageCount)
{
    const struct {
        const char* name;
        int value;
    } flags[] = {
        {"bBinaryOk", r.binaryOk},           {"bShrinkToFit", r.shrinkToFit},     {"bReverse", r.reverse},
        {"bFarEastFontOpt", r.farEastFontOpt}, {"bEmitHalftones", r.emitHalftones},
    };
    if (r.psLevel < 1 || r.psLevel > 3)
        return makeError(ServerErrc::PrintLevel, {}, {number(r.psLevel)});
    for (const auto& flag : flags) {
        if (!isFlag(flag.value))
            return makeError(ServerErrc::PrintFlag, {}, {flag.name, number(flag.value)});
    }
    if (r.pageOption != kPrintAllPages && r.pageOption != kPrintEvenPages && r.pageOption != kPrintOddPages)
        return makeError(ServerErrc::PrintPageOption, {}, {number(r.pageOption)});
    if (r.firstPage < 0 || r.lastPage < r.firstPage || r.lastPage >= pageCount)
        return makeError(ServerErrc::PrintRange, {}, {number(r.firstPage + 1), number(r.lastPage + 1), number(pageCount)});

    // Even and odd count the document's page numbers from 1, as CUPS's page-set does.
    const int first = r.firstPage + 1, last = r.lastPage + 1;
    if (r.pageOption != kPrintAllPages && first == last && (first % 2 == 0) != (r.pageOption == kPrintEvenPages))
        return makeError(r.pageOption == kPrintEvenPages ? ServerErrc::PrintNoEvenPage : ServerErrc::PrintNoOddPage, {}, {number(first), number(last)});

    PrintJob job;
    job.attributes.emplace_back("page-ranges", std::to_string(first) + "-" + std::to_string(last));
    if (r.pageOption == kPrintEvenPages)
        job.attributes.emplace_back("page-set", "even");
    else if (r.pageOption == kPrintOddPages)
        job.attributes.emplace_back("page-set", "odd");
    if (r.reverse)
        job.attributes.emplace_back("outputorder", "reverse");
    if (r.shrinkToFit)
        job.attributes.emplace_back("fit-to-page", "true");
    // The PostScript level, binary data, font and halftone choices belong to the destination's
    // driver on this system; they are checked above and not sent.
    return job;
}

Result<int, ServerError> submitPrintJob(int fd, const std::string& title, const PrintJob& job)
{
    // cupsGetNamedDest with no name resolves the default as lp does: LPDEST, PRINTER, the user's
    // lpoptions, then the server's default.
    std::unique_ptr<cups_dest_t, DestDeleter> dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
    if (!dest) {
        return makeError(cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ? ServerErrc::PrintServiceUnavailable
                                                                                : ServerErrc::NoDefaultPrinter);
    }
    const QString destName = QString::fromUtf8(dest->name);
    auto refused = [&](const char* why) { return makeError(ServerErrc::PrintRefused, {}, {destName, QString::fromUtf8(why)}); };

    int count = 0;
    cups_option_t* options = nullptr;
    for (int i = 0; i < dest->num_options; ++i)
        count = cupsAddOption(dest->options[i].name, dest->options[i].value, count, &options);
    for (const auto& [name, value] : job.attributes)
        count = cupsAddOption(name.c_str(), value.c_str(), count, &options);

    const int id = cupsCreateJob(CUPS_HTTP_DEFAULT, dest->name, title.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (id <= 0)
        return refused(cupsLastErrorString());

    auto cancel = [&](const std::string& why) {
        cupsCancelJob2(CUPS_HTTP_DEFAULT, dest->name, id, 0);
        return refused(why.c_str());
    };
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, dest->name, id, title.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE)
        return cancel(cupsLastErrorString());
    char buffer[64 * 1024];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string why = std::string("read error ") + std::to_string(errno);
            cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name);
            return cancel(why);
        }
        if (n == 0)
            break;
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer, static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE) {
            const std::string why = cupsLastErrorString();
            cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name);
            return cancel(why);
        }
        offset += n;
    }
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name) > IPP_STATUS_OK_CONFLICTING)
        return cancel(cupsLastErrorString());
    return id;
}

} // namespace folio::server
