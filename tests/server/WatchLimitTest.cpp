// SPDX-License-Identifier: AGPL-3.0-or-later
// Following files when inotify's instances or watches are used up, for real: the test runs itself
// again in a user namespace of its own, whose limits it lowers. The kernel counts inotify's
// instances and watches per user and user namespace and holds each namespace to its own limits
// as well as to those above it, so lowering them there leaves every other process of the
// machine's users as it was; nothing is used up outside.

#include "server/document/FileWatcher.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace folio::server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "FOLIO_TEST_IN_OWN_USER_NAMESPACE";

bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// One of the namespace's limits (max_inotify_instances, max_inotify_watches).
void setLimit(const std::string& name, long value)
{
    std::ofstream limit("/proc/sys/user/" + name);
    limit << value << '\n';
    limit.close();
    ASSERT_TRUE(limit) << "cannot set " << name;
}

const auto kPoll = std::chrono::milliseconds(FileWatcher::kPollMs);

// The cases run inside the namespace; WatchLimits below starts them there.
class WatchLimitsInside : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv(kInside))
            GTEST_SKIP() << "runs in a user namespace of its own, started by WatchLimits";
    }

    folio::test::ScratchDir dir;
};

// No instance to be had: every path is looked at by the interval, and its changes are told; once
// an instance can be had, it is watched.
TEST_F(WatchLimitsInside, WithoutAnInstanceLeftAFileIsCheckedByTheIntervalUntilOneCanBeHad)
{
    const std::string file = dir.file("doc.pdf");
    test::writeFile(file, "one");
    setLimit("max_inotify_instances", 0);
    FileWatcher watcher;
    int told = 0;
    auto watch = watcher.watch(QString::fromStdString(file), [&](FileWatcher::Change) { ++told; });
    EXPECT_TRUE(watcher.polled(*watch));
    test::writeFile(file, "two, longer");
    EXPECT_TRUE(wait([&] { return told > 0; }, kPoll * 3)) << "a rewrite was not told";

    setLimit("max_inotify_instances", 1 << 20);
    EXPECT_TRUE(wait([&] { return !watcher.polled(*watch); }, kPoll * 3)) << "not watched once an instance could be had";
    told = 0;
    test::writeFile(file, "three, longer still");
    EXPECT_TRUE(wait([&] { return told > 0; }, kPoll / 2)) << "the watch did not tell a rewrite";
}

// No watch to be had, or not all that a path needs (its folder's but not the file's, which a link
// leads to in another folder): the path is looked at by the interval, and watched again once
// watches can be had.
void checkWatchedOnceWatchesCanBeHad(const folio::test::ScratchDir& dir, long watches)
{
    const std::string folder = dir.file("target"), links = dir.file("links");
    ASSERT_TRUE(std::filesystem::create_directories(folder) && std::filesystem::create_directories(links));
    const std::string file = folder + "/doc.pdf", link = links + "/doc.pdf";
    test::writeFile(file, "one");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    FileWatcher watcher;
    setLimit("max_inotify_watches", watches);
    int told = 0;
    auto watch = watcher.watch(QString::fromStdString(link), [&](FileWatcher::Change) { ++told; });
    EXPECT_TRUE(watcher.polled(*watch));
    // Rewritten in place, through the link: only the file's own watch, or the interval, sees it.
    test::writeFile(file, "two, longer");
    EXPECT_TRUE(wait([&] { return told > 0; }, kPoll * 3)) << "a rewrite through the link was not told";

    setLimit("max_inotify_watches", 1 << 20);
    EXPECT_TRUE(wait([&] { return !watcher.polled(*watch); }, kPoll * 3)) << "not watched again";
    told = 0;
    test::writeFile(file, "three, longer still");
    EXPECT_TRUE(wait([&] { return told > 0; }, kPoll / 2)) << "the watch did not tell a rewrite";
}

TEST_F(WatchLimitsInside, WithoutAWatchLeftAPathIsCheckedByTheIntervalUntilOneCanBeHad)
{
    checkWatchedOnceWatchesCanBeHad(dir, 0);
}

TEST_F(WatchLimitsInside, WithTheFoldersWatchButNotTheFilesAPathIsCheckedByTheIntervalUntilBothCanBeHad)
{
    checkWatchedOnceWatchesCanBeHad(dir, 1);
}

// Runs `test` (one of WatchLimitsInside's) in a child in a new user namespace, in which the test's
// user is root of its own (mapped to itself, so its files stay its own) and may set the
// namespace's limits; each case has a namespace of its own, whose counts start from nothing.
// Answers the child's output, with `skipped` set where the system makes no user namespace.
std::string runInOwnNamespace(const std::string& test, int* status, bool* skipped)
{
    const std::string uid = "0 " + std::to_string(::geteuid()) + " 1\n";
    const std::string gid = "0 " + std::to_string(::getegid()) + " 1\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    const std::string filter = "--gtest_filter=WatchLimitsInside." + test;
    char* const argv[] = {const_cast<char*>("server_view_test"), const_cast<char*>(filter.c_str()), nullptr};
    ::setenv(kInside, "1", 1);
    const pid_t child = ::fork();
    if (child == 0) {
        // Between fork and exec only plain system calls: the test's other threads are gone here.
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (::unshare(CLONE_NEWUSER) != 0)
            ::_exit(77);
        const auto put = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid) || !put("/proc/self/gid_map", gid))
            ::_exit(78);
        ::execv("/proc/self/exe", argv);
        ::_exit(79);
    }
    ::unsetenv(kInside);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; child > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int waited = 0;
    if (child <= 0 || ::waitpid(child, &waited, 0) != child || !WIFEXITED(waited))
        return output + "\n(the child did not end by itself)";
    *status = WEXITSTATUS(waited);
    *skipped = *status == 77;
    return output;
}

TEST(WatchLimits, UsedUpInotifyInstancesAndWatchesOfAUserNamespaceOfItsOwn)
{
    if (std::getenv(kInside))
        GTEST_SKIP();
    for (const char* test : {"WithoutAnInstanceLeftAFileIsCheckedByTheIntervalUntilOneCanBeHad",
                             "WithoutAWatchLeftAPathIsCheckedByTheIntervalUntilOneCanBeHad",
                             "WithTheFoldersWatchButNotTheFilesAPathIsCheckedByTheIntervalUntilBothCanBeHad"}) {
        int status = -1;
        bool skipped = false;
        const std::string output = runInOwnNamespace(test, &status, &skipped);
        if (skipped)
            GTEST_SKIP() << "this system makes no user namespace";
        EXPECT_EQ(status, 0) << test << ":\n" << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << test << ":\n" << output;
    }
}

} // namespace
} // namespace folio::server
