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
#include "AudioGraph.h"
#include "Devices.h"
#include "FrameCodec.h"
#include "Tone.h"

using namespace pl;
using namespace pltest;

namespace {

std::string micName() {
    for (const AudioDevice& d : audioDevices(true))
        if (d.nodeName == env("PL_PW_MIC")) return d.name;
    return {};
}

}  // namespace

TEST(PipeWireCapture, AToneIntoTheMicrophoneLeavesAsFramesAtEachRate) {
    ASSERT_FALSE(env("PL_PW_MIC").empty()) << "run under scripts/with-pipewire";
    const pid_t player = play(writeToneWav("tone.wav", 1000, 0.5, 8), env("PL_PW_MIC_FEED"));
    AudioBus bus;
    SentFrames sent(bus);
    std::vector<std::string> lines;
    std::mutex linesLock;  // the send thread logs too
    const auto keep = [&](const std::string& l) {
        std::lock_guard g(linesLock);
        lines.push_back(l);
    };
    bus.setLog(keep);
    Capture capture(bus);
    const std::string mic = micName();
    ASSERT_FALSE(mic.empty());

    for (int idx : {1, 0, 2}) {
        bus.sender().setSampleRate(idx);
        capture.start(mic, keep);
        EXPECT_EQ(capture.rate(), 48000);
        EXPECT_TRUE(capture.running());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::size_t before = sent.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::size_t perSecond = sent.count() - before;
        EXPECT_GE(perSecond, 45u) << idx;
        EXPECT_LE(perSecond, 55u) << idx;
        InboundFrame h;
        const std::vector<float> left = sent.tail(20, &h);
        EXPECT_EQ(h.sampleRate, rateForIndex(idx));
        EXPECT_EQ(h.frames, static_cast<std::size_t>(samplesPerFrame(rateForIndex(idx))));
        EXPECT_NEAR(pltest::toneLevel(left.data(), left.size(), 1000, h.sampleRate), 0.5, 0.05)
            << idx;
        EXPECT_EQ(bus.sender().converting(), idx != 1);
        capture.stop();
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "输入采集已启动 running=true"), lines.end());
    EXPECT_FALSE(capture.running());
    // The device is asked for by the stream; the line carries that request's status.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) {
                               return l.rfind("设备匹配 \"" + mic + "\" id=", 0) == 0 &&
                                      l.ends_with(" setCurrent=0");
                           }),
              lines.end());

    // An unknown input falls back to the default one (the same microphone here).
    bus.sender().setSampleRate(1);
    lines.clear();
    capture.start("no such device", keep);
    {
        std::lock_guard g(linesLock);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "设备未找到：\"no such device\"，改用系统默认输入");
    }
    capture.stop();
    // The default input is named as such, never as a device not found.
    {
        std::lock_guard g(linesLock);
        lines.clear();
    }
    capture.start("__default__", keep);
    {
        std::lock_guard g(linesLock);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "使用系统默认输入");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    InboundFrame h;
    const std::vector<float> left = sent.tail(20, &h);
    EXPECT_NEAR(pltest::toneLevel(left.data(), left.size(), 1000, 48000), 0.5, 0.05);
    capture.stop();
    const std::size_t after = sent.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.count(), after);  // nothing after stop
    end(player);
}
