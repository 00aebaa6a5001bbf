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
#include "Devices.h"
#include "FrameCodec.h"
#include "Playback.h"
#include "SystemTap.h"
#include "Tone.h"

using namespace pl;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A 16-bit stereo WAV of a sine, for another program to play.
std::string writeTone(double freq, double amp, double seconds) {
    const std::string path = env("XDG_RUNTIME_DIR") + "/tone440.wav";
    const uint32_t frames = static_cast<uint32_t>(seconds * 48000), bytes = frames * 4;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4), u32(36 + bytes), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(2),
        u32(48000), u32(48000 * 4), u16(4), u16(16), f.write("data", 4), u32(bytes);
    const std::vector<float> s = pltest::sine(freq, 48000, frames, static_cast<float>(amp));
    for (float x : s) {
        const auto v = static_cast<int16_t>(x * 32767);
        u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v));
    }
    return path;
}

pid_t play(const std::string& file) {
    std::vector<std::string> args = {"pw-play", "--target", env("PL_PW_SPEAKER"), file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, "pw-play", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
}

struct Sent {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
    explicit Sent(AudioBus& bus) {
        bus.sender = [this](std::vector<uint8_t>&& f) {
            std::lock_guard g(lock);
            frames.push_back(std::move(f));
        };
    }
    // Left channel of the last `n` frames, decoded.
    std::vector<float> tail(std::size_t n) {
        std::lock_guard g(lock);
        std::vector<float> left;
        InboundFrame h;
        for (std::size_t i = frames.size() > n ? frames.size() - n : 0; i < frames.size(); ++i) {
            std::vector<uint8_t> in = {1, 0};
            in.insert(in.end(), frames[i].begin(), frames[i].end());
            std::vector<float> s;
            readInbound(in.data(), in.size(), s, h);
            for (std::size_t k = 0; k < s.size(); k += 2) left.push_back(s[k]);
        }
        return left;
    }
};

int tapNodes() {
    const std::vector<std::string> names = nodeNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "parlune-system-capture"));
}

double level(const std::vector<float>& x, double freq) {
    return pltest::toneLevel(x.data(), x.size(), freq, 48000);
}

}  // namespace

TEST(SystemTap, CapturesOtherProgramsButNotOurOwnPlayback) {
    ASSERT_FALSE(env("PL_PW_SPEAKER").empty()) << "run under scripts/with-pipewire";
    const pid_t player = play(writeTone(440, 0.5, 8));
    ASSERT_GT(player, 0);

    // This process plays 1 kHz through its own stream meanwhile.
    AudioBus playBus;
    Playback playback(playBus);
    playback.start("__default__", nullptr);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t f = 0; feeding; ++f) {
            const std::vector<float> mono = pltest::sine(1000, 48000, 960, 0.5f, f * 960);
            std::vector<float> st(2 * 960);
            for (std::size_t i = 0; i < 960; ++i) st[2 * i] = st[2 * i + 1] = mono[i];
            playBus.incoming(7, 48000, st.data(), 960);
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * (f + 1)));
        }
    });

    AudioBus bus;
    Sent sent(bus);
    std::vector<std::string> lines;
    SystemTap tap;
    tap.start(bus, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(tap.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GT(playBus.takeOutPeak(), 0.3f);  // our own tone really is playing
    const std::vector<float> left = sent.tail(20);
    ASSERT_GE(left.size(), 19u * 960u);
    EXPECT_GT(level(left, 440), 0.1);
    EXPECT_LT(level(left, 1000), 0.02);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "输入采集: 电脑声音直采（PipeWire）48kHz 发送率=48000Hz");

    tap.stop();
    feeding = false;
    feeder.join();
    playback.stop();
    end(player);
}

TEST(SystemTap, CapturesAProgramThatStartsLater) {
    AudioBus bus;
    Sent sent(bus);
    SystemTap tap;
    tap.start(bus, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t player = play(writeTone(440, 0.5, 8));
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
    EXPECT_EQ(tapNodes(), 1);
    tap.stop();
    EXPECT_FALSE(tap.running());
    EXPECT_EQ(tapNodes(), 0);
    tap.stop();
    EXPECT_EQ(tapNodes(), 0);
}
