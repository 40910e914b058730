// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/Printing.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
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
    constexpr int kDefaultMs = 10'000, kMostMs = 20'000;
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("FOLIO_PRINT_TIMEOUT_MS", &ok);
    return std::chrono::milliseconds(ok && value > 0 ? std::min(value, kMostMs) : kDefaultMs);
}

const char* const printJobOwnerAttribute = "folio-server-instance";

namespace {

std::string readFirstLine(const char* path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The start time of process `pid` in clock ticks since boot (field 22 of its stat), which tells a
// process from a later one that got the same number; empty when there is no such process or it has
// ended (a killed process stays a zombie until its parent, the bus, has seen it go).
std::string startTimeOf(pid_t pid)
{
    const std::string stat = readFirstLine(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The command name in parentheses may hold spaces: the fields are counted after its end.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && (field == "Z" || field == "X"))
            return {};
        if (i == 22)
            return field;
    }
    return {};
}

std::string bootId()
{
    return readFirstLine("/proc/sys/kernel/random/boot_id");
}

// The machine's id, which stays the same across boots, so that a print system shared by several
// machines does not make one machine's server take another's running server for ended.
std::string machineId()
{
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (std::string id = readFirstLine(file); !id.empty())
            return id;
    return "unknown";
}

} // namespace

std::string printJobOwner()
{
    return machineId() + " " + bootId() + " " + std::to_string(getpid()) + " " + startTimeOf(getpid());
}

bool printJobOwnerAlive(const std::string& owner)
{
    std::istringstream fields(owner);
    std::string machine, boot, start;
    long pid = 0;
    if (!(fields >> machine >> boot >> pid >> start) || pid <= 0)
        return false;
    // Another machine's server cannot be looked at from here: it counts as running.
    if (machine != machineId())
        return true;
    return boot == bootId() && startTimeOf(static_cast<pid_t>(pid)) == start;
}

namespace {

// How long a job that failed while the print system was not answering is still cancelled once
// it answers again, by this server; after that, or once this server has ended, the next server's
// start-up sweep does it.
constexpr auto kCancelLaterBound = std::chrono::minutes(15);
constexpr auto kSweepDelay = std::chrono::milliseconds(500);

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// What every wait on the print system is held to: a deadline, and a flag that ends it sooner.
struct WaitBound {
    PrintClock::time_point until;
    const std::atomic<bool>* stop = nullptr;
    bool passed() const { return PrintClock::now() >= until || (stop && stop->load()); }
    int millisecondsLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - PrintClock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 24 * 3600 * 1000));
    }
};

// CUPS asks this whenever one of its own waits has passed without an answer: it goes on waiting
// until the bound and gives up then.
int keepWaiting(http_t*, void* bound)
{
    return static_cast<const WaitBound*>(bound)->passed() ? 0 : 1;
}

// A connection of its own to the print system, every wait on it bounded by `bound` (which must
// outlive it).
Http connectBounded(const WaitBound& bound)
{
    int cancel = 0;
    Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, bound.millisecondsLeft(), &cancel));
    if (http)
        httpSetTimeout(http.get(), 0.1, keepWaiting, const_cast<WaitBound*>(&bound));
    return http;
}

int jobIdOf(ipp_t* response)
{
    ipp_attribute_t* id = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
    return id ? ippGetInteger(id, 0) : 0;
}

// Gone already, or finished (which a held job cannot be), is as good as cancelled.
bool cancelled(ipp_status_t status)
{
    return status <= IPP_STATUS_OK_CONFLICTING || status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_NOT_POSSIBLE;
}

QString secondsText(std::chrono::milliseconds bound)
{
    return QString::number(static_cast<double>(bound.count()) / 1000.0, 'g', 4);
}

} // namespace

// A job that failed while the print system was not answering: it is held, so it cannot print,
// and it is cancelled as soon as the print system answers again. When its creation is what went
// unanswered, `creating` is that connection, whose answer names the job.
struct PrintCanceller::Pending {
    std::string destination;
    int id = 0;
    Http creating;
    std::string resource;
    PrintClock::time_point until = PrintClock::now() + kCancelLaterBound;
};

