#pragma once

#include <array>

namespace pl {

// How late one member's frames arrive. Each frame's lateness is its arrival
// time against the cadence the frames' own lengths imply, measured from the
// earliest arrival seen; that earliest point is let creep forward by up to
// 1 % of the audio received, so a sender whose clock runs slow does not look
// ever later. Latenesses go into a histogram whose old entries fade with a
// time constant of a few seconds, and `jitter()` is a high percentile of it:
// a network that settles is forgotten within seconds, one that keeps
// stalling is remembered.
class JitterMeter {
public:
    static constexpr double kBinSeconds = 0.002;
    static constexpr int kBins = 300;  // up to 600 ms
    static constexpr double kQuantile = 0.99;
    static constexpr double kMemorySeconds = 6.0;
    static constexpr double kCreep = 0.01;

    // A frame holding `seconds` of audio arrived at time `at` (seconds).
    void arrived(double at, double seconds);
    // Lateness within which kQuantile of the recent frames arrived.
    double jitter() const { return jitter_; }
    // How much faster (+) or slower (-) than this machine's clock the sender
    // sends: the slope of the earliest arrival per half second over the
    // last kDriftBlocks half seconds. Zero until it is settled.
    double drift() const { return drift_; }
    static constexpr int kDriftBlocks = 16;
    static constexpr double kBlockSeconds = 0.5;
    // The clock offset is known (two seconds seen).
    bool settled() const { return blocks_ >= 4; }
    void reset();

private:
    void refreshQuantile();
    void closeBlock();

    bool started_ = false;
    double stream_ = 0.0;  // audio time of the next frame since the first
    double base_ = 0.0;    // earliest arrival - audio time, creeping forward
    double jitter_ = 0.0;
    double total_ = 0.0;
    std::array<double, kBins> hist_{};
    // Earliest (arrival - audio time) of each half second of audio.
    std::array<double, kDriftBlocks> blockMin_{};
    int blocks_ = 0;      // closed so far
    double blockEnd_ = kBlockSeconds;
    double current_ = 0.0;
    bool currentSet_ = false;
    double drift_ = 0.0;
};

}  // namespace pl
