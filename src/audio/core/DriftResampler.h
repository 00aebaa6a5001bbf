#pragma once

#include <cstddef>
#include <vector>

namespace pl {

// Converts a 48 kHz stereo stream to "48 kHz give or take a fraction of a
// percent": every output sample advances the input position by `step` (1.0
// plays at the nominal speed, 1.002 consumes 0.2 % faster). The receive
// buffer uses it to follow a sender whose sound card runs fast or slow, and
// to work off a surplus, without skipping or repeating anything.
//
// Each output is a 48-tap Kaiser-windowed sinc around the input position; the
// weights come from a table of 256 fractional positions, interpolated
// linearly between neighbouring rows, so any step costs the same and the
// step may change between calls without a seam.
class DriftResampler {
public:
    static constexpr int kHalf = 24;
    static constexpr int kTaps = 2 * kHalf;
    static constexpr int kPhases = 256;

    DriftResampler();

    // Input samples consumed per output sample from the next output on.
    void setStep(double step) { step_ = step; }
    double step() const { return step_; }

    // Appends the outputs the interleaved stereo `input` (count values)
    // completes to `out`. The last kHalf input frames are held back until
    // the samples after them arrive.
    void process(const float* input, std::size_t count, std::vector<float>& out);

    // Forgets the stream: the next input starts like a new stream's first.
    void reset();

private:
    std::vector<float> l_, r_;  // input history, kHalf - 1 zeros before the first sample
    std::size_t size_ = 0;
    double pos_ = 0.0;          // input position of the next output
    double step_ = 1.0;
};

}  // namespace pl
