// SPDX-License-Identifier: AGPL-3.0-or-later
// What the tests of the real server share: a scratch folder, and a second client of the server in
// a process of its own (tests/server/AutomationPeer.cpp).
#pragma once

#include "tests/harness/Harness.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace folio::server::test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "folio-automation.XXXXXX").string();
        if (const char* scratch = std::getenv("FOLIO_TEST_TMPDIR"))
            pattern = std::string(scratch) + "/folio-automation.XXXXXX";
        m_path = mkdtemp(pattern.data()) ? pattern : std::string();
        std::filesystem::permissions(m_path, std::filesystem::perms(0755));
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A second client of the server in a process of its own (tests/server/AutomationPeer.cpp), talked
// to through two named pipes: one command line in, one answer line out.
class Peer {
public:
    explicit Peer(const TempDir& dir)
    {
        const std::string in = dir.file("peer.in"), out = dir.file("peer.out");
        mkfifo(in.c_str(), 0600);
        mkfifo(out.c_str(), 0600);
        m_process.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" <\"$1\" >\"$2\"", FOLIO_AUTOMATION_PEER, in, out});
        // The same order as the shell's, so that neither waits for the other.
        m_in = std::fopen(in.c_str(), "w");
        m_out = std::fopen(out.c_str(), "r");
    }
    ~Peer()
    {
        if (m_in)
            std::fclose(m_in);
        if (m_out)
            std::fclose(m_out);
    }

    std::string ask(const std::string& command)
    {
        std::fprintf(m_in, "%s\n", command.c_str());
        std::fflush(m_in);
        char line[4096] = {};
        if (!std::fgets(line, sizeof line, m_out))
            return "(no answer)";
        std::string answer = line;
        while (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }
    void kill() { m_process->signal(SIGKILL); m_process->wait(std::chrono::seconds(5)); }

private:
    std::optional<folio::test::ChildProcess> m_process;
    std::FILE* m_in = nullptr;
    std::FILE* m_out = nullptr;
};

} // namespace folio::server::test
