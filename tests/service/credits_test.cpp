// Redeem codes, orders and password changes in the store: every credit
// happens once, also when several connections race for it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Store.h"
#include "StoreEngine.h"

using pls::Store;

namespace {

constexpr double GB = pls::BYTES_PER_GB;

// Runs fn(i) on n threads at once, each with its own connection to the store.
template <typename Fn>
void race(const pltest::StoreHome& home, int n, Fn fn) {
    // Start barrier: each thread opens its store, counts itself in and spins until all n have
    // arrived. Without it, the time taken to open a connection could spread the calls out so that
    // they never overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // Each thread needs its own copy of i, since the loop changes it. The rest is captured by
    // reference and stays alive because the joins below come before the return.
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            Store s(home.dir(), home.url());
            ASSERT_TRUE(s.ok()) << s.error().toStdString();
            ++ready;
            while (ready < n) std::this_thread::yield();
            fn(s, i);
        });
    for (std::thread& t : threads) t.join();
}

class Credits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.ok()) << store.error().toStdString();
        store.passwordIterations = 1000;
        // Six accounts, user0 to user5, with 1 GB each; ids[i] belongs to user i, and the expected
        // quotas below start from that 1 GB.
        for (int i = 0; i < 6; ++i)
            ids.push_back(store.addUser(QString("user%1").arg(i), "pw", 1 * GB, nullptr)->id);
    }
    // Reads the account from the store each time, so it sees credits made through the other
    // threads' connections.
    double quota(int i) { return store.accountById(ids[i])->quota; }
    // Which threads win a race is not predictable, so the tests compare the sum over all accounts
    // instead of single quotas.
    double totalQuota() {
        double total = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) total += quota(int(i));
        return total;
    }

    pltest::StoreHome home;
    Store store{home.dir(), home.url()};
    std::vector<qint64> ids;
};

}  // namespace

