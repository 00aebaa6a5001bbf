#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

#include "Mixer.h"

using namespace pl;

namespace {

double gClock = 1000.0;
double testClock() {
    return gClock;
}

// Interleaved frames whose left sample is base + i and right sample -(base + i),
// scaled small so the mixer neither clamps nor confuses neighbours.
std::vector<float> ramp(std::size_t frames, int64_t base) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(base + static_cast<int64_t>(i)) * 1e-5f;
        v[2 * i] = x;
        v[2 * i + 1] = -x;
    }
    return v;
}

std::vector<float> constant(std::size_t frames, float x) {
    return std::vector<float>(2 * frames, x);
}

// The slot member `id` holds, or -1.
int slotOf(const Mixer& m, int64_t id) {
    for (int s = 0; s < Mixer::kSlots; ++s)
        if (m.idOf(s) == id) return s;
    return -1;
}

struct Mixing : ::testing::Test {
    // These tests pin down the fixed buffer's rules; the adaptive one has
    // its own tests.
    void SetUp() override {
        gClock = 1000.0;
        mixer.setBufferMode(Mixer::BufferMode::Fixed);
    }

    void send(int64_t id, const std::vector<float>& v, int64_t sr = 48000) {
        mixer.incoming(id, sr, v.data(), v.size() / 2);
    }
    // Renders n frames into fresh buffers.
    void render(std::size_t n) {
        left.assign(n, 7.0f);
        right.assign(n, 7.0f);
        mixer.render(left.data(), right.data(), n);
    }

    Mixer mixer{&testClock};
    std::vector<float> left, right;
};

}  // namespace

TEST_F(Mixing, MemberIsHeardOnceFortyMillisecondsAreBuffered) {
    send(5, ramp(960, 0));
    render(256);
    for (float x : left) ASSERT_EQ(x, 0.0f);
    send(5, ramp(960, 960));
    render(256);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_FLOAT_EQ(left[i], static_cast<float>(i) * 1e-5f);
        ASSERT_FLOAT_EQ(right[i], -static_cast<float>(i) * 1e-5f);
    }
}

TEST_F(Mixing, UnderrunPlaysWhatIsLeftThenWaitsForANewStartThreshold) {
    send(5, ramp(1920, 0));
    render(1800);
    render(512);  // 120 frames left: played, then silence for the rest of the call
    for (std::size_t i = 0; i < 120; ++i)
        ASSERT_FLOAT_EQ(left[i], static_cast<float>(1800 + i) * 1e-5f);
    for (std::size_t i = 120; i < 512; ++i) ASSERT_EQ(left[i], 0.0f);

    send(5, ramp(1000, 1920));
    render(256);
    for (float x : left) ASSERT_EQ(x, 0.0f);  // 1000 < 1920: still priming
    send(5, ramp(920, 2920));
    render(256);
    EXPECT_FLOAT_EQ(left[0], 1920 * 1e-5f);
}

TEST_F(Mixing, PrimedSlotHolding300FramesGivesThemAndThenSilence) {
    send(1, ramp(1920, 0));
    render(1620);
    render(512);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_NE(left[i], 0.0f);
    for (std::size_t i = 300; i < 512; ++i) ASSERT_EQ(left[i], 0.0f);
    EXPECT_EQ(mixer.idOf(0), 1);  // still the member's slot
    send(1, ramp(1000, 1920));
    render(256);
    for (float x : left) ASSERT_EQ(x, 0.0f);  // priming again
}

TEST_F(Mixing, OverrunJumpsToFortyMillisecondsBehindTheWriter) {
    send(9, ramp(1920, 0));
    render(1);                              // primed, read position 1
    send(9, ramp(14401 + 1 - 1920, 1920));  // writer now 14401 ahead of the reader
    render(4);
    const int64_t w = 14402;
    for (int64_t i = 0; i < 4; ++i)
        ASSERT_FLOAT_EQ(left[static_cast<std::size_t>(i)],
                        static_cast<float>(w - 1920 + i) * 1e-5f);

    // 14400 ahead is still within bounds: no jump
    Mixer other(&testClock);
    other.setBufferMode(Mixer::BufferMode::Fixed);
    std::vector<float> a = ramp(1920, 0), b = ramp(14400 + 1 - 1920, 1920);
    other.incoming(2, 48000, a.data(), 1920);
    float l, r;
    other.render(&l, &r, 1);
    other.incoming(2, 48000, b.data(), b.size() / 2);
    other.render(&l, &r, 1);
    EXPECT_FLOAT_EQ(l, 1e-5f);
}

