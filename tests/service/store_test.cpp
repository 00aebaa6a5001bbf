#include "Store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "StoreEngine.h"

using pls::Account;
using pls::Store;
using InviteUse = Store::InviteUse;

namespace {

constexpr double GB = pls::BYTES_PER_GB;
// For tests not about hashing cost; the default is checked where it matters.
constexpr int FAST = 1000;

using pltest::RawDb;

QByteArray dbBytes(const QString& dir) {
    return RawDb(dir).contents();
}

class StoreTest : public ::testing::Test {
protected:
    pltest::StoreHome home;
    QString dir() const { return home.dir(); }
    QString db() const { return home.url(); }
    Account mustAdd(Store& s, const QString& name, const QString& pw, double quota = GB) {
        QString err;
        auto a = s.addUser(name, pw, quota, &err);
        EXPECT_TRUE(a) << name.toStdString() << ": " << err.toStdString();
        return a.value_or(Account{});
    }
};

TEST_F(StoreTest, OpensInWalModeWithPrivateFile) {
    Store s(dir(), db());
    ASSERT_TRUE(s.ok()) << s.error().toStdString();
    RawDb raw(dir());
    if (pltest::onPostgres()) {
        EXPECT_EQ(raw.column("SELECT version FROM schema_version"), QStringList{"6"});
        return;  // the rest is about SQLite's file
    }
    EXPECT_EQ(raw.column(QStringLiteral("PRAGMA journal_mode")), QStringList{"wal"});
    EXPECT_EQ(raw.column(QStringLiteral("PRAGMA user_version")), QStringList{"6"});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir() + "/parlune.db").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, AddUserValidatesNames) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    ASSERT_TRUE(s.ok());
    mustAdd(s, "alice", "pw");
    struct Case {
        QString name;
        QString pw;
        double quota;
        QString err;  // empty: accepted
    } cases[] = {
        {"bob", "pw", GB, ""},
        {"alice", "pw", GB, "account exists"},
        {"Alice", "pw", GB, "account exists"},  // names are unique whatever their case
        {QString(32, u'x'), "pw", GB, ""},
        {QString(33, u'x'), "pw", GB, "invalid name"},
        {QString::fromUtf8("名字"), "pw", 0, ""},
        {QString::fromUtf8("😀").repeated(32), "pw", GB, ""},
        {QString::fromUtf8("😀").repeated(33), "pw", GB, "invalid name"},
        {"", "pw", GB, "invalid name"},
        {"a b", "pw", GB, "invalid name"},
        {"tab\tx", "pw", GB, "invalid name"},
        {"line\n", "pw", GB, "invalid name"},
        {QString::fromUtf8("ctl\x01"), "pw", GB, "invalid name"},
        {QString::fromUtf8("nb\u00a0sp"), "pw", GB, "invalid name"},
        {QString::fromUtf8("zero\u200bwidth"), "pw", GB, "invalid name"},
        {"nopw", "", GB, "empty password"},
        {"negquota", "pw", -1, "invalid quota"},
        {"nanquota", "pw", std::nan(""), "invalid quota"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString err;
        const auto added = s.addUser(c.name, c.pw, c.quota, &err);
        EXPECT_EQ(err, c.err);
        const auto found = s.account(c.name);
        if (c.err.isEmpty()) {
            ASSERT_TRUE(added && found);
            EXPECT_EQ(found->id, added->id);
            EXPECT_EQ(found->name, c.name);
            EXPECT_EQ(found->quota, c.quota);
            EXPECT_EQ(found->used, 0);
            EXPECT_EQ(s.accountById(added->id)->name, c.name);
        } else {
            EXPECT_FALSE(added);
            EXPECT_EQ(bool(found), c.err == "account exists");
        }
    }
    EXPECT_EQ(s.account("alice")->quota, GB);  // the duplicate changed nothing
    EXPECT_EQ(s.accounts().size(), 5);
    EXPECT_FALSE(s.accountById(9999));
}

