/*
 * Checks how readEnv and readPostLoginEnv turn environment variables into typed actions. The tests
 * build their input through envOf, so the real environment has no influence and nothing has to be
 * reset afterwards. Two parameterized tables cover the login, auto-start, open and probe fields
 * and the splitting of a password change; plain tests cover values that pass through and flags set
 * by presence. The distinction that runs through them is between a variable that is absent and one
 * that is set to an empty string.
 */
#include "Env.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Vars = std::vector<std::pair<const char*, const char*>>;

// Values are decoded as UTF-8 so that non-ASCII room names survive, while the keys are plain
// Latin-1. A pair with an empty value is still inserted, which makes that variable present.
QProcessEnvironment envOf(const Vars& vars) {
    QProcessEnvironment env;  // empty: nothing inherited from the test's own environment
    for (const auto& [k, v] : vars) env.insert(QString::fromLatin1(k), QString::fromUtf8(v));
    return env;
}

// One row pairs the variables going in with the result expected from readEnv. For login and open,
// nullopt means the field must stay unset, which is not the same as holding empty text.
struct StartCase {
    const char* name;
    Vars vars;
    std::optional<pl::LoginRequest> login;
    bool autoStart;
    std::optional<QString> open;
    bool account;
    bool probe;
};

class StartEnv : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartEnv, Reads) {
    const StartCase& c = GetParam();
    const pl::EnvActions a = pl::readEnv(envOf(c.vars));
    // Fatal on a mismatch, because the block below dereferences a.login whenever the row expects a
    // login.
    ASSERT_EQ(a.login.has_value(), c.login.has_value());
    if (c.login) {
        EXPECT_EQ(a.login->user, c.login->user);
        EXPECT_EQ(a.login->pass, c.login->pass);
        EXPECT_EQ(a.login->reg, c.login->reg);
    }
    EXPECT_EQ(a.autoStart, c.autoStart);
    // Compares two optionals, so an unset field and an empty string differ; the row
    // openEmptyIsSettings depends on that.
    EXPECT_EQ(a.open, c.open);
    EXPECT_EQ(a.opensAccount(), c.account);
    EXPECT_EQ(a.probe, c.probe);
}

const pl::LoginRequest kUP{"u", "p", false};
const pl::LoginRequest kUPReg{"u", "p", true};