TEST_F(Mixing, ActiveSlotsScaleTheMixByOneOverRootK) {
    struct Case {
        int members;
        float each;
        float expect;
    } cases[] = {
        {1, 1.0f, 1.0f},   {2, 0.4f, 0.8f / std::sqrt(2.0f)}, {3, 0.4f, 1.2f / std::sqrt(3.0f)},
        {2, 1.0f, 1.0f},  // √2 is clamped
        {2, -1.0f, -1.0f},
    };
    for (const auto& c : cases) {
        Mixer b(&testClock);
        b.setBufferMode(Mixer::BufferMode::Fixed);
        for (int m = 0; m < c.members; ++m) {
            auto v = constant(1920, c.each);
            b.incoming(m + 1, 48000, v.data(), 1920);
        }
        std::vector<float> l(64), r(64);
        b.render(l.data(), r.data(), 64);
        for (std::size_t i = 0; i < 64; ++i) {
            ASSERT_FLOAT_EQ(l[i], c.expect) << c.members;
            ASSERT_FLOAT_EQ(r[i], c.expect) << c.members;
        }
        EXPECT_FLOAT_EQ(b.takeOutPeak(), std::fabs(c.expect));
        EXPECT_EQ(b.takeOutPeak(), 0.0f);
    }
}

TEST_F(Mixing, PrimingAndDrySlotsStillCountInTheScaling) {
    send(1, constant(1920, 0.5f));
    send(2, constant(100, 0.5f));  // active but priming
    render(32);
    EXPECT_FLOAT_EQ(left[0], 0.5f / std::sqrt(2.0f));
}

TEST_F(Mixing, SingleOutputBufferServesBothChannels) {
    std::vector<float> v(2 * 1920);
    for (std::size_t i = 0; i < 1920; ++i) {
        v[2 * i] = 0.25f;
        v[2 * i + 1] = 0.125f;
    }
    send(1, v);
    std::vector<float> one(16, 3.0f);
    mixer.render(one.data(), nullptr, 16);
    for (float x : one) ASSERT_FLOAT_EQ(x, 0.375f);
}

TEST_F(Mixing, SeventeenthMemberTakesTheSlotWhoseLastFrameIsOldest) {
    for (int64_t id = 1; id <= 16; ++id) {
        gClock = 1000.0 + static_cast<double>(id);
        send(id, constant(10, 0.1f));
    }
    gClock = 1017.0;
    send(1, constant(10, 0.1f));  // member 1 is fresh again; member 2 is now the oldest
    gClock = 1020.0;
    send(17, constant(10, 0.2f));
    EXPECT_EQ(mixer.idOf(1), 17);
    // The slot starts empty: 1920 frames of member 17 alone are played (at
    // 1/sqrt(16): the others are still priming), then it runs dry.
    send(17, constant(1910, 0.2f));
    render(1921);
    for (std::size_t i = 0; i < 1920; ++i) ASSERT_FLOAT_EQ(left[i], 0.05f) << i;
    EXPECT_EQ(left[1920], 0.0f);
    gClock = 1021.0;
    send(2, constant(10, 0.3f));  // member 2 comes back and takes member 3's slot
    EXPECT_EQ(mixer.idOf(2), 2);
    EXPECT_EQ(mixer.idOf(0), 1);
}