TEST_F(StoreTest, LookAlikeNamesAreOneAccountAndInvisibleOnesAreRefused) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    const Account mallory = mustAdd(s, "Mallory", "pw");
    const Account jose = mustAdd(s, QString::fromUtf8("Jose\u0301"), "pw");  // decomposed é
    struct Case {
        const char* name;
        QString err;
        qint64 sameAs;  // the account the name finds, 0 for none
    } cases[] = {
        {"MALLORY", "account exists", mallory.id},
        {"mallory", "account exists", mallory.id},
        {"\uff2d\uff41\uff4c\uff4c\uff4f\uff52\uff59", "account exists", mallory.id},  // full width
        {"Jos\u00e9", "account exists", jose.id},  // composed é
        {"JOS\u00c9", "account exists", jose.id},
        {"M\u0430llory", "mixed scripts", 0},  // Cyrillic а among Latin letters
        {"\u03bfscar", "mixed scripts", 0},    // Greek ο
        {"\u3164", "invalid name", 0},         // Hangul filler
        {"a\u3164", "invalid name", 0},
        {"\u2800", "invalid name", 0},  // blank Braille pattern
        {"\u115f\u1160", "invalid name", 0},
        {"\uffa0", "invalid name", 0},
        {"x\u200b", "invalid name", 0},       // zero width space
        {"x\u200dy", "invalid name", 0},      // zero width joiner
        {"\u2060", "invalid name", 0},        // word joiner
        {"x\ufe0f", "invalid name", 0},       // variation selector
        {"\u0301x", "invalid name", 0},       // starts with a combining mark
        {"\u3000", "invalid name", 0},        // ideographic space
        {"x\u00a8", "invalid name", 0},       // becomes a space and a mark when normalised
        {"x\U000e0041", "invalid name", 0},   // tag character
        {"x\ue000", "invalid name", 0},       // private use
        {"\u0412\u0430\u0441\u044f", "", 0},  // all Cyrillic is one script
        {"Anna\u674e", "", 0},                // Latin with Han is fine
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        SCOPED_TRACE(name.toStdString());
        QString err;
        const auto added = s.addUser(name, "pw", GB, &err);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(bool(added), c.err.isEmpty());
        if (c.sameAs) {
            ASSERT_TRUE(s.account(name));
            EXPECT_EQ(s.account(name)->id, c.sameAs);
            EXPECT_TRUE(s.checkPassword(name, "pw"));
        } else if (!c.err.isEmpty()) {
            EXPECT_FALSE(s.account(name));
        }
    }
    // Operator commands find accounts the same way; names stay as typed.
    EXPECT_TRUE(s.setQuota("MALLORY", 3 * GB));
    EXPECT_EQ(s.accountById(mallory.id)->quota, 3 * GB);
    EXPECT_EQ(s.accountById(mallory.id)->name, "Mallory");
    EXPECT_TRUE(s.setPassword("mallory", "new"));
    EXPECT_TRUE(s.checkPassword("Mallory", "new"));
}

