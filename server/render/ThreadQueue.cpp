// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/render/ThreadQueue.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace folio::server {

ThreadQueue::ThreadQueue() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wake < 0)
        throw std::runtime_error("eventfd failed");
    m_notifier = std::make_unique<QSocketNotifier>(m_wake, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { runPosted(); });
}

ThreadQueue::~ThreadQueue()
{
    m_notifier.reset();
    ::close(m_wake);
}

void ThreadQueue::post(std::function<void()> function)
{
    bool wake = false;
    {
        const std::lock_guard guard(m_mutex);
        wake = m_posted.empty();
        m_posted.push_back(std::move(function));
    }
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
}

void ThreadQueue::runPosted()
{
    std::uint64_t count = 0;
    (void)!::read(m_wake, &count, sizeof count);
    std::deque<std::function<void()>> posted;
    {
        const std::lock_guard guard(m_mutex);
        posted.swap(m_posted);
    }
    // A function may post more; those run on the next turn of the event loop.
    for (auto& function : posted)
        function();
}

namespace {

std::atomic<ThreadQueue*> g_main{nullptr};

void dropMainQueue() { delete g_main.exchange(nullptr); }

// Called by QCoreApplication's constructor, on the main thread.
void makeMainQueue()
{
    delete g_main.exchange(new ThreadQueue);
    qAddPostRoutine(dropMainQueue);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(makeMainQueue)

// The threads that post to the main queue (render, reader and background threads) are ended before
// the application object goes.
void ThreadQueue::postToMain(std::function<void()> function)
{
    if (ThreadQueue* queue = g_main.load())
        queue->post(std::move(function));
}

} // namespace folio::server
