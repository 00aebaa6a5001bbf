#include "SincResampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>

#include "SincKernels.h"

namespace pl {

namespace {
// Rate pairs whose phase cycle is longer than this are evaluated directly.
constexpr int64_t kMaxCachedPhases = 4096;

using sinc::DotScalar;
#if defined(__x86_64__)
using sinc::DotAvx2;
using sinc::DotAvx512;
#endif

const bool kHaveAvx2 = sinc::cpuHasAvx2();
const bool kHaveAvx512 = sinc::cpuHasAvx512();
const SincResampler::Simd kCpuSimd = kHaveAvx512 ? SincResampler::Simd::Avx512
                                     : kHaveAvx2 ? SincResampler::Simd::Avx2
                                                 : SincResampler::Simd::Scalar;
std::atomic<SincResampler::Simd> gSimd{kCpuSimd};
}  // namespace

SincResampler::Simd SincResampler::cpuSimd() { return kCpuSimd; }
SincResampler::Simd SincResampler::simd() { return gSimd.load(std::memory_order_relaxed); }
void SincResampler::limitSimd(Simd level) {
    gSimd.store(std::min(level, kCpuSimd), std::memory_order_relaxed);
}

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
    size_ = 0;
    pos_ = 0.0;
}

double SincResampler::kernel(double x) const {
    constexpr double pi = std::numbers::pi;
    const double t = 2.0 * fc_ * x;
    const double s = std::fabs(t) < 1e-9 ? 1.0 : std::sin(pi * t) / (pi * t);
    return 2.0 * fc_ * s * (0.5 + 0.5 * std::cos(pi * x / static_cast<double>(kHalf)));
}

// Kept out of line (and out of the output loops that `flatten` builds): it
// runs once per phase, and inlined it crowds the loop's registers.
__attribute__((noinline)) void SincResampler::buildPhase(Phase& ph, double frac) const {
    double w[kTaps];
    double sum = 0.0;
    for (int t = 0; t < kTaps; ++t) {
        // Tap t is input sample i0 - 32 + t, at distance frac + 32 - t.
        w[t] = kernel(frac + static_cast<double>(kHalf - t));
        sum += w[t];
    }
    // Dividing here keeps the division off every output.
    const double inv = sum != 0.0 ? 1.0 / sum : 1.0;
    for (int t = 0; t < kTaps; ++t) ph.w[t] = static_cast<float>(w[t] * inv);
    ph.frac = frac;
    // A whole-sample position puts both outermost taps on the window's zeros.
    const bool ends = ph.w[0] == 0.0f && ph.w[kTaps - 1] == 0.0f;
    ph.vectors = ends ? 8 : 9;
}

