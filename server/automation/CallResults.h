#pragma once

// Slow outside work that an automation call waits for without holding up the server's thread:
// the work runs on a background thread, the call is answered once it is done, and meanwhile the
// server answers other clients and keeps its views painted. A call that does not come over the
// bus (an object used in process) does the work where it stands.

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
        T value = std::move(it->second);
        m_done->erase(it);
        return value;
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
