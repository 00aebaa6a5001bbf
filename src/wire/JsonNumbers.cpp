/*
 * Tests the value while it is still a double, because casting one outside int's range would be
 * undefined behaviour.
 */
#include "JsonNumbers.h"

#include <cmath>
#include <limits>

namespace pl::wire {

std::optional<int> wholeInt(double d) {
    constexpr double kLowest = std::numeric_limits<int>::lowest();
    constexpr double kHighest = std::numeric_limits<int>::max();
    if (!std::isfinite(d) || d != std::floor(d) || d < kLowest || d > kHighest) return std::nullopt;
    return static_cast<int>(d);
}

}  // namespace pl::wire
