#include "RingFeeder.h"

#include <pipewire/pipewire.h>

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
        ring_.push(left, right, buf->datas[0].chunk->size / sizeof(float));
    }
    pw_stream_queue_buffer(stream, b);
}

void RingFeeder::start(AudioBus& bus) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, &bus] {
        std::vector<float> l(1024), r(1024);
        while (!stop_) {
            ring_.wait();
            for (std::size_t n; (n = ring_.pop(l.data(), r.data(), l.size())) > 0;)
                bus.ingest(l.data(), r.data(), static_cast<int64_t>(n));
        }
    });
}

void RingFeeder::stop() {
    if (thread_.joinable()) {
        stop_ = true;
        ring_.wake();
        thread_.join();
    }
    float l[256], r[256];
    while (ring_.pop(l, r, 256) > 0) {
    }
}

}  // namespace pl
