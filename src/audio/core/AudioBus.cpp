#include "AudioBus.h"

#include <algorithm>
#include <cmath>

#include "Clock.h"

namespace pl {

AudioBus::AudioBus(Clock clock) : clock_(clock ? clock : &pl::now) {}

AudioBus& AudioBus::shared() {
    static AudioBus* bus = new AudioBus();  // outlives every thread that may still call it
    return *bus;
}

double AudioBus::now() const {
    return clock_();
}

int AudioBus::slot(int64_t id) {
    std::lock_guard g(lock);
    for (int i = 0; i < kSlots; ++i)
        if (sources[i].active && sources[i].id == id) return i;
    // A free slot that is silent, else one still fading out a member who
    // left, else the oldest member's.
    int chosen = -1;
    for (int i = 0; i < kSlots && chosen < 0; ++i)
        if (!sources[i].sounding()) chosen = i;
    for (int i = 0; i < kSlots && chosen < 0; ++i)
        if (!sources[i].active) chosen = i;
    if (chosen < 0) {
        chosen = 0;
        for (int i = 1; i < kSlots; ++i)
            if (sources[i].last < sources[chosen].last) chosen = i;
    }
    sources[chosen].begin(id, now());
    return chosen;
}

void AudioBus::incoming(int64_t id, int64_t sr, const float* samples, std::size_t n) {
    const int s = slot(id);
    std::lock_guard g(lock);
    Source& src = sources[s];
    if (!src.active || src.id != id) return;  // freed or taken over meanwhile
    if (sr == kOutRate) {
        // A later switch back to another rate starts a fresh converter rather
        // than replaying history held back from before the switch.
        if (src.rs) {
            src.rs.reset();
            src.rsIn = 0;
        }
        src.write(samples, 2 * n, now());
        return;
    }
    if (!src.rs || src.rsIn != sr) {
        src.rs = std::make_unique<SincResampler>(sr, kOutRate);
        src.rsIn = sr;
    }
    // Converting in place of the copy the slot would otherwise need: the
    // converter keeps its own history, so only the output is buffered here.
    thread_local std::vector<float> converted;
    converted.clear();
    src.rs->process(samples, 2 * n, converted);
    if (!converted.empty()) src.write(converted.data(), converted.size(), now());
}

std::vector<std::pair<int, float>> AudioBus::levels() {
    std::vector<std::pair<int, float>> out;
    out.reserve(kSlots);
    std::lock_guard g(lock);
    const double t = now();
    for (int i = 0; i < kSlots; ++i) {
        Source& src = sources[i];
        if (!src.active) continue;
        if (t - src.last > kIdleSeconds) {
            src.leave();
            continue;
        }
        out.emplace_back(i, src.peak);
        src.peak = 0.0f;
    }
    return out;
}

std::optional<int64_t> AudioBus::idOf(int slotNumber) {
    if (slotNumber < 0 || slotNumber >= kSlots) return std::nullopt;
    std::lock_guard g(lock);
    const Source& src = sources[slotNumber];
    if (!src.active) return std::nullopt;
    return src.id;
}

void AudioBus::drop(int64_t id) {
    std::lock_guard g(lock);
    for (Source& src : sources)
        if (src.active && src.id == id) src.leave();
}

void AudioBus::deactivateAll() {
    std::lock_guard g(lock);
    for (Source& src : sources) {
        src.active = false;
        src.fadeLeft = 0;  // playback stops too: nothing left to fade
    }
}

void AudioBus::render(float* left, float* right, std::size_t frames) {
    if (!left) return;
    if (!right) right = left;
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);

    int k = 0;
    {
        std::lock_guard g(lock);
        for (Source& src : sources) {
            if (!src.sounding()) continue;
            src.readInto(left, right, frames, targetFrames);
            ++k;
        }
    }
    applyMixGain(left, right, frames, k);
    float peak = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = std::clamp(left[i], -1.0f, 1.0f);
        peak = std::max(peak, std::fabs(left[i]));
    }
    if (right != left)
        for (std::size_t i = 0; i < frames; ++i) right[i] = std::clamp(right[i], -1.0f, 1.0f);

    float seen = outPeak.load(std::memory_order_relaxed);
    while (peak > seen && !outPeak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
    }
}

void AudioBus::applyMixGain(float* left, float* right, std::size_t frames, int k) {
    const float target = k > 1 ? 1.0f / std::sqrt(static_cast<float>(k)) : 1.0f;
    if (target != gainTarget_) {
        gainTarget_ = target;
        // After a silent call nothing is playing that a jump could be heard in.
        if (lastK_ == 0) gain_ = target;
        gainStep_ = (target - gain_) / static_cast<float>(kGainRampFrames);
    }
    lastK_ = k;
    std::size_t i = 0;
    for (; i < frames && gain_ != gainTarget_; ++i) {
        gain_ += gainStep_;
        if ((gainStep_ > 0.0f) == (gain_ > gainTarget_)) gain_ = gainTarget_;
        left[i] *= gain_;
        if (right != left) right[i] *= gain_;
    }
    if (gain_ == 1.0f) return;
    for (std::size_t j = i; j < frames; ++j) left[j] *= gain_;
    if (right != left)
        for (std::size_t j = i; j < frames; ++j) right[j] *= gain_;
}

}  // namespace pl