// A data folder from before name keys: accounts that now collide keep
// working by their exact names, the oldest holds the shared key.
TEST_F(StoreTest, OlderDataFoldersGainNameKeysAndKeepCollidingAccounts) {
    {
        RawDb raw(dir());
        for (const char* sql :
             {"CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " name TEXT NOT NULL UNIQUE, pw_hash TEXT NOT NULL,"
              " nick TEXT NOT NULL DEFAULT '', avatar TEXT NOT NULL DEFAULT '',"
              " quota REAL NOT NULL DEFAULT 0, used REAL NOT NULL DEFAULT 0,"
              " created INTEGER NOT NULL)",
              "@postgres ALTER TABLE accounts RENAME CONSTRAINT accounts_name_key"
              " TO accounts_name_unique",
              "CREATE TABLE tokens (hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL"
              " REFERENCES accounts(id) ON DELETE CASCADE, created INTEGER NOT NULL)",
              "CREATE INDEX tokens_account ON tokens(account_id)",
              "CREATE TABLE invites (code TEXT PRIMARY KEY, room TEXT NOT NULL,"
              " pw TEXT NOT NULL, expires INTEGER NOT NULL, max_uses INTEGER NOT NULL,"
              " used INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL)"})
            raw.column(QString::fromUtf8(sql));
        raw.setSchemaVersion(1);
    }
    const QString hash = Store::makePasswordHash("pw", FAST);
    // Tokens made 10 and 40 days ago, before tokens had a last use.
    const QString recent(64, u'a'), old(64, u'b');
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        RawDb raw(dir());
        for (const char* name : {"kim", "KIM", "\uff4b\uff49\uff4d", "lee"})
            raw.column(QStringLiteral("INSERT INTO accounts (name, pw_hash, created) "
                                      "VALUES ('%1', '%2', 1)")
                           .arg(QString::fromUtf8(name), hash));
        for (const auto& [token, age] : {std::pair{recent, 10}, std::pair{old, 40}})
            raw.column(QStringLiteral("INSERT INTO tokens (hash, account_id, created) "
                                      "VALUES (?, 4, ?)"),
                       {QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256),
                        now - age * 24 * 3600});
    }
    Store s(dir(), db());
    ASSERT_TRUE(s.ok()) << s.error().toStdString();
    s.passwordIterations = FAST;
    for (const char* name : {"kim", "KIM", "\uff4b\uff49\uff4d", "lee"}) {
        const QString n = QString::fromUtf8(name);
        ASSERT_TRUE(s.account(n)) << name;
        EXPECT_EQ(s.account(n)->name, n);
        EXPECT_TRUE(s.checkPassword(n, "pw")) << name;
    }
    EXPECT_EQ(s.account("Kim")->name, "kim");  // another spelling: the oldest
    EXPECT_EQ(s.account("LEE")->name, "lee");
    QString err;
    EXPECT_FALSE(s.addUser("kIm", "pw", GB, &err));
    EXPECT_EQ(err, "account exists");
    EXPECT_TRUE(s.addUser("park", "pw", GB, &err)) << err.toStdString();
    // Tokens made before the upgrade count their age from when they were made.
    EXPECT_EQ(s.accountForToken(recent)->name, "lee");
    EXPECT_FALSE(s.accountForToken(old));
}

TEST_F(StoreTest, TokensExpireWhenUnusedAndLogoutEndsOne) {
    qint64 now = 1'000'000'000;
    Store s(dir(), db());
    s.passwordIterations = FAST;
    s.nowSeconds = [&] { return now; };
    const qint64 day = 24 * 3600;
    ASSERT_EQ(s.tokenTtlSeconds, 30 * day);  // the default
    const Account a = mustAdd(s, "alice", "pw");
    const QString used = s.issueToken(a.id), idle = s.issueToken(a.id), out = s.issueToken(a.id);

    // Used every 20 days, a token lives on; one left alone for 30 days ends.
    for (int i = 0; i < 3; ++i) {
        now += 20 * day;
        EXPECT_TRUE(s.accountForToken(used)) << i;
    }
    EXPECT_FALSE(s.accountForToken(idle));
    // Within the hour a use is not written, so it does not move the expiry.
    const qint64 lastWritten = now;
    now += 1800;
    EXPECT_TRUE(s.accountForToken(used));
    now = lastWritten + 30 * day;
    EXPECT_FALSE(s.accountForToken(used));

    now = 2'000'000'000;
    const QString fresh = s.issueToken(a.id);
    EXPECT_TRUE(s.revokeToken(fresh));
    EXPECT_FALSE(s.accountForToken(fresh));
    EXPECT_FALSE(s.revokeToken(fresh));
    EXPECT_FALSE(s.revokeToken("not a token"));
    EXPECT_FALSE(s.accountForToken(out));

    // Expired tokens are deleted, not only refused.
    RawDb raw(dir());
    EXPECT_EQ(raw.column("SELECT COUNT(*) FROM tokens"), QStringList{"0"});
    const QString kept = s.issueToken(a.id);
    now += 31 * day;
    EXPECT_EQ(s.pruneTokens(), 1);
    EXPECT_FALSE(s.accountForToken(kept));
}

