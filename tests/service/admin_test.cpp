/*
 * Runs admin commands in-process: run() hands runAdmin string-backed streams in place of a
 * terminal and returns the exit code with both outputs, which the tests compare along with the
 * state left in the store. The exit codes follow one scheme: 0 for done, 1 for a well-formed
 * command that is refused, 2 for a command line that does not fit the usage. The table test builds
 * a new store for each row, so rows cannot affect one another, while the AdminTest cases issue
 * several commands or store calls against one store.
 */
#include "Admin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>

#include "Store.h"
#include "StoreEngine.h"

using pls::Store;

namespace {

// A double, so fractional quotas can be written directly. The fractions in these tests (0.25, 0.5,
// 1.25, 2.5, 5.5) are exact in binary, which is why EXPECT_EQ is enough for them.
constexpr double GB = pls::BYTES_PER_GB;

struct Result {
    int code = -1;
    QString out, err;
};

// input is taken by value because QTextStream needs a pointer to a modifiable string. The streams
// keep pointers to input and r, so r is declared before them and outlives them. Every call here
// leaves dataDir null.
Result run(Store& store, const QStringList& args, QString input = {}, const QString& dataDir = {}) {
    Result r;
    QTextStream in(&input, QIODevice::ReadOnly), out(&r.out), err(&r.err);
    r.code = runAdmin(args, store, dataDir, in, out, err);
    return r;
}

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an
        // open store that holds bob.
        ASSERT_TRUE(store.ok()) << store.error().toStdString();
        // Hash strength is the store's concern; keep this table quick.
        store.passwordIterations = 1000;
        ASSERT_TRUE(store.addUser("bob", "bobpw", 1 * GB, nullptr));
    }
    // Must stay above store, whose initializer reads home; the reverse destruction order also
    // closes the store before its home goes away.
    pltest::StoreHome home;
    Store store{home.dir(), home.url()};
};

