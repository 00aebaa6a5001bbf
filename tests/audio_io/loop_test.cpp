// The connection to the sound server when the server is not there at first:
// each failed attempt frees what it made, and a later attempt connects.
// Its own process: the connection is made once per process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Devices.h"
#include "PwLoop.h"

using namespace pl;

namespace {

// Threads of this process running a sound-server loop.
int loopThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "pl-audio") ++n;
    }
    return n;
}

}  // namespace

TEST(PwLoop, AServerThatComesUpLaterIsFoundAndFailedTriesLeaveNothingRunning) {
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr) << "run under scripts/with-pipewire";
    const std::string realRemote = std::string(runtime) + "/pipewire-0";
    ASSERT_TRUE(std::filesystem::exists(realRemote));

    // No server answers at this address.
    ASSERT_EQ(setenv("PIPEWIRE_REMOTE", "pl-no-server-here", 1), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            PwLoop::get();
            ADD_FAILURE() << "connected to nothing";
        } catch (const AudioError& e) {
            EXPECT_STREQ(e.what(), "连不上声音服务（PipeWire 未运行？）");
        }
        EXPECT_EQ(loopThreads(), 0) << "attempt " << attempt;
    }
    // The device list reports the same failure rather than an empty list.
    EXPECT_THROW(audioDevices(false), AudioError);

    // The server is reachable now: the next call connects, and keeps one loop.
    ASSERT_EQ(setenv("PIPEWIRE_REMOTE", realRemote.c_str(), 1), 0);
    PwLoop& pw = PwLoop::get();
    EXPECT_EQ(&PwLoop::get(), &pw);
    EXPECT_EQ(loopThreads(), 1);
    bool speaker = false;
    for (const AudioDevice& d : audioDevices(false))
        speaker = speaker || d.nodeName == std::getenv("PL_PW_SPEAKER");
    EXPECT_TRUE(speaker);
}
