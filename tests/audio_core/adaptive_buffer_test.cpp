// The adaptive receive buffer driven in simulated time: a member's frames
// arrive when a small network model says, a sound card takes 256-frame
// quanta at exactly 48 kHz.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "DriftResampler.h"
#include "JitterMeter.h"
#include "Mixer.h"

using namespace pl;

namespace {

constexpr int kRate = 48000;
constexpr int kQuantum = 256;
constexpr int kFrame = 960;  // 20 ms

double gNow = 0.0;
double simClock() {
    return gNow;
}

// A sender whose clock runs `drift` fast, its frames delayed by `delay(t)`
// seconds (kept in order), and a sound card; `tone(i)` is sample i's value.
struct Call {
    explicit Call(Mixer::BufferMode mode, double drift = 0.0) : drift(drift) {
        gNow = 0.0;
        mixer.setBufferMode(mode);
    }

    // Runs until `until` seconds; `sending(t)`: whether the member sends at t.
    void run(double until, const std::function<double(double)>& delay = nullptr,
             const std::function<bool(double)>& sending = nullptr) {
        std::vector<float> left(kQuantum), right(kQuantum), frame(2 * kFrame);
        while (tick < until) {
            for (;;) {
                const double sent = static_cast<double>(next + 1) * kFrame / (kRate * (1.0 + drift));
                const double at = std::max(lastArrival, sent + (delay ? delay(sent) : 0.0));
                if (at > tick) break;
                lastArrival = at;
                ++next;
                if (sending && !sending(sent)) continue;
                for (int i = 0; i < kFrame; ++i)
                    frame[2 * i] = frame[2 * i + 1] = tone(static_cast<int64_t>(next - 1) * kFrame + i);
                gNow = at;
                if (firstArrival < 0) firstArrival = at;
                mixer.incoming(7, kRate, frame.data(), kFrame);
            }
            gNow = tick;
            mixer.render(left.data(), right.data(), kQuantum);
            for (int j = 0; j < kQuantum; ++j) {
                if (firstSound < 0 && std::fabs(left[j]) > 1e-3f) firstSound = tick + j / double(kRate);
                largestStep = std::max(largestStep, std::fabs(left[j] - previous));
                previous = left[j];
            }
            tick += static_cast<double>(kQuantum) / kRate;
        }
    }
    Mixer::BufferFigures figures() {
        for (const Mixer::Level& lv : mixer.levels())
            if (lv.member == 7) return lv.buffer;
        return {};
    }

    double drift;
    std::function<float(int64_t)> tone = [](int64_t i) {
        return static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate));
    };
    Mixer mixer{&simClock};
    double tick = 0.0, lastArrival = 0.0, firstArrival = -1.0, firstSound = -1.0;
    int64_t next = 0;
    float previous = 0.0f, largestStep = 0.0f;
};

// The most a 440 Hz tone of amplitude 0.5 moves between samples, with room
// for a conversion a hair off nominal and for a fade's own slope; a cut
// mid-waveform moves up to 0.5.
constexpr float kToneStep = static_cast<float>(0.5 * 2 * M_PI * 440.0 / kRate * 1.5);

}  // namespace

TEST(AdaptiveBuffer, FollowsAFastOrSlowSenderClockForTenMinutesWithoutAGap) {
    for (double drift : {0.005, -0.005}) {
        SCOPED_TRACE(drift);
        Call call(Mixer::BufferMode::Auto, drift);
        call.run(20.0);  // the offset measured and the start-up margin worked off
        const Mixer::BufferFigures settled = call.figures();
        for (int minute = 0; minute < 10; ++minute) {
            for (int s = 1; s <= 60; ++s) {
                call.run(20.0 + minute * 60 + s);
                const Mixer::BufferFigures f = call.figures();
                ASSERT_NEAR(f.bufferMs, f.targetMs, 10.0f) << "at " << call.tick << " s";
            }
        }
        const Mixer::BufferFigures f = call.figures();
        EXPECT_EQ(f.underruns, 0u);
        EXPECT_EQ(f.concealedMs, 0.0f);
        EXPECT_NEAR(f.targetMs, settled.targetMs, 1.0f);
        // A continuous tone played at a hair's different speed: no jump anywhere.
        EXPECT_LT(call.largestStep, kToneStep);
    }
}

TEST(AdaptiveBuffer, FixedBufferOverflowsOrStarvesUnderTheSameClocks) {
    // The reference the adaptive buffer is measured against: within two
    // minutes a fast sender fills it towards its jump and a slow one starves it.
    Call fast(Mixer::BufferMode::Fixed, 0.005);
    float most = 0.0f;
    for (int s = 1; s <= 120; ++s) {
        fast.run(s);
        most = std::max(most, fast.figures().bufferMs);
    }
    EXPECT_GT(most, 250.0f);
    Call slow(Mixer::BufferMode::Fixed, -0.005);
    slow.run(120.0);
    EXPECT_GT(slow.figures().underruns, 5u);
    EXPECT_GT(slow.largestStep, 3 * kToneStep);
}