// Each row runs on a fresh store holding only bob (1 GB, password "bobpw").
TEST(Admin, Commands) {
    using Check = std::function<void(Store&)>;
    // The size check comes first and is fatal: it catches an account that a refused "user add"
    // left behind, and ends the lambda before bob is looked up.
    const Check nothingChanged = [](Store& s) {
        ASSERT_EQ(s.accounts().size(), 1);
        EXPECT_EQ(s.account("bob")->quota, 1 * GB);
        EXPECT_TRUE(s.checkPassword("bob", "bobpw"));
        EXPECT_TRUE(s.codes().isEmpty());
    };
    // Builds a check for exactly one stored code. The inner lambda copies its captures because it
    // runs long after this call has returned; code points to a string literal, so copying the
    // pointer is enough.
    const auto oneCode = [](const char* code, double gb, int uses) -> Check {
        return [=](Store& s) {
            ASSERT_EQ(s.codes().size(), 1);
            EXPECT_EQ(s.codes()[0].code, code);
            EXPECT_EQ(s.codes()[0].bytes, gb * GB);
            EXPECT_EQ(s.codes()[0].maxUses, uses);
        };
    };
    // One command line, its standard input, the expected exit code and a look at the store
    // afterwards. Refusals that need care: --password with a value ends in 1, unlike an unknown
    // option such as --admin, which ends in 2; and 1e308 parses as a finite number but overflows a
    // double once multiplied by the bytes in a GB.
    struct Case {
        QStringList args;
        QString input;
        int code;
        Check check;
    } cases[] = {
        {{"user", "add", "alice", "--password-stdin", "--quota-gb", "5"},
         "pw one\nsecond line\n",
         0,
         [](Store& s) {
             // Only the first input line is the password: its inner space is kept and "second
             // line" is ignored.
             EXPECT_EQ(s.account("alice")->quota, 5 * GB);
             EXPECT_TRUE(s.checkPassword("alice", "pw one"));
         }},
        {{"user", "add", "alice", "--password-stdin"},
         "pw\r\n",
         0,
         [](Store& s) {
             // Without --quota-gb the account gets 10 GB. The whole "\r\n" is stripped, not just
             // the "\n".
             EXPECT_EQ(s.account("alice")->quota, 10 * GB);
             EXPECT_TRUE(s.checkPassword("alice", "pw"));
         }},
        {{"user", "add", "alice", "--quota-gb", "0.25", "--password-stdin"},
         " spaced ",
         0,
         [](Store& s) {
             // The options may come in either order, a missing final newline is accepted, and
             // blanks around the password belong to it.
             EXPECT_EQ(s.account("alice")->quota, 0.25 * GB);
             EXPECT_TRUE(s.checkPassword("alice", " spaced "));
         }},
        {{"user", "add", "bob", "--password-stdin"}, "other\n", 1, nothingChanged},
        {{"user", "add", "a b", "--password-stdin"}, "pw\n", 1, nothingChanged},
        {{"user", "add", "alice"}, "pw\n", 1, nothingChanged},
        {{"user", "add", "alice", "--password", "pw"}, "", 1, nothingChanged},
        {{"user", "add", "alice", "--password=pw"}, "", 1, nothingChanged},
        {{"user", "add", "alice", "--password-stdin"}, "", 1, nothingChanged},
        {{"user", "add", "alice", "--password-stdin"}, "\r\n", 1, nothingChanged},
        {{"user", "add", "alice", "--password-stdin", "--quota-gb", "-1"},
         "pw\n",
         1,
         nothingChanged},
        {{"user", "add", "alice", "--password-stdin", "--quota-gb", "lots"},
         "pw\n",
         1,
         nothingChanged},
        {{"user", "add", "alice", "--password-stdin", "--quota-gb", "1e308"},
         "pw\n",
         1,
         nothingChanged},
        {{"user", "quota", "bob", "2.5"},
         "",
         0,
         [](Store& s) { EXPECT_EQ(s.account("bob")->quota, 2.5 * GB); }},
        {{"user", "quota", "bob", "0"},
         "",
         0,
         [](Store& s) { EXPECT_EQ(s.account("bob")->quota, 0); }},
        {{"user", "quota", "carol", "2"}, "", 1, nothingChanged},
        {{"user", "quota", "bob", "-1"}, "", 1, nothingChanged},
        {{"user", "quota", "bob", "nan"}, "", 1, nothingChanged},
        {{"user", "quota", "bob", "inf"}, "", 1, nothingChanged},
        {{}, "", 2, nothingChanged},
        {{"user"}, "", 2, nothingChanged},
        {{"user", "frob"}, "", 2, nothingChanged},
        {{"group", "add", "alice", "--password-stdin"}, "pw\n", 2, nothingChanged},
        {{"user", "add"}, "pw\n", 2, nothingChanged},
        {{"user", "add", "--password-stdin", "alice"}, "pw\n", 2, nothingChanged},
        {{"user", "add", "alice", "--password-stdin", "--quota-gb"}, "pw\n", 2, nothingChanged},
        {{"user", "add", "alice", "--password-stdin", "--admin"}, "pw\n", 2, nothingChanged},
        {{"user", "list", "extra"}, "", 2, nothingChanged},
        {{"user", "quota", "bob"}, "", 2, nothingChanged},
        {{"user", "quota", "bob", "2", "3"}, "", 2, nothingChanged},
        {{"code", "add", "gift-1", "--gb", "5", "--uses", "3"}, "", 0, oneCode("GIFT-1", 5, 3)},
        {{"code", "add", "GIFT-2", "--uses", "2", "--gb", "0.5"}, "", 0, oneCode("GIFT-2", 0.5, 2)},
        {{"code", "add", "GIFT-3", "--gb", "1"}, "", 0, oneCode("GIFT-3", 1, 1)},
        {{"code", "add", "GIFT-4"}, "", 1, nothingChanged},
        {{"code", "add", "GIFT-4", "--gb", "0"}, "", 1, nothingChanged},
        {{"code", "add", "GIFT-4", "--gb", "-2"}, "", 1, nothingChanged},
        {{"code", "add", "GIFT-4", "--gb", "1", "--uses", "0"}, "", 1, nothingChanged},
        {{"code", "add", "GIFT-4", "--gb", "1", "--uses", "many"}, "", 1, nothingChanged},
        {{"code", "add", "no", "--gb", "1"}, "", 1, nothingChanged},
        {{"code", "add", "GIFT 4", "--gb", "1"}, "", 1, nothingChanged},
        {{"code"}, "", 2, nothingChanged},
        {{"code", "add"}, "", 2, nothingChanged},
        {{"code", "add", "--gb", "1"}, "", 2, nothingChanged},
        {{"code", "add", "GIFT-4", "--gb"}, "", 2, nothingChanged},
        {{"code", "add", "GIFT-4", "--gb", "1", "--forever"}, "", 2, nothingChanged},
        {{"code", "list", "all"}, "", 2, nothingChanged},
        {{"code", "frob"}, "", 2, nothingChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        pltest::StoreHome home;
        Store s(home.dir(), home.url());
        s.passwordIterations = 1000;
        // Fatal here ends the whole table, whereas a fatal assertion inside a row's check leaves
        // just that lambda and the loop goes on.
        ASSERT_TRUE(s.addUser("bob", "bobpw", 1 * GB, nullptr));
        const Result r = run(s, c.args, c.input);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        // Together with the next check this ties the error text to the code both ways: 0 means no
        // error output, 1 means a message that does not start with "usage", 2 means one that does.
        EXPECT_EQ(r.err.isEmpty(), c.code == 0) << r.err.toStdString();
        EXPECT_EQ(r.err.startsWith("usage"), c.code == 2) << r.err.toStdString();
        // A password, from either source, is never echoed.
        EXPECT_FALSE(r.out.contains("pw") || r.err.contains("pw")) << r.err.toStdString();
        c.check(s);
    }
}

TEST_F(AdminTest, AddReportsName) {
    const Result r = run(store, {"user", "add", "alice", "--password-stdin"}, "pw\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "added alice\n");
}

TEST_F(AdminTest, CodesAreAddedAndListed) {
    // The name is stored and shown in upper case, and the amount is printed with two decimals.
    EXPECT_EQ(run(store, {"code", "add", "spring", "--gb", "2", "--uses", "3"}).out,
              "added code SPRING (2.00 GB, 3 uses)\n");
    ASSERT_EQ(run(store, {"code", "add", "ONCE", "--gb", "0.5"}).code, 0);
    const auto bob = store.account("bob");
    // Redeeming in lower case finds SPRING and spends one of its three uses, which the listing
    // below shows as 1/3.
    ASSERT_EQ(store.redeem(bob->id, "spring", nullptr), Store::Redeem::Ok);
    // Differs from the stored code in case alone, so it counts as a duplicate; the listing still
    // shows 2.00, not 9.00.
    const Result dup = run(store, {"code", "add", "Spring", "--gb", "9"});
    EXPECT_EQ(dup.code, 1);
    EXPECT_EQ(dup.err, "cannot add code: code exists\n");
    const Result r = run(store, {"code", "list"});
    EXPECT_EQ(r.code, 0);
    // Codes appear in the order they were added, not alphabetically. ONCE was added without --uses
    // and so has a single use.
    EXPECT_EQ(r.out, "SPRING\t2.00\t1/3\nONCE\t0.50\t0/1\n");
}

TEST_F(AdminTest, ListShowsQuotaUsageAndNick) {
    const auto alice = store.addUser("alice", "pw", 5.5 * GB, nullptr);
    ASSERT_TRUE(alice);
    ASSERT_TRUE(store.addUsed(alice->id, 1.25 * GB));
    // The nick carries an escape byte that starts a clear-screen sequence, to see what reaches the
    // terminal.
    ASSERT_TRUE(store.setNick(alice->id, QString::fromUtf8("Alice Ä\x1b[2J")));
    const Result r = run(store, {"user", "list"});
    EXPECT_EQ(r.code, 0);
    // The escape byte comes out as "?", the rest of the sequence stays as plain text, and the
    // non-ASCII letter survives. Bob has no nick, yet his line keeps the tab before the empty
    // column.
    EXPECT_EQ(r.out, QString::fromUtf8("bob\t1.00\t0.00\t\n"
                                       "alice\t5.50\t1.25\tAlice Ä?[2J\n"));
    EXPECT_TRUE(r.err.isEmpty());
}

}  // namespace
