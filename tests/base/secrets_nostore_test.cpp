// No secret service reachable (DBUS_SESSION_BUS_ADDRESS points nowhere, see
// CMakeLists.txt): the store must fall back to memory, say so once, and
// never put a secret on disk.
#include <QDir>

#include "Secrets.h"
#include "secrets_support.h"

using pl_test::filesContaining;
using pl_test::plain;

namespace {

TEST(NoSecretStore, KeepsSecretsInMemoryOnly) {
    pl_test::freshPlainStore();
    const QString home = QDir::homePath();
    ASSERT_TRUE(plain().fileName().startsWith(home + "/")) << "HOME must enclose XDG_CONFIG_HOME";
    // Values an older version kept in the clear; moving the first one is also
    // the store's first keychain call.
    plain().setValue(pl::KEY_ROOM_PW, "legacy-pw");
    plain().setValue(pl::KEY_TOKEN, "legacy-tok");
    plain().sync();

    pl_test::LogCapture log;
    pl::SecretStore store(log.sink());
    store.load();
    ASSERT_TRUE(store.memoryOnly());
    EXPECT_EQ(store.value(pl::KEY_ROOM_PW), "legacy-pw");
    EXPECT_EQ(store.value(pl::KEY_TOKEN), "legacy-tok");
    // A failed move must lose nothing.
    EXPECT_EQ(plain().value(pl::KEY_ROOM_PW), "legacy-pw");
    EXPECT_EQ(plain().value(pl::KEY_TOKEN), "legacy-tok");

    store.set(pl::KEY_ROOM_PW, "s3cret-room");
    store.set(pl::KEY_TOKEN, "s3cret-tok");
    EXPECT_EQ(store.value(pl::KEY_ROOM_PW), "s3cret-room");
    EXPECT_EQ(store.value(pl::KEY_TOKEN), "s3cret-tok");
    EXPECT_TRUE(store.flush());
    store.remove(pl::KEY_ROOM_PW);
    EXPECT_EQ(store.value(pl::KEY_ROOM_PW), QString());
    EXPECT_FALSE(plain().contains(pl::KEY_ROOM_PW)) << "removal also drops the old clear copy";
    plain().sync();

    EXPECT_EQ(filesContaining(home, "s3cret"), QStringList());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind(
                  "secret store unavailable, secrets kept in memory for this session: ", 0),
              0u)
        << log.lines[0];
    for (const char* secret : {"s3cret", "legacy-"}) {
        EXPECT_EQ(log.lines[0].find(secret), std::string::npos);
    }
}

}  // namespace
