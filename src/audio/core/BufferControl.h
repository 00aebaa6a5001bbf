#pragma once

namespace pl {

// Steers one member's receive buffer towards its target level by choosing
// how fast its audio is converted: a step of 1.003 plays 0.3 % faster and
// so works off 3 ms per second. The sender's clock offset, measured from
// arrivals, is followed directly; a slow proportional-integral loop on the
// level averaged over a second corrects what is left. The level itself
// sweeps through a render quantum as the frames' phase turns, so the loop
// is kept gentle: a quick one would make that sweep a vibrato. The step
// moves at most kSlewPerSecond per second, so no change is heard as a jump
// in pitch.
class BufferControl {
public:
    static constexpr double kAverageSeconds = 1.0;
    static constexpr double kProportionalSeconds = 4.0;  // 10 ms off target: 0.25 % faster
    // Until the clock offset is measured the loop alone must hold the level.
    static constexpr double kLearningProportionalSeconds = 1.0;
    static constexpr double kIntegralSeconds = 8.0;
    static constexpr double kIntegrateBand = 0.010;       // s: the integral ignores surpluses past this
    // What the integral may add to the measured offset: this machine's sound
    // card against its own clock, which arrivals cannot show.
    static constexpr double kMaxDrift = 0.002;
    static constexpr double kMaxOffset = 0.01;
    static constexpr double kSlewPerSecond = 0.005;

    // The buffer held `level` seconds when a frame of `seconds` arrived;
    // `playing`: the member is being heard (not starting, not in a gap);
    // `drift`: the sender's clock offset as measured from arrivals, followed
    // directly so the loop only has to correct what is left; `learning`: no
    // offset measured yet.
    // Returns the step for converting that frame.
    double update(double level, double target, double seconds, bool playing, double drift = 0.0,
                  bool learning = false);
    // Takes `seconds` off the averaged level (silence dropped on arrival).
    void dropped(double seconds) { average_ -= seconds; }
    double average() const { return average_; }
    double step() const { return 1.0 + offset_; }
    void reset() { *this = BufferControl{}; }

private:
    bool have_ = false;
    bool learning_ = true;
    double average_ = 0.0;
    double integral_ = 0.0;
    double offset_ = 0.0;
};

}  // namespace pl
