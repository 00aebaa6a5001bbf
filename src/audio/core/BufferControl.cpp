/*
 * Turns a buffer level into a conversion step, once per arriving frame. The smoothed level error
 * and its integral are added to the measured drift, and offset_ moves towards that sum at a
 * limited rate. Outside playback the integral is kept and still applied.
 */
#include "BufferControl.h"

#include <algorithm>
#include <cmath>

namespace pl {

double BufferControl::update(double level, double target, double seconds, bool playing, double drift,
                             bool learning) {
    if (learning_ && !learning) integral_ = 0.0;  // the measured offset takes over from it
    learning_ = learning;
    double want = drift + integral_;
    if (!playing) {
        // Starting, or in a gap: the level says nothing about the clocks.
        have_ = false;
    } else {
        // The first level after a gap seeds the average, so no stale value is blended in.
        if (!have_) {
            average_ = level;
            have_ = true;
        } else {
            average_ += (level - average_) * (1.0 - std::exp(-seconds / kAverageSeconds));
        }
        const double err = average_ - target;
        if (std::fabs(err) < kIntegrateBand) {
            integral_ += err * seconds / (kIntegralSeconds * kIntegralSeconds);
            integral_ = std::clamp(integral_, -kMaxDrift, kMaxDrift);
        }
        const double p = learning ? kLearningProportionalSeconds : kProportionalSeconds;
        want = std::clamp(drift + err / p + integral_, -kMaxOffset, kMaxOffset);
    }
    // A 20 ms frame may move the offset by at most 0.005 * 0.02 = 0.0001.
    const double slew = kSlewPerSecond * seconds;
    offset_ += std::clamp(want - offset_, -slew, slew);
    return step();
}

}  // namespace pl