TEST_F(Credits, CodesAreCheckedWhenAdded) {
    // The rows share one store and their order matters: the second is a duplicate only because the
    // first was stored as GIFT-01.
    struct Case {
        QString code;
        double bytes;
        int uses;
        QString err;  // empty: added
    } cases[] = {
        {"gift-01", GB, 1, ""},
        {"GIFT-01", GB, 1, "code exists"},
        {"abc", GB, 1, "invalid code"},
        {QString(65, u'A'), GB, 1, "invalid code"},
        {"HAS SPACE", GB, 1, "invalid code"},
        {"PERCENT%", GB, 1, "invalid code"},
        {"ZERO-GB", 0, 1, "invalid amount"},
        {"NO-USES", GB, 0, "invalid amount"},
        {"NAN-GB", std::nan(""), 1, "invalid amount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        QString err;
        EXPECT_EQ(store.addCode(c.code, c.bytes, c.uses, &err), c.err.isEmpty());
        EXPECT_EQ(err, c.err);
    }
    // The refused rows left nothing behind, and the one code kept is in upper case.
    ASSERT_EQ(store.codes().size(), 1);
    EXPECT_EQ(store.codes()[0].code, "GIFT-01");
}

TEST_F(Credits, RacingRedemptionsStayWithinTheUses) {
    for (int uses : {1, 3}) {
        SCOPED_TRACE(uses);
        const QString code = QStringLiteral("RACE-%1").arg(uses);
        ASSERT_TRUE(store.addCode(code, 2 * GB, uses, nullptr));
        // Taken anew in each pass, because credits add up: six accounts start at 6 GB, one use of
        // 2 GB makes 8, and the three uses of the second pass make 14.
        const double before = totalQuota();
        std::atomic<int> ok{0}, usedUp{0};
        race(home, 6, [&](Store& s, int i) {
            double credited = 0;
            // Sent in lower case, so matching has to ignore case under contention as well.
            const Store::Redeem r = s.redeem(ids[i], code.toLower(), &credited);
            if (r == Store::Redeem::Ok) {
                ++ok;
                EXPECT_EQ(credited, 2 * GB);
            } else {
                // A loser must be told that the code is used up; any other result, such as a
                // database error, fails the test.
                EXPECT_EQ(r, Store::Redeem::UsedUp);
                ++usedUp;
            }
        });
        EXPECT_EQ(ok, uses);
        EXPECT_EQ(usedUp, 6 - uses);
        EXPECT_EQ(totalQuota(), before + uses * 2 * GB);
        // The second pass also lists the first pass's code, so the right one is picked by name.
        for (const pls::RedeemCode& c : store.codes()) {
            if (c.code == code) {
                EXPECT_EQ(c.used, uses);
            }
        }
    }
}

// Relays flush their traffic to the same account from many connections:
// every charge counts, none is lost to a concurrent one.
TEST_F(Credits, ChargesFromManyConnectionsAddUpExactly) {
    // Eight threads with 40 charges each. Thread i charges 1000 + i, so the total is 40 * (8000 +
    // 28) = 321120, and a single lost charge would show.
    constexpr int N = 8, CHARGES = 40;
    race(home, N, [&](Store& s, int i) {
        for (int k = 0; k < CHARGES; ++k) EXPECT_TRUE(s.addUsed(ids[0], 1000 + i));
    });
    double expected = 0;
    for (int i = 0; i < N; ++i) expected += CHARGES * (1000 + i);
    EXPECT_EQ(store.accountById(ids[0])->used, expected);
    // A refund below zero stops at zero, also when it races new charges.
    race(home, 2, [&](Store& s, int i) { EXPECT_TRUE(s.addUsed(ids[0], i ? -2 * expected : 7)); });
    // Two orders are possible: charging 7 first and then refunding 642240 ends at 0, while
    // refunding first stops at 0 and the later charge makes it 7.
    const double used = store.accountById(ids[0])->used;
    EXPECT_TRUE(used == 0 || used == 7) << used;
}

TEST_F(Credits, OneAccountRedeemsACodeOnce) {
    // Five uses for four attempts, so running out cannot explain a refusal; only the rule of once
    // per account can.
    ASSERT_TRUE(store.addCode("TWICE", GB, 5, nullptr));
    std::atomic<int> ok{0};
    race(home, 4, [&](Store& s, int) {
        const Store::Redeem r = s.redeem(ids[0], "TWICE", nullptr);
        if (r == Store::Redeem::Ok)
            ++ok;
        else
            EXPECT_EQ(r, Store::Redeem::AlreadyUsed);
    });
    EXPECT_EQ(ok, 1);
    // 1 GB from the start plus a single credit of 1 GB.
    EXPECT_EQ(quota(0), 2 * GB);
    EXPECT_EQ(store.redeem(ids[0], "NOSUCH", nullptr), Store::Redeem::Unknown);
    EXPECT_EQ(store.redeem(ids[0], "", nullptr), Store::Redeem::Unknown);
}

TEST_F(Credits, AnOrderPaysOnceEvenWhenConfirmedConcurrently) {
    // An order for 5 GB that stays payable for 900 seconds, with up to 10 pending orders allowed
    // for the account.
    const auto order = store.createOrder(ids[1], "g5", 5, "10.00", 900, 10, nullptr);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, "pending");
    EXPECT_NE(order->no, order->payId);
    EXPECT_EQ(order->no.size(), 32);
    std::atomic<int> paid{0};
    race(home, 4, [&](Store& s, int) {
        // All four threads confirm the same payment; exactly one may see Paid, and the others
        // learn that it was already done.
        const Store::Confirm c = s.confirmOrder(order->payId);
        if (c == Store::Confirm::Paid)
            ++paid;
        else
            EXPECT_EQ(c, Store::Confirm::AlreadyPaid);
    });
    EXPECT_EQ(paid, 1);
    // 1 GB plus 5 GB once; a second credit would give 11.
    EXPECT_EQ(quota(1), 6 * GB);
    EXPECT_EQ(store.order(order->no)->status, "paid");
    EXPECT_EQ(store.orderByPayId(order->payId)->no, order->no);
    EXPECT_EQ(store.confirmOrder("feed"), Store::Confirm::Unknown);
    EXPECT_FALSE(store.order(order->payId));  // the two ids are not interchangeable
}

