#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "AudioBus.h"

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

struct Mixer : ::testing::Test {
    void SetUp() override { gClock = 1000.0; }

    void send(int64_t id, const std::vector<float>& v, int64_t sr = 48000) {
        bus.incoming(id, sr, v.data(), v.size() / 2);
    }
    // Renders n frames into fresh buffers.
    void render(std::size_t n) {
        left.assign(n, 7.0f);
        right.assign(n, 7.0f);
        bus.render(left.data(), right.data(), n);
    }
    Source& slotOf(int64_t id) { return bus.sources[static_cast<std::size_t>(bus.slot(id))]; }

    AudioBus bus{&testClock};
    std::vector<float> left, right;
};

}  // namespace

TEST_F(Mixer, MemberIsHeardOnceFortyMillisecondsAreBuffered) {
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

TEST_F(Mixer, UnderrunPlaysWhatIsLeftThenWaitsForANewStartThreshold) {
    send(5, ramp(1920, 0));
    render(1800);
    render(512);  // 120 frames left: played, then silence for the rest of the call
    for (std::size_t i = 0; i < 120; ++i)
        ASSERT_FLOAT_EQ(left[i], static_cast<float>(1800 + i) * 1e-5f);
    for (std::size_t i = 120; i < 512; ++i) ASSERT_EQ(left[i], 0.0f);
    EXPECT_FALSE(bus.sources[0].primed);

    send(5, ramp(1000, 1920));
    render(256);
    for (float x : left) ASSERT_EQ(x, 0.0f);  // 1000 < 1920: still priming
    send(5, ramp(920, 2920));
    render(256);
    EXPECT_FLOAT_EQ(left[0], 1920 * 1e-5f);
}

TEST_F(Mixer, PrimedSlotHolding300FramesGivesThemAndThenSilence) {
    send(1, ramp(1920, 0));
    render(1620);
    render(512);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_NE(left[i], 0.0f);
    for (std::size_t i = 300; i < 512; ++i) ASSERT_EQ(left[i], 0.0f);
    EXPECT_FALSE(bus.sources[0].primed);
    EXPECT_TRUE(bus.sources[0].active);
}

TEST_F(Mixer, OverrunJumpsToFortyMillisecondsBehindTheWriter) {
    send(9, ramp(1920, 0));
    render(1);                              // primed, read position 1
    send(9, ramp(14401 + 1 - 1920, 1920));  // writer now 14401 ahead of the reader
    ASSERT_EQ(bus.sources[0].w - static_cast<int64_t>(bus.sources[0].rp), 14401);
    render(4);
    const int64_t w = bus.sources[0].w;
    for (int64_t i = 0; i < 4; ++i)
        ASSERT_FLOAT_EQ(left[static_cast<std::size_t>(i)],
                        static_cast<float>(w - 1920 + i) * 1e-5f);

    // 14400 ahead is still within bounds: no jump
    AudioBus other(&testClock);
    std::vector<float> a = ramp(1920, 0), b = ramp(14400 + 1 - 1920, 1920);
    other.incoming(2, 48000, a.data(), 1920);
    float l, r;
    other.render(&l, &r, 1);
    other.incoming(2, 48000, b.data(), b.size() / 2);
    other.render(&l, &r, 1);
    EXPECT_FLOAT_EQ(l, 1e-5f);
}

TEST_F(Mixer, ActiveSlotsScaleTheMixByOneOverRootK) {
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
        AudioBus b(&testClock);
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

TEST_F(Mixer, PrimingAndDrySlotsStillCountInTheScaling) {
    send(1, constant(1920, 0.5f));
    send(2, constant(100, 0.5f));  // active but priming
    render(32);
    EXPECT_FLOAT_EQ(left[0], 0.5f / std::sqrt(2.0f));
}

TEST_F(Mixer, SingleOutputBufferServesBothChannels) {
    std::vector<float> v(2 * 1920);
    for (std::size_t i = 0; i < 1920; ++i) {
        v[2 * i] = 0.25f;
        v[2 * i + 1] = 0.125f;
    }
    send(1, v);
    std::vector<float> one(16, 3.0f);
    bus.render(one.data(), nullptr, 16);
    for (float x : one) ASSERT_FLOAT_EQ(x, 0.375f);
}

TEST_F(Mixer, SeventeenthMemberTakesTheSlotWhoseLastFrameIsOldest) {
    for (int64_t id = 1; id <= 16; ++id) {
        gClock = 1000.0 + static_cast<double>(id);
        send(id, constant(10, 0.1f));
    }
    gClock = 1017.0;
    send(1, constant(10, 0.1f));  // member 1 is fresh again; member 2 is now the oldest
    gClock = 1020.0;
    send(17, constant(10, 0.2f));
    EXPECT_EQ(bus.idOf(1), 17);
    {
        std::lock_guard g(bus.lock);
        EXPECT_EQ(bus.sources[1].w, 10);
        EXPECT_EQ(bus.sources[1].L[10], 0.0f);
    }
    gClock = 1021.0;
    send(2, constant(10, 0.3f));  // member 2 comes back and takes member 3's slot
    EXPECT_EQ(bus.idOf(2), 2);
    EXPECT_EQ(bus.idOf(0), 1);
}

TEST_F(Mixer, LevelsReportAndClearPeaksAndFreeSilentSlots) {
    send(4, constant(10, -0.75f));
    gClock += 1.0;
    send(6, constant(10, 0.25f));
    auto lv = bus.levels();
    ASSERT_EQ(lv.size(), 2u);
    EXPECT_EQ(lv[0], (std::pair<int, float>{0, 0.75f}));
    EXPECT_EQ(lv[1], (std::pair<int, float>{1, 0.25f}));
    lv = bus.levels();
    EXPECT_EQ(lv[0].second, 0.0f);

    gClock += 3.5;  // member 4: 4.5 s silent, member 6: 3.5 s
    lv = bus.levels();
    ASSERT_EQ(lv.size(), 1u);
    EXPECT_EQ(lv[0].first, 1);
    EXPECT_FALSE(bus.idOf(0).has_value());

    // the next frame claims a slot afresh, rings zeroed
    send(4, constant(5, 0.5f));
    std::lock_guard g(bus.lock);
    EXPECT_TRUE(bus.sources[0].active);
    EXPECT_EQ(bus.sources[0].w, 5);
    EXPECT_EQ(bus.sources[0].L[5], 0.0f);
}

TEST_F(Mixer, DropFreesTheMembersSlot) {
    send(3, constant(10, 0.1f));
    send(8, constant(10, 0.1f));
    bus.drop(3);
    EXPECT_FALSE(bus.idOf(0).has_value());
    EXPECT_EQ(bus.idOf(1), 8);
    EXPECT_FALSE(bus.idOf(16).has_value());
    EXPECT_FALSE(bus.idOf(-1).has_value());
    bus.deactivateAll();
    EXPECT_FALSE(bus.idOf(1).has_value());
}

TEST_F(Mixer, OtherRatesAreConvertedAndASwitchBackStartsAFreshConverter) {
    send(2, constant(882, 0.5f), 44100);
    Source& s = slotOf(2);
    EXPECT_EQ(s.w, 926);  // first 20 ms at 44.1 kHz give 926 frames at 48 kHz
    ASSERT_TRUE(s.rs);
    EXPECT_EQ(s.rsIn, 44100);
    EXPECT_NEAR(s.L[0], 0.5f, 1e-6f);

    send(2, constant(960, 0.25f));
    EXPECT_EQ(s.w, 926 + 960);
    EXPECT_FALSE(s.rs);  // direct writes from now on

    send(2, constant(882, 0.5f), 44100);
    ASSERT_TRUE(s.rs);
    EXPECT_EQ(s.w, 926 + 960 + 926);  // a fresh converter: first call again

    send(2, constant(1920, 0.5f), 96000);
    EXPECT_EQ(s.rsIn, 96000);
    EXPECT_EQ(s.w, 926 + 960 + 926 + 944);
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
TEST_F(Mixer, NoClickWhenTheMembersChange) {
    constexpr std::size_t kBlock = 128, kBefore = 40, kAfter = 40;
    constexpr std::size_t kEventAt = kBlock * kBefore;  // 5120: mid-waveform for both tones
    constexpr std::size_t kSettled = kEventAt + 1000;   // fade and ramp are a few ms
    const float amp = 0.4f;
    struct Case {
        const char* what;
        bool otherSings;                    // member 2 sends a tone (else silence)
        std::function<void(AudioBus&)> at;  // what happens at kEventAt
        float gainAfter;                    // member 1's gain once settled
    } cases[] = {
        {"a member leaves", true, [](AudioBus& b) { b.drop(2); }, 1.0f},
        {"a quiet member's slot is freed", false,
         [](AudioBus& b) {
             gClock = 1004.5;  // member 2 quiet for 4.5 s, member 1 for 1.5 s
             b.levels();
         },
         1.0f},
        {"a member joins", false,
         [](AudioBus& b) {
             const auto v = constant(100, 0.0f);  // priming: silent, but counted
             b.incoming(3, 48000, v.data(), 100);
         },
         1.0f / std::sqrt(2.0f)},
    };
    for (const auto& c : cases) {
        gClock = 1000.0;
        AudioBus b(&testClock);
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
TEST_F(Mixer, AReusedSlotCarriesNothingOfThePreviousMember) {
    struct Case {
        const char* what;
        std::function<void(AudioBus&)> free;  // how member 1's slot becomes someone else's
    } cases[] = {
        {"member left", [](AudioBus& b) { b.drop(1); }},
        {"member quiet for four seconds",
         [](AudioBus& b) {
             gClock += 5.0;
             b.levels();
         }},
        {"all sixteen slots busy",
         [](AudioBus& b) {
             gClock += 1.0;  // member 1's latest frame is now the oldest
             for (int64_t id = 10; id < 10 + AudioBus::kSlots - 1; ++id) {
                 const auto v = constant(10, 0.0f);
                 b.incoming(id, 48000, v.data(), 10);
             }
         }},
    };
    for (const auto& c : cases) {
        gClock = 1000.0;
        AudioBus b(&testClock);
        std::vector<float> loud(2 * 882);
        for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 4 < 2 ? 0.9f : -0.9f;
        for (int f = 0; f < 5; ++f) b.incoming(1, 44100, loud.data(), 882);
        const int was = b.slot(1);
        c.free(b);

        const std::vector<float> silence(2 * 882, 0.0f);
        for (int f = 0; f < 3; ++f) b.incoming(2, 44100, silence.data(), 882);
        ASSERT_EQ(b.slot(2), was) << c.what;
        {
            std::lock_guard g(b.lock);
            const Source& s = b.sources[static_cast<std::size_t>(was)];
            for (int64_t i = 0; i < s.w; ++i) {
                ASSERT_EQ(s.L[static_cast<std::size_t>(i)], 0.0f) << c.what << " at " << i;
                ASSERT_EQ(s.R[static_cast<std::size_t>(i)], 0.0f) << c.what << " at " << i;
            }
        }
    }
}
