/*
 * Carries captured audio from the real-time callback to the bus's Sender through a ring.
 * takeBuffer() is the producer and the thread made by start() the consumer; stop() pops from the
 * ring itself only once that thread is joined. The thread also watches the ring's drop counter and
 * reports overflows through the bus.
 */
#include "RingFeeder.h"

#include <pipewire/pipewire.h>

#include <chrono>
#include <string>
#include <vector>

#include "AudioBus.h"

namespace pl {

void RingFeeder::takeBuffer(pw_stream* stream) {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas >= 1 && buf->datas[0].data && buf->datas[0].chunk->size > 0) {
        const auto* left = static_cast<const float*>(buf->datas[0].data);
        const float* right = buf->n_datas >= 2 && buf->datas[1].data
                                 ? static_cast<const float*>(buf->datas[1].data)
                                 : left;
        // The data is planar, so the byte size of one plane gives the frame count: 4096 bytes are
        // 1024 frames.
        ring_.push(left, right, buf->datas[0].chunk->size / sizeof(float));
    }
    // Goes back even when nothing was pushed; a buffer kept here would be lost to the stream.
    pw_stream_queue_buffer(stream, b);
}

namespace {

// Reports the ring's drop counter in lines that are few but add up to it.
class OverflowLog {
public:
    OverflowLog(AudioBus& bus, uint64_t alreadyDropped)
        : bus_(bus), start_(alreadyDropped), reported_(alreadyDropped) {}

    // With start_ at 100, a counter of 150 is reported at once as 50 dropped, 50 in total. At 180
    // two seconds later nothing is said; at 200 after five seconds the line says 50 dropped, 100
    // in total.
    void check(uint64_t dropped, bool final) {
        if (dropped <= reported_) return;
        const auto t = std::chrono::steady_clock::now();
        const bool first = reported_ == start_;
        if (!final && !first && t - last_ < std::chrono::seconds(RingFeeder::kOverflowLogSeconds))
            return;
        bus_.say("采集缓冲区溢出：丢弃 " + std::to_string(dropped - reported_) +
                     " 帧（本次采集共丢弃 " + std::to_string(dropped - start_) + " 帧）");
        reported_ = dropped;
        last_ = t;
    }

private:
    AudioBus& bus_;
    const uint64_t start_;
    uint64_t reported_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void RingFeeder::start(AudioBus& bus) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, &bus] {
        std::vector<float> l(1024), r(1024);
        OverflowLog overflow(bus, ring_.dropped.load(std::memory_order_relaxed));
        while (!stop_) {
            ring_.wait();
            // Empties the ring before waiting again: 2500 queued frames go out as 1024, 1024 and
            // 452.
            for (std::size_t n; (n = ring_.pop(l.data(), r.data(), l.size())) > 0;)
                bus.sender().ingest(l.data(), r.data(), static_cast<int64_t>(n));
            overflow.check(ring_.dropped.load(std::memory_order_relaxed), false);
        }
        overflow.check(ring_.dropped.load(std::memory_order_relaxed), true);
    });
}

void RingFeeder::stop() {
    if (thread_.joinable()) {
        // Set before the wake, so the woken thread finds it when it tests the loop condition.
        stop_ = true;
        ring_.wake();
        thread_.join();
    }
    float l[256], r[256];
    while (ring_.pop(l, r, 256) > 0) {
    }
}

}  // namespace pl
