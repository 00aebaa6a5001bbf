#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "AudioBus.h"
#include "Capture.h"
#include "MixSource.h"
#include "Playback.h"
#include "SystemTap.h"

namespace pl {

// The whole audio engine: the mixer and sender (AudioBus) with its capture and
// playback streams. start() while started switches the input and keeps
// playback running.
class AudioEngine {
public:
    static AudioEngine& shared();
    explicit AudioEngine(AudioBus& bus)
        : bus(bus), capture_(bus), playback_(bus), mix_(bus.mixer().tap()) {}

    // inputName / outputName: a device as shown, or "__default__";
    // "__system__" as input captures what other programs play. Throws
    // AudioError with a user-facing text. The room's sound is offered as a
    // source from the first start until stop(); a call goes on without it if
    // that fails.
    void start(const std::string& inputName, const std::string& outputName);
    void stop();

    bool capturing() const { return capture_.running() || tap_.running(); }
    bool capturingSystem() const { return tap_.running(); }
    bool playing() const { return playback_.running(); }
    // The room's sound is offered to other programs (the "parlune-mix" node).
    bool mixing() const { return mix_.running(); }
    std::atomic<float>& volume() { return playback_.volume; }
    std::string inputNameNow() const;

    AudioBus& bus;

private:
    void say(const std::string& line) const {
        bus.say(line);
    }

    mutable std::mutex lock_;  // start and stop come from worker threads
    mutable std::mutex nameLock_;  // guards inputNameNow_ alone
    std::string inputNameNow_;
    Capture capture_;
    SystemTap tap_;
    Playback playback_;
    MixSource mix_;
};

}  // namespace pl
