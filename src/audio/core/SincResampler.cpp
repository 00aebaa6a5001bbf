#include "SincResampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pl {

namespace {
// Rate pairs whose phase cycle is longer than this are evaluated directly.
constexpr int64_t kMaxCachedPhases = 4096;

// Dot products of one phase's 65 weights with both channels' histories.
// Several independent accumulators per channel, so the loop is bound by
// throughput rather than by the latency of one chain of adds.
struct DotScalar {
    static void run(const double* w, const float* l, const float* r, double& outL, double& outR) {
        double l0 = 0, l1 = 0, l2 = 0, l3 = 0, r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        for (int t = 0; t < 64; t += 4) {
            l0 += w[t] * l[t];
            l1 += w[t + 1] * l[t + 1];
            l2 += w[t + 2] * l[t + 2];
            l3 += w[t + 3] * l[t + 3];
            r0 += w[t] * r[t];
            r1 += w[t + 1] * r[t + 1];
            r2 += w[t + 2] * r[t + 2];
            r3 += w[t + 3] * r[t + 3];
        }
        outL = (l0 + l1) + (l2 + l3) + w[64] * l[64];
        outR = (r0 + r1) + (r2 + r3) + w[64] * r[64];
    }
};

#if defined(__x86_64__)
struct DotAvx2 {
    __attribute__((target("avx2,fma"))) static void run(const double* w, const float* l,
                                                        const float* r, double& outL,
                                                        double& outR) {
        __m256d l0 = _mm256_setzero_pd(), l1 = l0, l2 = l0, l3 = l0;
        __m256d r0 = l0, r1 = l0, r2 = l0, r3 = l0;
        for (int t = 0; t < 64; t += 16) {
            const __m256d w0 = _mm256_loadu_pd(w + t), w1 = _mm256_loadu_pd(w + t + 4);
            const __m256d w2 = _mm256_loadu_pd(w + t + 8), w3 = _mm256_loadu_pd(w + t + 12);
            l0 = _mm256_fmadd_pd(w0, _mm256_cvtps_pd(_mm_loadu_ps(l + t)), l0);
            l1 = _mm256_fmadd_pd(w1, _mm256_cvtps_pd(_mm_loadu_ps(l + t + 4)), l1);
            l2 = _mm256_fmadd_pd(w2, _mm256_cvtps_pd(_mm_loadu_ps(l + t + 8)), l2);
            l3 = _mm256_fmadd_pd(w3, _mm256_cvtps_pd(_mm_loadu_ps(l + t + 12)), l3);
            r0 = _mm256_fmadd_pd(w0, _mm256_cvtps_pd(_mm_loadu_ps(r + t)), r0);
            r1 = _mm256_fmadd_pd(w1, _mm256_cvtps_pd(_mm_loadu_ps(r + t + 4)), r1);
            r2 = _mm256_fmadd_pd(w2, _mm256_cvtps_pd(_mm_loadu_ps(r + t + 8)), r2);
            r3 = _mm256_fmadd_pd(w3, _mm256_cvtps_pd(_mm_loadu_ps(r + t + 12)), r3);
        }
        const __m256d sl = _mm256_add_pd(_mm256_add_pd(l0, l1), _mm256_add_pd(l2, l3));
        const __m256d sr = _mm256_add_pd(_mm256_add_pd(r0, r1), _mm256_add_pd(r2, r3));
        // Horizontal sums of both channels at once: [l0+l1, r0+r1] + [l2+l3, r2+r3].
        const __m256d h = _mm256_hadd_pd(sl, sr);
        const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
        outL = _mm_cvtsd_f64(both) + w[64] * l[64];
        outR = _mm_cvtsd_f64(_mm_unpackhi_pd(both, both)) + w[64] * r[64];
    }
};

const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
const bool kHaveAvx2 = false;
#endif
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

void SincResampler::reset() {
    bl_.clear();
    br_.clear();
    pos_ = 0.0;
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
    ph.inv = ph.sum != 0.0 ? 1.0 / ph.sum : 1.0;
}

inline const SincResampler::Phase& SincResampler::phaseFor(double frac) {
    if (phases_ == 0) {
        buildPhase(scratch_, frac);
        return scratch_;
    }
    const auto key =
        static_cast<std::size_t>(std::floor(frac * static_cast<double>(phases_) + 0.5));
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

// The output loop, generic over the dot product so that the vector version
// is inlined whole into a function built for that instruction set.
template <class Dot>
float* SincResampler::outputs(float* o, float* const oEnd) {
    const float* L = bl_.data();
    const float* R = br_.data();
    const auto size = static_cast<int64_t>(bl_.size());
    const double m = static_cast<double>(size);
    while (pos_ + static_cast<double>(kHalf) < m && o != oEnd) {
        const double fl = std::floor(pos_);
        const auto i0 = static_cast<int64_t>(fl);
        const Phase& ph = phaseFor(pos_ - fl);
        const int64_t first = i0 - kHalf;
        double sumL, sumR;
        if (first >= 0) {  // the loop condition keeps i0 + 32 inside the history
            Dot::run(ph.w, L + first, R + first, sumL, sumR);
            // Multiplying by the stored reciprocal keeps a division off every
            // output; it differs from dividing by at most one double rounding.
            o[0] = static_cast<float>(sumL * ph.inv);
            o[1] = static_cast<float>(sumR * ph.inv);
        } else {
            // Start of a stream: taps before the first sample do not exist and
            // do not count in the weight sum.
            double sumW = sumL = sumR = 0.0;
            for (int t = 0; t < kTaps; ++t) {
                const int64_t j = first + t;
                if (j < 0 || j >= size) continue;
                sumL += ph.w[t] * L[j];
                sumR += ph.w[t] * R[j];
                sumW += ph.w[t];
            }
            o[0] = static_cast<float>(sumW != 0.0 ? sumL / sumW : sumL);
            o[1] = static_cast<float>(sumW != 0.0 ? sumR / sumW : sumR);
        }
        o += 2;
        pos_ += ratio_;
    }
    return o;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"), flatten)) float* SincResampler::outputsAvx2(float* o,
                                                                               float* oEnd) {
    return outputs<DotAvx2>(o, oEnd);
}
#else
float* SincResampler::outputsAvx2(float* o, float* oEnd) {
    return outputs<DotScalar>(o, oEnd);
}
#endif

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
    const double m = static_cast<double>(bl_.size());
    const auto size = static_cast<int64_t>(bl_.size());
    // Upper bound on the outputs of this call; the buffer is trimmed after.
    const double span = m - static_cast<double>(kHalf) - pos_;
    const std::size_t maxFrames = span > 0 ? static_cast<std::size_t>(span / ratio_) + 2 : 0;
    const std::size_t start = out.size();
    out.resize(start + 2 * maxFrames);
    float* o = out.data() + start;
    float* const oEnd = o + 2 * maxFrames;

    o = kHaveAvx2 ? outputsAvx2(o, oEnd) : outputs<DotScalar>(o, oEnd);
    out.resize(static_cast<std::size_t>(o - out.data()));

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
