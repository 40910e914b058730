#include "server/document/Printing.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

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

std::chrono::milliseconds printTimeout()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("FOLIO_PRINT_TIMEOUT_MS", &ok);
    return std::chrono::milliseconds(ok && value > 0 ? value : 10'000);
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a job that failed while the print system was not answering is still cancelled once
// it answers again.
constexpr auto kCancelLaterBound = std::chrono::minutes(15);

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

struct Deadline {
    Clock::time_point until;
    bool passed() const { return Clock::now() >= until; }
    int millisecondsLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 24 * 3600 * 1000));
    }
};

// CUPS asks this whenever one of its own waits has passed without an answer: it goes on waiting
// until the deadline and gives up then.
int keepWaiting(http_t*, void* deadline)
{
    return static_cast<const Deadline*>(deadline)->passed() ? 0 : 1;
}

// A connection of its own to the print system, every wait on it bounded by `deadline` (which
// must outlive it).
Http connectBounded(const Deadline& deadline)
{
    int cancel = 0;
    Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, deadline.millisecondsLeft(), &cancel));
    if (http)
        httpSetTimeout(http.get(), 0.1, keepWaiting, const_cast<Deadline*>(&deadline));
    return http;
}

int jobIdOf(ipp_t* response)
{
    ipp_attribute_t* id = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
    return id ? ippGetInteger(id, 0) : 0;
}

