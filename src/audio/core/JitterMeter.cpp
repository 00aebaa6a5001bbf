/*
 * Takes each frame's offset, its arrival time minus the audio received before it, and derives two
 * figures from it. Lateness above the creeping base feeds the fading histogram behind jitter_; the
 * lowest offset of each half-second block feeds a line fit behind drift_. Calls must come in
 * arrival order, and nothing here locks.
 */
#include "JitterMeter.h"

#include <algorithm>
#include <cmath>

namespace pl {

void JitterMeter::reset() {
    *this = JitterMeter{};
}

void JitterMeter::arrived(double at, double seconds) {
    const double offset = at - stream_;
    if (!started_) {
        started_ = true;
        base_ = offset;
    } else {
        // A 10 ms frame lets the base rise by at most 0.1 ms. It never passes `offset`, so the
        // lateness binned below is not negative.
        base_ = std::min(base_ + kCreep * seconds, offset);
    }
    stream_ += seconds;
    current_ = currentSet_ ? std::min(current_, offset) : offset;
    currentSet_ = true;
    if (stream_ >= blockEnd_) closeBlock();

    const double keep = std::exp(-seconds / kMemorySeconds);
    for (double& h : hist_) h *= keep;
    // Fades together with the bins, so it stays equal to their sum.
    total_ = total_ * keep + 1.0;
    const int bin = std::clamp(static_cast<int>((offset - base_) / kBinSeconds), 0, kBins - 1);
    hist_[static_cast<std::size_t>(bin)] += 1.0;
    refreshQuantile();
}

void JitterMeter::refreshQuantile() {
    const double want = kQuantile * total_;
    double seen = 0.0;
    int bin = 0;
    for (; bin < kBins - 1; ++bin) {
        seen += hist_[static_cast<std::size_t>(bin)];
        if (seen >= want) break;
    }
    jitter_ = bin * kBinSeconds;
}

void JitterMeter::closeBlock() {
    blockMin_[static_cast<std::size_t>(blocks_ % kDriftBlocks)] = current_;
    ++blocks_;
    blockEnd_ += kBlockSeconds;
    currentSet_ = false;
    const int n = std::min(blocks_, kDriftBlocks);
    if (n < 4) return;
    // Least-squares slope of the block minima against audio time.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        const double x = i * kBlockSeconds;
        // Walks the ring from oldest to newest: after 20 blocks, i = 0 reads entry 4.
        const double y = blockMin_[static_cast<std::size_t>((blocks_ - n + i) % kDriftBlocks)];
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    // Arrivals falling ever later: the sender is slow.
    drift_ = std::clamp(-slope, -0.01, 0.01);
}

}  // namespace pl
