#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl {

// Streaming windowed-sinc converter for interleaved stereo float samples.
//
// Every output is a 65-tap weighted sum around the input position `pos`,
// divided by the sum of the weights used (so DC gain is 1, even at the start
// of a stream). `pos` advances by inRate/outRate per output.
//
// The kernel weights for a fractional position are computed once, divided by
// their sum and kept as floats, then reused for every later output at the
// same fraction: for rational rate pairs the fraction cycles through a small
// set of phases. The dot product runs in float over eight taps per vector
// with AVX2 + FMA, sixteen with AVX-512 (scalar otherwise); going up, two
// outputs over the same input window share one pass, and exact doubling and
// halving run without a phase lookup. The double `pos` drifts very slowly
// away from the exact rational phase, so a cached phase is rebuilt as soon as
// the fraction it was made for differs from the current one by more than
// kPhaseTolerance. Outputs stay within 1e-6 of evaluating the kernel at the
// exact position for signals within full scale. Any other ratio (too many
// phases to keep) builds the weights for each output.
class SincResampler {
public:
    static constexpr int64_t kHalf = 32;
    static constexpr int kTaps = 2 * kHalf + 1;
    static constexpr double kPhaseTolerance = 1e-8;

    SincResampler(int64_t inRate, int64_t outRate);

    // Instruction sets the dot product can use, best last.
    enum class Simd { Scalar, Avx2, Avx512 };
    // The best the CPU offers, and the one in use (process-wide).
    static Simd cpuSimd();
    static Simd simd();
    // Uses at most `level` from now on (never more than the CPU has): lets
    // tests and benchmarks cover every path on one machine.
    static void limitSimd(Simd level);

    int64_t inRate() const { return inRate_; }
    int64_t outRate() const { return outRate_; }
    double ratio() const { return ratio_; }
    double cutoff() const { return fc_; }
    double pos() const { return pos_; }
    std::size_t history() const { return size_; }

    // Converts the next stretch of the stream. An odd trailing value is dropped.
    std::vector<float> process(const std::vector<float>& input);
    // Same, appending to `out` (whose capacity is reused across calls).
    void process(const float* input, std::size_t count, std::vector<float>& out);

    // Forgets the stream so far: the next process() starts like a new
    // converter's first call. Keeps the kernel cache and the memory.
    void reset();

    // The kernel at distance x from the output position.
    double kernel(double x) const;

private:
    // 65 taps padded to five vectors of sixteen floats (nine of eight).
    static constexpr int kRowFloats = 80;
    // Zeros kept after the history, so the padded lanes of the last vector
    // read finite values (their weights are zero).
    static constexpr std::size_t kTail = kRowFloats - kTaps;

    struct Phase {
        alignas(32) float w[kRowFloats] = {};  // weights divided by their sum
        double frac = -1.0;  // the fraction these weights were made for; -1: none yet
        // Vectors of eight that hold the nonzero weights: a whole-sample
        // phase has zeros at both ends, so taps 1..64 (eight vectors) do.
        int vectors = 9;
    };

    template <class Dot>
    float* outputs(float* o, float* oEnd);
    float* outputsAvx2(float* o, float* oEnd);
    float* outputsAvx512(float* o, float* oEnd);
    void buildPhase(Phase& ph, double frac) const;
    void startOfStream(const Phase& ph, int64_t first, float* o) const;

    const int64_t inRate_;
    const int64_t outRate_;
    const double ratio_;
    const double fc_;
    // Channel histories: size_ samples followed by kTail zeros.
    std::vector<float> bl_;
    std::vector<float> br_;
    std::size_t size_ = 0;
    double pos_ = 0.0;

    // One entry per rational phase (plus one for fractions that round up to
    // the next whole sample); empty when the pair has too many phases to cache.
    int64_t phases_ = 0;
    std::vector<Phase> cache_;
    Phase scratch_;
};

}  // namespace pl
