// Each member's local volume in the mix, and what the render hands the mix
// node and the recorder.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AudioBus.h"
#include "Mixer.h"
#include "Tone.h"

using namespace pl;

namespace {

double gClock = 1000.0;
double testClock() { return gClock; }

struct Tapping : ::testing::Test {
    void SetUp() override {
        gClock = 1000.0;
        mixer.setBufferMode(Mixer::BufferMode::Fixed);  // plays from 40 ms buffered, exactly
    }
    // `frames` frames of a constant from member `id`.
    void send(int64_t id, float x, std::size_t frames = 4800) {
        std::vector<float> v(2 * frames, x);
        mixer.incoming(id, 48000, v.data(), frames);
    }
    void render(std::size_t n) {
        left.assign(n, 7.0f);
        right.assign(n, 7.0f);
        mixer.render(left.data(), right.data(), n);
    }
    Mixer mixer{&testClock};
    std::vector<float> left, right;
};

}  // namespace

TEST_F(Tapping, AMembersVolumeScalesOnlyThatMemberAndGlidesThere) {
    const float a = 0.2f, b = 0.1f, mix = 1.0f / std::sqrt(2.0f);
    struct Case {
        float gain;
        float expected;  // member 5's share after the glide
    };
    for (const Case c : {Case{0.5f, 0.1f}, Case{0.0f, 0.0f}, Case{2.0f, 0.4f}, Case{3.0f, 0.4f},
                         Case{1.0f, 0.2f}}) {
        SCOPED_TRACE(c.gain);
        send(5, a);
        send(6, b);
        render(256);
        const float before = left[255];
        mixer.setMemberGain(5, c.gain);
        EXPECT_FLOAT_EQ(mixer.memberGain(5), std::min(c.gain, Mixer::kMaxMemberGain));
        render(512);
        // No step: the change spreads over the ramp.
        EXPECT_LE(std::fabs(left[0] - before), a * 2 * mix / Mixer::kGainRampFrames + 1e-6f);
        EXPECT_NEAR(left[511], (c.expected + b) * mix, 1e-6f);
        EXPECT_NEAR(right[511], (c.expected + b) * mix, 1e-6f);
        mixer.setMemberGain(5, 1.0f);
        render(512);
        mixer.deactivateAll();
    }
}

TEST_F(Tapping, AVolumeSetBeforeTheMemberIsHeardAppliesFromTheStartUntilCleared) {
    mixer.setMemberGain(9, 0.5f);
    send(9, 0.2f);
    render(256);
    EXPECT_NEAR(left[0], 0.1f, 1e-6f);
    mixer.clearMemberGains();
    EXPECT_EQ(mixer.memberGain(9), 1.0f);
}

TEST_F(Tapping, TheRecorderGetsEachMemberAtUnityTheMixWithTheOwnVoiceAndOneTimeline) {
    RoomTap& tap = mixer.tap();
    tap.arm();
    EXPECT_TRUE(tap.wantsOwnVoice());
    mixer.setMemberGain(5, 0.5f);
    send(5, 0.2f);
    // A packet and a render's worth of own voice, so it starts playing.
    std::vector<float> own(4096, 0.05f);
    tap.sent(own.data(), own.data(), own.size());
    render(2500);  // more than one block: the render hands it on in pieces

    std::vector<int64_t> positions;
    std::vector<float> l(RoomTap::kMaxBlock), r(RoomTap::kMaxBlock);
    RoomTap::Block block;
    std::size_t at = 0;
    while (tap.popBlock(block)) {
        positions.push_back(block.position);
        ASSERT_EQ(block.heard, 1u << 0);
        EXPECT_EQ(block.members[0], 5);
        tap.popMember(0, l.data(), r.data(), block.frames);
        EXPECT_FLOAT_EQ(l[block.frames - 1], 0.2f);  // before the local volume
        tap.popOwn(l.data(), r.data(), block.frames);
        EXPECT_FLOAT_EQ(l[block.frames - 1], 0.05f);
        tap.popMix(l.data(), r.data(), block.frames);
        for (std::size_t i = 0; i < block.frames; ++i)
            ASSERT_FLOAT_EQ(l[i], left[at + i] + 0.05f) << at + i;
        at += block.frames;
    }
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 1024, 2048}));
    EXPECT_EQ(tap.lostBlocks(), 0u);

    // A new recording starts its own timeline and leaves the old one behind.
    tap.disarm();
    render(256);
    EXPECT_FALSE(tap.popBlock(block));
    tap.arm();
    render(256);
    ASSERT_TRUE(tap.popBlock(block));
    EXPECT_EQ(block.position, 0);
}

TEST_F(Tapping, TheNodeCarriesTheOthersAndTheOwnVoiceOnlyWhenAskedAndOnlyWhileLive) {
    RoomTap& tap = mixer.tap();
    send(5, 0.2f);
    std::vector<float> own(8192, 0.05f), l(256), r(256);
    struct Case {
        bool live, withOwn;
        float expected;
    };
    for (const Case c : {Case{true, true, 0.25f}, Case{true, false, 0.2f}, Case{false, true, 0.0f}}) {
        tap.setNodeLive(c.live);
        tap.setNodeIncludesOwn(c.withOwn);
        EXPECT_EQ(tap.wantsOwnVoice(), c.live);
        tap.sent(own.data(), own.data(), 2048);
        for (int i = 0; i < 4; ++i) {
            render(256);
            tap.pullNode(l.data(), r.data(), 256);
        }
        EXPECT_FLOAT_EQ(l[255], c.expected);
        EXPECT_FLOAT_EQ(r[255], c.expected);
    }
}

// The own voice reaches the node at 48 kHz whatever rate it is sent at.
TEST(OwnVoice, ReachesTheNodeAtItsPitchFromEverySendRate) {
    for (int64_t rateIndex : {0, 1, 2}) {
        SCOPED_TRACE(rateIndex);
        AudioBus bus;
        bus.sender().configure(1, rateIndex);
        bus.mixer().tap().setNodeLive(true);
        const auto tone = pltest::sine(1000, 48000, 48000, 0.3f);
        std::vector<float> l(512), r(512), heard;
        for (std::size_t at = 0; at + 512 <= tone.size(); at += 512) {
            bus.sender().ingest(tone.data() + at, tone.data() + at, 512);
            bus.mixer().render(l.data(), r.data(), 512);
            bus.mixer().tap().pullNode(l.data(), r.data(), 512);
            heard.insert(heard.end(), l.begin(), l.end());
        }
        const std::size_t tail = 24000;
        ASSERT_GT(heard.size(), tail);
        const float* last = heard.data() + heard.size() - tail;
        EXPECT_NEAR(pltest::toneLevel(last, tail, 1000, 48000), 0.3, 0.03);
    }
}
