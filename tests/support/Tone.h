#pragma once

// Tone helpers for audio tests: a sine generator and a Goertzel detector that
// reports the amplitude of one frequency in a block of samples.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace pltest {

inline std::vector<float> sine(double freq, double rate, std::size_t frames, float amp,
                               std::size_t startFrame = 0) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i)
        v[i] = amp * static_cast<float>(
                         std::sin(2 * std::numbers::pi * freq * double(startFrame + i) / rate));
    return v;
}

// Amplitude of `freq` in x (a pure sine of amplitude A reads as about A).
inline double toneLevel(const float* x, std::size_t n, double freq, double rate) {
    const double w = 2 * std::numbers::pi * freq / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(n);
}

// The strongest amplitude within 1 % of `freq`: what a listener hears of a
// tone that an adaptive receive buffer plays a hair fast or slow while it
// settles (a single-bin reading drops steeply a hertz off).
inline double toneLevelNear(const float* x, std::size_t n, double freq, double rate) {
    double best = 0.0;
    for (int k = -20; k <= 20; ++k)
        best = std::max(best, toneLevel(x, n, freq * (1.0 + 0.0005 * k), rate));
    return best;
}

}  // namespace pltest
