#pragma once

// The room whose audio must survive the attacks: an owner who speaks in real
// 20 ms frames and a seated guest who listens and notes the longest silence.
// Both live on their own thread with their own event loop, so the attack
// traffic driven from the test's main thread does not delay the measurement.

#include <QSslConfiguration>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <mutex>

namespace abuse {

class ControlRoom : public QThread {
public:
    ControlRoom(const QSslConfiguration& tls, const QUrl& ownerUrl, const QUrl& guestUrl);
    ~ControlRoom() override;

    // Starts the thread and waits until both are seated and audio flows.
    bool begin(int ms);
    // Starts a new measuring window (the figures below are since then).
    void resetWindow();

    struct Figures {
        qint64 maxGapMs = 0;      // longest stretch without a frame, the current one included
        qint64 frames = 0;        // frames the guest received
        qint64 sent = 0;          // frames the owner sent
        bool connected = false;   // both still connected
        qint64 senderLateMs = 0;  // how late the owner's own clock tick came (this process's share)
    };
    Figures figures() const;

    int ownerSeat() const { return ownerSeat_; }
    int guestSeat() const { return guestSeat_; }

    static constexpr int kFrameMs = 20;

protected:
    void run() override;

private:
    void arrived();
    static qint64 nowNs();

    QSslConfiguration tls_;
    QUrl ownerUrl_, guestUrl_;
    std::atomic<int> ownerSeat_{-2}, guestSeat_{-2};
    std::atomic<bool> ownerOpen_{false}, guestOpen_{false};
    std::atomic<qint64> sent_{0}, senderLateMs_{0};

    mutable std::mutex mutex_;
    qint64 windowStartNs_ = 0, lastArrivalNs_ = 0, maxGapNs_ = 0, frames_ = 0, total_ = 0;
};

}  // namespace abuse
