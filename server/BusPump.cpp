// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/BusPump.h"

#include "platform/com/Bus.h"

#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <functional>

namespace folio::server {

// Drives the bus transport from Qt's event loop. Socket readiness, the transport's deadline and
// its wake callback all lead to pump, which lets the transport work and then rearms the notifiers
// and timer from its new state. The transport is held by reference and must outlive this object.
BusPump::BusPump(com::bus::SessionTransport& transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
    , m_read(new QSocketNotifier(transport.Fd(), QSocketNotifier::Read, this))
    , m_write(new QSocketNotifier(transport.Fd(), QSocketNotifier::Write, this))
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_read, &QSocketNotifier::activated, this, [this] { pump(); });
    connect(m_write, &QSocketNotifier::activated, this, [this] { pump(); });
    connect(m_timer, &QTimer::timeout, this, [this] { pump(); });
    QTimer::singleShot(0, this, [this] { pump(); });
    // An answer sent outside Process (a deferred call's) may wait for the socket to take it.
    m_transport.SetWake([this] { QTimer::singleShot(0, this, [this] { pump(); }); });
}

BusPump::~BusPump()
{
    // The callback captures this, so it must not outlive the pump.
    m_transport.SetWake(nullptr);
}

void BusPump::pump()
{
    m_transport.Process();
    rearm();
}

void BusPump::rearm()
{
    const int events = m_transport.Events();
    if (events < 0) {
        m_read->setEnabled(false);
        m_write->setEnabled(false);
        if (onLost)
            onLost();
        return;
    }
    m_read->setEnabled(true);
    // An idle socket is nearly always writable, so watching for that without need would fire
    // continuously.
    m_write->setEnabled((events & POLLOUT) != 0);

    const std::uint64_t until = m_transport.TimeoutMicroseconds();
    if (until == UINT64_MAX) {
        m_timer->stop();
        return;
    }
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    // Rounded up so that the timer does not fire early: 1500 microseconds left give 2 ms, a passed
    // deadline 0.
    const std::uint64_t waitMs = until > nowUs ? (until - nowUs + 999) / 1000 : 0;
    m_timer->start(static_cast<int>(std::min<std::uint64_t>(waitMs, 24 * 3600 * 1000)));
}

} // namespace folio::server
