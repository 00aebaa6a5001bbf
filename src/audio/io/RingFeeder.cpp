#include "RingFeeder.h"

#include <vector>

#include "AudioBus.h"

namespace pl {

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