TEST_F(StoreTest, ChecksPasswords) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    mustAdd(s, "alice", "s3cret pass");
    mustAdd(s, "bob", "other");
    struct Case {
        const char* name;
        const char* pw;
        bool ok;
    } cases[] = {
        {"alice", "s3cret pass", true},  {"alice", "S3cret pass", false},
        {"alice", "s3cret", false},      {"alice", "", false},
        {"alice", "other", false},       {"bob", "other", true},
        {"carol", "s3cret pass", false}, {"Alice", "s3cret pass", true},  // any case
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.checkPassword(c.name, c.pw), c.ok) << c.name << " / " << c.pw;

    EXPECT_TRUE(s.setPassword("alice", "new one"));
    EXPECT_TRUE(s.checkPassword("alice", "new one"));
    EXPECT_FALSE(s.checkPassword("alice", "s3cret pass"));
    EXPECT_FALSE(s.setPassword("alice", ""));
    EXPECT_FALSE(s.setPassword("carol", "x"));
}

TEST_F(StoreTest, HashPiecesForWorkerThreads) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    mustAdd(s, "alice", "pw");
    const QString hash = s.passwordHash("alice");
    EXPECT_TRUE(Store::verifyPassword(hash, "pw"));
    EXPECT_FALSE(Store::verifyPassword(hash, "pW"));
    EXPECT_EQ(s.passwordHash("nobody"), "");

    const QString dummy = Store::dummyPasswordHash();
    EXPECT_EQ(dummy, Store::dummyPasswordHash());
    EXPECT_TRUE(dummy.startsWith("pbkdf2-sha256$120000$")) << dummy.toStdString();
    for (const char* pw : {"", "pw", "password"}) EXPECT_FALSE(Store::verifyPassword(dummy, pw));

    const QStringList parts = hash.split('$');
    ASSERT_EQ(parts.size(), 4);
    const QString salt = parts[2], digest = parts[3];
    for (const QString& bad : {
             QString(),
             "pbkdf2-sha1$1000$" + salt + "$" + digest,
             "pbkdf2-sha256$0$" + salt + "$" + digest,
             "pbkdf2-sha256$-5$" + salt + "$" + digest,
             "pbkdf2-sha256$99999999999$" + salt + "$" + digest,
             "pbkdf2-sha256$x$" + salt + "$" + digest,
             "pbkdf2-sha256$1000$$" + digest,
             "pbkdf2-sha256$1000$" + salt + "$" + digest.left(20),
             "pbkdf2-sha256$1000$" + salt + "$" + digest + "$",
             "pbkdf2-sha256$999$" + salt + "$" + digest,
         })
        EXPECT_FALSE(Store::verifyPassword(bad, "pw")) << bad.toStdString();
    EXPECT_TRUE(Store::verifyPassword("pbkdf2-sha256$1000$" + salt + "$" + digest, "pw"));
}

TEST_F(StoreTest, StoresSaltedHashesOnly) {
    const QString pw = "Unmistakable-Passphrase-42";
    {
        Store s(dir(), db());
        mustAdd(s, "alice", pw);
        mustAdd(s, "bob", pw);
    }
    RawDb raw(dir());
    const QStringList hashes = raw.column("SELECT pw_hash FROM accounts ORDER BY id");
    ASSERT_EQ(hashes.size(), 2);
    EXPECT_NE(hashes[0], hashes[1]);
    for (const QString& h : hashes) {
        EXPECT_FALSE(h.contains(pw));
        EXPECT_TRUE(h.startsWith("pbkdf2-sha256$120000$")) << h.toStdString();
    }
    const QByteArray bytes = dbBytes(dir());
    EXPECT_TRUE(bytes.contains("alice"));  // the search does see stored text
    EXPECT_FALSE(bytes.contains(pw.toUtf8()));
}

TEST_F(StoreTest, OldIterationCountsStillVerify) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    mustAdd(s, "alice", "pw");
    s.passwordIterations = 120000;
    EXPECT_TRUE(s.checkPassword("alice", "pw"));
    EXPECT_FALSE(s.checkPassword("alice", "pw2"));
    RawDb raw(dir());
    EXPECT_TRUE(raw.column("SELECT pw_hash FROM accounts")[0].startsWith("pbkdf2-sha256$1000$"));
}