TEST_F(Mixing, LevelsReportAndClearPeaksAndFreeSilentSlots) {
    send(4, constant(10, -0.75f));
    gClock += 1.0;
    send(6, constant(10, 0.25f));
    auto lv = mixer.levels();
    ASSERT_EQ(lv.size(), 2u);
    EXPECT_EQ(std::tie(lv[0].slot, lv[0].member, lv[0].peak), std::make_tuple(0, int64_t{4}, 0.75f));
    EXPECT_EQ(std::tie(lv[1].slot, lv[1].member, lv[1].peak), std::make_tuple(1, int64_t{6}, 0.25f));
    lv = mixer.levels();
    EXPECT_EQ(lv[0].peak, 0.0f);

    gClock += 3.5;  // member 4: 4.5 s silent, member 6: 3.5 s
    lv = mixer.levels();
    ASSERT_EQ(lv.size(), 1u);
    EXPECT_EQ(lv[0].slot, 1);
    EXPECT_FALSE(mixer.idOf(0).has_value());

    // The next frame claims the slot afresh: of member 4's sound only what
    // comes now is played, from the start threshold on.
    send(4, constant(5, 0.5f));
    EXPECT_EQ(mixer.idOf(0), 4);
    send(4, constant(1915, 0.5f));
    render(1921);
    for (std::size_t i = 0; i < 1920; ++i) ASSERT_FLOAT_EQ(left[i], 0.5f / std::sqrt(2.0f)) << i;
    EXPECT_EQ(left[1920], 0.0f);
}

TEST_F(Mixing, DropFreesTheMembersSlot) {
    send(3, constant(10, 0.1f));
    send(8, constant(10, 0.1f));
    mixer.drop(3);
    EXPECT_FALSE(mixer.idOf(0).has_value());
    EXPECT_EQ(mixer.idOf(1), 8);
    EXPECT_FALSE(mixer.idOf(16).has_value());
    EXPECT_FALSE(mixer.idOf(-1).has_value());
    mixer.deactivateAll();
    EXPECT_FALSE(mixer.idOf(1).has_value());
}

// Each stretch is played in turn; how many frames each gives shows which
// converter made it: a fresh one holds back the same frames as the first did.
TEST_F(Mixing, OtherRatesAreConvertedAndASwitchBackStartsAFreshConverter) {
    struct Stretch {
        int64_t rate;
        std::size_t inFrames;
        float value;
        std::size_t outFrames;
    } stretches[] = {
        {44100, 882, 0.5f, 926},   // first 20 ms at 44.1 kHz give 926 frames at 48 kHz
        {48000, 960, 0.25f, 960},  // written as they are
        {44100, 882, 0.5f, 926},   // a fresh converter: a first call again
        {96000, 1920, 0.75f, 944},
    };
    std::size_t total = 0;
    for (const Stretch& st : stretches) {
        send(2, constant(st.inFrames, st.value), st.rate);
        total += st.outFrames;
    }
    render(total + 64);
    std::size_t at = 0;
    for (const Stretch& st : stretches) {
        for (std::size_t i = 0; i < st.outFrames; ++i, ++at) {
            ASSERT_NEAR(left[at], st.value, 1e-5f) << st.rate << " Hz, frame " << i;
            ASSERT_NEAR(right[at], st.value, 1e-5f) << st.rate << " Hz, frame " << i;
        }
    }
    for (; at < left.size(); ++at) ASSERT_EQ(left[at], 0.0f) << "past the end, frame " << at;
}

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Interleaved stereo sine, the same on both channels, from sample `from` on.
std::vector<float> sine(std::size_t frames, double hz, float amp, std::size_t from = 0) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto x = static_cast<float>(
            amp * std::sin(kTwoPi * hz * static_cast<double>(from + i) / 48000.0));
        v[2 * i] = v[2 * i + 1] = x;
    }
    return v;
}

float largestStep(const std::vector<float>& v, std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, v.size()); ++i)
        m = std::max(m, std::fabs(v[i] - v[i - 1]));
    return m;
}

}  // namespace

