/*
 * Checks how the service address and extra CA file are chosen: environment first, then saved
 * setting, then a default. A table drives the pure pick functions with explicit inputs, and a
 * second test runs the wrappers against the real process environment and QSettings, changing both
 * between checks.
 */
#include "Web.h"

#include <gtest/gtest.h>

#include <QSettings>

#include "Constants.h"

namespace {

struct PickCase {
    // nullopt is an unset variable, distinct from one set to an empty string; both fall through to
    // the setting.
    std::optional<QString> env;
    QString setting;
    QString host;    // pickHost
    QString caFile;  // pickCaFile
};

class Pick : public ::testing::TestWithParam<PickCase> {};

TEST_P(Pick, EnvThenSettingThenDefault) {
    const PickCase& c = GetParam();
    EXPECT_EQ(pl::pickHost(c.env, c.setting), c.host);
    EXPECT_EQ(pl::pickCaFile(c.env, c.setting), c.caFile);
}

// Values are trimmed before the emptiness check, so "   " yields to "s:1" while " e:2 " wins as
// "e:2". With nothing usable, the host has a default but the CA file stays empty.
INSTANTIATE_TEST_SUITE_P(Table, Pick,
                         ::testing::Values(PickCase{std::nullopt, "", "localhost:8443", ""},
                                           PickCase{std::nullopt, "  \t", "localhost:8443", ""},
                                           PickCase{std::nullopt, " s.example:1\n", "s.example:1",
                                                    "s.example:1"},
                                           PickCase{QString(""), "s:1", "s:1", "s:1"},
                                           PickCase{QString("   "), "s:1", "s:1", "s:1"},
                                           PickCase{QString(" e:2 "), "s:1", "e:2", "e:2"},
                                           PickCase{QString("e:2"), "", "e:2", "e:2"}));

// The process-level wrappers read the real environment and settings file
// (an isolated XDG_CONFIG_HOME, see CMakeLists.txt).
TEST(Endpoints, FollowEnvironmentThenSetting) {
    QSettings s(pl::ORG_NAME, pl::APP_NAME);
    // Must come before clear(), which would otherwise wipe the user's own settings.
    ASSERT_TRUE(s.fileName().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/"))
        << "refusing to touch " << s.fileName().toStdString();
    s.clear();
    s.setValue("pl_host", "stored.example:9");
    s.setValue("pl_ca", "/etc/stored-ca.pem");

    // A variable inherited from the caller would hide the stored values.
    qunsetenv("PL_HOST");
    qunsetenv("PL_CA");
    EXPECT_EQ(pl::serviceHost(), "stored.example:9");
    EXPECT_EQ(pl::extraCaFile(), "/etc/stored-ca.pem");

    qputenv("PL_HOST", "env.example:7");
    qputenv("PL_CA", "/tmp/env-ca.pem");
    EXPECT_EQ(pl::serviceHost(), "env.example:7");
    EXPECT_EQ(pl::WEB(), "https://env.example:7");
    EXPECT_EQ(pl::roomWsBase(), "wss://env.example:7/ws?room=");
    EXPECT_EQ(pl::authWsUrl(), "wss://env.example:7/ws?auth=1");
    EXPECT_EQ(pl::extraCaFile(), "/tmp/env-ca.pem");

    // Both sources have to go before the default host can show.
    qunsetenv("PL_HOST");
    s.remove("pl_host");
    EXPECT_EQ(pl::WEB(), "https://localhost:8443");
}

}  // namespace
