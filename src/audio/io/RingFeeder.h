#pragma once

#include <atomic>
#include <thread>

#include "CaptureRing.h"

struct pw_stream;

namespace pl {

class AudioBus;

// The send thread behind a capture stream: the stream's callback only pushes
// into ring(); this thread hands what arrives to the bus's Sender, which may
// allocate, log and lock.
class RingFeeder {
public:
    ~RingFeeder() { stop(); }

    CaptureRing& ring() { return ring_; }
    // The capture stream's process callback: moves the ready buffer into the
    // ring (a single channel, a mono input, goes to both sides). Allocates
    // nothing and never blocks.
    void takeBuffer(pw_stream* stream);
    // Starts the send thread. It also logs frames the ring had to drop
    // (the consumer fell behind): the first at once, then at most one line
    // per kOverflowLogSeconds, and what is still unreported when it stops.
    void start(AudioBus& bus);
    // Joins the thread and discards whatever was still queued.
    void stop();

    static constexpr int kOverflowLogSeconds = 5;

private:
    CaptureRing ring_{16384};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace pl
