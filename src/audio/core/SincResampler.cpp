#include "SincResampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>

#if defined(__x86_64__)
// gcc 12's AVX-512 intrinsics read a deliberately undefined register, which
// its own -Wmaybe-uninitialized reports from inside the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace pl {

namespace {
// Rate pairs whose phase cycle is longer than this are evaluated directly.
constexpr int64_t kMaxCachedPhases = 4096;

// Runs of outputs at an exact ratio of two, one phase's dot product after
// another; the AVX-512 kernel has its own with the weights held in registers.
//   doubling: step k writes four floats from the window at l + k, weights a
//             (whole-sample phase) and b (half-sample phase);
//   halving:  step k writes two floats from the window at l + 2k over the
//             eight vectors of a whole-sample phase.
template <class D>
struct Sweeps {
    static void doubling(const float* a, const float* b, const float* l, const float* r,
                         std::size_t steps, float* o) {
        for (std::size_t k = 0; k < steps; ++k) D::pair(a, b, l + k, r + k, o + 4 * k);
    }
    static void halving(const float* w, const float* l, const float* r, std::size_t steps,
                        float* o) {
        for (std::size_t k = 0; k < steps; ++k)
            D::template run<8>(w, l + 2 * k, r + 2 * k, o + 2 * k);
    }
};

// Dot products of one phase's weights with both channels' histories, over N
// vectors of eight taps; writes the left and right output.
struct DotScalar : Sweeps<DotScalar> {
    template <int N>
    static void run(const float* w, const float* l, const float* r, float* o) {
        // Double sums: this path is for CPUs without the vector unit, where
        // the extra precision costs little next to the scalar loop itself.
        double l0 = 0, l1 = 0, r0 = 0, r1 = 0;
        for (int t = 0; t < 8 * N; t += 2) {
            l0 += static_cast<double>(w[t]) * l[t];
            l1 += static_cast<double>(w[t + 1]) * l[t + 1];
            r0 += static_cast<double>(w[t]) * r[t];
            r1 += static_cast<double>(w[t + 1]) * r[t + 1];
        }
        o[0] = static_cast<float>(l0 + l1);
        o[1] = static_cast<float>(r0 + r1);
    }
    // Two outputs over the same nine input vectors (weights a, then b).
    static void pair(const float* a, const float* b, const float* l, const float* r, float* o) {
        run<9>(a, l, r, o);
        run<9>(b, l, r, o + 2);
    }
};

#if defined(__x86_64__)
struct DotAvx2 : Sweeps<DotAvx2> {
    // Three accumulators per channel keep the FMA latency off the critical
    // path; the loop is unrolled by pragma so that -O2 and -O3 emit the same
    // straight-line code.
    template <int N>
    __attribute__((target("avx2,fma"))) static void run(const float* w,
                                                                               const float* l,
                                                                               const float* r,
                                                                               float* o) {
        __m256 al[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        __m256 ar[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#pragma GCC unroll 9
        for (int k = 0; k < N; ++k) {
            const __m256 wk = _mm256_loadu_ps(w + 8 * k);
            al[k % 3] = _mm256_fmadd_ps(wk, _mm256_loadu_ps(l + 8 * k), al[k % 3]);
            ar[k % 3] = _mm256_fmadd_ps(wk, _mm256_loadu_ps(r + 8 * k), ar[k % 3]);
        }
        const __m256 sl = _mm256_add_ps(_mm256_add_ps(al[0], al[1]), al[2]);
        const __m256 sr = _mm256_add_ps(_mm256_add_ps(ar[0], ar[1]), ar[2]);
        // [l01 l23 r01 r23 | l45 l67 r45 r67] -> [l r l r]: both outputs at once.
        const __m256 h = _mm256_hadd_ps(sl, sr);
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
        const __m128 both = _mm_hadd_ps(q, q);
        o[0] = _mm_cvtss_f32(both);
        o[1] = _mm_cvtss_f32(_mm_movehdup_ps(both));
    }

    // Two outputs over the same nine input vectors (weights a, then b): each
    // input vector is loaded once for both.
    __attribute__((target("avx2,fma"))) static void pair(const float* a, const float* b,
                                                         const float* l, const float* r,
                                                         float* o) {
        __m256 la = _mm256_setzero_ps(), ra = la, lb = la, rb = la;
        __m256 la2 = la, ra2 = la, lb2 = la, rb2 = la;
#pragma GCC unroll 9
        for (int k = 0; k < 9; k += 2) {
            const __m256 x = _mm256_loadu_ps(l + 8 * k), y = _mm256_loadu_ps(r + 8 * k);
            const __m256 wa = _mm256_load_ps(a + 8 * k), wb = _mm256_load_ps(b + 8 * k);
            la = _mm256_fmadd_ps(wa, x, la);
            ra = _mm256_fmadd_ps(wa, y, ra);
            lb = _mm256_fmadd_ps(wb, x, lb);
            rb = _mm256_fmadd_ps(wb, y, rb);
            if (k + 1 < 9) {
                const __m256 x2 = _mm256_loadu_ps(l + 8 * k + 8), y2 = _mm256_loadu_ps(r + 8 * k + 8);
                const __m256 wa2 = _mm256_load_ps(a + 8 * k + 8), wb2 = _mm256_load_ps(b + 8 * k + 8);
                la2 = _mm256_fmadd_ps(wa2, x2, la2);
                ra2 = _mm256_fmadd_ps(wa2, y2, ra2);
                lb2 = _mm256_fmadd_ps(wb2, x2, lb2);
                rb2 = _mm256_fmadd_ps(wb2, y2, rb2);
            }
        }
        // [la ra] and [lb rb] reduced side by side: one store of four outputs.
        const __m256 ha = _mm256_hadd_ps(_mm256_add_ps(la, la2), _mm256_add_ps(ra, ra2));
        const __m256 hb = _mm256_hadd_ps(_mm256_add_ps(lb, lb2), _mm256_add_ps(rb, rb2));
        const __m128 qa = _mm_add_ps(_mm256_castps256_ps128(ha), _mm256_extractf128_ps(ha, 1));
        const __m128 qb = _mm_add_ps(_mm256_castps256_ps128(hb), _mm256_extractf128_ps(hb, 1));
        _mm_storeu_ps(o, _mm_hadd_ps(qa, qb));
    }
};

// The same with sixteen taps per vector: half the instructions of AVX2.
struct DotAvx512 {
    __attribute__((target("avx512f,avx2,fma"))) static __m256 halves(__m512 v) {
        return _mm256_add_ps(_mm512_castps512_ps256(v),
                             _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    }
    // [l r l r] from two eight-lane sums.
    __attribute__((target("avx512f,avx2,fma"))) static __m128 lr(__m256 sl, __m256 sr) {
        const __m256 h = _mm256_hadd_ps(sl, sr);
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
        return _mm_hadd_ps(q, q);
    }
    // N counts vectors of eight, as for the other paths: 8 -> four of
    // sixteen, 9 -> five (the last reads into the zero padding).
    template <int N>
    __attribute__((target("avx512f,avx2,fma"))) static void run(const float* w, const float* l,
                                                                const float* r, float* o) {
        constexpr int kVecs = (8 * N + 15) / 16;
        __m512 al[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
        __m512 ar[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
#pragma GCC unroll 5
        for (int k = 0; k < kVecs; ++k) {
            const __m512 wk = _mm512_loadu_ps(w + 16 * k);
            al[k % 2] = _mm512_fmadd_ps(wk, _mm512_loadu_ps(l + 16 * k), al[k % 2]);
            ar[k % 2] = _mm512_fmadd_ps(wk, _mm512_loadu_ps(r + 16 * k), ar[k % 2]);
        }
        const __m128 both =
            lr(halves(_mm512_add_ps(al[0], al[1])), halves(_mm512_add_ps(ar[0], ar[1])));
        o[0] = _mm_cvtss_f32(both);
        o[1] = _mm_cvtss_f32(_mm_movehdup_ps(both));
    }
    __attribute__((target("avx512f,avx2,fma"))) static void pair(const float* a, const float* b,
                                                                 const float* l, const float* r,
                                                                 float* o) {
        __m512 la = _mm512_setzero_ps(), ra = la, lb = la, rb = la;
#pragma GCC unroll 5
        for (int k = 0; k < 5; ++k) {
            const __m512 x = _mm512_loadu_ps(l + 16 * k), y = _mm512_loadu_ps(r + 16 * k);
            const __m512 wa = _mm512_loadu_ps(a + 16 * k), wb = _mm512_loadu_ps(b + 16 * k);
            la = _mm512_fmadd_ps(wa, x, la);
            ra = _mm512_fmadd_ps(wa, y, ra);
            lb = _mm512_fmadd_ps(wb, x, lb);
            rb = _mm512_fmadd_ps(wb, y, rb);
        }
        const __m256 ha = _mm256_hadd_ps(halves(la), halves(ra));
        const __m256 hb = _mm256_hadd_ps(halves(lb), halves(rb));
        const __m128 qa = _mm_add_ps(_mm256_castps256_ps128(ha), _mm256_extractf128_ps(ha, 1));
        const __m128 qb = _mm_add_ps(_mm256_castps256_ps128(hb), _mm256_extractf128_ps(hb, 1));
        _mm_storeu_ps(o, _mm_hadd_ps(qa, qb));
    }

    __attribute__((target("avx512f,avx2,fma"))) static void doubling(const float* a,
                                                                     const float* b,
                                                                     const float* l,
                                                                     const float* r,
                                                                     std::size_t steps, float* o) {
        __m512 wa[5], wb[5];
        for (int j = 0; j < 5; ++j) {
            wa[j] = _mm512_loadu_ps(a + 16 * j);
            wb[j] = _mm512_loadu_ps(b + 16 * j);
        }
        for (std::size_t k = 0; k < steps; ++k, l += 1, r += 1, o += 4) {
            __m512 la = _mm512_setzero_ps(), ra = la, lb = la, rb = la;
#pragma GCC unroll 5
            for (int j = 0; j < 5; ++j) {
                const __m512 x = _mm512_loadu_ps(l + 16 * j), y = _mm512_loadu_ps(r + 16 * j);
                la = _mm512_fmadd_ps(wa[j], x, la);
                ra = _mm512_fmadd_ps(wa[j], y, ra);
                lb = _mm512_fmadd_ps(wb[j], x, lb);
                rb = _mm512_fmadd_ps(wb[j], y, rb);
            }
            const __m256 ha = _mm256_hadd_ps(halves(la), halves(ra));
            const __m256 hb = _mm256_hadd_ps(halves(lb), halves(rb));
            const __m128 qa = _mm_add_ps(_mm256_castps256_ps128(ha), _mm256_extractf128_ps(ha, 1));
            const __m128 qb = _mm_add_ps(_mm256_castps256_ps128(hb), _mm256_extractf128_ps(hb, 1));
            _mm_storeu_ps(o, _mm_hadd_ps(qa, qb));
        }
    }

    __attribute__((target("avx512f,avx2,fma"))) static void halving(const float* w,
                                                                    const float* l,
                                                                    const float* r,
                                                                    std::size_t steps, float* o) {
        __m512 wv[4];
        for (int j = 0; j < 4; ++j) wv[j] = _mm512_loadu_ps(w + 16 * j);
        for (std::size_t k = 0; k < steps; ++k, l += 2, r += 2, o += 2) {
            __m512 l0 = _mm512_mul_ps(wv[0], _mm512_loadu_ps(l));
            __m512 r0 = _mm512_mul_ps(wv[0], _mm512_loadu_ps(r));
            __m512 l1 = _mm512_mul_ps(wv[1], _mm512_loadu_ps(l + 16));
            __m512 r1 = _mm512_mul_ps(wv[1], _mm512_loadu_ps(r + 16));
            l0 = _mm512_fmadd_ps(wv[2], _mm512_loadu_ps(l + 32), l0);
            r0 = _mm512_fmadd_ps(wv[2], _mm512_loadu_ps(r + 32), r0);
            l1 = _mm512_fmadd_ps(wv[3], _mm512_loadu_ps(l + 48), l1);
            r1 = _mm512_fmadd_ps(wv[3], _mm512_loadu_ps(r + 48), r1);
            const __m128 both =
                lr(halves(_mm512_add_ps(l0, l1)), halves(_mm512_add_ps(r0, r1)));
            o[0] = _mm_cvtss_f32(both);
            o[1] = _mm_cvtss_f32(_mm_movehdup_ps(both));
        }
    }
};

bool cpuHasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma");
}
const bool kHaveAvx512 = cpuHasAvx512();

bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool kHaveAvx2 = cpuHasAvx2();
#else
const bool kHaveAvx2 = false;
const bool kHaveAvx512 = false;
#endif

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
