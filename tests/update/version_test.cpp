#include "Version.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* a;
    const char* b;
    int want;
};

// Each case is checked both ways round: vcmp(b, a) must be the negation.
const Case CASES[] = {
    {"7.37", "7.4", 1},  // pieces are numbers, not text: 37 > 4
    {"7.37", "7.37.1", -1},
    {"7.37", "7.37.0", 0},  // a missing piece counts as 0
    {"7.37", "b2", 1},      // a piece with a letter counts as 0
    {"7.37", "7.37", 0},
    {"7.37", "7.38", -1},
    {"7.37", "8", -1},
    {"7.37", "7.40", -1},
    {"7.40", "7.4", 1},
    {"7.4", "7.04", 0},  // leading zeros are still decimal
    {"1..2", "1.2", 0},  // empty pieces are dropped, not read as 0
    {".7.37.", "7.37", 0},
    {"", "0", 0},
    {"", "0.0.1", -1},
    {"7.+3", "7.3", 0},   // an optional sign
    {"7.-1", "7.0", -1},  // a negative piece is smaller than 0
    {"7.+", "7.0", 0},    // a sign alone is not a number
    {"7.-", "7.0", 0},
    {"7.3a", "7.0", 0},  // letters after digits: not a number
    {"7. 3", "7.0", 0},  // spaces are not trimmed
    {"7.3 ", "7.0", 0},
    {"7.1e3", "7.0", 0},
    {"7.0x10", "7.0", 0},
    {"7.\xef\xbc\x93", "7.0", 0},                       // a full-width digit is not a decimal digit
    {"9223372036854775807", "9223372036854775806", 1},  // the largest piece still reads
    {"9223372036854775808", "0", 0},                    // one more is out of range: 0
    {"99999999999999999999", "0", 0},
    {"-9223372036854775808", "-9223372036854775807", -1},  // the smallest piece still reads
    {"-9223372036854775809", "0", 0},
    {"1.2.3.4.5.6", "1.2.3.4.5.7", -1},  // no limit on the number of pieces
    {"2", "1.99.99", 1},                 // the first difference decides
};

TEST(Vcmp, Table) {
    for (const Case& c : CASES) {
        const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
        EXPECT_EQ(pl::vcmp(a, b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(pl::vcmp(b, a), -c.want) << c.b << " vs " << c.a;
    }
}

}  // namespace
