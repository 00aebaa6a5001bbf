#include "Source.h"

#include <algorithm>

namespace pl {

Source::Source() : l_(RING_CAP, 0.0f), r_(RING_CAP, 0.0f) {}

void Source::begin(int64_t memberId, double at) {
    id_ = memberId;
    w_ = 0;
    rp_ = 0;
    primed_ = false;
    active_ = true;
    last_ = at;
    peak_ = 0.0f;
    fadeLeft_ = 0;
    ++claims_;
}

void Source::leave() {
    fadeLeft_ = active_ && primed_ ? FADE_FRAMES : 0;
    active_ = false;
}

void Source::stop() {
    active_ = false;
    fadeLeft_ = 0;
}

float Source::takePeak() {
    const float p = peak_;
    peak_ = 0.0f;
    return p;
}

void Source::write(const float* in, std::size_t count, float peak, double at) {
    const std::size_t n = count / 2;
    float* l = l_.data();
    float* r = r_.data();
    auto idx = static_cast<std::size_t>(w_ % RING_CAP);
    for (std::size_t i = 0; i < n; ++i) {
        l[idx] = in[2 * i];
        r[idx] = in[2 * i + 1];
        if (++idx == static_cast<std::size_t>(RING_CAP)) idx = 0;
    }
    peak_ = std::max(peak_, peak);
    w_ += static_cast<int64_t>(n);
    last_ = at;
}

void Source::readInto(float* left, float* right, std::size_t frames, int64_t startFrames) {
    if (!active_) {
        fadeOut(left, right, frames);
        return;
    }
    const int64_t d = w_ - rp_;
    if (d < 0) {
        rp_ = w_;
        primed_ = false;
    }
    if (!primed_) {
        if (d < startFrames) return;
        primed_ = true;
    }
    if (d > RING_CAP / 2) rp_ = w_ - startFrames;

    const float* l = l_.data();
    const float* r = r_.data();
    int64_t pos = rp_;
    for (std::size_t k = 0; k < frames; ++k, ++pos) {
        if (pos >= w_) {
            primed_ = false;  // ran dry: wait for a new start threshold
            break;
        }
        const auto a = static_cast<std::size_t>(pos % RING_CAP);
        left[k] += l[a];
        right[k] += r[a];
    }
    rp_ = pos;
}

void Source::fadeOut(float* left, float* right, std::size_t frames) {
    const float* l = l_.data();
    const float* r = r_.data();
    for (std::size_t k = 0; k < frames && fadeLeft_ > 0 && rp_ < w_; ++k, ++rp_, --fadeLeft_) {
        const float g = static_cast<float>(fadeLeft_) / static_cast<float>(FADE_FRAMES);
        const auto a = static_cast<std::size_t>(rp_ % RING_CAP);
        left[k] += g * l[a];
        right[k] += g * r[a];
    }
    if (rp_ >= w_) fadeLeft_ = 0;  // ran dry: nothing left to fade
}

}  // namespace pl
