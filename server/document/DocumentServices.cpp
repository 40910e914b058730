// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/DocumentServices.h"

#include <QTimer>

#include <malloc.h>

#include <algorithm>

namespace folio::server {

namespace {

// The engine keeps decoded images at most about twice the resolution they are drawn at, and a
// view draws a page at most about the screen's size when it fits; room for two such images (the
// page on show and one neighbour) and the fonts and objects of the pages is enough, within the
// limit. The store is made before any display is known (the server connects to a display only
// when a caller there first hands over a window), so it is sized for a common desktop screen.
std::size_t storeBytes(const ServerLimits& limits)
{
    constexpr std::size_t kAtLeast = 16u << 20;
    constexpr std::size_t kScreenPixels = 1920 * 1200;
    constexpr std::size_t twoScreens = 2 * 4 * kScreenPixels;
    return std::min(std::max(twoScreens, kAtLeast), limits.engineStoreBytes);
}

EngineLimits engineLimits(const ServerLimits& limits)
{
    EngineLimits engine;
    engine.storeBytes = storeBytes(limits);
    engine.openTime = limits.openTime;
    engine.pageTime = limits.pageTime;
    return engine;
}

} // namespace

DocumentServices::DocumentServices(const ServerLimits& limits)
    : m_limits(limits)
    , m_engine(createMuPdfEngine(engineLimits(limits)))
    , m_cache(limits.renderCacheBytes)
    , m_scheduler(std::make_unique<RenderScheduler>(limits.renderThreads))
    , m_reader(std::make_unique<BackgroundThread>())
    , m_printCanceller(std::make_unique<PrintCanceller>())
    , m_printer(std::make_unique<BackgroundThread>())
{
    m_release.setSingleShot(true);
    m_release.setInterval(250);
    QObject::connect(&m_release, &QTimer::timeout, [this] {
        if (m_openDocuments == 0)
            m_engine->releaseMemory();
        malloc_trim(0);
    });
}

FileWatcher& DocumentServices::watcher()
{
    if (!m_watcher)
        m_watcher = std::make_unique<FileWatcher>();
    return *m_watcher;
}

void DocumentServices::documentClosed()
{
    --m_openDocuments;
    m_release.start();
}

} // namespace folio::server