TEST_F(StoreTest, TokensAreHashedAndRevocable) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    const Account alice = mustAdd(s, "alice", "pw");
    const Account bob = mustAdd(s, "bob", "pw");
    const QString a1 = s.issueToken(alice.id), a2 = s.issueToken(alice.id);
    const QString b1 = s.issueToken(bob.id);
    const QRegularExpression hex64("^[0-9a-f]{64}$");
    for (const QString& t : {a1, a2, b1}) EXPECT_TRUE(hex64.match(t).hasMatch()) << t.toStdString();
    EXPECT_NE(a1, a2);
    EXPECT_TRUE(s.issueToken(9999).isEmpty());

    EXPECT_EQ(s.accountForToken(a1)->name, "alice");
    EXPECT_EQ(s.accountForToken(a2)->name, "alice");
    EXPECT_EQ(s.accountForToken(b1)->name, "bob");

    const QByteArray bytes = dbBytes(dir());
    EXPECT_TRUE(bytes.contains("alice"));
    for (const QString& t : {a1, a2, b1}) {
        EXPECT_FALSE(bytes.contains(t.toLatin1()));
        EXPECT_FALSE(bytes.contains(QByteArray::fromHex(t.toLatin1())));
    }

    QString unknown = a1;
    unknown[0] = unknown[0] == u'0' ? u'1' : u'0';
    for (const QString& bad : {QString(), a1.toUpper(), a1.left(63), a1 + "0", unknown,
                               QString(64, u'g'), " " + a1.left(63)})
        EXPECT_FALSE(s.accountForToken(bad)) << bad.toStdString();

    s.revokeTokens(alice.id);
    EXPECT_FALSE(s.accountForToken(a1));
    EXPECT_FALSE(s.accountForToken(a2));
    EXPECT_EQ(s.accountForToken(b1)->name, "bob");
}

TEST_F(StoreTest, InviteUsesAreCounted) {
    Store s(dir(), db());
    struct Case {
        int uses;
        std::vector<InviteUse> expected;
    } cases[] = {
        {1, {InviteUse::Ok, InviteUse::Gone, InviteUse::Gone}},
        {3, {InviteUse::Ok, InviteUse::Ok, InviteUse::Ok, InviteUse::Gone}},
        {0, {InviteUse::Ok, InviteUse::Ok, InviteUse::Ok, InviteUse::Ok, InviteUse::Ok}},
    };
    const QRegularExpression urlSafe("^[A-Za-z0-9_-]{22,}$");
    QStringList codes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uses);
        const QString room = QStringLiteral("room-%1").arg(c.uses);
        const QString code = s.addInvite(room, "door", 3600, c.uses);
        EXPECT_TRUE(urlSafe.match(code).hasMatch()) << code.toStdString();
        codes << code;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            QString gotRoom, gotPw;
            EXPECT_EQ(s.useInvite(code, &gotRoom, &gotPw), c.expected[i]) << "use " << i;
            if (c.expected[i] == InviteUse::Ok) {
                EXPECT_EQ(gotRoom, room);
                EXPECT_EQ(gotPw, "door");
            } else {
                EXPECT_TRUE(gotRoom.isEmpty() && gotPw.isEmpty());
            }
        }
    }
    codes.removeDuplicates();
    EXPECT_EQ(codes.size(), 3);

    QString room = "untouched";
    EXPECT_EQ(s.useInvite("no-such-code", &room, nullptr), InviteUse::Unknown);
    EXPECT_EQ(room, "untouched");
    EXPECT_EQ(s.useInvite("", nullptr, nullptr), InviteUse::Unknown);

    const QString noPw = s.addInvite("open", QString(), 60, 0);
    EXPECT_EQ(s.useInvite(noPw, &room, nullptr), InviteUse::Ok);
    EXPECT_EQ(room, "open");

    EXPECT_TRUE(s.addInvite("", "pw", 60, 1).isEmpty());
    EXPECT_TRUE(s.addInvite("r", "pw", 0, 1).isEmpty());
    EXPECT_TRUE(s.addInvite("r", "pw", 60, -1).isEmpty());
}

TEST_F(StoreTest, InvitesExpire) {
    Store s(dir(), db());
    qint64 now = 1'700'000'000;
    s.nowSeconds = [&now] { return now; };
    const QString code = s.addInvite("room", "", 60, 0);
    now += 59;
    EXPECT_EQ(s.useInvite(code, nullptr, nullptr), InviteUse::Ok);
    now += 1;
    EXPECT_EQ(s.useInvite(code, nullptr, nullptr), InviteUse::Gone);
}

