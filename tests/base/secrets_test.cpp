// Runs against a private gnome-keyring on a private session bus
// (scripts/with-keyring), never the user's own keyring.
#include "Secrets.h"

#include "secrets_support.h"

using pl_test::filesContaining;
using pl_test::plain;

namespace {

// Refuses to run without the private keyring marker and empties the plain settings before each
// test. The keyring itself is not emptied, so each test removes the key it stored.
class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(qgetenv("PL_PRIVATE_KEYRING"), "1") << "run through scripts/with-keyring";
    }
    void SetUp() override { pl_test::freshPlainStore(); }

    QString configDir() const { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
    pl_test::LogCapture log;
};

TEST_F(KeyringTest, MovesPlainValueIntoKeychain) {
    const QString secret = QString::fromUtf8("legacy pässwörd 密码");
    plain().setValue(pl::KEY_ROOM_PW, secret);
    plain().sync();
    // Proves the search can find the secret while it is in the file; without this, the empty
    // results further down would mean little.
    ASSERT_FALSE(filesContaining(configDir(), secret.toUtf8()).isEmpty());

    {
        // The scope destroys this store, so the later one must get the value from the keychain and
        // not from a cache.
        pl::SecretStore store(log.sink());
        store.load();
        EXPECT_FALSE(store.memoryOnly());
        EXPECT_EQ(store.value(pl::KEY_ROOM_PW), secret);
    }
    EXPECT_FALSE(plain().contains(pl::KEY_ROOM_PW));
    EXPECT_EQ(filesContaining(configDir(), secret.toUtf8()), QStringList());
    EXPECT_EQ(filesContaining(configDir(), pl::KEY_ROOM_PW), QStringList());

    pl::SecretStore fresh(log.sink());
    fresh.load();
    EXPECT_EQ(fresh.value(pl::KEY_ROOM_PW), secret);
    // Both stores share this log, so neither may have reported anything.
    EXPECT_EQ(log.lines, std::vector<std::string>());

    fresh.remove(pl::KEY_ROOM_PW);
    EXPECT_TRUE(fresh.flush());
}

TEST_F(KeyringTest, SetAndRemoveRoundTrip) {
    {
        pl::SecretStore store(log.sink());
        store.load();
        EXPECT_EQ(store.value(pl::KEY_TOKEN), QString());
        store.set(pl::KEY_TOKEN, "tok-1");
        EXPECT_EQ(store.value(pl::KEY_TOKEN), "tok-1");  // cached before the keychain answers
        // Overwrites before any flush; the later value must be the one that lasts.
        store.set(pl::KEY_TOKEN, "tok-2");
        ASSERT_TRUE(store.flush());
    }
    {
        pl::SecretStore store(log.sink());
        store.load();
        EXPECT_EQ(store.value(pl::KEY_TOKEN), "tok-2");
        store.remove(pl::KEY_TOKEN);
        EXPECT_EQ(store.value(pl::KEY_TOKEN), QString());
        ASSERT_TRUE(store.flush());
    }
    pl::SecretStore store(log.sink());
    store.load();
    EXPECT_EQ(store.value(pl::KEY_TOKEN), QString());
    EXPECT_FALSE(store.memoryOnly());
    // The prefix matches both token values, so neither may ever have been left on disk.
    EXPECT_EQ(filesContaining(configDir(), "tok-"), QStringList());
    EXPECT_EQ(log.lines, std::vector<std::string>());
}

}  // namespace
