// The room connection's messages: join URL building, the lenient readers and
// the writers, checked against hand-written wire text.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <algorithm>
#include <string>
#include <type_traits>

#include "RoomProtocol.h"

namespace pl {
namespace {

// Uses EXPECT, not ASSERT, because a function that returns a value can't use the fatal form. Text
// that doesn't parse, or isn't an object, marks the test failed and printed, and the caller goes
// on with an empty object.
QJsonObject obj(const char* json) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << json;
    EXPECT_TRUE(doc.isObject()) << json;
    return doc.object();
}

// The value under "v" of a one-member object, so any JSON type can be fed in.
QJsonValue val(const char* json) {
    // An object without "v" gives an Undefined value, not null. So {} feeds a reader the absent
    // case and {"v":null} the null case, and the tables below can try both.
    return obj(json).value(QLatin1String("v"));
}

std::string str(const QString& s) {
    return s.toStdString();
}

// Readable renderings, so a mismatch shows every field at once.
std::string show(const MemberInfo& m) {
    // Booleans print as 0 or 1 through std::to_string. Strings here are bare; a null and an empty
    // QString look the same, so comparing renderings doesn't tell them apart.
    return "id=" + std::to_string(m.id) + " name=" + str(m.name) + " av=" + str(m.av) +
           " seat=" + std::to_string(m.seat) + " muted=" + std::to_string(m.muted) +
           " owner=" + std::to_string(m.owner);
}
// Declared ahead of its body because the Welcome and PeerChange overloads call it on optional
// fields, while the body in turn calls the overloads for the structs. Without this line the calls
// on std::optional<int> below would not find it.
template <typename T>
std::string show(const std::optional<T>& v);
std::string show(const Welcome& w) {
    std::string s = "id=" + std::to_string(w.id) + " cap=" + show(w.cap) +
                    " seat=" + std::to_string(w.seat) + " name=" + show(w.name) +
                    " av=" + show(w.av) + " owner=" + std::to_string(w.owner) + " peers=[";
    // Peers are written in list order, so a reader that reordered them would fail the comparison
    // even with the same members.
    for (const MemberInfo& m : w.peers) s += "{" + show(m) + "}";
    return s + "]";
}
std::string show(const PeerChange& p) {
    return "id=" + std::to_string(p.id) + " seat=" + show(p.seat) + " muted=" + show(p.muted);
}
std::string show(const SeatChange& s) {
    return "id=" + std::to_string(s.id) + " seat=" + std::to_string(s.seat);
}
std::string show(const Invite& i) {
    return str(i.link) + " ttl=" + std::to_string(i.ttl) + " uses=" + std::to_string(i.uses);
}

template <typename T>
std::string show(const std::optional<T>& v) {
    // Absent is none without quotes and a present string is quoted, so a missing name, an empty
    // one ('') and one that reads none all look different.
    if (!v) return "none";
    // The untaken branches must be discarded at compile time: std::to_string has no form for a
    // QString or a struct. The last branch picks a struct overload, which has to be declared above
    // this body to be found.
    if constexpr (std::is_same_v<T, QString>)
        return "'" + str(*v) + "'";
    else if constexpr (std::is_arithmetic_v<T>)
        return std::to_string(*v);
    else
        return show(*v);
}

MemberInfo member(int id, const QString& name = QStringLiteral("访客"), const QString& av = {},
                  int seat = -1, bool muted = false, bool owner = false) {
    // Filled by position, so the order of MemberInfo's fields matters: seat, muted and owner would
    // convert to one another without an error in a call that swapped them.
    return MemberInfo{id, name, av, seat, muted, owner};
}

// The marks that percentEncode leaves alone besides ASCII letters and digits. The ones that would
// break a query value are missing from it: & ends a value, = splits a pair, # starts a fragment
// and % starts an escape. A plus can stay because a space is written as %20.
const QString kKeptMarks = QStringLiteral("-._~!$'()*+,;:/?@");

}  // namespace

// Escapes are made from the UTF-8 bytes of the whole string, not from its UTF-16 units. The emoji
// is two units but one code point, and has to come out as the four bytes F0 9F 98 80; encoding
// each half of the pair alone could not give that.
TEST(PercentEncode, EncodesUtf8BytesOutsideTheKeptSetAsUpperCaseHex) {
    struct Case {
        QString in;
        QString out;
    } cases[] = {
        {QString(), QString()},
        {QStringLiteral("AZaz09"), QStringLiteral("AZaz09")},
        {kKeptMarks, kKeptMarks},
        {QStringLiteral("a&b=c"), QStringLiteral("a%26b%3Dc")},
        {QStringLiteral(" "), QStringLiteral("%20")},
        {QStringLiteral("%#[]\"<>"), QStringLiteral("%25%23%5B%5D%22%3C%3E")},
        {QStringLiteral("`{|}^\\"), QStringLiteral("%60%7B%7C%7D%5E%5C")},
        {QStringLiteral("\t\n\x7f"), QStringLiteral("%09%0A%7F")},
        {QString::fromUtf8("中"), QStringLiteral("%E4%B8%AD")},
        {QString::fromUtf8("é"), QStringLiteral("%C3%A9")},
        {QString::fromUtf8("😀"), QStringLiteral("%F0%9F%98%80")},
        {QString::fromUtf8("房间 1"), QStringLiteral("%E6%88%BF%E9%97%B4%201")},
    };
    for (const auto& c : cases) EXPECT_EQ(str(percentEncode(c.in)), str(c.out)) << str(c.in);
}