TEST_F(StoreTest, AddUsedAccumulates) {
    Store s(dir(), db());
    s.passwordIterations = FAST;
    const Account a = mustAdd(s, "alice", "pw");
    EXPECT_TRUE(s.addUsed(a.id, 100));
    EXPECT_TRUE(s.addUsed(a.id, 250.5));
    EXPECT_EQ(s.account("alice")->used, 350.5);
    EXPECT_TRUE(s.addUsed(a.id, -1000));
    EXPECT_EQ(s.account("alice")->used, 0);
    EXPECT_FALSE(s.addUsed(a.id, std::nan("")));
    EXPECT_FALSE(s.addUsed(9999, 1));
}

TEST_F(StoreTest, EverythingSurvivesRestart) {
    QString token, invite;
    qint64 id = 0;
    {
        Store s(dir(), db());
        s.passwordIterations = FAST;
        const Account a = mustAdd(s, "alice", "pw", 5 * GB);
        mustAdd(s, "bob", "pw2");
        id = a.id;
        ASSERT_TRUE(s.setNick(id, QString::fromUtf8("Älice")));
        ASSERT_TRUE(s.setAvatar(id, "iVBORw0KGgo="));
        ASSERT_TRUE(s.setQuota("alice", 7.5 * GB));
        ASSERT_TRUE(s.addUsed(id, 12345));
        token = s.issueToken(id);
        invite = s.addInvite("lobby", "pw", 3600, 2);
        ASSERT_EQ(s.useInvite(invite, nullptr, nullptr), InviteUse::Ok);

        Store other(dir(), db());  // a second connection sees committed data at once
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.accountForToken(token)->name, "alice");
    }
    Store s(dir(), db());
    ASSERT_TRUE(s.ok()) << s.error().toStdString();
    const auto a = s.accountById(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "alice");
    EXPECT_EQ(a->nick, QString::fromUtf8("Älice"));
    EXPECT_EQ(a->avatarB64, "iVBORw0KGgo=");
    EXPECT_EQ(a->quota, 7.5 * GB);
    EXPECT_EQ(a->used, 12345);
    EXPECT_TRUE(s.checkPassword("alice", "pw"));
    EXPECT_TRUE(s.checkPassword("bob", "pw2"));
    EXPECT_EQ(s.accountForToken(token)->id, id);
    EXPECT_EQ(s.useInvite(invite, nullptr, nullptr), InviteUse::Ok);
    EXPECT_EQ(s.useInvite(invite, nullptr, nullptr), InviteUse::Gone);
    QStringList names;
    for (const Account& acc : s.accounts()) names << acc.name;
    EXPECT_EQ(names, QStringList({"alice", "bob"}));

    ASSERT_TRUE(s.setNick(id, ""));
    EXPECT_EQ(s.accountById(id)->nick, "");
}

TEST_F(StoreTest, OpenRoomsAreKeptUntilForgotten) {
    qint64 alice = 0, bob = 0;
    const QString hash = Store::makePasswordHash("room-pw", FAST);
    {
        Store s(dir(), db());
        s.passwordIterations = FAST;
        alice = mustAdd(s, "alice", "pw").id;
        bob = mustAdd(s, "bob", "pw").id;
        ASSERT_TRUE(s.saveRoom({"lobby", hash, alice, 20}));
        ASSERT_TRUE(s.saveRoom({"studio", hash, alice, 5}));
        ASSERT_TRUE(s.saveRoom({"房间 & =", hash, bob, 2}));
        // A name is one room: saved again, the newer owner and size hold.
        ASSERT_TRUE(s.saveRoom({"studio", hash, bob, 8}));
        struct Bad {
            const char* why;
            pls::SavedRoom room;
        } bad[] = {
            {"no name", {"", hash, alice, 20}},
            {"no hash", {"x", "", alice, 20}},
            {"no owner", {"x", hash, 0, 20}},
            {"unknown owner", {"x", hash, 999, 20}},
        };
        for (const Bad& b : bad) EXPECT_FALSE(s.saveRoom(b.room)) << b.why;
        EXPECT_TRUE(s.forgetRoom("lobby"));
        EXPECT_FALSE(s.forgetRoom("lobby"));  // nothing left to forget
        EXPECT_FALSE(s.forgetRoom("never"));
    }
    Store s(dir(), db());
    ASSERT_TRUE(s.ok()) << s.error().toStdString();
    const QList<pls::SavedRoom> rooms = s.savedRooms();
    ASSERT_EQ(rooms.size(), 2);
    EXPECT_EQ(rooms[0].name, "studio");
    EXPECT_EQ(rooms[0].ownerId, bob);
    EXPECT_EQ(rooms[0].cap, 8);
    EXPECT_EQ(rooms[1].name, "房间 & =");
    EXPECT_EQ(rooms[1].ownerId, bob);
    EXPECT_EQ(rooms[1].cap, 2);
    // Only the hash is kept, and it still proves the password.
    EXPECT_TRUE(Store::verifyPassword(rooms[0].pwHash, "room-pw"));
    EXPECT_FALSE(Store::verifyPassword(rooms[0].pwHash, "room-pw "));
    EXPECT_FALSE(dbBytes(dir()).contains("room-pw"));
}

