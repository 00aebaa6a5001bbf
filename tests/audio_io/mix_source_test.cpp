// The room's sound as a source other programs capture, on a real (headless)
// PipeWire graph; run under scripts/with-pipewire.

#include "MixSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AudioBus.h"
#include "AudioGraph.h"
#include "Playback.h"
#include "SystemTap.h"
#include "Tone.h"

using namespace pl;
using namespace std::chrono_literals;

namespace {

constexpr double kPeerHz = 440, kOwnHz = 1000;

// Plays the part of the network and the send thread: a member's tone into
// the mixer and the own voice into the tap, 20 ms at a time.
class Feeder {
public:
    explicit Feeder(AudioBus& bus) : bus_(bus), thread_([this] { run(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        const auto peer = pltest::sine(kPeerHz, 48000, 48000, 0.3f);
        const auto own = pltest::sine(kOwnHz, 48000, 48000, 0.3f);
        std::vector<float> frame(2 * 960);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; !stop_; at = (at + 960) % 48000) {
            for (std::size_t i = 0; i < 960; ++i) frame[2 * i] = frame[2 * i + 1] = peer[at + i];
            bus_.mixer().incoming(7, 48000, frame.data(), 960);
            if (bus_.mixer().tap().wantsOwnVoice())
                bus_.mixer().tap().sent(own.data() + at, own.data() + at, 960);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    AudioBus& bus_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Records the node for `ms` once a capture has linked to it.
std::vector<float> recordMix(const char* file, int ms) {
    pltest::SinkRecorder rec(MixSource::kNodeName, file, false);
    if (!rec.start()) return {};
    for (int i = 0; i < 60 && !pltest::linked(MixSource::kNodeName, "pw-record"); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pltest::linked(MixSource::kNodeName, "pw-record"))
        << "the capture fell back to another source:\n" << pltest::output("pw-link -l");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return rec.stop();
}

}  // namespace

TEST(MixSource, OffersTheRoomWithAndWithoutTheOwnVoiceOnlyWhileRunning) {
    AudioBus bus;
    Playback playback(bus);
    MixSource mix(bus.mixer().tap());
    ASSERT_FALSE(pltest::nodeExists(MixSource::kNodeName));
    playback.start("__default__", nullptr);
    mix.start(nullptr);
    ASSERT_TRUE(mix.running());
    for (int i = 0; i < 60 && !pltest::nodeExists(MixSource::kNodeName); ++i)
        std::this_thread::sleep_for(50ms);
    const std::string nodes = pltest::output("pw-cli ls Node");
    ASSERT_TRUE(pltest::nodeExists(MixSource::kNodeName)) << nodes;
    EXPECT_NE(nodes.find(MixSource::kDescription), std::string::npos);
    EXPECT_NE(nodes.find("media.class = \"Audio/Source\""), std::string::npos);
    // Programs that speak the pulse protocol list it among their inputs too.
    EXPECT_NE(pltest::output("pactl list short sources").find(MixSource::kNodeName),
              std::string::npos);

    // Our own capture of the computer's sound never takes the node in.
    SystemTap systemTap;
    systemTap.start(bus, nullptr);

    Feeder feeder(bus);
    struct Case {
        bool own;
        const char* file;
    };
    for (const Case& c : {Case{true, "mix-own.raw"}, Case{false, "mix-others.raw"}}) {
        SCOPED_TRACE(c.file);
        bus.mixer().tap().setNodeIncludesOwn(c.own);
        const auto rec = recordMix(c.file, 1500);
        const auto tail = pltest::leftTail(rec, 1.0);
        ASSERT_GE(tail.size(), 40000u);
        EXPECT_GT(pltest::toneLevelNear(tail.data(), tail.size(), kPeerHz, 48000), 0.1);
        const double own = pltest::toneLevelNear(tail.data(), tail.size(), kOwnHz, 48000);
        if (c.own)
            EXPECT_GT(own, 0.1);
        else
            EXPECT_LT(own, 0.01);
    }
    EXPECT_FALSE(pltest::linked(MixSource::kNodeName, "parlune-system-capture"));
    systemTap.stop();

    mix.stop();
    for (int i = 0; i < 60 && pltest::nodeExists(MixSource::kNodeName); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pltest::nodeExists(MixSource::kNodeName));
    EXPECT_FALSE(bus.mixer().tap().nodeLive());
    playback.stop();
}
