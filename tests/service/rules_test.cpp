#include <gtest/gtest.h>

#include <QJsonObject>

#include "Accounts.h"
#include "FrontConnection.h"
#include "Http.h"
#include "Profile.h"
#include "RoomRules.h"

using namespace pls;

namespace {
QByteArray frame(int code, int rate, int bodyBytes) {
    QByteArray f(2 + bodyBytes, '\0');
    f[0] = static_cast<char>(code);
    f[1] = static_cast<char>(rate);
    return f;
}
}  // namespace

TEST(FrameAdmission, OnlyWholeFramesOfKnownFormatAndRatePass) {
    struct Case {
        QByteArray f;
        bool ok;
    } cases[] = {
        {frame(1, 1, 960 * 6), true},    {frame(0, 0, 882 * 4), true},
        {frame(2, 2, 8), true},          {frame(3, 2, 1920 * 16), true},
        {frame(3, 2, 2047 * 16), true},   // 32,754 bytes: under the cap
        {frame(3, 2, 2048 * 16), false},  // 32,770 bytes: over it
        {frame(1, 1, 0), false},         {frame(1, 1, 7), false},
        {frame(4, 1, 8), false},         {frame(255, 1, 16), false},
        {frame(1, 3, 6), false},         {QByteArray(1, '\1'), false},
        {QByteArray(), false},           {frame(2, 0, 32768), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validOutboundFrame(c.f), c.ok) << c.f.size();
}

TEST(Seats, OwnerTakesSeatZeroOthersTheLowestFreeSeat) {
    struct Case {
        bool owner;
        std::vector<int> taken;
        int seat;
    } cases[] = {
        {true, {}, 0},
        {false, {}, 1},
        {false, {0, 1, 2}, 3},
        {false, {0, 2}, 1},
        {true, {0}, 1},
        {false, {0, 1, 2, 3, 4, 5, 6, 7, 8}, -1},
        {false, {1, 2, 3, 4, 5, 6, 7, 8}, -1},  // seat 0 stays the owner's
    };
    for (const auto& c : cases) EXPECT_EQ(pickSeat(c.owner, c.taken), c.seat);
}

TEST(JoinRequest, ReadsAndBoundsTheQuery) {
    QUrlQuery q("room=%20a%26b%3Dc%20&pw=p%2Bw&name=&dev=mac-x&v=3&cap=50&uid=&token=");
    JoinRequest r = readJoinRequest(q);
    EXPECT_EQ(r.room, "a&b=c");
    EXPECT_EQ(r.pw, "p+w");
    EXPECT_EQ(r.cap, 20);
    EXPECT_TRUE(r.error.isEmpty());
    EXPECT_TRUE(readJoinRequest(QUrlQuery("room=%20%20&pw=")).error.size() > 0);
    EXPECT_TRUE(readJoinRequest(QUrlQuery("room=" + QString(65, 'x'))).error.size() > 0);
    EXPECT_EQ(readJoinRequest(QUrlQuery("room=a&cap=1")).cap, 2);
    EXPECT_EQ(readJoinRequest(QUrlQuery("room=a&cap=x")).cap, 20);
    EXPECT_EQ(readJoinRequest(QUrlQuery("room=a&name=" + QString(40, 'n'))).name.size(), 32);
    const QString guest = guestNickname(12345);
    EXPECT_GE(guest.size(), 3);
    EXPECT_GT(guest[0].unicode(), 0x4e00);  // a CJK character
}

TEST(JsonNumbers, OnlyIntegralNumbersCount) {
    EXPECT_EQ(wire::readInt(QJsonValue(7)), 7);
    EXPECT_EQ(wire::readInt(QJsonValue(-1)), -1);
    EXPECT_FALSE(wire::readInt(QJsonValue(1.5)));
    EXPECT_FALSE(wire::readInt(QJsonValue("7")));
    EXPECT_FALSE(wire::readInt(QJsonValue(true)));
    EXPECT_FALSE(wire::readInt(QJsonValue(1e12)));
    const InviteAsk a = readInviteAsk(QJsonObject{{"ttl", 5}, {"uses", -3}});
    EXPECT_EQ(a.ttl, 60);
    EXPECT_EQ(a.uses, 0);
    const InviteAsk d = readInviteAsk(QJsonObject{{"ttl", "x"}});
    EXPECT_EQ(d.ttl, 300);
    EXPECT_EQ(d.uses, 1);
}

TEST(LoginThrottleTest, LocksAnAccountAfterFiveFailuresForTheWindow) {
    LoginThrottle t;
    for (int i = 0; i < LoginThrottle::kPerAccount; ++i) {
        EXPECT_EQ(t.wait("alice", "10.0.0.1", 1000), 0);
        t.failed("alice", "10.0.0.1", 1000);
    }
    EXPECT_GT(t.wait("alice", "10.0.0.2", 2000), 0);  // from any address
    EXPECT_EQ(t.wait("bob", "10.0.0.2", 2000), 0);
    EXPECT_EQ(t.wait("alice", "10.0.0.2", 1000 + LoginThrottle::kWindowMs + 1), 0);

    LoginThrottle a;
    for (int i = 0; i < LoginThrottle::kPerAddress; ++i)
        a.failed(QString::number(i), "10.9.9.9", 0);
    EXPECT_GT(a.wait("someone-new", "10.9.9.9", 10), 0);
    a.succeeded("0");
    EXPECT_EQ(a.wait("0", "10.1.1.1", 10), 0);
}

TEST(HttpHead, ParsesRequestsAndRejectsGarbage) {
    auto r =
        parseRequestHead("GET /i/ab%20c?x=1&y=%E4%B8%AD HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/i/ab c");
    EXPECT_EQ(r->query.queryItemValue("y", QUrl::FullyDecoded), QString::fromUtf8("中"));
    EXPECT_EQ(r->header("host"), "h");
    EXPECT_TRUE(r->wantsWebSocket());
    for (const char* bad :
         {"", "GET", "GET / SMTP/1.0", "GET nopath HTTP/1.1", "GET / HTTP/1.1\r\nNoColon"})
        EXPECT_FALSE(parseRequestHead(bad)) << bad;
}

namespace {
QString u8(const char* s) {
    return QString::fromUtf8(s);
}
// `base` followed by `marks` combining acute accents: one character on screen.
QString stacked(const QString& base, int marks) {
    return base + QString(marks, QChar(0x0301));
}
}  // namespace

TEST(DisplayNames, BoundedByCharactersAndCodeUnits) {
    const QString family = u8("👨‍👩‍👧‍👦");  // 11 code units, one character
    const QString couple = u8("👩🏻‍❤️‍💋‍👨🏼");  // 15 code units
    struct Case {
        QString name;
        int maxChars;
        NameFault fault;
    } cases[] = {
        {"Alice", 12, NameFault::None},
        {u8("一二三四五六七八九十一二"), 12, NameFault::None},
        {u8("一二三四五六七八九十一二三"), 12, NameFault::TooLong},
        {family.repeated(12), 12, NameFault::None},
        {couple.repeated(12), 12, NameFault::None},
        {couple.repeated(13), 12, NameFault::TooLong},
        {stacked("a", 12 * kNameUnitsPerChar - 1), 12, NameFault::None},  // just within
        {stacked("a", 12 * kNameUnitsPerChar), 12, NameFault::TooLong},
        {stacked("a", 20000).repeated(12), 12, NameFault::TooLong},  // 12 on screen
        {stacked("e", 1).repeated(64), 64, NameFault::None},
        {stacked("e", 1).repeated(65), 64, NameFault::TooLong},
        {"", 12, NameFault::Empty},
        {"a\nb", 12, NameFault::Control},
        {"a\tb", 12, NameFault::Control},
        {u8("a\u202eb"), 12, NameFault::Control},  // direction override
        {u8("a\u200bb"), 12, NameFault::Control},  // zero-width space
        {u8("a\u2028b"), 12, NameFault::Control},
        {QString(QChar(0xd83d)) + "x", 12, NameFault::Invalid},  // lone surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(nameFault(c.name, c.maxChars), c.fault)
            << c.name.left(20).toStdString() << " (" << c.name.size() << " units)";
}

TEST(DisplayNames, NicknameOfManyCodeUnitsIsRefused) {
    QString why;
    EXPECT_FALSE(checkNick(stacked("a", 20000).repeated(12), &why));  // 240,012 units
    EXPECT_EQ(why, u8("昵称最多 12 个字"));
    EXPECT_EQ(checkNick(u8("  小明👨‍👩‍👧  "), &why), u8("小明👨‍👩‍👧"));
}

TEST(DisplayNames, GuestNamesAreTidiedAndCut) {
    const QString smile = u8("😀");
    struct Case {
        QString in, out;
    } cases[] = {
        {"  Bob  ", "Bob"},
        {u8("a\u202eb\nc\u0007d"), "abcd"},
        {smile.repeated(40), smile.repeated(32)},  // never half a surrogate pair
        {QString(40, 'n'), QString(32, 'n')},
        {u8("我") + stacked("a", 5000) + "b", u8("我")},  // the stack would not fit
        {"ok" + QString(QChar(0xdc00)), "ok"},
        {stacked("a", 3000), ""},
        {u8("\u200d👍"), u8("\u200d👍")},  // joiners are part of emoji
    };
    for (const Case& c : cases) {
        const QString got = tidyName(c.in, wire::kMaxGuestNameChars);
        EXPECT_EQ(got, c.out) << c.in.left(20).toStdString();
        EXPECT_LE(got.size(), wire::kMaxGuestNameChars * kNameUnitsPerChar);
    }
}

TEST(JoinRequest, RoomNamesWithinLimitsAndWithoutControls) {
    auto error = [](const QString& room) {
        QUrlQuery q;
        q.addQueryItem("room", QString::fromLatin1(QUrl::toPercentEncoding(room)));
        return readJoinRequest(q).error;
    };
    EXPECT_EQ(error(u8("字").repeated(64)), QString());
    EXPECT_EQ(error(stacked("e", 1).repeated(64)), QString());  // 128 units, 64 characters
    EXPECT_EQ(error(u8("字").repeated(65)), u8("房间名不对（1 到 64 个字）"));
    EXPECT_EQ(error(stacked("e", 2000)), u8("房间名不对（1 到 64 个字）"));
    EXPECT_EQ(error("a\nb"), u8("房间名不能含有控制字符或换行"));
    EXPECT_EQ(error(u8("a\u202eb")), u8("房间名不能含有控制字符或换行"));
}

TEST(SendBudget, RealAudioPassesAndFloodsAreCut) {
    // 64-bit float stereo, the largest samples, in every frame length a
    // client may choose, for a simulated ten minutes: long past the burst,
    // also from a sound card running 3% fast and at 44.1 kHz, whose 2.5 ms
    // frames round down to 110 samples and come 401 times a second.
    struct Pace {
        int rate, framesPerSecond;
        double speed;
    };
    const Pace paces[] = {{96000, 50, 1.0},    {96000, 100, 1.0},  {96000, 200, 1.0},
                          {96000, 400, 1.0},   {96000, 400, 1.03}, {96000, 50, 1.03},
                          {44100, 400, 1.03}};
    for (const Pace& p : paces) {
        SendBudget b;
        const int samples = p.rate / p.framesPerSecond;
        const qint64 size = 2 + samples * 16;
        const double periodUs = 1e6 * samples / p.rate / p.speed;
        int refused = 0;
        for (double us = 0; us < 600e6; us += periodUs) refused += !b.admit(size, qint64(us / 1000));
        EXPECT_EQ(refused, 0) << p.rate << " Hz, " << p.framesPerSecond << " frames/s, clock x"
                              << p.speed;
    }
    {
        // After a two-second stall the client sends what piled up at once.
        SendBudget b;
        const qint64 size = 2 + 96 * 5 * 16;
        int refused = 0;
        for (qint64 t = 0; t < 10000; t += 5)
            refused += !b.admit(size, t < 4000 || t >= 6000 ? t : 6000);
        EXPECT_EQ(refused, 0);
    }
    {
        // 32 KiB frames, 5,000 a second, for ten seconds.
        SendBudget b;
        const qint64 size = 32754;
        double passed = 0;
        int sent = 0;
        for (qint64 us = 0; us < 10'000'000; us += 200, ++sent)
            if (b.admit(size, us / 1000)) passed += size;
        EXPECT_LE(passed, SendBudget::kBytesPerSecond * (10 + SendBudget::kBurstSeconds));
        EXPECT_GE(passed, SendBudget::kBytesPerSecond * 10);  // what real audio needs
        EXPECT_GT(sent, 10 * passed / size);                  // most were dropped
    }
    {
        // Tiny frames: the message count is the limit.
        SendBudget b;
        int passed = 0;
        for (qint64 us = 0; us < 10'000'000; us += 500) passed += b.admit(6, us / 1000);
        EXPECT_GE(passed, 250 * 10);
        EXPECT_LE(passed, SendBudget::kMessagesPerSecond * (10 + SendBudget::kBurstSeconds));
    }
}

TEST(PasswordThrottleTest, PerAddressAndPerRoomBackstop) {
    const QHostAddress a("10.0.0.1"), b("10.0.0.2");
    PasswordThrottle t;
    for (int i = 0; i < PasswordThrottle::kPerAddress; ++i) {
        EXPECT_EQ(t.wait("r", a, 1000), 0);
        t.failed("r", a, 1000);
    }
    EXPECT_GT(t.wait("r", a, 2000), 0);
    EXPECT_GT(t.wait("other", a, 2000), 0);  // counted over all rooms
    EXPECT_EQ(t.wait("r", b, 2000), 0);
    EXPECT_EQ(t.wait("r", a, 1000 + PasswordThrottle::kWindowMs), 0);

    // The same host by another spelling, and IPv6 neighbours in one /64.
    PasswordThrottle s;
    for (int i = 0; i < PasswordThrottle::kPerAddress; ++i) {
        s.failed("r", QHostAddress("::ffff:10.0.0.7"), 0);
        s.failed("r", QHostAddress(QString("2001:db8:1:2::%1").arg(i + 1)), 0);
    }
    EXPECT_GT(s.wait("r", QHostAddress("10.0.0.7"), 1), 0);
    EXPECT_GT(s.wait("r", QHostAddress("2001:db8:1:2:ffff::9"), 1), 0);
    EXPECT_EQ(s.wait("r", QHostAddress("2001:db8:1:3::1"), 1), 0);

    // Guesses spread over many addresses trip the room's backstop: addresses
    // that failed are held back, one that has not failed still gets in, and
    // other rooms are untouched.
    PasswordThrottle r;
    for (int i = 0; i < PasswordThrottle::kPerRoom; ++i)
        r.failed("r", QHostAddress(QString("10.1.%1.%2").arg(i / 200).arg(i % 200 + 1)), 0);
    EXPECT_GT(r.wait("r", QHostAddress("10.1.0.1"), 10), 0);
    EXPECT_EQ(r.wait("r", QHostAddress("10.2.0.1"), 10), 0);
    EXPECT_EQ(r.wait("q", QHostAddress("10.1.0.2"), 10), 0);
    EXPECT_EQ(r.wait("r", QHostAddress("10.1.0.1"), PasswordThrottle::kWindowMs), 0);
}

TEST(PasswordThrottleTest, TrackingStaysBoundedUnderManyAddresses) {
    PasswordThrottle t;
    // Far more addresses than are tracked: the newest are still counted.
    const int n = PasswordThrottle::kMaxTracked + 500;
    for (int i = 0; i < n; ++i) t.failed("r", QHostAddress(quint32(0x0b000000 + i)), i);
    const QHostAddress last(quint32(0x0b000000 + n - 1));
    for (int i = 1; i < PasswordThrottle::kPerAddress; ++i) t.failed("x", last, n);
    EXPECT_GT(t.wait("x", last, n + 1), 0);
}

// New connections from an address that already holds several are paced, so
// hundreds of handshakes never arrive at once; an address holding few, and
// one that gives its connections back, is never held up.
TEST(ConnectionPacing, BurstsFromBusyAddressesAreCutAndSmallHoldersPass) {
    pls::FrontLimits limits;
    limits.maxConnections = 100000;
    limits.maxPerAddress = 100000;
    pls::ConnectionTable table(limits);
    const int few = pls::ConnectionTable::kFewPerAddress;
    const int burst = int(pls::ConnectionTable::kPacedBurst);
    int admitted = 0;
    for (int i = 0; i < few + burst + 200; ++i) admitted += table.admit("10.0.0.1") ? 1 : 0;
    // The burst, plus at most what refilled while the loop ran.
    EXPECT_GE(admitted, few + burst);
    EXPECT_LE(admitted, few + burst + 10);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(table.admit("10.0.0.2")) << "an address holding few was paced";
        table.release("10.0.0.2");
    }
}

// Only a trusted proxy names the client, and only by what it saw itself.
TEST(ForwardedClient, BelievedOnlyFromTrustedProxies) {
    const QList<QHostAddress> proxies{QHostAddress("127.0.0.1"), QHostAddress("10.0.0.9")};
    struct Case {
        const char* peer;
        QByteArray header;
        const char* client;
    } cases[] = {
        {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7"},  // dual-stack peer
        {"127.0.0.1", "1.2.3.4, 203.0.113.7", "203.0.113.7"},  // the client wrote 1.2.3.4
        {"127.0.0.1", "203.0.113.7, 10.0.0.9", "203.0.113.7"},  // through two of ours
        {"127.0.0.1", " [2001:db8::5] ", "2001:db8::5"},
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "unknown", "127.0.0.1"},
        {"127.0.0.1", "10.0.0.9", "127.0.0.1"},
        {"198.51.100.2", "203.0.113.7", "198.51.100.2"},  // a client cannot claim another
    };
    for (const Case& c : cases)
        EXPECT_EQ(forwardedClient(QHostAddress(c.peer), c.header, proxies), QHostAddress(c.client))
            << c.peer << " / " << c.header.constData();
}

// A proxy carries everyone's connections: no per-address limit or pacing for
// it, while the overall limit still holds.
TEST(ConnectionPacing, TrustedProxiesAreLimitedOnlyByTheTotal) {
    pls::FrontLimits limits;
    limits.maxConnections = 300;
    limits.maxPerAddress = 8;
    limits.trustedProxies = {QHostAddress("127.0.0.1")};
    pls::ConnectionTable table(limits);
    int admitted = 0;
    for (int i = 0; i < 400; ++i) admitted += table.admit("127.0.0.1") ? 1 : 0;
    EXPECT_EQ(admitted, 300);
    table.release("127.0.0.1");
    EXPECT_TRUE(table.admit("127.0.0.1"));
    EXPECT_FALSE(table.admit("10.1.1.1"));
}
