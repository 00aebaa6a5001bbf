#pragma once

#include <atomic>
#include <thread>

#include "CaptureRing.h"

namespace pl {

class AudioBus;

// The send thread behind a capture stream: the stream's callback only pushes
// into ring(); this thread hands what arrives to AudioBus::ingest, which may
// allocate, log and lock.
class RingFeeder {
public:
    ~RingFeeder() { stop(); }

    CaptureRing& ring() { return ring_; }
    void start(AudioBus& bus);
    // Joins the thread and discards whatever was still queued.
    void stop();

private:
    CaptureRing ring_{16384};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace pl
