/*
 * Pins down what pl::Settings reads and writes in its INI file: defaults, clamping, text, optional
 * values and volumes per member. Tests plant values through raw() and read them with the typed
 * getters, or go the other way, so the stored form is checked apart from the typed one. The
 * fixture clears the store before each test. Tables hold pointers to getters and setters, which
 * lets one test body serve many keys. Two table tests at the end cover the free functions that
 * choose an input title and a device name.
 */
#include "Settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include "Constants.h"

namespace {

// Raw access to the same INI file the typed store reads.
QSettings& raw() {
    // One instance lives for the whole run. QSettings objects on the same file within a process
    // share their data, so a value set here is visible to others before any sync.
    static QSettings s(pl::ORG_NAME, pl::APP_NAME);
    return s;
}

class SettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // XDG_CONFIG_HOME comes from CMakeLists.txt; never write a real profile.
        const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
        // Both checks are fatal and come before the removal, so a wrong location ends the setup
        // before any file is deleted. The added slash keeps a sibling such as "/x/cfg2" from
        // passing for "/x/cfg".
        ASSERT_FALSE(home.isEmpty());
        ASSERT_TRUE(raw().fileName().startsWith(home + "/")) << raw().fileName().toStdString();
        QFile::remove(raw().fileName());
    }
    void SetUp() override {
        raw().clear();
        raw().sync();  // nothing pending that a later reload could replay
    }
};

template <typename T>
struct NumberCase {
    const char* key;
    QVariant stored;  // invalid = absent; strings are what the INI file yields
    // A pointer to a const getter, so its return type must be exactly T; that is why int and
    // double settings have separate tables.
    T (pl::Settings::*get)() const;
    T expected;
};

using IntCase = NumberCase<int>;
using DoubleCase = NumberCase<double>;

class IntSetting : public SettingsTest, public ::testing::WithParamInterface<IntCase> {};
class DoubleSetting : public SettingsTest, public ::testing::WithParamInterface<DoubleCase> {};

TEST_P(IntSetting, ClampsAndDefaults) {
    const IntCase& c = GetParam();
    // An absent row writes nothing, and since SetUp cleared the store the getter then meets a
    // missing key.
    if (c.stored.isValid()) raw().setValue(c.key, c.stored);
    EXPECT_EQ((pl::Settings().*c.get)(), c.expected)
        << c.key << "=" << c.stored.toString().toStdString();
}

TEST_P(DoubleSetting, ClampsAndDefaults) {
    const DoubleCase& c = GetParam();
    if (c.stored.isValid()) raw().setValue(c.key, c.stored);
    EXPECT_DOUBLE_EQ((pl::Settings().*c.get)(), c.expected)
        << c.key << "=" << c.stored.toString().toStdString();
}

using S = pl::Settings;
// Default-constructed, so isValid() is false and the tests skip the write.
const QVariant kAbsent;

// Format is limited to 0..3 and sample rate to 0..2, both defaulting to 1. Numeric text is parsed
// and then clamped, so "7" gives 3, while "abc" and an empty string give the default and not 0.
INSTANTIATE_TEST_SUITE_P(
    Table, IntSetting,
    ::testing::Values(
        IntCase{"pl_fmt", 7, &S::format, 3}, IntCase{"pl_fmt", -2, &S::format, 0},
        IntCase{"pl_fmt", "abc", &S::format, 1}, IntCase{"pl_fmt", kAbsent, &S::format, 1},
        IntCase{"pl_fmt", "2", &S::format, 2}, IntCase{"pl_fmt", "7", &S::format, 3},
        IntCase{"pl_fmt", 0, &S::format, 0}, IntCase{"pl_sr", -1, &S::sampleRate, 0},
        IntCase{"pl_sr", 5, &S::sampleRate, 2}, IntCase{"pl_sr", kAbsent, &S::sampleRate, 1},
        IntCase{"pl_sr", "", &S::sampleRate, 1}, IntCase{"pl_sr", "0", &S::sampleRate, 0}));

