// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One long-lived thread that runs tasks in turn, for work that a call must wait for but that can
// overlap with what the calling thread does meanwhile (reading a file while a window is made). A
// thread of its own, kept, rather than one per task: a new thread starts with cold memory.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace folio::server {

class BackgroundThread {
public:
    BackgroundThread();
    ~BackgroundThread();

    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    template <class F>
    auto run(F task) -> std::future<decltype(task())>
    {
        auto packaged = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
        auto result = packaged->get_future();
        post([packaged] { (*packaged)(); });
        return result;
    }

private:
    void post(std::function<void()> task);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace folio::server
