#include "server/Printing.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

namespace folio::server {

namespace {

// CUPS is loaded at the first print rather than linked: with the libraries it brings (TLS,
// Kerberos, service discovery: eighteen of them) it added about 3 ms and 2.5 MiB to every
// server's start, which most servers never print with.
#define FOLIO_CUPS_FUNCTIONS(X) \
    X(cupsAddOption) \
    X(cupsCancelJob2) \
    X(cupsDoRequest) \
    X(cupsEncodeOptions2) \
    X(cupsEncryption) \
    X(cupsFinishDocument) \
    X(cupsFreeDests) \
    X(cupsFreeOptions) \
    X(cupsGetNamedDest) \
    X(cupsGetResponse) \
    X(cupsLastError) \
    X(cupsLastErrorString) \
    X(cupsSendRequest) \
    X(cupsServer) \
    X(cupsStartDocument) \
    X(cupsUser) \
    X(cupsWriteRequestData) \
    X(httpAssembleURIf) \
    X(httpClose) \
    X(httpConnect2) \
    X(httpSetTimeout) \
    X(httpWait) \
    X(ippAddString) \
    X(ippDelete) \
    X(ippFindAttribute) \
    X(ippGetInteger) \
    X(ippLength) \
    X(ippNewRequest) \
    X(ippPort)

struct CupsLibrary {
    bool loaded = false;
#define X(name) decltype(&::name) name = nullptr;
    FOLIO_CUPS_FUNCTIONS(X)
#undef X
};

const CupsLibrary& cups()
{
    static const CupsLibrary library = [] {
        CupsLibrary functions;
        void* handle = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return functions;
        bool all = true;
#define X(name) all = (functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name))) != nullptr && all;
        FOLIO_CUPS_FUNCTIONS(X)
#undef X
        functions.loaded = all;
        return functions;
    }();
    return library;
}

bool isFlag(int value)
{
    return value == 0 || value == 1;
}

QString number(int value)
{
    return QString::number(value);
}

struct DestDeleter {
    void operator()(cups_dest_t* dest) const { cups().cupsFreeDests(1, dest); }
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
    void operator()(http_t* http) const { cups().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { cups().ippDelete(ipp); }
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
    Http http(cups().httpConnect2(cups().cupsServer(), cups().ippPort(), nullptr, AF_UNSPEC, cups().cupsEncryption(), 1, deadline.millisecondsLeft(), &cancel));
    if (http)
        cups().httpSetTimeout(http.get(), 0.1, keepWaiting, const_cast<Deadline*>(&deadline));
    return http;
}

int jobIdOf(ipp_t* response)
{
    ipp_attribute_t* id = response ? cups().ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
    return id ? cups().ippGetInteger(id, 0) : 0;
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
            cups().httpSetTimeout(creating.get(), 0.1, keepWaiting, &deadline);
            while (!deadline.passed() && !cups().httpWait(creating.get(), 1000)) {
            }
            Ipp response(cups().cupsGetResponse(creating.get(), resource.c_str()));
            job = jobIdOf(response.get());
            creating.reset();
            if (job <= 0)
                return; // never made
        }
        while (!deadline.passed()) {
            if (Http http = connectBounded(deadline)) {
                const ipp_status_t status = cups().cupsCancelJob2(http.get(), destination.c_str(), job, 0);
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

    if (!cups().loaded)
        return makeError(ServerErrc::PrintServiceUnavailable);
    Http http = connectBounded(deadline);
    if (!http)
        return deadline.passed() ? timedOut() : makeError(ServerErrc::PrintServiceUnavailable);
    // With no name, the default as lp finds it: LPDEST, PRINTER, the user's lpoptions, then the
    // server's default.
    step(PrintStep::FindDestination);
    std::unique_ptr<cups_dest_t, DestDeleter> dest(cups().cupsGetNamedDest(http.get(), nullptr, nullptr));
    if (!dest) {
        if (deadline.passed())
            return timedOut();
        return makeError(cups().cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ? ServerErrc::PrintServiceUnavailable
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
        count = cups().cupsAddOption(dest->options[i].name, dest->options[i].value, count, &options);
    for (const auto& [name, value] : job.attributes)
        count = cups().cupsAddOption(name.c_str(), value.c_str(), count, &options);
    count = cups().cupsAddOption("job-hold-until", "indefinite", count, &options);

    char printerUri[HTTP_MAX_URI];
    cups().httpAssembleURIf(HTTP_URI_CODING_ALL, printerUri, sizeof printerUri, "ipp", nullptr, "localhost", cups().ippPort(), "/printers/%s",
                     destination.c_str());
    const std::string resource = "/printers/" + destination;
    Ipp create(cups().ippNewRequest(IPP_OP_CREATE_JOB));
    cups().ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri);
    cups().ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cups().cupsUser());
    cups().ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    cups().cupsEncodeOptions2(create.get(), count, options, IPP_TAG_OPERATION);
    cups().cupsEncodeOptions2(create.get(), count, options, IPP_TAG_JOB);
    cups().cupsFreeOptions(count, options);

    // The answer to the creation is awaited here rather than inside CUPS, so that a print system
    // that does not answer in time leaves the connection with its answer still to come.
    step(PrintStep::CreateJob);
    if (cups().cupsSendRequest(http.get(), create.get(), resource.c_str(), cups().ippLength(create.get())) != HTTP_STATUS_CONTINUE) {
        if (deadline.passed()) {
            cancelLater(destination, 0, std::move(http), resource);
            return timedOut();
        }
        return refused(cups().cupsLastErrorString());
    }
    if (!cups().httpWait(http.get(), deadline.millisecondsLeft())) {
        cancelLater(destination, 0, std::move(http), resource);
        return timedOut();
    }
    Ipp created(cups().cupsGetResponse(http.get(), resource.c_str()));
    const int id = jobIdOf(created.get());
    if (id <= 0) {
        if (deadline.passed()) {
            cancelLater(destination, 0, std::move(http), resource);
            return timedOut();
        }
        return refused(cups().cupsLastErrorString());
    }

    // Past this point the job exists: every failure cancels it.
    auto fail = [&](ServerError error) {
        if (!deadline.passed())
            cups().cupsCancelJob2(http.get(), destination.c_str(), id, 0);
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
    if (cups().cupsStartDocument(http.get(), destination.c_str(), id, title.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE)
        return failed(cups().cupsLastErrorString());
    char buffer[64 * 1024];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string why = std::string("read error ") + std::to_string(errno);
            cups().cupsFinishDocument(http.get(), destination.c_str());
            return failed(why);
        }
        if (n == 0)
            break;
        if (cups().cupsWriteRequestData(http.get(), buffer, static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE)
            return failed(cups().cupsLastErrorString());
        offset += n;
    }
    step(PrintStep::FinishDocument);
    if (cups().cupsFinishDocument(http.get(), destination.c_str()) > IPP_STATUS_OK_CONFLICTING)
        return failed(cups().cupsLastErrorString());

    // All of it is in: now it may print. A print system that stops answering at just this
    // request may still carry out the release later; the job is cancelled as soon as it answers
    // again, which can then be after the job has started.
    step(PrintStep::ReleaseJob);
    char jobUri[HTTP_MAX_URI];
    cups().httpAssembleURIf(HTTP_URI_CODING_ALL, jobUri, sizeof jobUri, "ipp", nullptr, "localhost", cups().ippPort(), "/jobs/%d", id);
    ipp_t* release = cups().ippNewRequest(IPP_OP_RELEASE_JOB);
    cups().ippAddString(release, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri);
    cups().ippAddString(release, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cups().cupsUser());
    Ipp released(cups().cupsDoRequest(http.get(), release, "/jobs/"));
    if (!released || cups().cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        return failed(cups().cupsLastErrorString());
    return id;
}

} // namespace folio::server