// Start of a stream: taps before the first sample do not exist and do not
// count in the weight sum.
__attribute__((noinline)) void SincResampler::startOfStream(const Phase& ph, int64_t first,
                                                            float* o) const {
    const auto size = static_cast<int64_t>(size_);
    double sumW = 0.0, sumL = 0.0, sumR = 0.0;
    for (int t = 0; t < kTaps; ++t) {
        const int64_t j = first + t;
        if (j < 0 || j >= size) continue;
        const auto i = static_cast<std::size_t>(j);
        sumL += static_cast<double>(ph.w[t]) * bl_[i];
        sumR += static_cast<double>(ph.w[t]) * br_[i];
        sumW += ph.w[t];
    }
    o[0] = static_cast<float>(sumW != 0.0 ? sumL / sumW : sumL);
    o[1] = static_cast<float>(sumW != 0.0 ? sumR / sumW : sumR);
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
    // Everything the loops carry lives in locals: the vector stores may
    // alias any member, which would otherwise put `pos_` through memory on
    // every output. The hot loops make no calls: every vector register is
    // caller-saved, so a call anywhere in a loop, even one never taken,
    // tends to push the loop's state onto the stack.
    const float* const L = bl_.data();
    const float* const R = br_.data();
    const double m = static_cast<double>(size_);
    const double half = static_cast<double>(kHalf);
    const double ratio = ratio_;
    const double phases = static_cast<double>(phases_);
    Phase* const cache = cache_.empty() ? nullptr : cache_.data();
    auto slot = [&](double frac) -> Phase& {
        return cache[static_cast<std::size_t>(std::floor(frac * phases + 0.5))];
    };
    auto phase = [&](double frac) -> const Phase& {
        Phase& c = cache ? slot(frac) : scratch_;
        if (!cache || std::fabs(c.frac - frac) > kPhaseTolerance) buildPhase(c, frac);
        return c;
    };
    double pos = pos_;

    // Start of a stream, and rate pairs with too many phases to keep.
    while (pos + half < m && o != oEnd && (pos < half || !cache)) {
        const double fl = std::floor(pos);
        const Phase& ph = phase(pos - fl);
        const int64_t first = static_cast<int64_t>(fl) - kHalf;
        if (first < 0) {
            startOfStream(ph, first, o);
        } else {
            Dot::template run<9>(ph.w, L + first, R + first, o);
        }
        o += 2;
        pos += ratio;
    }
    if (!cache || pos < half) {
        pos_ = pos;
        return o;
    }

    // Up by exactly two: every position is a whole or half sample, held
    // exactly, so the two phases are known without a lookup; each step
    // makes the pair of outputs over one input window. A call always stops
    // after the second output of a window, so it resumes on a whole sample.
    if (phases_ == 2 && ratio == 0.5 && pos == std::floor(pos)) {
        const float* const a = phase(0.0).w;
        const float* const b = phase(0.5).w;
        // Pairs whose second output still has its newest tap in the history.
        const double room = m - half - 0.5 - pos;
        const auto fit = room > 0 ? static_cast<std::size_t>(std::ceil(room)) : 0;
        const std::size_t steps = std::min(fit, static_cast<std::size_t>(oEnd - o) / 4);
        const int64_t first = static_cast<int64_t>(pos) - kHalf;
        Dot::doubling(a, b, L + first, R + first, steps, o);
        o += 4 * steps;
        pos += static_cast<double>(steps);
    }
    // Down by exactly two: every position is a whole sample, one phase.
    if (phases_ == 1 && ratio == 2.0 && pos == std::floor(pos)) {
        const Phase& ph = phase(0.0);
        const double room = m - half - pos;
        const auto fit = room > 0 ? static_cast<std::size_t>(std::ceil(room / 2)) : 0;
        const std::size_t steps = std::min(fit, static_cast<std::size_t>(oEnd - o) / 2);
        if (ph.vectors == 8) {
            const int64_t first = static_cast<int64_t>(pos) - kHalf;
            Dot::halving(ph.w + 1, L + first + 1, R + first + 1, steps, o);
            o += 2 * steps;
            pos += 2.0 * static_cast<double>(steps);
        }
    }

    // Any other rate pair with cached phases. A phase whose weights are
    // stale leaves the loop to be rebuilt, then the loop goes on.
    // Upsampling by about two: the next output usually sits over the same
    // input window, so both are made from one pass over it.
    const bool pairs = ratio < 0.6;
    for (;;) {
        Phase* stale = nullptr;
        double staleFrac = 0.0;
        while (pos + half < m && o != oEnd) {
            const double fl = std::floor(pos);
            const double frac = pos - fl;
            const Phase& ph = slot(frac);
            if (std::fabs(ph.frac - frac) > kPhaseTolerance) {
                stale = &slot(frac);
                staleFrac = frac;
                break;
            }
            // pos >= 32 here; the loop condition keeps i0 + 32 inside the
            // history, and the padded lanes past it read the zeros after it.
            const int64_t first = static_cast<int64_t>(fl) - kHalf;
            if (const double next = pos + ratio;
                pairs && next < fl + 1.0 && next + half < m && oEnd - o >= 4) {
                const Phase& ph2 = slot(next - fl);
                if (std::fabs(ph2.frac - (next - fl)) > kPhaseTolerance) {
                    stale = &slot(next - fl);
                    staleFrac = next - fl;
                    break;
                }
                Dot::pair(ph.w, ph2.w, L + first, R + first, o);
                o += 2;
                pos = next;
            } else if (ph.vectors == 8) {
                Dot::template run<8>(ph.w + 1, L + first + 1, R + first + 1, o);
            } else {
                Dot::template run<9>(ph.w, L + first, R + first, o);
            }
            o += 2;
            pos += ratio;
        }
        if (!stale) break;
        buildPhase(*stale, staleFrac);
    }
    pos_ = pos;
    return o;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"), flatten)) float* SincResampler::outputsAvx2(float* o,
                                                                               float* oEnd) {
    return outputs<DotAvx2>(o, oEnd);
}
__attribute__((target("avx512f,avx2,fma"), flatten)) float* SincResampler::outputsAvx512(
    float* o, float* oEnd) {
    return outputs<DotAvx512>(o, oEnd);
}
#else
float* SincResampler::outputsAvx2(float* o, float* oEnd) {
    return outputs<DotScalar>(o, oEnd);
}
float* SincResampler::outputsAvx512(float* o, float* oEnd) {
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
    bl_.resize(size_ + n + kTail);
    br_.resize(size_ + n + kTail);
    for (std::size_t i = 0; i < n; ++i) {
        bl_[size_ + i] = input[2 * i];
        br_[size_ + i] = input[2 * i + 1];
    }
    size_ += n;
    std::fill(bl_.begin() + static_cast<std::ptrdiff_t>(size_), bl_.end(), 0.0f);
    std::fill(br_.begin() + static_cast<std::ptrdiff_t>(size_), br_.end(), 0.0f);

    const double m = static_cast<double>(size_);
    // Upper bound on the outputs of this call; the buffer is trimmed after.
    const double span = m - static_cast<double>(kHalf) - pos_;
    const std::size_t maxFrames = span > 0 ? static_cast<std::size_t>(span / ratio_) + 2 : 0;
    const std::size_t start = out.size();
    out.resize(start + 2 * maxFrames);
    float* o = out.data() + start;
    float* const oEnd = o + 2 * maxFrames;

    switch (simd()) {
        case Simd::Avx512: o = outputsAvx512(o, oEnd); break;
        case Simd::Avx2: o = outputsAvx2(o, oEnd); break;
        case Simd::Scalar: o = outputs<DotScalar>(o, oEnd); break;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));

    // Keep the 32 samples before the current position for the older taps.
    const int64_t drop = static_cast<int64_t>(std::floor(pos_)) - kHalf;
    if (drop > 0) {
        const auto d = std::min(static_cast<std::size_t>(drop), size_);
        bl_.erase(bl_.begin(), bl_.begin() + static_cast<std::ptrdiff_t>(d));
        br_.erase(br_.begin(), br_.begin() + static_cast<std::ptrdiff_t>(d));
        size_ -= d;
        pos_ -= static_cast<double>(drop);
    }
}

}  // namespace pl