struct PrintCanceller::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Pending>> pending;
    bool busy = true; // the start-up sweep runs first
    int swept = 0;
    std::atomic<bool> stop = false;
    std::thread thread;

    void run()
    {
        // The sweep waits a moment, out of the way of the server's start.
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, kSweepDelay, [&] { return stop.load(); });
        }
        if (!stop)
            sweep();
        std::unique_lock lock(mutex);
        busy = false;
        changed.notify_all();
        while (!stop) {
            changed.wait(lock, [&] { return stop || !pending.empty(); });
            if (stop)
                break;
            std::unique_ptr<Pending> next = std::move(pending.front());
            pending.pop_front();
            busy = true;
            lock.unlock();
            cancel(*next);
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    // Held jobs of this user that a server which has ended made: cancelled before they can be
    // released by anybody.
    void sweep()
    {
        const WaitBound bound {PrintClock::now() + std::chrono::seconds(5), &stop};
        Http http = connectBounded(bound);
        if (!http)
            return;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
        const char* const wanted[] = {"job-id", "job-state", printJobOwnerAttribute};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
        Ipp jobs(cupsDoRequest(http.get(), request, "/"));
        if (!jobs)
            return;
        int id = 0, state = 0;
        std::string owner;
        const auto consider = [&] {
            if (id > 0 && state == IPP_JSTATE_HELD && !owner.empty() && !printJobOwnerAlive(owner) &&
                cancelled(cupsCancelJob2(http.get(), nullptr, id, 0)))
                ++swept;
            id = state = 0;
            owner.clear();
        };
        for (ipp_attribute_t* a = ippFirstAttribute(jobs.get()); a; a = ippNextAttribute(jobs.get())) {
            if (!ippGetName(a)) { // between two jobs
                consider();
                continue;
            }
            const std::string name = ippGetName(a);
            if (name == "job-id")
                id = ippGetInteger(a, 0);
            else if (name == "job-state")
                state = ippGetInteger(a, 0);
            else if (name == printJobOwnerAttribute)
                owner = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        }
        consider();
    }

    void cancel(Pending& job)
    {
        const WaitBound bound {job.until, &stop};
        if (job.id <= 0 && job.creating) {
            httpSetTimeout(job.creating.get(), 0.1, keepWaiting, const_cast<WaitBound*>(&bound));
            while (!bound.passed() && !httpWait(job.creating.get(), 100)) {
            }
            if (bound.passed())
                return; // handed over to the next server's sweep
            Ipp response(cupsGetResponse(job.creating.get(), job.resource.c_str()));
            job.id = jobIdOf(response.get());
            job.creating.reset();
            if (job.id <= 0)
                return; // never made
        }
        while (!bound.passed()) {
            if (Http http = connectBounded(bound)) {
                if (cancelled(cupsCancelJob2(http.get(), job.destination.c_str(), job.id, 0)))
                    return;
            }
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(1), [&] { return stop.load(); });
        }
    }
};

PrintCanceller::PrintCanceller() : m_state(std::make_unique<State>())
{
    m_state->thread = std::thread([state = m_state.get()] { state->run(); });
}

PrintCanceller::~PrintCanceller()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->changed.notify_all();
    m_state->thread.join();
}

void PrintCanceller::add(std::unique_ptr<Pending> pending)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->pending.push_back(std::move(pending));
    }
    m_state->changed.notify_all();
}

bool PrintCanceller::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] { return !m_state->busy && m_state->pending.empty(); });
}

int PrintCanceller::sweptJobs() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->swept;
}

