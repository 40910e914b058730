// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/render/RenderScheduler.h"

#include <algorithm>

namespace folio::server {

int defaultRenderThreads()
{
    // Beyond four threads MuPDF gains little: page loading is serialised per document.
    const unsigned cores = std::thread::hardware_concurrency();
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

void RenderScheduler::removeClient(Client client)
{
    m_clients.erase(client);
    const std::lock_guard guard(m_mutex);
    // Bands of a page being drawn go too: nobody will take the page.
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
        for (auto& running : m_running) {
            const bool wanted = std::any_of(jobs.begin(), jobs.end(), [&](const RenderJob& job) { return running.job.sameWork(job); });
            if (running.client == client && !wanted)
                running.cancel->cancel();
        }
        // Bands of a page being drawn stay, like the bands running, unless the page was stopped.
        std::erase_if(m_queue, [client](const Queued& q) { return q.client == client && (!q.banded || q.cancel->raised()); });
        // The newest wishes go first (after the bands under way): they are what a user is waiting
        // for.
        auto at = std::find_if(m_queue.begin(), m_queue.end(), [](const Queued& q) { return !q.banded; });
        for (auto& job : jobs) {
            // Work being stopped delivers nothing, so it does not stand for the job.
            auto same = [&](const Queued& r) { return r.client == client && r.job.sameWork(job) && !r.cancel->raised(); };
            const bool running = std::any_of(m_running.begin(), m_running.end(), same)
                || std::any_of(m_queue.begin(), m_queue.end(), [&](const Queued& q) { return q.banded && same(q); });
            if (running)
                continue;
            at = m_queue.insert(at, Queued {client, std::move(job), nullptr, nullptr, {}});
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
        // The bands of a page carry their page's flag already.
        if (!item.cancel)
            item.cancel = std::make_shared<CancelFlag>();
        m_running.push_back(item);
        lock.unlock();

        auto mine = [&](const Queued& r) { return r.cancel == item.cancel && r.banded == item.banded && r.band == item.band; };
        if (!item.banded && item.job.urgent && item.job.kind == RenderJob::Kind::Render && m_threads.size() > 1) {
            if (auto first = splitIntoBands(item)) {
                lock.lock();
                // The page runs on as its first band.
                if (auto self = std::find_if(m_running.begin(), m_running.end(), mine); self != m_running.end())
                    *self = *first;
                item = std::move(*first);
                lock.unlock();
            }
        }

        RenderOutcome outcome;
        if (item.banded) {
            std::optional<EngineError> failed = runBand(item);
            lock.lock();
            if (failed && !item.banded->error)
                item.banded->error = failed;
            const bool last = --item.banded->bandsLeft == 0;
            if (auto it = std::find_if(m_running.begin(), m_running.end(), mine); it != m_running.end())
                m_running.erase(it);
            if (m_stopping)
                return;
            // The last band to finish delivers the page.
            if (!last || item.cancel->raised())
                continue;
            outcome = RenderOutcome{item.job, std::nullopt, nullptr, {}, nullptr, item.banded->error};
            if (!outcome.error)
                outcome.image = item.banded->image;
            outcome.job.document.reset();
            item.banded.reset();
            item.job.document.reset();
        } else {
            outcome = run(item.job, item.cancel.get());
            // The document may be closed while its outcome travels; the outcome must not keep it.
            outcome.job.document.reset();
            item.job.document.reset();

            lock.lock();
            if (auto it = std::find_if(m_running.begin(), m_running.end(), mine); it != m_running.end())
                m_running.erase(it);
            if (m_stopping)
                return;
            if (item.cancel->raised())
                continue;
        }
        // Work on a file that has changed under its document has nothing to tell: not a failure of
        // the page (the document that replaces it will be asked), and no page of another file.
        if (outcome.error && outcome.error->code == EngineErrc::FileChanged)
            continue;
        m_outcomes.post([this, client = item.client, outcome = std::move(outcome)]() mutable {
            deliver(client, std::move(outcome));
        });
    }
}

std::optional<RenderScheduler::Queued> RenderScheduler::splitIntoBands(const Queued& item)
{
    const RenderJob& job = item.job;
    // Bands thinner than this cost more in setting up than they save.
    constexpr int kMinBandRows = 64;
    const int bands = std::min(static_cast<int>(m_threads.size()), job.region.height / kMinBandRows);
    if (bands < 2 || !job.document->drawsFasterInBands(job.page, item.cancel.get()))
        return std::nullopt;
    auto banded = std::make_shared<Banded>();
    banded->image = PageImage::allocate(job.region.width, job.region.height);
    if (banded->image.isNull())
        return std::nullopt;
    banded->bandsLeft = bands;
    const int rows = (job.region.height + bands - 1) / bands;
    std::vector<Queued> parts;
    for (int i = 0; i < bands; ++i) {
        const int y = i * rows;
        const int h = std::min(rows, job.region.height - y);
        if (h <= 0) {
            banded->bandsLeft = i;
            break;
        }
        parts.push_back(Queued {item.client, job, item.cancel, banded, {job.region.x, job.region.y + y, job.region.width, h}});
    }
    {
        const std::lock_guard guard(m_mutex);
        m_queue.insert(m_queue.begin(), parts.begin() + 1, parts.end());
    }
    m_wake.notify_all();
    return parts.front();
}

std::optional<EngineError> RenderScheduler::runBand(const Queued& band)
{
    // Each band writes only its own rows of the shared image.
    const PixelBuffer whole = band.banded->image.buffer();
    const int top = band.band.y - band.job.region.y;
    auto drawn = band.job.document->render(band.job.page, band.job.scale, band.band,
                                           PixelBuffer {whole.data + top * whole.stride, band.band.width, band.band.height, whole.stride},
                                           band.cancel.get());
    if (!drawn)
        return drawn.error();
    return std::nullopt;
}

RenderOutcome RenderScheduler::run(const RenderJob& job, const CancelFlag* cancel)
{
    RenderOutcome outcome{job, std::nullopt, nullptr, {}, nullptr, std::nullopt};
    EngineDocument& doc = *job.document;
    if (job.kind == RenderJob::Kind::Links) {
        auto links = doc.links(job.page, cancel);
        if (links)
            outcome.links = std::make_shared<const PageLinks>(std::move(links).value());
        else
            outcome.error = links.error();
        return outcome;
    }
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

    if (job.kind == RenderJob::Kind::Text) {
        auto text = doc.pageText(job.page, cancel);
        if (!text)
            outcome.error = text.error();
        else
            outcome.text = std::move(text).value();
        return outcome;
    }

    PageImage image = PageImage::allocate(job.region.width, job.region.height);
    if (image.isNull()) {
        outcome.error = EngineError {EngineErrc::OutOfMemory, "no memory for the page's pixels"};
        return outcome;
    }
    auto drawn = doc.render(job.page, job.scale, job.region, image.buffer(),
                            cancel);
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
