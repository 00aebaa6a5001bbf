// What one side writes, the other reads as it was meant: the client's frame
// writer and join URL against the relay's rules, the client's invite choices
// against the relay's bounds, and the relay's forwarded frame against the
// client's reader.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QUrlQuery>
#include <vector>

#include "FrameCodec.h"
#include "InviteTexts.h"
#include "RoomMessages.h"
#include "RoomProtocol.h"
#include "RoomRules.h"

using namespace pl;

namespace {

QJsonObject parse(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The relay's forwarding: the sender's id, little-endian, in front.
std::vector<uint8_t> forwarded(int senderId, const std::vector<uint8_t>& outbound) {
    std::vector<uint8_t> in(wire::kSenderIdBytes);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(senderId >> (8 * i));
    in.insert(in.end(), outbound.begin(), outbound.end());
    return in;
}

}  // namespace

TEST(Agreement, EveryFrameTheClientWritesIsPassedOnAndReadBack) {
    for (int fmt = 0; fmt < wire::kFormatCount; ++fmt) {
        for (int rateIndex = 0; rateIndex < wire::kRateCount; ++rateIndex) {
            SCOPED_TRACE(testing::Message() << "format " << fmt << ", rate index " << rateIndex);
            const int rate = rateForIndex(rateIndex);
            const auto n = static_cast<std::size_t>(samplesPerFrame(rate));
            const std::vector<float> left(n, 0.25f), right(n, -0.5f);
            const std::vector<uint8_t> out =
                packFrame(left.data(), right.data(), fmt, n, rateIndex);
            EXPECT_TRUE(pls::validOutboundFrame(
                QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()))));

            const std::vector<uint8_t> in = forwarded(wire::kMaxMemberId, out);
            std::vector<float> samples;
            InboundFrame frame;
            ASSERT_EQ(readInbound(in.data(), in.size(), samples, frame), ReadResult::Audio);
            EXPECT_EQ(frame.sender, wire::kMaxMemberId);
            EXPECT_EQ(frame.format, fmt);
            EXPECT_EQ(frame.sampleRate, rate);
            ASSERT_EQ(frame.frames, n);
            EXPECT_NEAR(samples[2 * n - 2], 0.25f, 1e-4f);
            EXPECT_NEAR(samples[2 * n - 1], -0.5f, 1e-4f);
        }
    }
}

TEST(Agreement, TheRelayReadsTheJoinUrlAsTheClientMeantIt) {
    struct Case {
        JoinParams p;
    } cases[] = {
        // Marks that end or split a query value, spaces, non-ASCII text.
        {{"localhost:8443", " a&b=c ", "p+w=&;#%", "小鹿 x", "alice", "t/+=", "host-1"}},
        // A guest: uid and token present and empty.
        {{"localhost:8443", "房间", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        const pls::JoinRequest r = pls::readJoinRequest(QUrlQuery(joinUrl(c.p)));
        EXPECT_EQ(r.error, QString());
        EXPECT_EQ(r.room, c.p.room.trimmed());
        EXPECT_EQ(r.pw, c.p.pw);
        EXPECT_EQ(r.name, c.p.name);
        EXPECT_EQ(r.dev, "mac-" + c.p.devTag);
        EXPECT_EQ(r.uid, c.p.uid);
        EXPECT_EQ(r.token, c.p.token);
        EXPECT_EQ(r.cap, wire::kMaxCapacity);
    }
}

TEST(Agreement, EveryInviteTheClientOffersIsGrantedAsAsked) {
    for (const TtlChoice& ttl : INVITE_TTLS) {
        for (const UsesChoice& uses : INVITE_USES) {
            const QJsonObject ask = parse(inviteRequestText(ttl.seconds, uses.count));
            EXPECT_EQ(messageType(ask), QLatin1StringView(wire::msg::kInvite));
            const pls::InviteAsk granted = pls::readInviteAsk(ask);
            EXPECT_EQ(granted.ttl, ttl.seconds);
            EXPECT_EQ(granted.uses, uses.count);
        }
    }
}
