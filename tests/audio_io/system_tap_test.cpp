// The computer's own sound on a real (headless) PipeWire graph: other
// programs' playback is captured and sent, this process's own is not.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "AudioBus.h"
#include "AudioGraph.h"
#include "Devices.h"
#include "FrameCodec.h"
#include "Playback.h"
#include "SystemTap.h"
#include "Tone.h"

using namespace pl;
using namespace pltest;

namespace {

// Counts by exact node name, so a duplicate stream shows up as 2 and a stream that has been
// removed as 0.
int tapNodes() {
    const std::vector<std::string> names = nodeNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "parlune-system-capture"));
}

// The rate is fixed, so x must hold 48 kHz samples or freq would be measured at the wrong pitch.
double level(const std::vector<float>& x, double freq) {
    return pltest::toneLevel(x.data(), x.size(), freq, 48000);
}

}  // namespace

// The two sources use different tones, 440 Hz from a child process and 1 kHz from this one, so a
// single recording shows which of them was captured.
TEST(SystemTap, CapturesOtherProgramsButNotOurOwnPlayback) {
    ASSERT_FALSE(env("PL_PW_SPEAKER").empty()) << "run under scripts/with-pipewire";
    const pid_t player = play(writeToneWav("tone440.wav", 440, 0.5, 8), env("PL_PW_SPEAKER"));
    ASSERT_GT(player, 0);

    // This process plays 1 kHz through its own stream meanwhile.
    AudioBus playBus;
    Playback playback(playBus);
    playback.start("__default__", nullptr);
    std::atomic<bool> feeding{true};
    // The thread uses playBus and feeding by reference, so it has to be joined while both still
    // exist.
    std::thread feeder([&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t f = 0; feeding; ++f) {
            const std::vector<float> mono = pltest::sine(1000, 48000, 960, 0.5f, f * 960);
            std::vector<float> st(2 * 960);
            for (std::size_t i = 0; i < 960; ++i) st[2 * i] = st[2 * i + 1] = mono[i];
            playBus.mixer().incoming(7, 48000, st.data(), 960);
            // Deadlines count from t0, not from the last wake-up, so late wake-ups do not add up:
            // block 49 is always due to end at 1000 ms.
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * (f + 1)));
        }
    });

    AudioBus bus;
    SentFrames sent(bus);
    std::vector<std::string> lines;
    SystemTap tap;
    tap.start(bus, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(tap.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GT(playBus.mixer().takeOutPeak(), 0.3f);  // our own tone really is playing
    const std::vector<float> left = sent.tail(20);
    // 19 × 960 = 18240 samples, 380 ms at 48 kHz, must have arrived before the two levels below
    // mean anything.
    ASSERT_GE(left.size(), 19u * 960u);
    EXPECT_GT(level(left, 440), 0.1);
    EXPECT_LT(level(left, 1000), 0.02);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "输入采集: 电脑声音直采（PipeWire）48kHz 发送率=48000Hz");

    tap.stop();
    // The feeder loop ends only through this flag, so it is cleared before join(), which would
    // otherwise wait forever.
    feeding = false;
    feeder.join();
    playback.stop();
    end(player);
}

TEST(SystemTap, CapturesAProgramThatStartsLater) {
    AudioBus bus;
    SentFrames sent(bus);
    SystemTap tap;
    tap.start(bus, nullptr);
    // The tap gets time to settle before the player exists, so the tone can only come from a
    // stream that appeared afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t player = play(writeToneWav("tone440.wav", 440, 0.5, 8), env("PL_PW_SPEAKER"));
    ASSERT_GT(player, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<float> left = sent.tail(20);
    EXPECT_GT(level(left, 440), 0.1);
    tap.stop();
    end(player);
}

TEST(SystemTap, StartTwiceMakesOneStreamAndStopRemovesIt) {
    AudioBus bus;
    SystemTap tap;
    tap.start(bus, nullptr);
    tap.start(bus, nullptr);
    // The graph itself is counted, since running() could not tell one stream from two.
    EXPECT_EQ(tapNodes(), 1);
    tap.stop();
    EXPECT_FALSE(tap.running());
    EXPECT_EQ(tapNodes(), 0);
    tap.stop();
    EXPECT_EQ(tapNodes(), 0);
}