TEST_F(Credits, OrdersExpireAndPendingOnesAreLimited) {
    qint64 now = 1'000'000;
    // The clock reads now by reference, so the test can let orders expire by changing the variable
    // instead of waiting.
    store.nowSeconds = [&] { return now; };
    bool tooMany = false;
    const auto first = store.createOrder(ids[2], "g1", 1, "2.00", 900, 2, &tooMany);
    ASSERT_TRUE(store.createOrder(ids[2], "g1", 1, "2.00", 900, 2, &tooMany));
    // The limit is 2 and both earlier orders are still pending, so the third is refused and
    // tooMany tells why.
    EXPECT_FALSE(store.createOrder(ids[2], "g1", 1, "2.00", 900, 2, &tooMany));
    EXPECT_TRUE(tooMany);
    EXPECT_TRUE(store.createOrder(ids[3], "g1", 1, "2.00", 900, 2, &tooMany));  // per account

    // Exactly the lifetime of the orders: at 900 seconds they already count as expired, not one
    // second later.
    now += 900;
    EXPECT_EQ(store.order(first->no)->status, "expired");
    EXPECT_EQ(store.confirmOrder(first->payId), Store::Confirm::Expired);
    EXPECT_EQ(quota(2), 1 * GB);
    EXPECT_TRUE(store.createOrder(ids[2], "g1", 1, "2.00", 900, 2, &tooMany));  // room again
    // Only one order is pending now, so the limit is not the reason; an order for 0 GB is refused
    // by itself.
    EXPECT_FALSE(store.createOrder(ids[2], "g1", 0, "0.00", 900, 2, &tooMany));
}

TEST_F(Credits, PasswordChangeKeepsOnlyTheGivenToken) {
    const QString keep = store.issueToken(ids[4]), other = store.issueToken(ids[4]);
    const QString stranger = store.issueToken(ids[5]);
    const QString oldHash = store.passwordHash("user4");
    const QString newHash = Store::makePasswordHash("new-secret", 1000);
    // The hash is replaced only if the caller's old hash equals the stored one. This stops a
    // change that was based on a password replaced in the meantime.
    EXPECT_FALSE(store.changePassword(ids[4], "stale", newHash, keep));
    EXPECT_TRUE(store.accountForToken(other));  // a refused change ends nothing

    ASSERT_TRUE(store.changePassword(ids[4], oldHash, newHash, keep));
    EXPECT_TRUE(store.accountForToken(keep));
    EXPECT_FALSE(store.accountForToken(other));
    // Ending the other sessions is limited to the account whose password changed.
    EXPECT_TRUE(store.accountForToken(stranger));
    EXPECT_TRUE(store.checkPassword("user4", "new-secret"));
    EXPECT_FALSE(store.checkPassword("user4", "pw"));
    EXPECT_FALSE(store.changePassword(ids[4], oldHash, newHash, keep));  // already replaced
}

TEST_F(Credits, AnOlderSchemaIsUpgradedInPlace) {
    // Puts a row in the codes table, so the empty list after the upgrade proves that the table was
    // created anew.
    ASSERT_TRUE(store.addCode("KEEP", GB, 1, nullptr));
    {
        // Back to the first schema: no releases, rooms, codes or orders tables, no
        // name keys, tokens without a last use.
        pltest::RawDb raw(home.dir());
        for (const char* sql :
             {"DROP TABLE release_chunks", "DROP TABLE release_archives", "DROP TABLE releases",
              "DROP TABLE rooms", "DROP TABLE redemptions", "DROP TABLE orders", "DROP TABLE codes",
              "DROP INDEX accounts_name_key", "DROP INDEX tokens_used",
              "ALTER TABLE accounts DROP COLUMN name_key", "ALTER TABLE tokens DROP COLUMN used"})
            raw.column(sql);
        // With the version set back to 1, the next open sees an old store and has to bring it up
        // to date.
        raw.setSchemaVersion(1);
    }
    Store again(home.dir(), home.url());
    ASSERT_TRUE(again.ok()) << again.error().toStdString();
    EXPECT_TRUE(again.codes().isEmpty());
    // The same code can be added again because its old row went with the dropped table.
    EXPECT_TRUE(again.addCode("KEEP", GB, 1, nullptr));
    EXPECT_TRUE(again.createOrder(ids[0], "g1", 1, "2.00", 60, 1, nullptr));
    EXPECT_EQ(again.account("user0")->quota, 1 * GB);  // accounts untouched
}
