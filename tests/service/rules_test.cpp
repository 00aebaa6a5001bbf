#include <gtest/gtest.h>

#include <QJsonObject>

#include "Accounts.h"
#include "Http.h"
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
    EXPECT_EQ(jsonInt(QJsonValue(7)), 7);
    EXPECT_EQ(jsonInt(QJsonValue(-1)), -1);
    EXPECT_FALSE(jsonInt(QJsonValue(1.5)));
    EXPECT_FALSE(jsonInt(QJsonValue("7")));
    EXPECT_FALSE(jsonInt(QJsonValue(true)));
    EXPECT_FALSE(jsonInt(QJsonValue(1e12)));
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