Result<int, ServerError> submitPrintJob(int fd, const std::string& title, const PrintJob& job, PrintCanceller& canceller,
                                        PrintDeadline deadline, const std::function<void(PrintStep)>& beforeStep,
                                        const std::function<std::optional<ServerError>()>& afterSending)
{
    const WaitBound bound {deadline.until};
    const auto timedOut = [&] { return makeError(ServerErrc::PrintTimedOut, {}, {secondsText(deadline.bound)}); };
    // Each step starts only inside the bound: a print system (or a server) that was stopped and
    // goes on after the bound must not go on with the print.
    const auto step = [&](PrintStep next) {
        if (beforeStep)
            beforeStep(next);
        return !deadline.passed();
    };

    if (deadline.passed())
        return timedOut();
    Http http = connectBounded(bound);
    if (!http)
        return deadline.passed() ? timedOut() : makeError(ServerErrc::PrintServiceUnavailable);
    // With no name, the default as lp finds it: LPDEST, PRINTER, the user's lpoptions, then the
    // server's default.
    if (!step(PrintStep::FindDestination))
        return timedOut();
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
    const auto handOver = [&](int id, Http creating, std::string resource) {
        auto pending = std::make_unique<PrintCanceller::Pending>();
        pending->destination = destination;
        pending->id = id;
        pending->creating = std::move(creating);
        pending->resource = std::move(resource);
        canceller.add(std::move(pending));
    };

    // The job is made held: it prints only once all of it is in and it has been released, so a
    // job that fails on the way never prints, whenever the print system gets round to it. It
    // carries this server's instance, so that the next server cancels it if this one ends first.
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
    ippAddString(create.get(), IPP_TAG_JOB, IPP_TAG_TEXT, printJobOwnerAttribute, nullptr, printJobOwner().c_str());

    // The answer to the creation is awaited here rather than inside CUPS, so that a print system
    // that does not answer in time leaves the connection with its answer still to come.
    if (!step(PrintStep::CreateJob))
        return timedOut();
    if (cupsSendRequest(http.get(), create.get(), resource.c_str(), ippLength(create.get())) != HTTP_STATUS_CONTINUE) {
        if (deadline.passed()) {
            handOver(0, std::move(http), resource);
            return timedOut();
        }
        return refused(cupsLastErrorString());
    }
    if (!httpWait(http.get(), bound.millisecondsLeft()) || deadline.passed()) {
        handOver(0, std::move(http), resource);
        return timedOut();
    }
    Ipp created(cupsGetResponse(http.get(), resource.c_str()));
    const int id = jobIdOf(created.get());
    if (id <= 0) {
        if (deadline.passed()) {
            handOver(0, std::move(http), resource);
            return timedOut();
        }
        return refused(cupsLastErrorString());
    }

    // Past this point the job exists: every failure cancels it.
    auto fail = [&](ServerError error) {
        if (!deadline.passed() && cancelled(cupsCancelJob2(http.get(), destination.c_str(), id, 0)))
            return error;
        // Not answered in time: a half-sent document goes with its connection, and the job,
        // held, is cancelled once the print system answers again.
        http.reset();
        handOver(id, nullptr, {});
        return error;
    };
    auto failed = [&](const std::string& why) { return fail(deadline.passed() ? timedOut() : refused(why.c_str())); };

    if (!step(PrintStep::SendDocument))
        return fail(timedOut());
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
    // An empty document prints nothing, and nothing printed is no success.
    if (offset == 0) {
        cupsFinishDocument(http.get(), destination.c_str());
        return fail(makeError(ServerErrc::PrintNothingSent, QString::fromStdString(title)));
    }
    if (afterSending) {
        if (auto failure = afterSending()) {
            cupsFinishDocument(http.get(), destination.c_str());
            return fail(*failure);
        }
    }
    if (!step(PrintStep::FinishDocument))
        return fail(timedOut());
    if (cupsFinishDocument(http.get(), destination.c_str()) > IPP_STATUS_OK_CONFLICTING || deadline.passed())
        return failed(cupsLastErrorString());

    // All of it is in: now it may print, if the bound has not passed. A print system that stops
    // answering at just this request may still carry out the release later; the job is cancelled
    // as soon as it answers again, which can then be after the job has started.
    if (!step(PrintStep::ReleaseJob))
        return fail(timedOut());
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