TEST(AdaptiveBuffer, DrainsTheSurplusOfAStallAndBurstWithinSeconds) {
    // Speech-like: 1.2 s of tone, 0.3 s of silence. A 150 ms stall at 10 s.
    Call call(Mixer::BufferMode::Auto);
    call.tone = [](int64_t i) {
        const double t = static_cast<double>(i) / kRate;
        if (std::fmod(t, 1.5) >= 1.2) return 0.0f;
        return static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * t));
    };
    auto stall = [](double sent) { return sent >= 10.0 && sent < 10.15 ? 10.15 - sent : 0.0; };
    call.run(10.0, stall);
    const float before = call.figures().bufferMs;
    call.run(10.5, stall);
    const Mixer::BufferFigures during = call.figures();
    EXPECT_LE(during.underruns, 1u);  // at most one faded gap for the stall
    call.run(20.5, stall);
    const Mixer::BufferFigures after = call.figures();
    EXPECT_LE(after.underruns, 1u);
    EXPECT_LT(after.bufferMs, before + 30.0f) << "still holding the burst 10 s later";
    EXPECT_LT(call.largestStep, kToneStep);  // the gap faded, nothing jumped
}

TEST(AdaptiveBuffer, AGapFadesOutAndBackInWhereTheFixedBufferCuts) {
    // The member stops sending for 100 ms mid-tone, then goes on, then leaves.
    struct Case {
        Mixer::BufferMode mode;
        bool smooth;
    };
    for (const Case c : {Case{Mixer::BufferMode::Auto, true}, Case{Mixer::BufferMode::Fixed, false}}) {
        SCOPED_TRACE(c.smooth);
        Call call(c.mode);
        auto talking = [](double t) { return t < 2.0 || t >= 2.1; };
        call.run(3.0, nullptr, talking);
        EXPECT_EQ(call.figures().underruns, 1u);
        call.mixer.drop(7);
        call.run(3.2, nullptr, [](double) { return false; });
        if (c.smooth) {
            EXPECT_LT(call.largestStep, kToneStep);
        } else {
            EXPECT_GT(call.largestStep, 3 * kToneStep);
        }
        EXPECT_EQ(call.previous, 0.0f);  // silent once gone
    }
}

TEST(AdaptiveBuffer, ANewMemberIsHeardWithinItsTargetDelay) {
    Call call(Mixer::BufferMode::Auto);
    call.run(1.0);
    ASSERT_GT(call.firstSound, 0.0);
    const double waited = (call.firstSound - call.firstArrival) * 1000.0;
    EXPECT_LE(waited, call.figures().targetMs + 1000.0 * kQuantum / kRate);
    EXPECT_LT(call.largestStep, kToneStep);  // faded in
}

TEST(DriftResampler, ConvertsASineAtAnOffRatioCleanly) {
    for (double step : {1.0, 1.003, 0.995, 1.01}) {
        SCOPED_TRACE(step);
        DriftResampler rs;
        rs.setStep(step);
        std::vector<float> in, out;
        const double hz = 1000.0;
        for (int i = 0; i < 48000; ++i) {
            const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / kRate));
            in.push_back(v);
            in.push_back(-v);
        }
        for (std::size_t at = 0; at < in.size(); at += 2 * 960)
            rs.process(in.data() + at, std::min<std::size_t>(2 * 960, in.size() - at), out);
        const std::size_t n = out.size() / 2;
        EXPECT_NEAR(static_cast<double>(n), 48000.0 / step, 30.0);
        double worst = 0.0;
        for (std::size_t k = 100; k < n; ++k) {  // past the start of the stream
            const double want = 0.5 * std::sin(2 * M_PI * hz * (static_cast<double>(k) * step) / kRate);
            worst = std::max({worst, std::fabs(out[2 * k] - want), std::fabs(out[2 * k + 1] + want)});
        }
        EXPECT_LT(worst, 5e-4);  // below -60 dB of full scale
    }
}

TEST(JitterMeter, MeasuresClockOffsetAndLateFramesAndForgetsACalmedNetwork) {
    JitterMeter slow;
    for (int k = 0; k < 500; ++k) slow.arrived(k * 0.02 / 0.995, 0.02);
    EXPECT_NEAR(slow.drift(), -0.005, 0.0005);
    EXPECT_LT(slow.jitter(), 0.004);

    // Every 50th frame 120 ms late (holding those behind it), for 20 s.
    JitterMeter stalls;
    double last = 0.0;
    int k = 0;
    for (; k < 1000; ++k) {
        const double t = k * 0.02 + (k % 50 == 0 ? 0.12 : 0.0);
        last = std::max(last, t);
        stalls.arrived(last, 0.02);
    }
    EXPECT_GE(stalls.jitter(), 0.06);
    EXPECT_NEAR(stalls.drift(), 0.0, 0.002);
    for (; k < 2000; ++k) stalls.arrived(k * 0.02, 0.02);  // 20 calm seconds
    EXPECT_LT(stalls.jitter(), 0.01);
}
