#pragma once

#include <QHash>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "RelayTypes.h"

namespace pls {

class Mailbox;
class Relay;
class Rooms;
class WebSocketDoor;

// One relay thread: its event loop, its rooms and the door its members'
// connections come in by. Everything of it is made, used and freed on it.
class RelayThread : public QThread {
public:
    RelayThread(Relay& relay, int index, RelayConfig config, SharedPasswordThrottle& passwords,
                std::vector<RestoredRoom> restored);
    ~RelayThread() override;

    // Starts the thread; returns once its rooms and door exist.
    void begin();
    // Runs `work` on the thread with its rooms, in the order posted.
    void post(std::function<void(Rooms&)> work);
    WebSocketDoor* door() const;
    const RelayCounters& counters() const { return counters_; }
    // Says goodbye to every member, ends the thread and returns the traffic
    // it had not reported yet.
    QHash<qint64, double> finish();

protected:
    void run() override;

private:
    Relay& relay_;
    const int index_;
    const RelayConfig config_;
    SharedPasswordThrottle& passwords_;
    std::vector<RestoredRoom> restored_;
    RelayCounters counters_;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool running_ = false, done_ = false;
    Mailbox* mailbox_ = nullptr;  // these three live on the thread
    Rooms* rooms_ = nullptr;
    WebSocketDoor* door_ = nullptr;
    QHash<qint64, double> unsent_;
};

}  // namespace pls