// A member who leaves, a member whose slot is freed after four quiet seconds
// and a member who joins all change k: the 1/sqrt(k) gain and the leaving
// member's own sound must move smoothly, not in one sample.
TEST_F(Mixing, NoClickWhenTheMembersChange) {
    constexpr std::size_t kBlock = 128, kBefore = 40, kAfter = 40;
    constexpr std::size_t kEventAt = kBlock * kBefore;  // 5120: mid-waveform for both tones
    constexpr std::size_t kSettled = kEventAt + 1000;   // fade and ramp are a few ms
    const float amp = 0.4f;
    struct Case {
        const char* what;
        bool otherSings;                    // member 2 sends a tone (else silence)
        std::function<void(Mixer&)> at;  // what happens at kEventAt
        float gainAfter;                    // member 1's gain once settled
    } cases[] = {
        {"a member leaves", true, [](Mixer& b) { b.drop(2); }, 1.0f},
        {"a quiet member's slot is freed", false,
         [](Mixer& b) {
             gClock = 1004.5;  // member 2 quiet for 4.5 s, member 1 for 1.5 s
             b.levels();
         },
         1.0f},
        {"a member joins", false,
         [](Mixer& b) {
             const auto v = constant(100, 0.0f);  // priming: silent, but counted
             b.incoming(3, 48000, v.data(), 100);
         },
         1.0f / std::sqrt(2.0f)},
    };
    for (const auto& c : cases) {
        gClock = 1000.0;
        Mixer b(&testClock);
        b.setBufferMode(Mixer::BufferMode::Fixed);
        const std::size_t total = kBlock * (kBefore + kAfter);
        const bool joins = c.gainAfter < 1.0f;
        if (!joins) {
            const auto two = c.otherSings ? sine(total + 2000, 660, amp) : constant(2000, 0.0f);
            b.incoming(2, 48000, two.data(), two.size() / 2);
        }
        gClock = 1003.0;
        const auto one = sine(total + 2000, 440, amp);
        b.incoming(1, 48000, one.data(), one.size() / 2);
        std::vector<float> out, l(kBlock), r(kBlock);
        for (std::size_t blk = 0; blk < kBefore + kAfter; ++blk) {
            if (blk == kBefore) c.at(b);
            b.render(l.data(), r.data(), kBlock);
            out.insert(out.end(), l.begin(), l.end());
        }
        const float signalStep =
            std::max(largestStep(out, 1, kEventAt), largestStep(out, kSettled, total));
        const float eventStep = largestStep(out, kEventAt - 1, kSettled);
        EXPECT_LE(eventStep, 1.2f * signalStep)
            << c.what << ": the signal's own largest step is " << signalStep;
        for (std::size_t i = kSettled; i < total; ++i)
            ASSERT_NEAR(out[i], c.gainAfter * one[2 * i], 1e-5f) << c.what << " at " << i;
    }
}

// A slot that goes to another member must not replay the converter history of
// the one before: the newcomer's first output is its own sound only.
TEST_F(Mixing, AReusedSlotCarriesNothingOfThePreviousMember) {
    struct Case {
        const char* what;
        std::function<void(Mixer&)> free;  // how member 1's slot becomes someone else's
    } cases[] = {
        {"member left", [](Mixer& b) { b.drop(1); }},
        {"member quiet for four seconds",
         [](Mixer& b) {
             gClock += 5.0;
             b.levels();
         }},
        {"all sixteen slots busy",
         [](Mixer& b) {
             gClock += 1.0;  // member 1's latest frame is now the oldest
             for (int64_t id = 10; id < 10 + Mixer::kSlots - 1; ++id) {
                 const auto v = constant(10, 0.0f);
                 b.incoming(id, 48000, v.data(), 10);
             }
         }},
    };
    for (const auto& c : cases) {
        gClock = 1000.0;
        Mixer b(&testClock);
        b.setBufferMode(Mixer::BufferMode::Fixed);
        std::vector<float> loud(2 * 882);
        for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 4 < 2 ? 0.9f : -0.9f;
        for (int f = 0; f < 5; ++f) b.incoming(1, 44100, loud.data(), 882);
        const int was = slotOf(b, 1);
        c.free(b);

        // Silence through the same slot's converter: 2,846 frames at 48 kHz,
        // past the start threshold, so all of it is played.
        const std::vector<float> silence(2 * 882, 0.0f);
        for (int f = 0; f < 3; ++f) b.incoming(2, 44100, silence.data(), 882);
        ASSERT_EQ(slotOf(b, 2), was) << c.what;
        std::vector<float> l(3000), r(3000);
        b.render(l.data(), r.data(), l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
            ASSERT_EQ(l[i], 0.0f) << c.what << " at " << i;
            ASSERT_EQ(r[i], 0.0f) << c.what << " at " << i;
        }
    }
}
