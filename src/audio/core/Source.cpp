#include "Source.h"

#include <algorithm>
#include <cmath>

namespace pl {

Source::Source() : L(RING_CAP, 0.0f), R(RING_CAP, 0.0f) {}

void Source::begin(int64_t memberId, double at) {
    id = memberId;
    w = 0;
    rp = 0.0;
    primed = false;
    active = true;
    last = at;
    peak = 0.0f;
    fadeLeft = 0;
    std::fill(L.begin(), L.end(), 0.0f);
    std::fill(R.begin(), R.end(), 0.0f);
    // A converter's history holds the last member's tail (tens of frames),
    // and the same member back after a pause would resume a stale stream.
    if (rs) rs->reset();
}

void Source::leave() {
    fadeLeft = active && primed ? FADE_FRAMES : 0;
    active = false;
}

void Source::write(const float* in, std::size_t count, double at) {
    const std::size_t n = count / 2;
    float* l = L.data();
    float* r = R.data();
    float pk = peak;
    auto idx = static_cast<std::size_t>(w % RING_CAP);
    for (std::size_t i = 0; i < n; ++i) {
        const float a = in[2 * i], b = in[2 * i + 1];
        l[idx] = a;
        r[idx] = b;
        pk = std::max({pk, std::fabs(a), std::fabs(b)});
        if (++idx == static_cast<std::size_t>(RING_CAP)) idx = 0;
    }
    peak = pk;
    w += static_cast<int64_t>(n);
    last = at;
}

void Source::readInto(float* left, float* right, std::size_t frames, int64_t targetFrames) {
    if (!active) {
        fadeOut(left, right, frames);
        return;
    }
    int64_t d = w - static_cast<int64_t>(std::floor(rp));
    if (d < 0) {
        rp = static_cast<double>(w);
        primed = false;
    }
    if (!primed) {
        if (d < targetFrames) return;
        primed = true;
    }
    if (d > RING_CAP / 2) rp = static_cast<double>(w - targetFrames);

    // rp only ever holds whole values, so the interpolation weight f is 0 and
    // each output frame is the ring sample at rp.
    double pos = rp;
    const float* l = L.data();
    const float* r = R.data();
    for (std::size_t k = 0; k < frames; ++k) {
        if (pos >= static_cast<double>(w)) {
            primed = false;
            pos = static_cast<double>(w);
            break;
        }
        const auto i = static_cast<int64_t>(std::floor(pos));
        const auto a = static_cast<std::size_t>(i % RING_CAP);
        const auto b = static_cast<std::size_t>((i + 1) % RING_CAP);
        const auto f = static_cast<float>(pos - static_cast<double>(i));
        left[k] += (1.0f - f) * l[a] + f * l[b];
        right[k] += (1.0f - f) * r[a] + f * r[b];
        pos += 1.0;
    }
    rp = pos;
}

void Source::fadeOut(float* left, float* right, std::size_t frames) {
    const auto w0 = static_cast<std::size_t>(std::floor(rp));
    const float* l = L.data();
    const float* r = R.data();
    std::size_t k = 0;
    for (; k < frames && fadeLeft > 0 && rp < static_cast<double>(w); ++k) {
        const float g = static_cast<float>(fadeLeft) / static_cast<float>(FADE_FRAMES);
        const auto a = (w0 + k) % static_cast<std::size_t>(RING_CAP);
        left[k] += g * l[a];
        right[k] += g * r[a];
        rp += 1.0;
        --fadeLeft;
    }
    if (rp >= static_cast<double>(w)) fadeLeft = 0;  // ran dry: nothing left to fade
}

}  // namespace pl
