// SPDX-License-Identifier: AGPL-3.0-or-later
// Editing and saving beside qpdf and mutool, in one run on the same files: merging two documents
// of 1,000 pages each, and deleting every second page of a 2,000-page one, each followed by a save;
// then saves killed at random moments, each leaving the old file or the new one, whole.
//
// Each tool runs in a process of its own (Folio's document layer in a forked child), so that its
// time is the whole job's and its peak memory (the child's maximum resident set) is its own.

#include "bench/common/Stats.h"
#include "Imports/Folio_Codes.h"
#include "server/document/DocumentEditing.h"
#include "server/document/DocumentFile.h"
#include "server/document/DocumentServices.h"
#include "tests/fixtures/FixturePdf.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace folio;
using namespace folio::server;
using Clock = std::chrono::steady_clock;

namespace {

// Times whole jobs in forked children and prints Folio's median time and peak memory beside the
// peers', then tests saves by killing them. The parent writes the fixtures and only starts, waits
// for and judges the children, so each job begins with a fresh process and hands back just an exit
// status and its resource usage. The timed jobs share one output file and leave their inputs
// alone, which lets the kill loop afterwards take the 2,000-page input as its reference. That loop
// draws its kill moments from the median of the deletion runs, so it has to follow them.
struct Run {
    double ms = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Runs `work` (Folio's) or `command` (a peer's) in a child and measures it.
Run measure(const std::function<int()>& work, const std::vector<std::string>& command = {})
{
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (!command.empty()) {
            std::vector<char*> argv;
            for (const auto& word : command)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when execvp fails, for example because the tool is not installed; 127
            // then makes the run not ok. `_exit` keeps the child from running the parent's exit
            // handlers or flushing its copied stdio buffers a second time.
            _exit(127);
        }
        _exit(work());
    }
    int status = 0;
    rusage usage {};
    // wait4 gives the usage of this one child, where getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children so far.
    wait4(child, &status, 0, &usage);
    Run run;
    run.ms = bench::Ms(Clock::now() - start);
    run.peakKiB = usage.ru_maxrss;
    // qpdf exits 3 for warnings, with a good file written.
    run.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || (command.size() > 0 && command[0] == "qpdf" && WEXITSTATUS(status) == 3));
    return run;
}

