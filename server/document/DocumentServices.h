// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What every document of one server shares: the engine, the render threads and the cache of
// rendered pages, with the memory bounds they keep to.

#include "server/document/Printing.h"
#include "server/engine/Engine.h"
#include "server/document/FileWatcher.h"
#include "server/render/BackgroundThread.h"
#include "server/render/RenderCache.h"
#include "server/render/RenderScheduler.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace folio::server {

struct ServerLimits {
    std::size_t renderCacheBytes = 96u << 20; // rendered pages of all views
    std::size_t engineStoreBytes = 64u << 20; // the engine's decoded images, fonts and objects
    int renderThreads = defaultRenderThreads();
    // How long opening a document, and reading or drawing one page, may take (EngineLimits).
    std::chrono::milliseconds openTime = EngineLimits {}.openTime;
    std::chrono::milliseconds pageTime = EngineLimits {}.pageTime;
    // How long a search through a document may take: less than a client's usual call timeout
    // (25 s) by enough that a busy machine still answers the caller in time.
    std::chrono::milliseconds searchTime {15000};

    std::size_t cacheBound() const { return renderCacheBytes + engineStoreBytes; }
};

class DocumentServices {
public:
    explicit DocumentServices(const ServerLimits& limits = {});

    Engine& engine() { return *m_engine; }
    RenderScheduler& scheduler() { return *m_scheduler; }
    RenderCache& cache() { return m_cache; }
    // Where documents are read while their windows are made.
    BackgroundThread& reader() { return *m_reader; }
    // Where print jobs are handed to the print system, which may be slow to answer.
    BackgroundThread& printer() { return *m_printer; }
    // What cancels the jobs of failed prints once the print system answers again.
    PrintCanceller& printCanceller() { return *m_printCanceller; }
    // Watches the files of the open documents; made at its first use, on the main thread.
    FileWatcher& watcher();
    const ServerLimits& limits() const { return m_limits; }

    // Documents shown: a closed one gives its memory back a moment later (once work still under
    // way on it has let go), outside the open that may have closed it: what the engine keeps for
    // reuse when no document is open any more, and what the C library keeps of freed memory.
    void documentOpened() { ++m_openDocuments; }
    void documentClosed();

    // A number for a newly opened document, never handed out twice by this server. Any thread.
    std::uint64_t nextDocumentSerial() { return ++m_lastSerial; }

private:
    ServerLimits m_limits;
    std::unique_ptr<Engine> m_engine;
    RenderCache m_cache;
    std::unique_ptr<RenderScheduler> m_scheduler;
    std::unique_ptr<BackgroundThread> m_reader;
    // Outlives the printer thread, whose failed prints hand their jobs to it.
    std::unique_ptr<PrintCanceller> m_printCanceller;
    std::unique_ptr<BackgroundThread> m_printer;
    std::unique_ptr<FileWatcher> m_watcher;
    int m_openDocuments = 0;
    QTimer m_release;
    std::atomic<std::uint64_t> m_lastSerial = 0;
};

} // namespace folio::server
