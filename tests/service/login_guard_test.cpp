// The login guard's windows and trust over time, on a made-up clock; the
// same limits under real load are in account_limits_test.

#include <gtest/gtest.h>

#include "LoginGuard.h"

using pls::HashQueue;
using pls::LoginGuard;

namespace {

constexpr qint64 kDay = 24 * 3600 * 1000LL;

void fail(LoginGuard& g, const QString& account, const QString& address, int times, qint64 at) {
    for (int i = 0; i < times; ++i) g.begin(account, address, at);
}

TEST(LoginGuardTest, PairAddressAndAccountLimitsAndTheirWindows) {
    struct Case {
        const char* what;
        int pairFailures, addressFailures, accountFailures;  // before the attempt
        bool trusted;
        bool held;
    } cases[] = {
        {"a few wrong guesses", LoginGuard::kPerPair - 1, 0, 0, false, false},
        {"the pair limit", LoginGuard::kPerPair, 0, 0, false, true},
        {"the address over other accounts", 0, LoginGuard::kPerAddress, 0, false, true},
        {"one short of the address limit", 0, LoginGuard::kPerAddress - 1, 0, false, false},
        {"the backstop, from a stranger", 0, 0, LoginGuard::kPerAccount, false, true},
        {"the backstop, from a trusted address", 0, 0, LoginGuard::kPerAccount, true, false},
        {"a trusted address still has its pair limit", LoginGuard::kPerPair, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginGuard g;
        const qint64 t0 = 1'000'000;
        if (c.trusted) {
            g.begin("alice", "10.0.0.1", t0);
            g.succeeded("alice", "10.0.0.1", t0);
        }
        fail(g, "alice", "10.0.0.1", c.pairFailures, t0);
        fail(g, "other", "10.0.0.1", c.addressFailures, t0);
        // Spread over many addresses, none near its own limits.
        for (int i = 0; i < c.accountFailures; ++i)
            g.begin("alice", QStringLiteral("10.1.%1.%2").arg(i / 4).arg(i % 4), t0);
        const qint64 wait = g.wait("alice", "10.0.0.1", t0 + 1000);
        EXPECT_EQ(wait > 0, c.held) << wait;
        if (c.held) {
            EXPECT_LE(wait, LoginGuard::kWindowMs);
            EXPECT_EQ(g.wait("alice", "10.0.0.1", t0 + LoginGuard::kWindowMs + 1), 0);
        }
        // Other accounts from elsewhere are never held by alice's counts.
        EXPECT_EQ(g.wait("bob", "10.9.9.9", t0 + 1000), 0);
    }
}

TEST(LoginGuardTest, ASuccessTakesBackItsCountAndTrustLapses) {
    LoginGuard g;
    fail(g, "alice", "10.0.0.1", LoginGuard::kPerPair - 1, 0);
    g.begin("alice", "10.0.0.1", 0);  // pending: counts like a failure
    EXPECT_GT(g.wait("alice", "10.0.0.1", 0), 0);
    g.succeeded("alice", "10.0.0.1", 0);
    EXPECT_EQ(g.wait("alice", "10.0.0.1", 0), 0);  // the pair starts afresh

    // Successes do not use up the address's allowance.
    for (int i = 0; i < 3 * LoginGuard::kPerAddress; ++i) {
        ASSERT_EQ(g.wait("bob", "10.0.0.2", 0), 0) << i;
        g.begin("bob", "10.0.0.2", 0);
        g.succeeded("bob", "10.0.0.2", 0);
    }

    // The backstop spares alice's trusted address, until the trust lapses.
    for (int i = 0; i < LoginGuard::kPerAccount; ++i)
        g.begin("alice", QStringLiteral("10.2.0.%1").arg(i), 30 * kDay - 1000);
    EXPECT_EQ(g.wait("alice", "10.0.0.1", 30 * kDay - 500), 0);
    EXPECT_GT(g.wait("alice", "10.0.0.3", 30 * kDay - 500), 0);
    EXPECT_GT(g.wait("alice", "10.0.0.1", 30 * kDay), 0);
}

TEST(HashQueueTest, OneAddressCannotFillTheQueue) {
    HashQueue q;
    int admitted = 0;
    while (q.enter("10.0.0.1")) ++admitted;
    EXPECT_EQ(admitted, HashQueue::kPerAddress);
    // Many addresses fill the shared part; beyond it only addresses with
    // nothing waiting get in, up to the hard bound.
    int others = 0;
    for (int i = 0; i < 1000; ++i) {
        const QString a = QStringLiteral("10.3.%1.%2").arg(i / 250).arg(i % 250);
        while (q.enter(a)) ++others;
    }
    EXPECT_EQ(q.pending(), HashQueue::kMax);
    EXPECT_FALSE(q.enter("10.0.0.1"));
    EXPECT_FALSE(q.enter("10.4.0.1"));  // full even for a newcomer
    q.leave("10.0.0.1");
    EXPECT_TRUE(q.enter("10.4.0.1"));   // the freed place goes to one with none
    EXPECT_FALSE(q.enter("10.4.0.1"));  // but not a second one beyond the shared part
    for (int i = 0; i < admitted - 1; ++i) q.leave("10.0.0.1");
    q.leave("10.0.0.1");  // one more than it holds: ignored
    EXPECT_EQ(q.pending(), HashQueue::kMax - admitted + 1);
}

}  // namespace