// Stricter than `measure`: a warning (exit 3) counts as a failure here. The path goes through the
// shell in single quotes, so it must not contain one.
bool qpdfChecks(const std::string& path)
{
    return std::system(("qpdf --check '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// Exit codes tell the stages apart: 10 for opening or creating, 11 for an edit, 12 for the save.
int folioMerge(const std::string& a, const std::string& b, const std::string& out)
{
    DocumentServices services;
    auto first = DocumentFile::open(services, QString::fromStdString(a));
    auto second = DocumentFile::open(services, QString::fromStdString(b));
    auto made = DocumentFile::created(services);
    if (!first.ok() || !second.ok() || !made.ok())
        return 10;
    std::shared_ptr<DocumentFile> file = made.value();
    // The second insertion goes in at the first document's last page index, 999 for 1,000 pages,
    // so that b follows a. Both sources stay open through the loop because the edits read from
    // their engines.
    for (const DocumentEdit& change : std::vector<DocumentEdit> {edit::InsertPages {-1, first.value()->engine(), 0, first.value()->pageCount(), false},
                                                                  edit::InsertPages {first.value()->pageCount() - 1, second.value()->engine(), 0,
                                                                                     second.value()->pageCount(), false}}) {
        auto edited = editDocument(services, *file, change);
        if (!edited.ok())
            return 11;
        // An edit hands back the document to go on with; the next edit and the save must use that
        // one, or they would miss this change.
        file = edited.value();
    }
    return saveDocument(*file, {QString::fromStdString(out), kSaveFull}).ok() ? 0 : 12;
}

// Every second page deleted, one DeletePages call each, as a script over the bus would do it.
int folioDeleteEverySecond(const std::string& in, const std::string& out)
{
    DocumentServices services;
    auto opened = DocumentFile::open(services, QString::fromStdString(in));
    if (!opened.ok())
        return 10;
    std::shared_ptr<DocumentFile> file = opened.value();
    // Going backwards keeps the indexes still to come valid, since a deletion shifts only the
    // pages after it. With 2,000 pages it deletes 1999, 1997, down to 1, and keeps 0, 2, up to
    // 1998: the same pages as qpdf's `1-z:odd`, which counts from 1.
    for (int page = file->pageCount() - 1; page >= 0; --page) {
        if (page % 2 == 0)
            continue;
        auto edited = editDocument(services, *file, edit::DeletePages {page, page});
        if (!edited.ok())
            return 11;
        file = edited.value();
    }
    return saveDocument(*file, {QString::fromStdString(out), kSaveFull | kSaveCopy}).ok() ? 0 : 12;
}

void report(const char* what, const std::vector<Run>& folio, const std::vector<std::pair<const char*, std::vector<Run>>>& peers)
{
    std::vector<double> times, peaks;
    for (const Run& r : folio) {
        times.push_back(r.ms);
        peaks.push_back(static_cast<double>(r.peakKiB));
    }
    const double time = bench::Median(times), peak = bench::Median(peaks);
    std::printf("%s: Folio %.0f ms, %.1f MiB\n", what, time, peak / 1024);
    for (const auto& [name, runs] : peers) {
        std::vector<double> t, p;
        bool ok = true;
        for (const Run& r : runs) {
            t.push_back(r.ms);
            p.push_back(static_cast<double>(r.peakKiB));
            // One failed round marks the peer as failed, though its figures still enter the
            // medians.
            ok = ok && r.ok;
        }
        // Ratios are Folio's figure over the peer's: 500 ms against 1,000 ms prints 0.50, so below
        // 1 is in Folio's favour.
        std::printf("  %-8s %.0f ms, %.1f MiB%s: time ratio %.2f, memory ratio %.2f\n", name, bench::Median(t), bench::Median(p) / 1024,
                    ok ? "" : " (failed)", time / bench::Median(t), peak / bench::Median(p));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int kills = argc > 2 ? std::atoi(argv[2]) : 50;
    char folderTemplate[] = "/tmp/folio-edit-bench.XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    // Set before the first fork, so that the children and this process use the same state folder,
    // which goes away with the scratch folder at the end.
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(folder + "/state"));
    const std::string a = folder + "/a.pdf", b = folder + "/b.pdf", manual = folder + "/manual.pdf";
    fixtures::writeFixture(a, {fixtures::FixtureKind::Pdf, 1000, "A", 595, 842});
    fixtures::writeFixture(b, {fixtures::FixtureKind::Pdf, 1000, "B", 595, 842});
    fixtures::writeFixture(manual, {fixtures::FixtureKind::Pdf, 2000, "Manual", 595, 842});

    std::vector<Run> folioMerges, qpdfMerges, mutoolMerges, folioDeletes, qpdfDeletes;
    for (int round = 0; round < rounds; ++round) {
        const std::string out = folder + "/out.pdf";
        folioMerges.push_back(measure([&] { return folioMerge(a, b, out); }));
        // Must come before the qpdf run below, which writes over the same output file. It stands
        // outside `measure`, so it adds nothing to the times.
        if (round == 0 && !qpdfChecks(out))
            std::printf("Folio's merge does not pass qpdf --check\n");
        qpdfMerges.push_back(measure({}, {"qpdf", "--empty", "--pages", a, b, "--", out}));
        mutoolMerges.push_back(measure({}, {"mutool", "merge", "-o", out, a, b}));
        folioDeletes.push_back(measure([&] { return folioDeleteEverySecond(manual, out); }));
        if (round == 0 && !qpdfChecks(out))
            std::printf("Folio's deletion does not pass qpdf --check\n");
        qpdfDeletes.push_back(measure({}, {"qpdf", manual, "--pages", manual, "1-z:odd", "--", out}));
    }
    report("merge 2 x 1000 pages and save", folioMerges, {{"qpdf", qpdfMerges}, {"mutool", mutoolMerges}});
    report("delete every second page of 2000 and save", folioDeletes, {{"qpdf", qpdfDeletes}});

    // Saves over the manual killed at random moments within a save's usual time.
    std::mt19937 random(20270104);
    const double usual = folioDeletes.empty() ? 500 : bench::Median([&] {
        std::vector<double> t;
        for (const Run& r : folioDeletes)
            t.push_back(r.ms);
        return t;
    }());
    // Reaches a fifth past the median, so that some kills can come after the save is done: a
    // median of 500 ms gives moments from 0 to 600 ms.
    std::uniform_real_distribution<double> moment(0, usual * 1.2);
    const std::string before = [&] {
        std::ifstream in(manual, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    int old = 0, renewed = 0, broken = 0, leftovers = 0;
    for (int i = 0; i < kills; ++i) {
        // An earlier round may have replaced the file, so each starts from the full document
        // again. The comparison with `before` relies on the fixture coming out byte for byte the
        // same.
        fixtures::writeFixture(manual, {fixtures::FixtureKind::Pdf, 2000, "Manual", 595, 842});
        const pid_t child = fork();
        if (child == 0) {
            DocumentServices services;
            auto opened = DocumentFile::open(services, QString::fromStdString(manual));
            if (!opened.ok())
                _exit(10);
            auto edited = editDocument(services, *opened.value(), edit::DeletePages {0, 999});
            _exit(edited.ok() && saveDocument(*edited.value(), {{}, kSaveFull}).ok() ? 0 : 12);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(moment(random) * 1000)));
        kill(child, SIGKILL);
        // Waits until the child is really gone, so that nothing writes to the file while it is
        // read. A child that finished early stays a zombie until here, so its process id cannot
        // have passed to another process when the kill is sent.
        waitpid(child, nullptr, 0);
        std::ifstream in(manual, std::ios::binary);
        std::ostringstream now;
        now << in.rdbuf();
        // The bytes are compared first because the old file could pass qpdf's check too and would
        // then count as new.
        if (now.str() == before)
            ++old;
        else if (qpdfChecks(manual))
            ++renewed;
        else
            ++broken;
        // Stands in for the cleanup at the next start, so it has to run before the folder is
        // searched for leftovers.
        removeUnfinishedSaves();
        // A file left is counted once, for the kill that left it, and then removed.
        QDir here(QString::fromStdString(folder));
        // The names searched for begin with a dot, so they are listed only with QDir::Hidden.
        const QStringList left = here.entryList({QStringLiteral(".*folio-save*")}, QDir::Hidden | QDir::Files);
        leftovers += left.isEmpty() ? 0 : 1;
        for (const QString& name : left)
            here.remove(name);
    }
    std::printf("saves killed at %d random moments: %d left the old file, %d the new one (qpdf --check passes), %d neither; "
                "%d left a temporary file after the next start\n",
                kills, old, renewed, broken, leftovers);
    std::system(("rm -rf '" + folder + "'").c_str());
    // Only the kill test decides the exit status; times, ratios and the qpdf checks of the timed
    // jobs are just printed.
    return broken == 0 && leftovers == 0 ? 0 : 1;
}