// Gain and volume are clamped only at the top: 1000 gives 300 and 500 gives 200, but 0 and -5 give
// the default 100. NaN needs care because it compares false with every bound, so a plain clamp
// would let it through. An unlisted frame length of 7 gives 20, not its nearest neighbour 5.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleSetting,
    ::testing::Values(
        DoubleCase{"pl_gain", 0, &S::gain, 100}, DoubleCase{"pl_gain", -5, &S::gain, 100},
        DoubleCase{"pl_gain", kAbsent, &S::gain, 100}, DoubleCase{"pl_gain", 50, &S::gain, 50},
        DoubleCase{"pl_gain", "37.5", &S::gain, 37.5}, DoubleCase{"pl_gain", 1000, &S::gain, 300},
        DoubleCase{"pl_gain", "abc", &S::gain, 100}, DoubleCase{"pl_vol", 0, &S::volume, 100},
        DoubleCase{"pl_vol", -5, &S::volume, 100}, DoubleCase{"pl_vol", kAbsent, &S::volume, 100},
        DoubleCase{"pl_vol", 50, &S::volume, 50}, DoubleCase{"pl_vol", 500, &S::volume, 200},
        DoubleCase{"pl_vol", "nan", &S::volume, 100}, DoubleCase{"pl_quota", kAbsent, &S::quota, 0},
        DoubleCase{"pl_quota", "2048.5", &S::quota, 2048.5},
        DoubleCase{"pl_used", "x", &S::used, 0}, DoubleCase{"pl_used", 12, &S::used, 12},
        // Only the frame lengths offered are taken; anything else is the default.
        DoubleCase{"pl_frame", kAbsent, &S::frameMs, 20},
        DoubleCase{"pl_frame", "2.5", &S::frameMs, 2.5}, DoubleCase{"pl_frame", 5, &S::frameMs, 5},
        DoubleCase{"pl_frame", "10", &S::frameMs, 10}, DoubleCase{"pl_frame", 7, &S::frameMs, 20},
        DoubleCase{"pl_frame", 0, &S::frameMs, 20}, DoubleCase{"pl_frame", "abc", &S::frameMs, 20}));

TEST_F(SettingsTest, BufferModeIsAutoUnlessFixed) {
    // The match is exact, including case: "Fixed" and the number 7 both fall back to "auto".
    const std::pair<QVariant, QString> cases[] = {
        {kAbsent, "auto"}, {"fixed", "fixed"}, {"auto", "auto"}, {"Fixed", "auto"}, {7, "auto"}};
    for (const auto& [stored, expected] : cases) {
        raw().clear();
        if (stored.isValid()) raw().setValue("pl_jb", stored);
        EXPECT_EQ(S().bufferMode(), expected) << stored.toString().toStdString();
    }
    {
        // The scope ends this object, so the checks below read through new ones.
        S s;
        s.setBufferMode("fixed");
        s.setFrameMs(2.5);
        s.sync();
    }
    EXPECT_EQ(S().bufferMode(), "fixed");
    EXPECT_DOUBLE_EQ(S().frameMs(), 2.5);
}

// Drives one text setting through its setter and getter. What fallback stands for depends on the
// test: the result for a missing or wrongly typed value, or the result after storing empty text.
struct TextCase {
    const char* key;
    void (S::*set)(const QString&);
    QString (S::*get)() const;
    QString fallback;
};

TEST_F(SettingsTest, TextKeysDefaultAndRoundTrip) {
    const TextCase cases[] = {
        {"pl_room", &S::setRoom, &S::room, "main"},
        {"pl_name", &S::setName, &S::name, "Injected Box"},
        {"pl_in", &S::setInput, &S::input, QString::fromUtf8("系统默认输入")},
        {"pl_out", &S::setOutput, &S::output, QString::fromUtf8("系统默认输出")},
        {"pl_user", &S::setUser, &S::user, ""},
        {"pl_nick", &S::setNick, &S::nick, ""},
        {"pl_av", &S::setAvatar, &S::avatar, ""},
    };
    // Comma, equals sign, quotes and non-ASCII letters all need care in an INI file; an unquoted
    // comma, for one, would read back as a list.
    const QString value = QString::fromUtf8("Ünïcode, comma = \"quoted\" 房间");
    for (const TextCase& c : cases) {
        raw().clear();
        // The function passed in supplies the default device name. Only the pl_name row expects
        // it, so the other rows also show that it does not leak into their settings.
        EXPECT_EQ((S([] { return QString("Injected Box"); }).*c.get)(), c.fallback);
        {
            S s;
            (s.*c.set)(value);
            s.sync();
        }
        // A stored value wins over the fallback, and the raw read after it shows the text sits
        // unchanged under its key.
        EXPECT_EQ((S().*c.get)(), value) << c.key;
        EXPECT_EQ(raw().value(c.key), value);
        raw().setValue(c.key, QStringList{"a", "b"});  // wrong type
        EXPECT_EQ((S([] { return QString("Injected Box"); }).*c.get)(), c.fallback);
    }
}

