// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Functions handed from any thread to the thread that made the queue, and run there by its event
// loop in the order they came. Qt's queued invocation does the same, but it hands the function
// over through Qt's own locks, which ThreadSanitizer cannot see (Qt is not built with it), so every
// outcome that a render or reader thread sent back looked like a race. Here the hand-off is a
// mutex of ours; the event loop is only woken through an eventfd.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

namespace folio::server {

class ThreadQueue {
public:
    // Made on the thread that is to run the functions, which must have an event loop.
    ThreadQueue();
    // Functions not run yet are dropped, unrun.
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // From any thread.
    void post(std::function<void()> function);

    // The application's main thread's queue, made with the application object. Posting to it
    // once the application object is gone drops the function.
    static void postToMain(std::function<void()> function);

private:
    void runPosted();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    int m_wake = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace folio::server
