// The engine as calls use it: start, switch the input mid-call, stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "AudioEngine.h"
#include "Devices.h"

using namespace pl;

namespace {

// Counts exact name matches, so a stream left behind by a restart shows up as 2 instead of passing
// as present.
int countNodes(const std::string& name) {
    const std::vector<std::string> names = nodeNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Turns the node name held in an environment variable into the display name that the engine's
// start takes. Gives an empty string when the variable is unset or no listed device has that node
// name.
std::string shown(const char* nodeEnv, bool input) {
    const char* node = std::getenv(nodeEnv);
    for (const AudioDevice& d : audioDevices(input))
        if (node && d.nodeName == node) return d.name;
    return {};
}

// Polls for up to 200 sleeps of 10 ms, about two seconds, because nodes come and go in the graph
// some time after a call returns. The last line asks once more, so the answer is current even when
// the loop ran out.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

}  // namespace

TEST(PipeWireEngine, SwitchingInputKeepsPlaybackAndStopLeavesNothing) {
    ASSERT_NE(std::getenv("PL_PW_MIC"), nullptr) << "run under scripts/with-pipewire";
    AudioBus bus;
    AudioEngine engine(bus);
    std::vector<float> frame(2 * 960, 0.1f);

    engine.start(shown("PL_PW_MIC", true), shown("PL_PW_SPEAKER", false));
    EXPECT_TRUE(engine.capturing());
    EXPECT_TRUE(engine.playing());
    EXPECT_TRUE(eventually([] { return countNodes("parlune-capture") == 1; }));
    EXPECT_TRUE(eventually([] { return countNodes("parlune-playback") == 1; }));
    // One 20 ms stereo block puts member 5 into the mixer, so the switch below has a slot it could
    // wrongly clear.
    bus.mixer().incoming(5, 48000, frame.data(), 960);

    engine.start(shown("PL_PW_SILENT_MIC", true), "__default__");  // the source switch
    EXPECT_EQ(engine.inputNameNow(), shown("PL_PW_SILENT_MIC", true));
    EXPECT_TRUE(engine.playing());
    EXPECT_TRUE(eventually([] { return countNodes("parlune-capture") == 1; }));
    // Read once, without polling: playback has to stay up through the switch, and a second stream
    // beside the first would count as 2.
    EXPECT_EQ(countNodes("parlune-playback"), 1);
    EXPECT_EQ(bus.mixer().idOf(0), 5);  // the call's members are still there

    engine.start("__system__", "__default__");  // the computer's own sound instead
    EXPECT_TRUE(engine.capturingSystem());
    EXPECT_TRUE(eventually([] { return countNodes("parlune-capture") == 0; }));
    EXPECT_TRUE(eventually([] { return countNodes("parlune-system-capture") == 1; }));
    engine.start(shown("PL_PW_MIC", true), "__default__");  // and back
    EXPECT_FALSE(engine.capturingSystem());
    EXPECT_TRUE(eventually([] { return countNodes("parlune-system-capture") == 0; }));
    EXPECT_TRUE(eventually([] { return countNodes("parlune-capture") == 1; }));

    engine.stop();
    EXPECT_FALSE(engine.capturing());
    EXPECT_FALSE(engine.playing());
    EXPECT_TRUE(eventually([] { return countNodes("parlune-capture") == 0; }));
    EXPECT_TRUE(eventually([] { return countNodes("parlune-playback") == 0; }));
    // Stopping also empties the mixer, so member 5 must be gone from its slot.
    for (int s = 0; s < AudioBus::kSlots; ++s) EXPECT_FALSE(bus.mixer().idOf(s).has_value());

    engine.start("__default__", "__default__");  // and it starts again after a stop
    EXPECT_TRUE(eventually([] { return countNodes("parlune-playback") == 1; }));
    engine.stop();
}
