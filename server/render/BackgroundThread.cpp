// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/render/BackgroundThread.h"

namespace folio::server {

// Runs posted tasks one at a time, in posting order, on a single thread that sleeps while the
// queue is empty.
BackgroundThread::BackgroundThread()
    : m_thread([this] {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Stopping alone does not end the loop: tasks still queued at destruction run first,
            // so their futures get results.
            if (m_tasks.empty())
                return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Unlocked while the task runs, so post() never waits for it.
            lock.unlock();
            task();
            lock.lock();
        }
    })
{
}

BackgroundThread::~BackgroundThread()
{
    {
        const std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BackgroundThread::post(std::function<void()> task)
{
    {
        const std::lock_guard guard(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

} // namespace folio::server
