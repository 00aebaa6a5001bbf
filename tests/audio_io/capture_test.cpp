// Capture and send on a real (headless) PipeWire graph: a tone played into
// the virtual microphone comes out as outbound frames.

#include "Capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "AudioBus.h"
#include "Devices.h"
#include "FrameCodec.h"
#include "Tone.h"

using namespace pl;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A 16-bit stereo WAV of a sine, for the player.
std::string writeTone(double freq, double amp, double seconds) {
    const std::string path = env("XDG_RUNTIME_DIR") + "/tone.wav";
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

pid_t play(const std::string& file, const std::string& target) {
    std::vector<std::string> args = {"pw-play", "--target", target, file};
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

std::string micName() {
    for (const AudioDevice& d : audioDevices(true))
        if (d.nodeName == env("PL_PW_MIC")) return d.name;
    return {};
}

struct Sent {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
    std::size_t count() {
        std::lock_guard g(lock);
        return frames.size();
    }
    // Left channel of the last `n` frames, decoded.
    std::vector<float> tail(std::size_t n, InboundFrame& h) {
        std::lock_guard g(lock);
        std::vector<float> left;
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

}  // namespace

TEST(PipeWireCapture, AToneIntoTheMicrophoneLeavesAsFramesAtEachRate) {
    ASSERT_FALSE(env("PL_PW_MIC").empty()) << "run under scripts/with-pipewire";
    const pid_t player = play(writeTone(1000, 0.5, 8), env("PL_PW_MIC_FEED"));
    AudioBus bus;
    Sent sent;
    bus.sender = [&](std::vector<uint8_t>&& f) {
        std::lock_guard g(sent.lock);
        sent.frames.push_back(std::move(f));
    };
    std::vector<std::string> lines;
    bus.log = [&](const std::string& l) { lines.push_back(l); };
    Capture capture(bus);
    const std::string mic = micName();
    ASSERT_FALSE(mic.empty());

    for (int idx : {1, 0, 2}) {
        bus.setSampleRate(idx);
        capture.start(mic, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(capture.rate(), 48000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::size_t before = sent.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::size_t perSecond = sent.count() - before;
        EXPECT_GE(perSecond, 45u) << idx;
        EXPECT_LE(perSecond, 55u) << idx;
        InboundFrame h;
        const std::vector<float> left = sent.tail(20, h);
        EXPECT_EQ(h.sampleRate, rateForIndex(idx));
        EXPECT_EQ(h.frames, static_cast<std::size_t>(samplesPerFrame(rateForIndex(idx))));
        EXPECT_NEAR(pltest::toneLevel(left.data(), left.size(), 1000, h.sampleRate), 0.5, 0.05)
            << idx;
        EXPECT_EQ(static_cast<bool>(bus.sendResampler), idx != 1);
        capture.stop();
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "输入采集已启动 running=true"), lines.end());

    // An unknown input falls back to the default one (the same microphone here).
    bus.setSampleRate(1);
    lines.clear();
    capture.start("no such device", [&](const std::string& l) { lines.push_back(l); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "设备未找到：\"no such device\"，改用系统默认输入");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    InboundFrame h;
    const std::vector<float> left = sent.tail(20, h);
    EXPECT_NEAR(pltest::toneLevel(left.data(), left.size(), 1000, 48000), 0.5, 0.05);
    capture.stop();
    const std::size_t after = sent.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.count(), after);  // nothing after stop
    end(player);
}
