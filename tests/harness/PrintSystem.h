// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The harness's private cupsd, stopped and continued by tests that need a print system that does
// not answer. Whatever a test stopped is continued on every way out.

#include "tests/harness/Harness.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>

namespace folio::test {

class PrintSystem {
public:
    PrintSystem() : m_pid(std::atoi(env("FOLIO_TEST_CUPSD_PID", "0").c_str())) {}
    ~PrintSystem() { resume(); }
    PrintSystem(const PrintSystem&) = delete;
    PrintSystem& operator=(const PrintSystem&) = delete;

    // False outside the harness, which alone says which cupsd is ours.
    bool known() const { return m_pid > 0; }
    void stop()
    {
        if (m_pid > 0 && kill(m_pid, SIGSTOP) == 0)
            m_stopped = true;
    }
    void resume()
    {
        if (m_stopped)
            kill(m_pid, SIGCONT);
        m_stopped = false;
    }

private:
    pid_t m_pid;
    bool m_stopped = false;
};

} // namespace folio::test
