/*
 * Builds the engine, render cache, scheduler and background threads that document sessions share,
 * sized from one set of server limits.
 */
#include "server/DocumentServices.h"

#include "server/HostWindow.h"

namespace folio::server {

namespace {

// The engine's other bounds, on total memory and on each call's work, stay as EngineLimits
// initialises them.
EngineLimits engineLimits(const ServerLimits& limits)
{
    EngineLimits engine;
    engine.storeBytes = limits.engineStoreBytes;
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
    , m_printer(std::make_unique<BackgroundThread>())
{
    // Needs the application object, so that must exist before these services do.
    HostWindow::prepare();
}

double DocumentServices::dotsPerInch() const
{
    return HostWindow::displayDotsPerInch();
}

} // namespace folio::server
