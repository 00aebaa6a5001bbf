#include "TokenBucket.h"

#include <algorithm>

namespace pls {

void TokenBucket::refill(qint64 nowMs) {
    if (lastMs_ >= 0 && nowMs > lastMs_)
        level_ = std::min(depth_, level_ + rate_ * double(nowMs - lastMs_) / 1000.0);
    lastMs_ = std::max(lastMs_, nowMs);
}

bool TokenBucket::has(double units, qint64 nowMs) {
    refill(nowMs);
    return level_ >= units;
}

bool TokenBucket::take(double units, qint64 nowMs) {
    if (!has(units, nowMs)) return false;
    level_ -= units;
    return true;
}

}  // namespace pls