// A job that failed while the print system was not answering: it is held, so it cannot print,
// and it is cancelled as soon as the print system answers again. When its creation is what went
// unanswered, `creating` is that connection, whose answer names the job.
void cancelLater(std::string destination, int id, Http creating, std::string resource)
{
    std::thread([destination = std::move(destination), id, creating = std::move(creating), resource = std::move(resource)]() mutable {
        Deadline deadline {Clock::now() + kCancelLaterBound};
        int job = id;
        if (job <= 0 && creating) {
            httpSetTimeout(creating.get(), 0.1, keepWaiting, &deadline);
            while (!deadline.passed() && !httpWait(creating.get(), 1000)) {
            }
            Ipp response(cupsGetResponse(creating.get(), resource.c_str()));
            job = jobIdOf(response.get());
            creating.reset();
            if (job <= 0)
                return; // never made
        }
        while (!deadline.passed()) {
            if (Http http = connectBounded(deadline)) {
                const ipp_status_t status = cupsCancelJob2(http.get(), destination.c_str(), job, 0);
                // Gone already, or finished (which a held job cannot be), is as good as cancelled.
                if (status <= IPP_STATUS_OK_CONFLICTING || status == IPP_STATUS_ERROR_NOT_FOUND
                    || status == IPP_STATUS_ERROR_NOT_POSSIBLE)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
}

QString secondsText(std::chrono::milliseconds bound)
{
    return QString::number(static_cast<double>(bound.count()) / 1000.0, 'g', 4);
}

} // namespace

Result<int, ServerError> submitPrintJob(int fd, const std::string& title, const PrintJob& job, std::chrono::milliseconds bound,
                                        const std::function<void(PrintStep)>& beforeStep)
{
    const Deadline deadline {Clock::now() + bound};
    const auto step = [&](PrintStep next) {
        if (beforeStep)
            beforeStep(next);
    };
    const auto timedOut = [&] { return makeError(ServerErrc::PrintTimedOut, {}, {secondsText(bound)}); };

    Http http = connectBounded(deadline);
    if (!http)
        return deadline.passed() ? timedOut() : makeError(ServerErrc::PrintServiceUnavailable);
    // With no name, the default as lp finds it: LPDEST, PRINTER, the user's lpoptions, then the
    // server's default.
    step(PrintStep::FindDestination);
    std::unique_ptr<cups_dest_t, DestDeleter> dest(cupsGetNamedDest(http.get(), nullptr, nullptr));
    if (!dest) {
        if (deadline.passed())
            return timedOut();
        return makeError(cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ? ServerErrc::PrintServiceUnavailable
                                                                                : ServerErrc::NoDefaultPrinter);
    }
    const std::string destination = dest->name;
    const QString destName = QString::fromStdString(destination);
    auto refused = [&](const char* why) { return makeError(ServerErrc::PrintRefused, {}, {destName, QString::fromUtf8(why)}); };

    // The job is made held: it prints only once all of it is in and it has been released, so a
    // job that fails on the way never prints, whenever the print system gets round to it.
    int count = 0;
    cups_option_t* options = nullptr;
    for (int i = 0; i < dest->num_options; ++i)
        count = cupsAddOption(dest->options[i].name, dest->options[i].value, count, &options);
    for (const auto& [name, value] : job.attributes)
        count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
    count = cupsAddOption("job-hold-until", "indefinite", count, &options);

    char printerUri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, printerUri, sizeof printerUri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     destination.c_str());
    const std::string resource = "/printers/" + destination;
    Ipp create(ippNewRequest(IPP_OP_CREATE_JOB));
    ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri);
    ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    cupsEncodeOptions2(create.get(), count, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(create.get(), count, options, IPP_TAG_JOB);
    cupsFreeOptions(count, options);

    // The answer to the creation is awaited here rather than inside CUPS, so that a print system
    // that does not answer in time leaves the connection with its answer still to come.
    step(PrintStep::CreateJob);
    if (cupsSendRequest(http.get(), create.get(), resource.c_str(), ippLength(create.get())) != HTTP_STATUS_CONTINUE) {
        if (deadline.passed()) {
            cancelLater(destination, 0, std::move(http), resource);
            return timedOut();
        }
        return refused(cupsLastErrorString());
    }
    if (!httpWait(http.get(), deadline.millisecondsLeft())) {
        cancelLater(destination, 0, std::move(http), resource);
        return timedOut();
    }
    Ipp created(cupsGetResponse(http.get(), resource.c_str()));
    const int id = jobIdOf(created.get());
    if (id <= 0) {
        if (deadline.passed()) {
            cancelLater(destination, 0, std::move(http), resource);
            return timedOut();
        }
        return refused(cupsLastErrorString());
    }

    // Past this point the job exists: every failure cancels it.
    auto fail = [&](ServerError error) {
        if (!deadline.passed())
            cupsCancelJob2(http.get(), destination.c_str(), id, 0);
        if (deadline.passed()) {
            // Not answered in time: a half-sent document goes with its connection, and the job,
            // held, is cancelled once the print system answers again.
            http.reset();
            cancelLater(destination, id, nullptr, {});
        }
        return error;
    };
    auto failed = [&](const std::string& why) { return fail(deadline.passed() ? timedOut() : refused(why.c_str())); };

    step(PrintStep::SendDocument);
    if (cupsStartDocument(http.get(), destination.c_str(), id, title.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE)
        return failed(cupsLastErrorString());
    char buffer[64 * 1024];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string why = std::string("read error ") + std::to_string(errno);
            cupsFinishDocument(http.get(), destination.c_str());
            return failed(why);
        }
        if (n == 0)
            break;
        if (cupsWriteRequestData(http.get(), buffer, static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE)
            return failed(cupsLastErrorString());
        offset += n;
    }
    step(PrintStep::FinishDocument);
    if (cupsFinishDocument(http.get(), destination.c_str()) > IPP_STATUS_OK_CONFLICTING)
        return failed(cupsLastErrorString());

    // All of it is in: now it may print. A print system that stops answering at just this
    // request may still carry out the release later; the job is cancelled as soon as it answers
    // again, which can then be after the job has started.
    step(PrintStep::ReleaseJob);
    char jobUri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, jobUri, sizeof jobUri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", id);
    ipp_t* release = ippNewRequest(IPP_OP_RELEASE_JOB);
    ippAddString(release, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri);
    ippAddString(release, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    Ipp released(cupsDoRequest(http.get(), release, "/jobs/"));
    if (!released || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        return failed(cupsLastErrorString());
    return id;
}

} // namespace folio::server
