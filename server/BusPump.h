// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Drives the session-bus transport from Qt's event loop: a read notifier on its descriptor, a
// write notifier while it has output queued, and a timer for its next timeout.

#include <QObject>

class QSocketNotifier;
class QTimer;

namespace com::bus {
class SessionTransport;
}

namespace folio::server {

class BusPump : public QObject {
public:
    explicit BusPump(com::bus::SessionTransport& transport, QObject* parent = nullptr);
    ~BusPump() override;

    // Handles whatever is pending and arms the notifiers and the timer again. Also to be called
    // after anything on this thread that may have read messages without handling them.
    void pump();

    // Called when the bus connection has gone.
    std::function<void()> onLost;

private:
    void rearm();

    com::bus::SessionTransport& m_transport;
    QSocketNotifier* m_read;
    QSocketNotifier* m_write;
    QTimer* m_timer;
};

} // namespace folio::server
