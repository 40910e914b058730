/*
 * Worker threads take measuring and drawing jobs from one queue shared by the clients and hand
 * outcomes back on the thread this object lives in. setQueue states a client's current wishes,
 * work runs them with the lock released, and deliver calls the client's callback. m_mutex guards
 * the queue, the running list and the stop flag. m_clients has no lock, so addClient and
 * removeClient belong on the same thread as deliver.
 */
#include "server/RenderScheduler.h"

#include <algorithm>

namespace folio::server {

int defaultRenderThreads()
{
    // Beyond four threads MuPDF gains little: page loading is serialised per document.
    const unsigned cores = std::thread::hardware_concurrency();
    // Leaves one core free, within the bounds: 4 cores give 3 threads, 16 give 4, 1 gives 2. An
    // unknown count is reported as 0, and the test keeps the unsigned subtraction from wrapping.
    return static_cast<int>(std::clamp(cores > 1 ? cores - 1 : 1u, 2u, 4u));
}

RenderScheduler::RenderScheduler(int threads, QObject* parent) : QObject(parent)
{
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_threads.emplace_back([this] { work(); });
}

RenderScheduler::~RenderScheduler()
{
    {
        // The flag is set under the lock so that a worker about to sleep cannot miss it. The joins
        // come after the lock is released, because a worker ending a job must take it again to see
        // the flag.
        const std::lock_guard guard(m_mutex);
        m_stopping = true;
        m_queue.clear();
        for (auto& running : m_running)
            running.cancel->cancel();
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

RenderScheduler::Client RenderScheduler::addClient(Deliver deliver)
{
    const Client client = m_nextClient++;
    m_clients.emplace(client, std::move(deliver));
    return client;
}

// Does not wait for running jobs: their outcomes are dropped in work, or in deliver if already
// posted.
void RenderScheduler::removeClient(Client client)
{
    m_clients.erase(client);
    const std::lock_guard guard(m_mutex);
    std::erase_if(m_queue, [client](const Queued& q) { return q.client == client; });
    for (auto& running : m_running) {
        if (running.client == client)
            running.cancel->cancel();
    }
}

void RenderScheduler::setQueue(Client client, std::vector<RenderJob> jobs)
{
    {
        const std::lock_guard guard(m_mutex);
        std::erase_if(m_queue, [client](const Queued& q) { return q.client == client; });
        // The newest wishes go first: they are what a user is waiting for.
        auto at = m_queue.begin();
        for (auto& running : m_running) {
            const bool wanted = std::any_of(jobs.begin(), jobs.end(), [&](const RenderJob& job) { return running.job.sameWork(job); });
            if (running.client == client && !wanted)
                running.cancel->cancel();
        }
        for (auto& job : jobs) {
            // Work being stopped delivers nothing, so it does not stand for the job.
            const bool running = std::any_of(m_running.begin(), m_running.end(), [&](const Queued& r) {
                return r.client == client && r.job.sameWork(job) && !r.cancel->raised();
            });
            if (running)
                continue;
            // Stepping past each insertion keeps the given order, ahead of other clients' jobs:
            // with X waiting, A and B make A, B, X.
            at = m_queue.insert(at, Queued {client, std::move(job), nullptr});
            ++at;
        }
    }
    m_wake.notify_all();
}

void RenderScheduler::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        Queued item = std::move(m_queue.front());
        m_queue.pop_front();
        item.cancel = std::make_shared<CancelFlag>();
        m_running.push_back(item);
        lock.unlock();

        RenderOutcome outcome = run(item.job, item.cancel.get());
        // The document may be closed while its outcome travels; the outcome must not keep it.
        outcome.job.document.reset();
        item.job.document.reset();

        lock.lock();
        // Found by its flag, which is unique to this run; positions may have shifted while the
        // lock was free.
        auto it = std::find_if(m_running.begin(), m_running.end(), [&](const Queued& r) { return r.cancel == item.cancel; });
        if (it != m_running.end())
            m_running.erase(it);
        if (m_stopping)
            return;
        // Checked under the lock, so a job cancelled after its drawing ended is still dropped, and
        // a stopped page is not reported as a failed one.
        if (item.cancel->raised())
            continue;
        QMetaObject::invokeMethod(
            this, [this, client = item.client, outcome = std::move(outcome)]() mutable { deliver(client, std::move(outcome)); },
            Qt::QueuedConnection);
    }
}

RenderOutcome RenderScheduler::run(const RenderJob& job, const CancelFlag* cancel)
{
    RenderOutcome outcome {job, std::nullopt, {}, std::nullopt};
    EngineDocument& doc = *job.document;
    if (job.kind == RenderJob::Kind::Geometry) {
        auto bounds = doc.pageBounds(job.page, cancel);
        if (!bounds) {
            outcome.error = bounds.error();
            return outcome;
        }
        PageGeometry geometry {bounds.value(), std::nullopt};
        if (job.wantContent) {
            auto content = doc.contentBounds(job.page, cancel);
            if (!content) {
                outcome.error = content.error();
                return outcome;
            }
            geometry.content = content.value();
        }
        outcome.geometry = geometry;
        return outcome;
    }

    QImage image(job.region.width, job.region.height, QImage::Format_RGB32);
    if (image.isNull()) {
        outcome.error = EngineError {EngineErrc::OutOfMemory, "no memory for the page's pixels"};
        return outcome;
    }
    auto drawn = doc.render(job.page, job.scale, job.region, PixelBuffer {image.bits(), image.width(), image.height(), image.bytesPerLine()},
                            cancel);
    // On failure the image is left out, so a half-drawn page is not handed on.
    if (!drawn)
        outcome.error = drawn.error();
    else
        outcome.image = std::move(image);
    return outcome;
}

void RenderScheduler::deliver(Client client, RenderOutcome outcome)
{
    auto it = m_clients.find(client);
    if (it == m_clients.end())
        return;
    // The callback may remove its own client; call a copy.
    Deliver callback = it->second;
    callback(std::move(outcome));
}

} // namespace folio::server
