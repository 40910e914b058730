// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Slow work that an automation call waits for without holding up the server's thread (a file
// read, a print job handed to the print system): the call is put off, the work runs elsewhere, and
// once it is done the method is called again for the same call and takes what the work left for
// it. Meanwhile the server answers other clients and keeps its views painted. A call that does not
// come over the bus (an object used in process) cannot be put off and does the work where it
// stands. This is the server's one way of answering a call later.

#include "platform/com/Bus.h"
#include "server/render/BackgroundThread.h"
#include "server/render/ThreadQueue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace folio::server {

template <class T>
class CallResults {
public:
    // The result of the work that the call being served now started, once it is done; asked
    // first by a method that can be called again for its answer.
    std::optional<T> take()
    {
        auto it = m_done->find(com::bus::CurrentCallId());
        if (it == m_done->end())
            return std::nullopt;
        // Taken out of the map whole, so that the value moves once, into the answer.
        auto node = m_done->extract(it);
        return std::optional<T>(std::move(node.mapped()));
    }

    // Puts off the call being served now, for work that `start` starts: `start` is given the
    // function that has the method called again (from any thread, once the work is done) and
    // answers what take() gives the call then. False, with nothing started, when the call cannot
    // be put off.
    template <class Start>
    bool defer(Start start)
    {
        auto resume = com::bus::DeferCall();
        if (!resume)
            return false;
        const std::uint64_t id = com::bus::CurrentCallId();
        // The method is called again on the server's thread, which owns the results.
        m_done->insert_or_assign(id, start([resume = std::move(resume)] { ThreadQueue::postToMain(resume); }));
        return true;
    }

    // Runs `work` for the call being served now. Answers its result when it ran in place;
    // nothing when the call is deferred (the method then answers E_PENDING, and is called again
    // once `work` is done on `thread`, when take() has the result).
    template <class F>
    std::optional<T> runOrDefer(BackgroundThread& thread, F work)
    {
        auto resume = com::bus::DeferCall();
        if (!resume)
            return work();
        thread.run([done = m_done, id = com::bus::CurrentCallId(), resume = std::move(resume), work = std::move(work)]() mutable {
            auto value = std::make_shared<T>(work());
            // Back on the server's thread, which owns the results and answers the call.
            ThreadQueue::postToMain([done, id, resume, value] {
                done->insert_or_assign(id, std::move(*value));
                resume();
            });
        });
        return std::nullopt;
    }

private:
    std::shared_ptr<std::map<std::uint64_t, T>> m_done = std::make_shared<std::map<std::uint64_t, T>>();
};

} // namespace folio::server
