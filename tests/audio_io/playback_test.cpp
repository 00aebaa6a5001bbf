// Playback and device lists on a real (headless) PipeWire graph with virtual
// devices; run under scripts/with-pipewire.

#include "Playback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "AudioBus.h"
#include "AudioGraph.h"
#include "Devices.h"
#include "Tone.h"

using namespace pl;

namespace {

// An unset variable reads as empty, since building a string from a null pointer is undefined; the
// tests then check for empty.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Records the speaker's monitor as 48 kHz stereo float for `ms`.
std::vector<float> recordSpeaker(int ms) {
    pltest::SinkRecorder rec(env("PL_PW_SPEAKER"), "speaker.raw");
    if (!rec.start()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return rec.stop();
}

using pltest::leftTail;

// Feeds members' tones into the mixer at their real pace for `ms`.
void feed(AudioBus& bus, const std::vector<std::pair<int, double>>& members, float amp, int ms) {
    // Each wake-up time is computed from this one start, so a late wake-up does not push back the
    // blocks after it.
    const auto start = std::chrono::steady_clock::now();
    // A block lasts 20 ms, so 1500 ms gives 75 blocks, f = 0 to 74.
    for (int f = 0; f * 20 < ms; ++f) {
        for (auto [id, freq] : members) {
            // The offset carries the tone on from the block before: block 2 starts at sample 1920.
            // Starting each block at zero could put a jump at the seams and disturb the measured
            // level.
            const std::vector<float> mono =
                pltest::sine(freq, 48000, 960, amp, std::size_t(f) * 960);
            std::vector<float> st(2 * 960);
            for (int i = 0; i < 960; ++i)
                st[2 * i] = st[2 * i + 1] = mono[static_cast<std::size_t>(i)];
            bus.mixer().incoming(id, 48000, st.data(), 960);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (f + 1)));
    }
}

}  // namespace

TEST(PipeWireDevices, ListTheVirtualDevicesByTheirDescriptions) {
    ASSERT_FALSE(env("PL_PW_SPEAKER").empty()) << "run under scripts/with-pipewire";
    // Joins display name and node name with a bar. Searching for the bar plus a node name then
    // matches the whole node name, not just the end of a longer one.
    auto names = [](const std::vector<AudioDevice>& ds) {
        std::vector<std::string> n;
        for (const auto& d : ds) n.push_back(d.name + "|" + d.nodeName);
        return n;
    };
    const auto outputs = names(audioDevices(false));
    const auto inputs = names(audioDevices(true));
    auto has = [](const std::vector<std::string>& v, const std::string& node) {
        for (const auto& s : v)
            if (s.size() > node.size() && s.compare(s.size() - node.size(), node.size(), node) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has(outputs, "|" + env("PL_PW_SPEAKER")));
    EXPECT_TRUE(has(inputs, "|" + env("PL_PW_MIC")));
    EXPECT_TRUE(has(inputs, "|" + env("PL_PW_SILENT_MIC")));
    // The speaker's monitor can be recorded, yet it must not be offered as an input.
    EXPECT_FALSE(has(inputs, "|" + env("PL_PW_SPEAKER")));
    EXPECT_EQ(audioDevices(false).front().id, audioDevices(false).front().id);  // stable
}

TEST(PipeWirePlayback, MembersComeOutOfTheSpeakerScaledByOneOverRootK) {
    ASSERT_FALSE(env("PL_PW_SPEAKER").empty()) << "run under scripts/with-pipewire";
    AudioBus bus;
    Playback playback(bus);
    std::vector<std::string> lines;
    std::string speaker;
    for (const AudioDevice& d : audioDevices(false))
        if (d.nodeName == env("PL_PW_SPEAKER")) speaker = d.name;
    playback.start(speaker, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("out device -> " + speaker + " (", 0), 0u);

    std::vector<float> rec;
    // Recording needs its own thread because feeding blocks for the full time. The recording is
    // read only after the join, when the thread has finished writing it.
    std::thread recorder([&] { rec = recordSpeaker(1500); });
    feed(bus, {{1, 1000.0}}, 0.5f, 1500);
    recorder.join();
    std::vector<float> tail = leftTail(rec, 0.5);
    // Half a second at 48 kHz is 24,000 samples; the lower bound leaves some slack but still
    // catches a recording that failed to start, which comes back empty.
    ASSERT_GT(tail.size(), 20000u);
    EXPECT_NEAR(pltest::toneLevelNear(tail.data(), tail.size(), 1000, 48000), 0.5, 0.05);

    std::thread recorder2([&] { rec = recordSpeaker(1500); });
    feed(bus, {{1, 1000.0}, {2, 1500.0}}, 0.5f, 1500);
    recorder2.join();
    tail = leftTail(rec, 0.5);
    ASSERT_GT(tail.size(), 20000u);
    // With two members each tone drops from 0.5 to about 0.354. An unscaled 0.5 would miss the
    // 0.05 tolerance, so this tells the two apart.
    EXPECT_NEAR(pltest::toneLevelNear(tail.data(), tail.size(), 1000, 48000), 0.5 / std::sqrt(2.0),
                0.05);
    EXPECT_NEAR(pltest::toneLevelNear(tail.data(), tail.size(), 1500, 48000), 0.5 / std::sqrt(2.0),
                0.05);

    bus.mixer().drop(2);  // else its (now silent) slot still counts in the scaling
    playback.volume = 0.5f;
    std::thread recorder3([&] { rec = recordSpeaker(1200); });
    feed(bus, {{1, 1000.0}}, 0.5f, 1200);
    recorder3.join();
    tail = leftTail(rec, 0.4);
    // One member at 0.5 and half volume gives 0.25. Were member 2 still counted, the level would
    // be about 0.177, outside the tolerance.
    EXPECT_NEAR(pltest::toneLevelNear(tail.data(), tail.size(), 1000, 48000), 0.25, 0.04);
    playback.stop();
}
