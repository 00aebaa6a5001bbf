#include "SincResampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace pl {

namespace {
// Rate pairs whose phase cycle is longer than this are evaluated directly.
constexpr int64_t kMaxCachedPhases = 4096;

using d4 = double __attribute__((vector_size(32)));
using f4 = float __attribute__((vector_size(16)));

inline f4 load4(const float* p) {
    f4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Dot products of one phase's 65 weights with both channels' histories.
// Four-wide double accumulators; the 65th tap is added on its own.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void dot65(const double* w, const float* l, const float* r, double& outL, double& outR) {
    d4 accL = {0, 0, 0, 0}, accR = {0, 0, 0, 0};
    for (int t = 0; t < 64; t += 4) {
        d4 wv;
        __builtin_memcpy(&wv, w + t, sizeof wv);
        accL += wv * __builtin_convertvector(load4(l + t), d4);
        accR += wv * __builtin_convertvector(load4(r + t), d4);
    }
    outL = (accL[0] + accL[1]) + (accL[2] + accL[3]) + w[64] * l[64];
    outR = (accR[0] + accR[1]) + (accR[2] + accR[3]) + w[64] * r[64];
}
}  // namespace

SincResampler::SincResampler(int64_t inRate, int64_t outRate)
    : inRate_(inRate),
      outRate_(outRate),
      ratio_(static_cast<double>(inRate) / static_cast<double>(outRate)),
      fc_(std::min(static_cast<double>(outRate) / static_cast<double>(inRate), 1.0) * 0.5 * 0.96) {
    if (inRate_ > 0 && outRate_ > 0 && inRate_ != outRate_) {
        const int64_t p = outRate_ / std::gcd(inRate_, outRate_);
        if (p <= kMaxCachedPhases) {
            phases_ = p;
            cache_.resize(static_cast<std::size_t>(p + 1));
        }
    }
}

double SincResampler::kernel(double x) const {
    constexpr double pi = std::numbers::pi;
    const double t = 2.0 * fc_ * x;
    const double s = std::fabs(t) < 1e-9 ? 1.0 : std::sin(pi * t) / (pi * t);
    return 2.0 * fc_ * s * (0.5 + 0.5 * std::cos(pi * x / static_cast<double>(kHalf)));
}

void SincResampler::buildPhase(Phase& ph, double frac) const {
    ph.frac = frac;
    ph.sum = 0.0;
    for (int t = 0; t < kTaps; ++t) {
        // Tap t is input sample i0 - 32 + t, at distance frac + 32 - t.
        ph.w[t] = kernel(frac + static_cast<double>(kHalf - t));
        ph.sum += ph.w[t];
    }
}

const SincResampler::Phase& SincResampler::phaseFor(double frac) {
    if (phases_ == 0) {
        buildPhase(scratch_, frac);
        return scratch_;
    }
    const auto key = static_cast<std::size_t>(std::floor(frac * static_cast<double>(phases_) + 0.5));
    Phase& ph = cache_[key];
    if (std::fabs(ph.frac - frac) > kPhaseTolerance) buildPhase(ph, frac);
    return ph;
}

std::vector<float> SincResampler::process(const std::vector<float>& input) {
    if (inRate_ == outRate_) return input;
    std::vector<float> out;
    process(input.data(), input.size(), out);
    return out;
}

void SincResampler::process(const float* input, std::size_t count, std::vector<float>& out) {
    if (inRate_ == outRate_) {
        out.insert(out.end(), input, input + count);
        return;
    }
    if (count == 0) return;

    const std::size_t n = count / 2;
    const std::size_t base = bl_.size();
    bl_.resize(base + n);
    br_.resize(base + n);
    for (std::size_t i = 0; i < n; ++i) {
        bl_[base + i] = input[2 * i];
        br_[base + i] = input[2 * i + 1];
    }
    const auto reserveFrames = static_cast<std::size_t>(
        static_cast<double>(n) * static_cast<double>(outRate_) / static_cast<double>(inRate_)) + 2;
    out.reserve(out.size() + 2 * reserveFrames);

    const double m = static_cast<double>(bl_.size());
    const auto size = static_cast<int64_t>(bl_.size());
    const float* L = bl_.data();
    const float* R = br_.data();
    while (pos_ + static_cast<double>(kHalf) < m) {
        const double fl = std::floor(pos_);
        const auto i0 = static_cast<int64_t>(fl);
        const Phase& ph = phaseFor(pos_ - fl);
        const int64_t first = i0 - kHalf;
        double sumL, sumR, sumW;
        if (first >= 0 && i0 + kHalf < size) {
            dot65(ph.w, L + first, R + first, sumL, sumR);
            sumW = ph.sum;
        } else {
            // Start of a stream: taps before the first sample do not exist and
            // do not count in the weight sum.
            sumL = sumR = sumW = 0.0;
            for (int t = 0; t < kTaps; ++t) {
                const int64_t j = first + t;
                if (j < 0 || j >= size) continue;
                sumL += ph.w[t] * L[j];
                sumR += ph.w[t] * R[j];
                sumW += ph.w[t];
            }
        }
        if (sumW != 0.0) {
            out.push_back(static_cast<float>(sumL / sumW));
            out.push_back(static_cast<float>(sumR / sumW));
        } else {
            out.push_back(static_cast<float>(sumL));
            out.push_back(static_cast<float>(sumR));
        }
        pos_ += ratio_;
    }

    // Keep the 32 samples before the current position for the older taps.
    const int64_t drop = static_cast<int64_t>(std::floor(pos_)) - kHalf;
    if (drop > 0) {
        const auto d = static_cast<std::size_t>(std::min<int64_t>(drop, size));
        bl_.erase(bl_.begin(), bl_.begin() + static_cast<std::ptrdiff_t>(d));
        br_.erase(br_.begin(), br_.begin() + static_cast<std::ptrdiff_t>(d));
        pos_ -= static_cast<double>(drop);
    }
}

}  // namespace pl