// Goes through the whole ASCII range, NUL included, so that a character added to or lost from the
// kept set shows up even if the table above has no case for it.
TEST(PercentEncode, EveryAsciiCharacterIsKeptOrEscaped) {
    for (int b = 0; b < 128; ++b) {
        const QChar ch(b);
        const bool kept = ch.isDigit() || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          kKeptMarks.contains(ch);
        // QString::arg knows no doubled percent sign: the first % stays as text and %1 is the
        // place filled in. For b = 10 that is 0a padded to two digits, then %0A after toUpper,
        // which changes nothing but the hex letters.
        const QString want =
            kept ? QString(ch) : QStringLiteral("%%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        // Names the character by number because control characters would not be readable in the
        // failure message.
        EXPECT_EQ(str(percentEncode(QString(ch))), str(want)) << "byte " << b;
    }
}

// Characters outside the set are dropped, not replaced, and hyphens at the ends stay. A host name
// with nothing usable in it gives an empty tag, so callers have to accept one. The test for a
// letter must be on ASCII ranges: a Unicode letter test would let ë and the full-width forms
// through.
TEST(DeviceTag, KeepsOnlyAsciiLettersDigitsAndHyphens) {
    struct Case {
        QString host;
        QString tag;
    } cases[] = {
        {QStringLiteral("my_mac.local"), QStringLiteral("mymaclocal")},
        {QString::fromUtf8("Zoë-PC 2"), QStringLiteral("Zo-PC2")},
        {QStringLiteral("--Lab_PC.lan--"), QStringLiteral("--LabPClan--")},
        {QStringLiteral("box-01"), QStringLiteral("box-01")},
        {QString::fromUtf8("中文主机"), QString()},
        {QString::fromUtf8("ＡＢ１"), QString()},          // full-width look-alikes are not ASCII
        {QString::fromUtf8("A–B"), QStringLiteral("AB")},  // en dash is not a hyphen
        {QString(), QString()},
    };
    for (const auto& c : cases) EXPECT_EQ(str(deviceTag(c.host)), str(c.tag)) << str(c.host);
}

// All eight parameters are written even when their value is empty, as uid= and token= in the
// second case show. The version, the cap and the mac- prefix of dev are not part of JoinParams;
// joinUrlText adds them.
TEST(JoinUrl, TextHasEightParametersInOrderAndQUrlKeepsItByteForByte) {
    struct Case {
        // The strings are given by position: host, room, password, name, uid, token, device tag.
        // The URL has another order, with dev ahead of uid, and since all seven are strings a swap
        // would compile and show up just in the compared text.
        JoinParams p;
        QString want;
    } cases[] = {
        {{QStringLiteral("voice.example.test"), QStringLiteral("r1"), QStringLiteral("secret"),
          QStringLiteral("ann"), QStringLiteral("42"), QStringLiteral("tok"),
          QStringLiteral("box")},
         QStringLiteral("wss://voice.example.test/ws?room=r1&pw=secret&name=ann&dev=mac-box"
                        "&v=3&cap=20&uid=42&token=tok")},
        // Only the room is trimmed; spaces in pw and name are the user's.
        {{QStringLiteral("127.0.0.1:8443"), QStringLiteral("  lobby 2 \t"), QStringLiteral(" p w "),
          QString::fromUtf8(" 小明 "), QString(), QString(), QStringLiteral("PC-1")},
         QStringLiteral("wss://127.0.0.1:8443/ws?room=lobby%202&pw=%20p%20w%20"
                        "&name=%20%E5%B0%8F%E6%98%8E%20&dev=mac-PC-1&v=3&cap=20&uid=&token=")},
        // Full-width spaces around a Chinese room name are whitespace too.
        {{QStringLiteral("voice.example.test"), QString::fromUtf8("\u3000大厅\u3000"), QString(),
          QString::fromUtf8("名字"), QStringLiteral("7"), QString(), QStringLiteral("x")},
         QStringLiteral("wss://voice.example.test/ws?room=%E5%A4%A7%E5%8E%85&pw="
                        "&name=%E5%90%8D%E5%AD%97&dev=mac-x&v=3&cap=20&uid=7&token=")},
        // Query delimiters inside values stay inside their value.
        {{QStringLiteral("voice.example.test"), QStringLiteral("a&b=c"), QStringLiteral("x#y?"),
          QStringLiteral("50%"), QStringLiteral("u+1"), QStringLiteral("t/k=="),
          QStringLiteral("d")},
         QStringLiteral("wss://voice.example.test/ws?room=a%26b%3Dc&pw=x%23y?&name=50%25"
                        "&dev=mac-d&v=3&cap=20&uid=u+1&token=t/k%3D%3D")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(joinUrlText(c.p)), str(c.want));
        // The QUrl must carry the text as built. If joinUrl let QUrl parse it in a mode that
        // re-encodes or decodes, escapes such as %3D or kept marks such as ? and / could change,
        // and toEncoded would differ from the wanted bytes.
        const QUrl url = joinUrl(c.p);
        EXPECT_TRUE(url.isValid()) << str(c.want);
        EXPECT_EQ(url.toEncoded().toStdString(), c.want.toUtf8().toStdString());
    }
}

// The reverse of the test above: whatever a user types, a standard query parser must get the same
// value back from the parameter it was put in.
TEST(JoinUrl, ValuesDecodeBackFromTheirOwnParameter) {
    QString everyAscii;
    // Starts at 1, leaving NUL out. The first character is then the control character 1, which is
    // not whitespace, and the last is an emoji, so trimming the room takes off just the spaces
    // added around it below.
    for (int b = 1; b < 128; ++b) everyAscii += QChar(b);
    const QString mixed = everyAscii + QString::fromUtf8("中文é😀");
    // The uid and the token are chosen to do damage if they went out raw: &uid=9 would add a ninth
    // parameter and #frag would turn the end of the URL into a fragment. The device tag is reduced
    // first, since dev has a narrower character set than the other values.
    const JoinParams p{QStringLiteral("voice.example.test:443"),
                       QStringLiteral("  ") + mixed + QStringLiteral("  "),
                       mixed,
                       mixed,
                       QStringLiteral("&uid=9"),
                       QStringLiteral("#frag"),
                       deviceTag(mixed)};
    const QUrl url = joinUrl(p);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.toEncoded().toStdString(), joinUrlText(p).toUtf8().toStdString());
    EXPECT_EQ(str(url.scheme()), "wss");
    EXPECT_EQ(str(url.path()), "/ws");
    EXPECT_FALSE(url.hasFragment());

    // Full decoding is asked for because the default form may leave some escapes in place, such as
    // the one for a percent sign, and the values would then not equal the typed text.
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    const QList<QPair<QString, QString>> want = {
        {QStringLiteral("room"), mixed},
        {QStringLiteral("pw"), mixed},
        {QStringLiteral("name"), mixed},
        {QStringLiteral("dev"), QStringLiteral("mac-") + deviceTag(mixed)},
        {QStringLiteral("v"), QStringLiteral("3")},
        {QStringLiteral("cap"), QStringLiteral("20")},
        {QStringLiteral("uid"), QStringLiteral("&uid=9")},
        {QStringLiteral("token"), QStringLiteral("#frag")},
    };
    // Fatal, because the loop below indexes both lists by the same i and would run past the end of
    // a shorter one. It also catches a value that has split into extra parameters.
    ASSERT_EQ(items.size(), want.size());
    for (qsizetype i = 0; i < want.size(); ++i) {
        EXPECT_EQ(str(items[i].first), str(want[i].first)) << i;
        EXPECT_EQ(str(items[i].second), str(want[i].second)) << str(want[i].first);
    }
}

