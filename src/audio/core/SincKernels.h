#pragma once

// The resampler's inner products, one struct per instruction set, for
// SincResampler.cpp alone. Each computes, for one phase's weights (divided
// by their sum) and both channels' histories, the left and right output:
//   run<N>(w, l, r, o)        over N vectors of eight taps (8 or 9);
//   pair(a, b, l, r, o)       two outputs over the same nine input vectors;
//   doubling / halving        runs of outputs at an exact ratio of two.

#include <cstddef>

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

namespace pl::sinc {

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
        _mm_storel_pi(reinterpret_cast<__m64*>(o), both);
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
        _mm_storel_pi(reinterpret_cast<__m64*>(o), both);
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
            _mm_storel_pi(reinterpret_cast<__m64*>(o), both);
        }
    }
};

inline bool cpuHasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma");
}

inline bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
inline bool cpuHasAvx2() { return false; }
inline bool cpuHasAvx512() { return false; }
#endif

}  // namespace pl::sinc