TEST_F(SettingsTest, NumbersRoundTrip) {
    {
        S s;
        s.setFormat(2);
        // Zero is a legal choice here and must not be taken for a missing value, which would read
        // back as 1.
        s.setSampleRate(0);
        s.setGain(250.5);
        s.setVolume(80);
        s.setQuota(1e9);
        s.setUsed(3.25);
        s.sync();
    }
    S s;
    EXPECT_EQ(s.format(), 2);
    EXPECT_EQ(s.sampleRate(), 0);
    EXPECT_DOUBLE_EQ(s.gain(), 250.5);
    EXPECT_DOUBLE_EQ(s.volume(), 80);
    EXPECT_DOUBLE_EQ(s.quota(), 1e9);
    EXPECT_DOUBLE_EQ(s.used(), 3.25);
}

TEST_F(SettingsTest, ReadsHandEditedFile) {
    {
        // Writes to the file behind the settings object. The end of the block closes f, so the
        // text is on disk before sync() looks at it.
        QFile f(raw().fileName());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(
            "[General]\npl_fmt=abc\npl_sr=7\npl_gain=-3\npl_vol=150\npl_room=a, b\npl_nick=Zoe\n");
    }
    raw().sync();  // size changed on disk: reloads
    // Confirms that the reload happened. Without it, the format and room checks would pass on an
    // empty store too, since they expect the defaults.
    ASSERT_EQ(raw().value("pl_nick"), "Zoe");
    S s;
    EXPECT_EQ(s.format(), 1);
    // 7 is clamped to 2, whereas the gain of -3 below is replaced by 100 and the volume of 150 is
    // in range and kept.
    EXPECT_EQ(s.sampleRate(), 2);
    EXPECT_DOUBLE_EQ(s.gain(), 100);
    EXPECT_DOUBLE_EQ(s.volume(), 150);
    EXPECT_EQ(s.room(), "main");  // an INI list is not text
    EXPECT_EQ(s.nick(), "Zoe");
}

TEST_F(SettingsTest, InviteDefaultsAreOptional) {
    S s;
    EXPECT_EQ(s.inviteTtl(), std::nullopt);
    EXPECT_EQ(s.inviteUses(), std::nullopt);
    s.setInviteTtl(3600);
    // Zero is stored as a real value and must read back as 0, distinct from never having been set.
    s.setInviteUses(0);
    EXPECT_EQ(S().inviteTtl(), 3600);
    EXPECT_EQ(S().inviteUses(), 0);
    raw().setValue("pl_inv_uses", "many");
    // Text that is not a number counts as unset, not as zero.
    EXPECT_EQ(S().inviteUses(), std::nullopt);
    s.setInviteTtl(std::nullopt);
    // Passing nullopt deletes the key itself and leaves no empty entry behind.
    EXPECT_FALSE(raw().contains("pl_inv_ttl"));
    EXPECT_EQ(S().inviteTtl(), std::nullopt);
}

// Members are remembered by the name the room shows, whatever it holds:
// separators, INI syntax, other scripts. Each name is its own key, and a
// member back at the defaults leaves no key behind.
TEST_F(SettingsTest, MemberVolumesByAnyName) {
    // The rows are picked to collide under careless key building. "%41" is the percent-encoded
    // form of "A", so escaping that left the percent sign alone would give both the same key; "A"
    // and "a" catch keys that ignore case. The last row has the default volume but is muted, so it
    // must still be stored.
    const struct {
        QString name;
        int percent;
        bool muted;
    } cases[] = {
        {"小明", 60, false},   {"a/b\\c", 150, true}, {"[General]", 0, false},
        {"x=y;z #1", 200, false}, {"%41", 45, true},      {"A", 5, false},
        {"a", 100, true},
    };
    // Everything is written before anything is read, so two names sharing a key would show up as
    // an overwritten value.
    for (const auto& c : cases) S().setMemberVolume(c.name, c.percent, c.muted);
    raw().sync();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(S().memberVolume(c.name), c.percent);
        EXPECT_EQ(S().memberMuted(c.name), c.muted);
    }
    EXPECT_EQ(S().memberVolume("B"), 100);  // never set
    EXPECT_FALSE(S().memberMuted("B"));
    EXPECT_EQ(S().memberVolume("a/b"), 100);  // a separator does not make a group

    // 100 and unmuted together are the defaults, and only that pair may drop the key.
    for (const auto& c : cases) S().setMemberVolume(c.name, 100, false);
    raw().sync();
    EXPECT_TRUE(raw().allKeys().isEmpty()) << raw().allKeys().join(", ").toStdString();
}

