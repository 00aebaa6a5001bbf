/*
 * Follows an update notice from the service's JSON to what the user sees: parseManifest reads the
 * fields, decideOffer weighs them against the current version, and offerLabel and offerButton word
 * the result. The digest tests cover the other half, hashing a package and comparing it with the
 * published value. They are mostly tables, so a new rule usually means a new row.
 */
#include "Manifest.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "Digest.h"
#include "QtPrint.h"

namespace {

using pl::Offer;

TEST(Manifest, ReadsTheServicesShape) {
    // The line break inside the raw string falls between two JSON members, where it is ordinary
    // white space.
    const auto m = pl::parseManifest(R"({"mac":{"ver":"7.41","url":"https://h/dl/a.zip",
        "sha256":"ABCdef01","notes":"修复"},"min":{"mac":"7.40"}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ver, "7.41");
    EXPECT_EQ(m->url, "https://h/dl/a.zip");
    EXPECT_EQ(m->sha256, "abcdef01");  // compared in lower case
    EXPECT_EQ(m->notes, QStringLiteral("修复"));
    EXPECT_EQ(m->min, "7.40");
    EXPECT_EQ(pl::checkLogLine("7.37", *m), "update check: cur=7.37 remote=7.41 min=7.40");
}

// A JSON object yields a manifest whatever it holds; a member that is absent or of the wrong type
// reads as an empty string. No row supplies url, sha256 or notes, so these must be empty
// throughout.
TEST(Manifest, LenientValues) {
    struct Case {
        const char* body;
        const char* ver;
        const char* min;
    } cases[] = {
        {"{}", "", ""},
        {R"({"mac":"7.41"})", "", ""},                          // not an object: every field empty
        {R"({"mac":{"ver":7.41},"min":{"mac":740}})", "", ""},  // numbers are not strings
        {R"({"mac":{"ver":null},"min":"7.40"})", "", ""},
        {R"({"mac":{"ver":"7.41"},"min":{"win":"9"}})", "7.41", ""},
        {R"({"mac":{},"min":{"mac":"7.40"}})", "", "7.40"},
    };
    for (const auto& c : cases) {
        const auto m = pl::parseManifest(c.body);
        ASSERT_TRUE(m) << c.body;
        EXPECT_EQ(m->ver, c.ver) << c.body;
        EXPECT_EQ(m->min, c.min) << c.body;
        EXPECT_TRUE(m->url.isEmpty() && m->sha256.isEmpty() && m->notes.isEmpty()) << c.body;
    }
}

// The outermost value must be an object. Here the result is no manifest, unlike "{}" above, which
// gives one with empty fields.
TEST(Manifest, NotAnObjectIsNoManifest) {
    for (const char* body : {"", "[]", "\"7.41\"", "{", "null", "<html>502</html>"})
        EXPECT_FALSE(pl::parseManifest(body)) << body;
}

// Versions compare number by number, not as text or decimals: 7.4 against 7.37 compares 4 with 37
// and is older, while 7.37.0 equals 7.37. A current version below min forces the update; otherwise
// a newer ver is merely offered. The offered version is ver when present and min when it is not.
TEST(Offer, DecisionTable) {
    struct Case {
        const char* current;
        const char* ver;
        const char* min;
        Offer::Kind kind;
        const char* offered;
    } cases[] = {
        {"7.37", "7.41", "7.40", Offer::Forced, "7.41"},  // below min: forced, to the newest
        {"7.37", "", "7.40", Offer::Forced, "7.40"},      // no newest given: forced to min
        {"7.37", "7.41", "", Offer::Optional, "7.41"},
        {"7.37", "7.37.1", "7.37", Offer::Optional, "7.37.1"},  // at min is allowed
        {"7.37", "7.4", "", Offer::None, ""},                   // 7.4 is older than 7.37
        {"7.37", "7.37", "", Offer::None, ""},
        {"7.37", "7.37.0", "", Offer::None, ""},
        {"7.37", "", "", Offer::None, ""},
        {"7.37", "", "7.30", Offer::None, ""},
        {"7.37", "7.36", "7.40", Offer::Forced, "7.36"},  // a broken manifest still forces
        {"7.37", "b2", "", Offer::None, ""},
    };
    for (const auto& c : cases) {
        // The initialiser follows the member order ver, url, sha256, notes, min, so reordering the
        // struct would quietly mix up these strings.
        pl::Manifest m{c.ver, "https://h/dl/p.zip", "ab12", "notes", c.min};
        const Offer o = pl::decideOffer(m, c.current);
        const QString what = QStringLiteral("%1 ver=%2 min=%3").arg(c.current, c.ver, c.min);
        EXPECT_EQ(o.kind, c.kind) << what.toStdString();
        EXPECT_EQ(o.ver, c.offered) << what.toStdString();
        if (o.kind != Offer::None) {
            EXPECT_EQ(o.url, m.url);  // a forced offer to min still uses url and digest
            EXPECT_EQ(o.sha256, m.sha256);
        }
    }
}

TEST(Offer, BarTexts) {
    Offer forced{Offer::Forced, "7.41", "u", "s", "notes are not shown"};
    EXPECT_EQ(pl::offerLabel(forced), QStringLiteral("当前版本过低，请更新到 v7.41 后继续使用"));
    EXPECT_EQ(pl::offerButton(forced), QStringLiteral("立即更新"));
    Offer plain{Offer::Optional, "7.41", "u", "s", ""};
    EXPECT_EQ(pl::offerLabel(plain), QStringLiteral("发现新版本 v7.41"));
    EXPECT_EQ(pl::offerButton(plain), QStringLiteral("更新"));
    // With notes present, a separator and the text follow the version; the empty notes above left
    // no dangling separator.
    plain.notes = QStringLiteral("更稳的重连");
    EXPECT_EQ(pl::offerLabel(plain), QStringLiteral("发现新版本 v7.41 · 更稳的重连"));
}

TEST(Digest, KnownValues) {
    EXPECT_EQ(pl::SHA256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(pl::SHA256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks: the padding crosses a block boundary.
    EXPECT_EQ(pl::SHA256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, FileMatchesBytes) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // 3 MiB plus 17 bytes is 3145745, which is 17 more than a multiple of SHA-256's 64-byte block,
    // so the last block is a partial one.
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    // The first term repeats after 256 bytes and the second grows by one every 512, so byte 0 is 0
    // and byte 512 is 1; neighbouring stretches differ.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 9));
    QFile f(tmp.filePath("pkg.zip"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(big), big.size());
    // Closing flushes Qt's buffer; the file is read back by name next and must be complete.
    f.close();
    EXPECT_EQ(pl::SHA256HexFile(f.fileName()), pl::SHA256Hex(big));
    EXPECT_EQ(pl::SHA256HexFile(tmp.filePath("missing")), "");
}

TEST(Digest, MatchTable) {
    // The digest is 64 hex digits, so left(63) below is a cut-off copy. Two empty strings are
    // equal but must still be refused, or a failed read would match a missing digest.
    const QString d = pl::SHA256Hex("abc");
    struct Case {
        QString actual, expected;
        bool ok;
    } cases[] = {
        {d, d, true},
        {d, d.toUpper(), true},
        {d, "", false},  // no published digest: never accepted
        {"", "", false},
        {"", d, false},  // unreadable download
        {d, pl::SHA256Hex("abd"), false},
        {d, d.left(63), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pl::digestMatches(c.actual, c.expected), c.ok)
            << c.actual.toStdString() << " / " << c.expected.toStdString();
}

}  // namespace
