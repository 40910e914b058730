// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Page work done off the thread that answers automation calls: finding a page's size and content
// box, drawing pages, and reading their text. Each client (a view) states what it wants next, most urgent first; that
// replaces whatever it asked for before and has not started yet. Outcomes come back on the thread
// that owns the scheduler, through the client's callback. Work a client no longer asks for is
// stopped where it is, so that what it asks for next gets a thread at once. Work that fails because
// the document's file changed under it (EngineErrc::FileChanged) delivers nothing.

#include "server/engine/Engine.h"
#include "server/render/PageImage.h"
#include "server/render/RenderJob.h"
#include "server/render/ThreadQueue.h"

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace folio::server {

struct RenderOutcome {
    RenderJob job;
    std::optional<PageGeometry> geometry; // Geometry jobs
    std::shared_ptr<const PageLinks> links; // Links jobs
    PageImage image;                         // Render jobs
    std::shared_ptr<const PageText> text;    // Text jobs
    std::optional<EngineError> error;
};

class RenderScheduler : public QObject {
public:
    using Client = std::uint64_t;
    using Deliver = std::function<void(RenderOutcome)>;

    explicit RenderScheduler(int threads, QObject* parent = nullptr);
    ~RenderScheduler() override;

    Client addClient(Deliver deliver);
    // Forgets the client: its queued jobs are dropped, its running ones stopped and their outcomes
    // discarded.
    void removeClient(Client client);

    // Replaces the client's queued jobs. A job equal to one of the client's that is running now is
    // left out, since that one's outcome is on its way; the client's running jobs that are not in
    // `jobs` are stopped, and what they would have delivered is dropped.
    void setQueue(Client client, std::vector<RenderJob> jobs);


private:
    // An urgent page drawn in bands: one image that each band's thread fills its rows of; whoever
    // finishes the last band delivers it.
    struct Banded {
        PageImage image;
        int bandsLeft = 0;                // guarded by the scheduler's mutex
        std::optional<EngineError> error; // the first band's failure; guarded likewise
    };
    struct Queued {
        Client client;
        RenderJob job;
        std::shared_ptr<CancelFlag> cancel; // while it runs; a banded page's bands share one
        std::shared_ptr<Banded> banded;     // set for one band of a banded page
        PixelRect band;                     // that band's rows of job.region
    };

    void work();
    // Splits an urgent render into bands when that pays off: queues every band but the first
    // (first in the queue), and answers the first. Called without the mutex held.
    std::optional<Queued> splitIntoBands(const Queued& item);
    static RenderOutcome run(const RenderJob& job, const CancelFlag* cancel);
    static std::optional<EngineError> runBand(const Queued& band);
    void deliver(Client client, RenderOutcome outcome);

    // Outcomes on their way from the render threads to the owner's thread; what has not arrived
    // when the scheduler goes is dropped with it.
    ThreadQueue m_outcomes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Queued> m_queue;
    std::vector<Queued> m_running;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;

    // Touched on the owner's thread only.
    std::map<Client, Deliver> m_clients;
    Client m_nextClient = 1;
};

// Threads worth drawing with on this machine.
int defaultRenderThreads();

} // namespace folio::server