// A missing type and one that isn't a string both give the empty string, so a caller can compare
// the result with known types without a separate check. A nested object is not searched for a "t"
// of its own.
TEST(Readers, MessageTypeOnlyWhenAString) {
    struct Case {
        const char* json;
        const char* type;
    } cases[] = {
        {R"({"t":"join"})", "join"}, {R"({})", ""},          {R"({"t":5})", ""},
        {R"({"t":null})", ""},       {R"({"t":["x"]})", ""}, {R"({"t":{"t":"x"}})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(str(messageType(obj(c.json))), c.type) << c.json;
}

// JSON has one number type, so 7.0 counts as the integer 7, while 1.5 is refused instead of
// rounded. The largest int passes and one more, 2147483648, gives nothing instead of wrapping to a
// negative id. Strings and booleans are not converted. The smallest int is written as -2147483647
// - 1 because 2147483648 is no int literal.
TEST(Readers, IntegersMustBeIntegralAndFitAnInt) {
    struct Case {
        const char* json;
        std::optional<int> want;
    } cases[] = {
        {R"({"v":7})", 7},
        {R"({"v":-3})", -3},
        {R"({"v":7.0})", 7},
        {R"({"v":2147483647})", 2147483647},
        {R"({"v":-2147483648})", -2147483647 - 1},
        {R"({"v":2147483648})", std::nullopt},
        {R"({"v":1e300})", std::nullopt},
        {R"({"v":1.5})", std::nullopt},
        {R"({"v":"7"})", std::nullopt},
        {R"({"v":true})", std::nullopt},
        {R"({"v":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readInt(val(c.json)), c.want) << c.json;
}

// The id is the one field whose failure drops the member, and 0 is a valid id. A wrong type in
// another field costs just that field: with "seat":"2" the member still arrives, at seat -1.
// Numbers and strings do not count as booleans, so "muted":1 reads as not muted.
TEST(Readers, MemberNeedsAnIntegerIdAndDefaultsTheRest) {
    struct Case {
        const char* json;
        std::optional<MemberInfo> want;
    } cases[] = {
        {R"({"v":{"id":3,"name":"小红","av":"https://a/p.png","seat":2,"muted":true,"owner":true}})",
         member(3, QString::fromUtf8("小红"), QStringLiteral("https://a/p.png"), 2, true, true)},
        {R"({"v":{"id":5}})", member(5)},
        {R"({"v":{"id":0,"seat":0}})", member(0, QStringLiteral("访客"), {}, 0)},
        {R"({"v":{"id":5,"name":7,"av":false,"seat":"2","muted":1,"owner":"true"}})", member(5)},
        {R"({"v":{"id":5,"name":null,"av":{},"seat":1.5,"muted":null,"owner":[true]}})", member(5)},
        {R"({"v":{"name":"x"}})", std::nullopt},
        {R"({"v":{"id":"5"}})", std::nullopt},
        {R"({"v":{"id":1.5}})", std::nullopt},
        {R"({"v":{"id":null}})", std::nullopt},
        {R"({"v":{"id":3e9}})", std::nullopt},
        {R"({"v":[{"id":5}]})", std::nullopt},
        {R"({"v":5})", std::nullopt},
        {R"({})", std::nullopt},
    };
    // Comparing the renderings avoids needing an equality operator on the structs and prints the
    // whole record on both sides when one field differs.
    for (const auto& c : cases) EXPECT_EQ(show(readMember(val(c.json))), show(c.want)) << c.json;
}

// No field is required here: even an empty object gives a Welcome, with id -1. An empty name or
// picture is treated as absent, but a cap of 0 is a real value and stays. Bad peers are left out
// one by one; in the first case five of seven entries fail and members 1 and 2 remain, in their
// order.
TEST(Readers, WelcomeTakesDefaultsAndSkipsPeersWithoutId) {
    const auto welcome = [](int id, std::optional<int> cap, int seat, std::optional<QString> name,
                            std::optional<QString> av, bool owner, QList<MemberInfo> peers) {
        return Welcome{id, cap, seat, std::move(name), std::move(av), owner, std::move(peers)};
    };
    struct Case {
        const char* json;
        Welcome want;
    } cases[] = {
        {R"({"id":9,"cap":8,"seat":0,"name":"房主","av":"a.png","owner":true,
             "peers":[{"id":1,"name":"甲","seat":1},{"id":"x"},{"name":"无"},{"id":2.5},5,
                      {"id":2,"muted":true}]})",
         welcome(9, 8, 0, QString::fromUtf8("房主"), QStringLiteral("a.png"), true,
                 {member(1, QString::fromUtf8("甲"), {}, 1),
                  member(2, QStringLiteral("访客"), {}, -1, true)})},
        {R"({})", welcome(-1, std::nullopt, -1, std::nullopt, std::nullopt, false, {})},
        {R"({"id":"9","cap":"8","seat":true,"name":5,"av":[],"owner":1,"peers":{"id":1}})",
         welcome(-1, std::nullopt, -1, std::nullopt, std::nullopt, false, {})},
        {R"({"id":4,"cap":1.5,"seat":2.5,"name":"","av":"","peers":"[]"})",
         welcome(4, std::nullopt, -1, std::nullopt, std::nullopt, false, {})},
        {R"({"cap":0,"peers":[{"id":3},{"id":1}]})",
         welcome(-1, 0, -1, std::nullopt, std::nullopt, false, {member(3), member(1)})},
    };
    for (const auto& c : cases) EXPECT_EQ(show(readWelcome(obj(c.json))), show(c.want)) << c.json;
}

// The member is looked for under "peer" and nowhere else: an id at the top level does not stand in
// for it. Inside, the rules are those of readMember, so a peer without an integer id gives no join
// at all.
TEST(Readers, JoinNeedsAMemberUnderPeer) {
    struct Case {
        const char* json;
        std::optional<MemberInfo> want;
    } cases[] = {
        {R"({"t":"join","peer":{"id":4,"name":"乙","seat":3}})",
         member(4, QString::fromUtf8("乙"), {}, 3)},
        {R"({"t":"join","id":4})", std::nullopt},
        {R"({"peer":{"name":"乙"}})", std::nullopt},
        {R"({"peer":"4"})", std::nullopt},
        {R"({"peer":[{"id":4}]})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(readJoin(obj(c.json))), show(c.want)) << c.json;
}

// The result is optional because 0 is a valid id, so no plain integer is used to mean that the id
// was missing. The message type is not looked at; choosing the reader by type is the caller's
// part.
TEST(Readers, LeaveNeedsAnIntegerId) {
    struct Case {
        const char* json;
        std::optional<int> want;
    } cases[] = {
        {R"({"id":4})", 4},
        {R"({"id":0})", 0},
        {R"({})", std::nullopt},
        {R"({"id":"4"})", std::nullopt},
        {R"({"id":4.5})", std::nullopt},
        {R"({"id":null})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readLeave(obj(c.json)), c.want) << c.json;
}

// An absent field must stay distinct from a stated default: seat -1 and muted false are news,
// nullopt says that the message held nothing about it. Filling in defaults as readMember does
// would move or unmute a member whenever the other field changed. A field of the wrong type counts
// as absent and does not spoil the other one.
TEST(Readers, PeerChangeNeedsIdAndReadsSeatAndMutedIndependently) {
    struct Case {
        const char* json;
        std::optional<PeerChange> want;
    } cases[] = {
        {R"({"id":1,"seat":3,"muted":true})", PeerChange{1, 3, true}},
        {R"({"id":1})", PeerChange{1, std::nullopt, std::nullopt}},
        {R"({"id":1,"seat":-1})", PeerChange{1, -1, std::nullopt}},
        {R"({"id":1,"muted":false})", PeerChange{1, std::nullopt, false}},
        {R"({"id":1,"seat":"3","muted":1})", PeerChange{1, std::nullopt, std::nullopt}},
        {R"({"id":1,"seat":0.5,"muted":true})", PeerChange{1, std::nullopt, true}},
        {R"({"id":1,"seat":2,"muted":"false"})", PeerChange{1, 2, std::nullopt}},
        {R"({"seat":3,"muted":true})", std::nullopt},
        {R"({"id":"1","seat":3})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(readPeer(obj(c.json))), show(c.want)) << c.json;
}

// Unlike readPeer, a missing or badly typed seat refuses the whole message, since without it
// nothing would be left to apply. Seat -1 is a proper value, not a sign of failure.
TEST(Readers, SeatChangeNeedsBothIdAndSeat) {
    struct Case {
        const char* json;
        std::optional<SeatChange> want;
    } cases[] = {
        {R"({"id":1,"seat":2})", SeatChange{1, 2}},
        {R"({"id":1,"seat":-1})", SeatChange{1, -1}},
        {R"({"id":1})", std::nullopt},
        {R"({"seat":2})", std::nullopt},
        {R"({"id":1,"seat":"2"})", std::nullopt},
        {R"({"id":1.5,"seat":2})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(readSeat(obj(c.json))), show(c.want)) << c.json;
}

// Two kinds of no have to stay apart: nullopt means the message is not a mute order, false means
// it is one that switches muting off. Act is compared exactly, so MUTE is not mute. Just a JSON
// true switches it on; 1 and "true" read as false.
TEST(Readers, ForcedOnlyForMuteAndDefaultsToOff) {
    struct Case {
        const char* json;
        std::optional<bool> want;
    } cases[] = {
        {R"({"act":"mute","v":true})", true},
        {R"({"act":"mute","v":false})", false},
        {R"({"act":"mute"})", false},
        {R"({"act":"mute","v":"true"})", false},
        {R"({"act":"mute","v":1})", false},
        {R"({"act":"kick","v":true})", std::nullopt},
        {R"({"act":"MUTE","v":true})", std::nullopt},
        {R"({"act":["mute"],"v":true})", std::nullopt},
        {R"({"v":true})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readForced(obj(c.json)), c.want) << c.json;
}

// Returns a plain int, with -1 for a seat that is missing or not an integer, the same value that
// stands for no seat in a member. Seat 0 is a real seat, so the result must not be tested for
// being nonzero.
TEST(Readers, SeatedDefaultsToStanding) {
    struct Case {
        const char* json;
        int want;
    } cases[] = {
        {R"({"seat":3})", 3},    {R"({"seat":0})", 0},    {R"({})", -1},
        {R"({"seat":"3"})", -1}, {R"({"seat":2.5})", -1}, {R"({"seat":null})", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(readSeated(obj(c.json)), c.want) << c.json;
}

// The link only has to be a string; it is not checked to be a URL, as L shows. A ttl or uses that
// is missing or no integer becomes 300 or 1, each on its own. Integers pass unchanged, including 0
// and -1 uses, so a user of the result must cope with those.
TEST(Readers, InviteNeedsAStringLink) {
    struct Case {
        const char* json;
        std::optional<Invite> want;
    } cases[] = {
        {R"({"link":"https://h/i/abc","ttl":600,"uses":0})",
         Invite{QStringLiteral("https://h/i/abc"), 600, 0}},
        {R"({"link":"L","uses":-1})", Invite{QStringLiteral("L"), 300, -1}},
        {R"({"link":"L"})", Invite{QStringLiteral("L"), 300, 1}},
        {R"({"link":"L","ttl":"600","uses":true})", Invite{QStringLiteral("L"), 300, 1}},
        {R"({"link":"L","ttl":60.5,"uses":2.5})", Invite{QStringLiteral("L"), 300, 1}},
        {R"({"ttl":600})", std::nullopt},
        {R"({"link":5})", std::nullopt},
        {R"({"link":null,"ttl":60})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(readInvite(obj(c.json))), show(c.want)) << c.json;
}

// Reading an error cannot fail: an empty object still yields a text to show. The login flag is set
// by a JSON true alone, so "yes" or 1 does not send the user to log in.
TEST(Readers, ErrorDefaultsMessageAndLogin) {
    struct Case {
        const char* json;
        QString msg;
        bool needLogin;
    } cases[] = {
        {R"({"msg":"房间已满","need_login":true})", QString::fromUtf8("房间已满"), true},
        {R"({"msg":"密码错误"})", QString::fromUtf8("密码错误"), false},
        {R"({"need_login":true})", QString::fromUtf8("进房失败"), true},
        {R"({})", QString::fromUtf8("进房失败"), false},
        {R"({"msg":5,"need_login":"yes"})", QString::fromUtf8("进房失败"), false},
        {R"({"msg":null,"need_login":1})", QString::fromUtf8("进房失败"), false},
    };
    for (const auto& c : cases) {
        const RoomError e = readError(obj(c.json));
        EXPECT_EQ(str(e.msg), str(c.msg)) << c.json;
        EXPECT_EQ(e.needLogin, c.needLogin) << c.json;
    }
}

// A string msg wins over the text for the type, whatever the type is. The types closed and
// no_quota share the text of dissolved, so five types have three default texts. A msg that is null
// or a number is ignored and the default is used.
TEST(Readers, EndingTextPrefersMsgElseTheTypesDefault) {
    const QString kicked = QString::fromUtf8("你被房主移出了房间");
    const QString signout = QString::fromUtf8("账号在另一处登录了，本机已退出");
    const QString dissolved = QString::fromUtf8("房主已离开，房间已解散");
    struct Case {
        const char* json;
        QString want;
    } cases[] = {
        {R"({"t":"kicked"})", kicked},
        {R"({"t":"signout"})", signout},
        {R"({"t":"dissolved"})", dissolved},
        {R"({"t":"closed"})", dissolved},
        {R"({"t":"no_quota"})", dissolved},
        {R"({"t":"kicked","msg":"违规发言"})", QString::fromUtf8("违规发言")},
        {R"({"t":"no_quota","msg":"流量已用完"})", QString::fromUtf8("流量已用完")},
        {R"({"t":"kicked","msg":5})", kicked},
        {R"({"t":"signout","msg":null})", signout},
    };
    for (const auto& c : cases) EXPECT_EQ(str(endingText(obj(c.json))), str(c.want)) << c.json;
}

// These are compared as text, which also pins the key order and the absence of spaces. An uses of
// 0 is written out like any other number, not left out as if it were unset.
TEST(Writers, FixedMessagesAreExact) {
    EXPECT_EQ(str(heartbeatText()), R"({"t":"ping"})");
    EXPECT_EQ(str(dissolveText()), R"({"t":"close"})");
    EXPECT_EQ(str(inviteRequestText(300, 1)), R"({"t":"inv","ttl":300,"uses":1})");
    EXPECT_EQ(str(inviteRequestText(3600, 0)), R"({"t":"inv","ttl":3600,"uses":0})");
}

// An unset value leaves "v" out of the message altogether instead of sending null, while false is
// sent. The case with a quote and a backslash in the action checks that strings go through JSON
// escaping and aren't pasted in.
TEST(Writers, HostControlAndRemovalAreCompactObjects) {
    struct Case {
        QString text;
        const char* want;
    } cases[] = {
        {hostControlText(QStringLiteral("mute"), 7, true),
         R"({"t":"ctl","act":"mute","id":7,"v":true})"},
        {hostControlText(QStringLiteral("mute"), 7, false),
         R"({"t":"ctl","act":"mute","id":7,"v":false})"},
        {hostControlText(QStringLiteral("mute"), 7, std::nullopt),
         R"({"t":"ctl","act":"mute","id":7})"},
        {hostControlText(QStringLiteral("a\"b\\"), 0, std::nullopt),
         R"({"t":"ctl","act":"a\"b\\","id":0})"},
        {removalText(3), R"({"t":"kick","id":3})"},
        {removalText(123456), R"({"t":"kick","id":123456})"},
    };
    for (const auto& c : cases) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(c.text.toUtf8(), &err);
        EXPECT_EQ(err.error, QJsonParseError::NoError) << str(c.text);
        EXPECT_TRUE(doc.isObject()) << str(c.text);
        // Compared as parsed objects because equality of QJsonObject doesn't depend on key order;
        // the writers are free to emit the keys in another order than the one written in the
        // table.
        EXPECT_EQ(doc.object(), obj(c.want)) << str(c.text);
        // None of the values in the table holds a space, so one found here can come just from
        // indented output or from gaps between the tokens.
        for (const QChar ch : c.text) EXPECT_FALSE(ch.isSpace()) << str(c.text);
    }
}

}  // namespace pl

namespace pl {
namespace {

// The count is of repetitions, not of UTF-16 units: 12 repeats of a 15-unit emoji give a string of
// size 180.
QString repeated(const QString& unit, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// A single UTF-16 unit, which is why a cut name keeps at most 255 units of the original and still
// fits a bound of 256.
const QString kEllipsis = QString(QChar(0x2026));

}  // namespace

// The bound counts UTF-16 units, the ellipsis included. The cut prefers the end of a whole
// character: with 254 letters and an emoji, unit 255 is half of a pair, so the result stops at
// 254. Only when the first character alone is too long is it cut between code points: 2 units of
// script and 126 marks of 2 make 254, and a further mark would end at 256 and leave no room for
// the ellipsis.
TEST(Names, OverLongNamesAreCutAtACharacterBoundary) {
    const QString acute = QString(QChar(0x0301));                  // combining mark
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");   // one surrogate pair
    const QString script = QString::fromUtf8("\xF0\x9D\x92\x9C");  // astral letter
    const QString stem = QString::fromUtf8("\xF0\x9D\x85\xA5");    // astral combining mark
    // Woman, skin tone, ZWJ, heart, VS16, ZWJ, kiss, ZWJ, man, skin tone: 15 units, one character.
    const QString kiss = QString::fromUtf8(
        "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D"
        "\xF0\x9F\x92\x8B\xE2\x80\x8D\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBF");
    // Checks the byte string above: a mistyped byte would decode to replacement characters and the
    // emoji cases would then test something else.
    ASSERT_EQ(kiss.size(), 15);
    const QString x255 = repeated("x", 255);
    struct Case {
        const char* what;
        QString name;
        QString want;
    } cases[] = {
        {"short", QString::fromUtf8("小红"), QString::fromUtf8("小红")},
        {"exactly the bound", repeated("y", 256), repeated("y", 256)},
        {"one over", repeated("y", 257), repeated("y", 255) + kEllipsis},
        {"twelve of the longest emoji", repeated(kiss, 12), repeated(kiss, 12)},
        {"an emoji across the cut", repeated("x", 254) + smile + "zz",
         repeated("x", 254) + kEllipsis},
        {"marks after the cut stay with their letter", repeated("x", 254) + "e" + acute + acute,
         repeated("x", 254) + kEllipsis},
        // Twelve letters under 20,000 marks each: 240,012 units, one per
        // character as far as the cut can see, so code points decide.
        {"twelve characters of 240,012 units", repeated("x" + repeated(acute, 20000), 12),
         "x" + repeated(acute, 254) + kEllipsis},
        {"one character whose cut falls inside a pair", script + repeated(stem, 200),
         script + repeated(stem, 126) + kEllipsis},
        {"first character alone fills the bound", x255 + "x" + repeated(acute, 10),
         x255 + kEllipsis},
    };
    for (const auto& c : cases) {
        // Many of the names differ just at their far end or run to thousands of units, so a
        // failure is identified by the case's label.
        SCOPED_TRACE(c.what);
        const QString got = boundedName(c.name);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), kMaxNameUnits);
        // None of the inputs holds U+FFFD, so finding one means that the cut went through text and
        // back with half a character.
        EXPECT_FALSE(got.contains(QChar(0xFFFD)));
        const QList<uint> points = got.toUcs4();  // a lone surrogate reads as U+FFFD
        EXPECT_FALSE(points.contains(0xFFFD));
    }
}

// The cut has to be made in the readers, since users of the messages take the names as they come.
// Three paths bring a name in: our own in the welcome, those of its peers and that of a later
// join. Each must apply it.
TEST(Names, MemberAndWelcomeNamesArriveCut) {
    // One letter under 240,011 marks is a single character for a reader, so the limit on its size
    // can't come from counting characters.
    const QString huge = "x" + repeated(QString(QChar(0x0301)), 240011);
    ASSERT_EQ(huge.size(), 240012);
    const QJsonObject peer{{"id", 3}, {"name", huge}};
    const QJsonObject welcome{
        {"t", "welcome"}, {"id", 1}, {"name", huge}, {"peers", QJsonArray{peer}}};
    AvatarBook book;
    const Welcome w = readWelcome(welcome, book);
    ASSERT_TRUE(w.name);
    ASSERT_EQ(w.peers.size(), 1);
    const auto joined = readJoin(QJsonObject{{"t", "join"}, {"peer", peer}});
    ASSERT_TRUE(joined);
    for (const QString& name : {*w.name, w.peers[0].name, joined->name}) {
        EXPECT_EQ(name.size(), kMaxNameUnits);
        // Without the ellipsis the rest must be an unchanged beginning of the name: 255 units
        // here, the letter and 254 marks.
        EXPECT_TRUE(huge.startsWith(name.chopped(1)));
        EXPECT_TRUE(name.endsWith(kEllipsis));
    }
}

// The hash is taken over the picture's text as it stands in the message, not over decoded image
// data. Eight of the digest's 32 bytes give 16 hex digits. Both ends have to agree on this
// exactly, or no picture would be found by its hash.
TEST(AvatarHashes, FirstEightBytesOfSha256AsLowercaseHex) {
    EXPECT_EQ(avatarHash(""), "e3b0c44298fc1c14");
    EXPECT_EQ(avatarHash("abc"), "ba7816bf8f01cfea");
}

namespace {

// An unset argument leaves its key out, while an empty string is written as one. The difference
// matters below, where an absent picture and an empty one with a known hash are separate cases.
QJsonObject withPicture(int id, std::optional<QString> av, std::optional<QString> avh) {
    QJsonObject o{{"id", id}};
    if (av) o.insert("av", *av);
    if (avh) o.insert("avh", *avh);
    return o;
}

// The number makes each picture's text, and so its hash, different. The text is padded to exactly
// size characters unless the start is already longer, where the maximum keeps the padding from
// going negative.
QString picture(int n, qsizetype size = 64) {
    const QString s = QStringLiteral("iVBORw0KGgo%1").arg(n);
    return s + QString(std::max<qsizetype>(0, size - s.size()), QLatin1Char('A'));
}

}  // namespace

// The order of the peers matters, because the book fills while the list is read. Peer 1 brings a
// in full, so peer 2 can name it by hash. Peer 4's copy of b fails its hash and is dropped, so
// peer 5 finds nothing under b's true hash. Peer 6 has no hash to check, and its picture is taken
// as sent. Hashes match in either letter case, as peer 7 shows.
TEST(AvatarHashes, PicturesSentOnceAreFilledInByHashOnTheSameConnection) {
    const QString a = picture(1), b = picture(2), own = picture(3);
    const QString ha = avatarHash(a), hb = avatarHash(b);
    const QJsonObject first{
        {"t", "welcome"},
        {"id", 9},
        {"av", own},
        {"peers",
         QJsonArray{
             withPicture(1, a, ha),                       // in full, first time
             withPicture(2, std::nullopt, ha),            // the same picture, by hash
             withPicture(3, std::nullopt, std::nullopt),  // no picture
             withPicture(4, b, avatarHash("other")),      // does not match its hash
             withPicture(5, std::nullopt, hb),            // never sent in full
             withPicture(6, b, std::nullopt),             // a service that sends no hashes
             withPicture(7, std::nullopt, ha.toUpper()),
         }},
    };
    AvatarBook book;
    const Welcome w = readWelcome(first, book);
    QStringList pictures;
    for (const MemberInfo& m : w.peers) pictures << m.av;
    // Joined into one string so that a failure shows all seven pictures side by side; the bar
    // occurs in none of them.
    EXPECT_EQ(pictures.join('|'), (QStringList{a, a, "", "", "", b, a}).join('|'));
    EXPECT_EQ(w.av, own);

    // These joins run one after another on the book that the welcome filled, so a case also
    // notices damage done by an earlier one: if the mismatching b had been stored under the hash
    // of a, the later case with an empty picture would get b. Our own picture is known too, though
    // it came without a hash.
    struct Later {
        const char* what;
        QJsonObject peer;
        QString want;
    } later[] = {
        {"known by hash", withPicture(8, std::nullopt, ha), a},
        {"our own picture by hash", withPicture(8, std::nullopt, avatarHash(own)), own},
        {"a mismatch falls back to the hash's known picture", withPicture(8, b, ha), a},
        {"a mismatching picture was not kept", withPicture(8, std::nullopt, avatarHash("other")),
         ""},
        {"an empty picture with a known hash", withPicture(8, "", ha), a},
        {"a hash that is not a string", QJsonObject{{"id", 8}, {"avh", 5}}, ""},
    };
    for (const auto& c : later) {
        const auto m = readJoin(QJsonObject{{"t", "join"}, {"peer", c.peer}}, book);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->av, c.want) << c.what;
    }

    // A new connection starts with nothing known.
    readWelcome(QJsonObject{{"t", "welcome"}, {"id", 10}}, book);
    // The second welcome carries no pictures, so a count of 0 proves that readWelcome emptied the
    // book before reading. It must be called with the book once per connection, and ahead of the
    // joins that rely on it.
    EXPECT_EQ(book.count(), 0);
    // This hash was resolved a moment ago. It now gives a member with an empty picture, not a
    // refused join: an unknown hash costs just the picture.
    const auto m =
        readJoin(QJsonObject{{"t", "join"}, {"peer", withPicture(1, std::nullopt, ha)}}, book);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->av, "");
}

// Without a book there is nowhere to look up a hash, so a hash alone gives no picture. The check
// is the same as with one: a picture that doesn't match the hash beside it is dropped, and one
// without a hash is accepted.
TEST(AvatarHashes, WithoutABookAPictureMustStillMatchItsHash) {
    const QString a = picture(1), b = picture(2);
    struct Case {
        QJsonObject member;
        QString want;
    } cases[] = {
        {withPicture(1, a, avatarHash(a)), a},
        {withPicture(1, a, avatarHash(b)), ""},
        {withPicture(1, a, std::nullopt), a},
        {withPicture(1, std::nullopt, avatarHash(a)), ""},
    };
    for (const auto& c : cases) {
        const auto m = readMember(c.member);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->av, c.want);
    }
}

// The book has two limits, on the number of pictures and on their total characters, and both push
// out the picture whose last use is longest ago. A later message may name a forgotten picture by
// hash; it then resolves to an empty string, like one that was never sent.
TEST(AvatarHashes, TheBookForgetsTheLeastRecentlyUsedBeyondItsBounds) {
    AvatarBook book;
    const QString first = picture(0);
    const QString kept = picture(1);
    book.remember(first);
    book.remember(kept);
    // Starts at 2 because pictures 0 and 1 are already in, which brings the count exactly to the
    // limit without pushing anything out.
    for (int i = 2; i < AvatarBook::kMaxPictures; ++i) book.remember(picture(i));
    EXPECT_EQ(book.count(), AvatarBook::kMaxPictures);
    // Using one makes it the newest.
    EXPECT_EQ(book.resolve(withPicture(1, std::nullopt, avatarHash(kept))), kept);
    // One past the limit, so one picture has to go. Picture 0 was stored first and not used since,
    // so it is the one, and the count stays where it was.
    book.remember(picture(1000));
    EXPECT_EQ(book.count(), AvatarBook::kMaxPictures);
    EXPECT_EQ(book.resolve(withPicture(1, std::nullopt, avatarHash(first))), "");
    EXPECT_EQ(book.resolve(withPicture(1, std::nullopt, avatarHash(kept))), kept);

    // Large pictures are bounded by their total size as well: two of these
    // fit, a third does not.
    AvatarBook big;
    // The smallest size of which three exceed the limit. If the limit were 300 characters, it
    // would be 101: two take 202, three would take 303.
    const qsizetype size = AvatarBook::kMaxChars / 3 + 1;
    // Pictures 0 and 1 fit together. Storing 2 pushes out 0, and storing 3 pushes out 1, so 2 and
    // 3 are left, far below the limit on the count.
    for (int i = 0; i < 4; ++i) big.remember(picture(i, size));
    EXPECT_EQ(big.count(), 2);
    EXPECT_EQ(big.resolve(withPicture(1, std::nullopt, avatarHash(picture(3, size)))),
              picture(3, size));
    EXPECT_EQ(big.resolve(withPicture(1, std::nullopt, avatarHash(picture(1, size)))), "");
}

}  // namespace pl