TEST_F(SettingsTest, StreamerDefaultsAndRoundTrip) {
    EXPECT_TRUE(S().mixSelf());
    EXPECT_EQ(S().recordFormat(), "wav");
    // Only the ending is compared, because the parent folder depends on the machine and user.
    EXPECT_TRUE(S().recordDir().endsWith("/Vantre")) << S().recordDir().toStdString();
    S().setMixSelf(false);
    S().setRecordFormat("flac");
    S().setRecordDir("/tmp/rec here");
    EXPECT_FALSE(S().mixSelf());
    EXPECT_EQ(S().recordFormat(), "flac");
    EXPECT_EQ(S().recordDir(), "/tmp/rec here");
    raw().setValue("pl_rec_format", "mp3");
    // An unknown format reads as the default even though the raw value is still stored.
    EXPECT_EQ(S().recordFormat(), "wav");
}

// A field cleared on purpose reads back cleared; only an empty input choice
// means "the default input".
TEST_F(SettingsTest, StoredEmptyTextIsKept) {
    const TextCase cases[] = {
        {"pl_room", &S::setRoom, &S::room, ""},
        {"pl_name", &S::setName, &S::name, ""},
        {"pl_out", &S::setOutput, &S::output, ""},
        {"pl_in", &S::setInput, &S::input, QString::fromUtf8("系统默认输入")},
    };
    for (const TextCase& c : cases) {
        raw().clear();
        (S().*c.set)(QString());
        // Even a null QString must create the key, because the key's presence is what separates
        // cleared from never set.
        EXPECT_TRUE(raw().contains(c.key)) << c.key;
        // If empty text were treated as missing, the pl_name row would return "Studio" here.
        EXPECT_EQ((S([] { return QString("Studio"); }).*c.get)(), c.fallback) << c.key;
    }
}

// The saved title, the titles currently on offer, and the title that should end up selected.
struct InputCase {
    QString stored;
    QStringList offered;
    QString expected;
};

TEST(ResolveInputTitle, Table) {
    const QString sys = QString::fromUtf8("系统默认输入");
    // A saved title must match an offered one exactly, so "USB Mic" does not accept "USB Mic 2".
    // In the first row the empty title is itself on offer, yet empty must still mean the system
    // default, so a simple lookup in the list is not enough.
    const InputCase cases[] = {
        {"", {"USB Mic", ""}, sys},
        {"USB Mic", {}, sys},
        {"USB Mic", {"Built-in", "USB Mic 2"}, sys},
        {"USB Mic", {"Built-in", "USB Mic"}, "USB Mic"},
        {sys, {"Built-in"}, sys},
    };
    for (const InputCase& c : cases) {
        EXPECT_EQ(pl::resolveInputTitle(c.stored, c.offered), c.expected) << c.stored.toStdString();
    }
}

// machineInfo holds the text of a machine-info file, with KEY=value lines in shell-style quoting;
// hostName is the second choice.
struct NameCase {
    const char* machineInfo;
    const char* hostName;
    const char* expected;
};

TEST(DeviceName, Table) {
    const NameCase cases[] = {
        {"PRETTY_HOSTNAME=\"Lena's Laptop\"\nCHASSIS=laptop\n", "lena-x1", "Lena's Laptop"},
        {"PRETTY_HOSTNAME='Work Box'\n", "wb", "Work Box"},
        {"PRETTY_HOSTNAME=My\\ Box\n", "mb", "My Box"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "h", "Say \"hi\""},
        {"CHASSIS=desktop\n# PRETTY_HOSTNAME=commented\n", "desk", "desk"},
        {"PRETTY_HOSTNAME=\n", "desk", "desk"},
        {"PRETTY_HOSTNAME=\"\"\n", "  ", "Mac"},
        {"", "", "Mac"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(pl::deviceNameFrom(QString::fromUtf8(c.machineInfo), c.hostName), c.expected)
            << c.machineInfo;
    }
}

}  // namespace
