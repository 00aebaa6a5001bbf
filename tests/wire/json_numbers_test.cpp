/*
 * Checks wholeInt at the edges of int, near zero and on values that are not finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "JsonNumbers.h"

using pl::wire::wholeInt;

// A JSON number arrives as a double; the edges of what counts as an int.
TEST(WholeInt, TakesOnlyFiniteWholeNumbersThatFitAnInt) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // An empty want means refused. Nothing is rounded: 2147483646.5 lies within range and -1e-300
    // is almost 0, yet both are refused, while -0.0 counts as 0.
    struct Case {
        double d;
        std::optional<int> want;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {42.0, 42},
        {2147483647.0, 2147483647},
        {-2147483648.0, -2147483647 - 1},
        {2147483648.0, std::nullopt},
        {-2147483649.0, std::nullopt},
        {2147483646.5, std::nullopt},
        {0.5, std::nullopt},
        {-1e-300, std::nullopt},
        {std::numeric_limits<double>::denorm_min(), std::nullopt},
        {1e300, std::nullopt},
        {kInf, std::nullopt},
        {-kInf, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(wholeInt(c.d), c.want) << c.d;
}
