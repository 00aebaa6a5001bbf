#pragma once

#include <QtGlobal>

namespace pls {

// A budget that refills at `rate` units per second up to `depth` units; it
// starts full.
class TokenBucket {
public:
    TokenBucket(double rate, double depth) : rate_(rate), depth_(depth), level_(depth) {}
    // True (and the units taken) when `units` are available at nowMs.
    bool take(double units, qint64 nowMs);
    // True when `units` are available, taking nothing.
    bool has(double units, qint64 nowMs);

private:
    void refill(qint64 nowMs);
    double rate_, depth_, level_;
    qint64 lastMs_ = -1;
};

}  // namespace pls