// A login needs both user and password, and autoStart stays false without a login even when
// PL_AUTO is set. In registerAndAuto the values of PL_REG and PL_AUTO are empty, yet both flags
// turn on. The lambda makes each row's name part of the test name, so names must be unique and
// free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, StartEnv,
    ::testing::Values(
        StartCase{"nothing", {}, std::nullopt, false, std::nullopt, false, false},
        StartCase{"autoWithoutLogin",
                  {{"PL_AUTO", "1"}},
                  std::nullopt,
                  false,
                  std::nullopt,
                  false,
                  false},
        StartCase{"passWithoutUser",
                  {{"PL_PASS", "p"}, {"PL_AUTO", "1"}},
                  std::nullopt,
                  false,
                  std::nullopt,
                  false,
                  false},
        StartCase{
            "userWithoutPass", {{"PL_USER", "u"}}, std::nullopt, false, std::nullopt, false, false},
        StartCase{
            "login", {{"PL_USER", "u"}, {"PL_PASS", "p"}}, kUP, false, std::nullopt, false, false},
        StartCase{"registerAndAuto",
                  {{"PL_USER", "u"}, {"PL_PASS", "p"}, {"PL_REG", ""}, {"PL_AUTO", ""}},
                  kUPReg,
                  true,
                  std::nullopt,
                  false,
                  false},
        StartCase{"openEmptyIsSettings",
                  {{"PL_OPEN", ""}},
                  std::nullopt,
                  false,
                  QString(""),
                  false,
                  false},
        StartCase{"openAccountProbe",
                  {{"PL_OPEN", "acct"}, {"PL_PROBE", "1"}},
                  std::nullopt,
                  false,
                  QString("acct"),
                  true,
                  true},
        StartCase{"openOtherIsNotAccount",
                  {{"PL_OPEN", "account"}},
                  std::nullopt,
                  false,
                  QString("account"),
                  false,
                  false},
        StartCase{"probeWithoutOpen",
                  {{"PL_PROBE", "1"}},
                  std::nullopt,
                  false,
                  std::nullopt,
                  false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Text fields must come back as empty strings, not unset, and the two flags must turn on although
// their variables hold nothing.
TEST(StartEnvValues, EmptyValuesCountAsSet) {
    const pl::EnvActions a = pl::readEnv(
        envOf({{"PL_ROOM", ""}, {"PL_PW", ""}, {"PL_START", ""}, {"PL_MUTE", ""}, {"PL_CTL", ""}}));
    EXPECT_EQ(a.room, QString(""));
    EXPECT_EQ(a.pw, QString(""));
    EXPECT_TRUE(a.start);
    EXPECT_TRUE(a.mute);
    EXPECT_EQ(a.ctl, QString(""));
}

TEST(StartEnvValues, ValuesPassThroughAndAbsentStaysUnset) {
    const pl::EnvActions set =
        pl::readEnv(envOf({{"PL_ROOM", "大厅 1"}, {"PL_PW", "a|b"}, {"PL_CTL", "/run/x.sock"},
                           {"PL_RECORD", "/tmp/录音 1"}}));
    EXPECT_EQ(set.room, QString::fromUtf8("大厅 1"));
    EXPECT_EQ(set.record, QString::fromUtf8("/tmp/录音 1"));
    // The bar is ordinary text in PL_PW; only PL_CHPW is split at it.
    EXPECT_EQ(set.pw, QString("a|b"));
    EXPECT_EQ(set.ctl, QString("/run/x.sock"));
    EXPECT_FALSE(set.start);
    EXPECT_FALSE(set.mute);

    const pl::EnvActions none = pl::readEnv(envOf({}));
    // Each operand is an optional, so this tests presence: even an empty string in one of them
    // would fail.
    EXPECT_FALSE(none.room || none.pw || none.ctl || none.open || none.record);
}

// When split is false, both passwords are expected to be empty, so no half-parsed piece gets
// through.
struct ChpwCase {
    const char* name;
    const char* value;
    bool split;
    const char* oldPw;
    const char* newPw;
};

class PasswordChangeEnv : public ::testing::TestWithParam<ChpwCase> {};

TEST_P(PasswordChangeEnv, Splits) {
    const ChpwCase& c = GetParam();
    const pl::PostLoginActions a = pl::readPostLoginEnv(envOf({{"PL_CHPW", c.value}}));
    // The request is present even when its value cannot be split, which lets a caller tell a
    // malformed value from no request at all.
    ASSERT_TRUE(a.chpw.has_value());
    EXPECT_EQ(a.chpw->split, c.split);
    EXPECT_EQ(a.chpw->oldPw, QString(c.oldPw));
    EXPECT_EQ(a.chpw->newPw, QString(c.newPw));
}

// Only exactly two parts count. "a|b|c" gives split=false with both passwords empty, while "|"
// gives two empty parts and still counts as split.
INSTANTIATE_TEST_SUITE_P(Table, PasswordChangeEnv,
                         ::testing::Values(ChpwCase{"twoParts", "a|b", true, "a", "b"},
                                           ChpwCase{"onePart", "abc", false, "", ""},
                                           ChpwCase{"threeParts", "a|b|c", false, "", ""},
                                           ChpwCase{"twoEmptyParts", "|", true, "", ""},
                                           ChpwCase{"empty", "", false, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PostLoginEnv, PresenceAndValues) {
    const pl::PostLoginActions none = pl::readPostLoginEnv(envOf({}));
    EXPECT_FALSE(none.redeem || none.chpw || none.logout);

    const pl::PostLoginActions empty =
        pl::readPostLoginEnv(envOf({{"PL_REDEEM", ""}, {"PL_LOGOUT", ""}}));
    EXPECT_EQ(empty.redeem, QString(""));
    EXPECT_TRUE(empty.logout);
    // Presence is judged per variable: the two set above must not bring up a password change.
    EXPECT_FALSE(empty.chpw);

    EXPECT_EQ(pl::readPostLoginEnv(envOf({{"PL_REDEEM", "CODE-42"}})).redeem, QString("CODE-42"));
}

}  // namespace