TEST_F(StoreTest, RefusesNewerSchema) {
    { Store s(dir(), db()); }
    RawDb(dir()).setSchemaVersion(99);
    Store s(dir(), db());
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.error().isEmpty());
    QString err;
    EXPECT_FALSE(s.addUser("alice", "pw", GB, &err));
}

// Service processes starting together against a new, empty database: one
// makes the schema, the others wait for it and find it made.
TEST_F(StoreTest, ConnectionsOpeningANewDatabaseAtOnceAgreeOnItsSchema) {
    constexpr int N = 6;
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < N) std::this_thread::yield();
            Store s(dir(), db());
            EXPECT_TRUE(s.ok()) << s.error().toStdString();
            s.passwordIterations = FAST;
            if (s.ok() && s.addUser(QStringLiteral("user%1").arg(i), "pw", GB, nullptr)) ++ok;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok, N);
    Store s(dir(), db());
    EXPECT_EQ(s.accounts().size(), N);
    EXPECT_EQ(RawDb(dir()).schemaVersion(), 6);
}

TEST(DbUrl, PasswordsAreNeverShownAndUrlsAreChecked) {
    using pls::sql::DbUrl;
    struct Case {
        QString url, masked;
        bool valid;
    } cases[] = {
        {"postgresql://pl:s3cret@db.example:6432/parlune",
         "postgresql://pl:***@db.example:6432/parlune", true},
        {"postgres://pl@10.0.0.5/parlune", "postgres://pl@10.0.0.5/parlune", true},
        {"postgresql://pl:p%40ss@h/db?sslmode=require", "postgresql://pl:***@h/db?sslmode=require",
         true},
        {"postgresql://pl:pw@/db?host=/run/pg", "postgresql://pl:***@/db?host=/run/pg", true},
        {"postgresql://pl:pw@h/db?sslmode=a%20b", "postgresql://pl:***@h/db?sslmode=a%20b", false},
        {"postgresql://pl:pw@h/", "postgresql://pl:***@h/", false},
        {"postgresql://h/db", "postgresql://h/db", false},  // no user
        {"mysql://pl:pw@h/db", "mysql://pl:***@h/db", false},
        {"pl:pw@h", "(hidden)", false},
        {"postgresql://pl:p@ss@h/db", "postgresql://pl:***@h/db", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(DbUrl::masked(c.url), c.masked);
        QString err;
        const auto url = DbUrl::parse(c.url, &err);
        EXPECT_EQ(bool(url), c.valid) << err.toStdString();
        if (!c.valid) {
            EXPECT_FALSE(err.contains("pw") || err.contains("ss@")) << err.toStdString();
        }
    }
    const auto url = DbUrl::parse("postgresql://pl:p%40ss@h:6000/db?sslmode=require", nullptr);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->user, "pl");
    EXPECT_EQ(url->password, "p@ss");
    EXPECT_EQ(url->host, "h");
    EXPECT_EQ(url->port, 6000);
    EXPECT_EQ(url->name, "db");
    EXPECT_EQ(url->options, QStringList{"sslmode=require"});
    EXPECT_EQ(DbUrl::parse("postgresql://pl@h/db", nullptr)->port, 5432);
}

}  // namespace
