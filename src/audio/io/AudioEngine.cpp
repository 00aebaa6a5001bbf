/*
 * Switches the call's input on each start, between a device capture and the system tap, and starts
 * playback and the room mix if they are not yet running. One lock keeps start and stop from
 * overlapping.
 */
#include "AudioEngine.h"

#include "PwLoop.h"

namespace pl {

AudioEngine& AudioEngine::shared() {
    static AudioEngine* engine = new AudioEngine(AudioBus::shared());  // lives for the process
    return *engine;
}

std::string AudioEngine::inputNameNow() const {
    // Its own short lock: a start may hold the engine's lock for seconds.
    std::lock_guard g(nameLock_);
    return inputNameNow_;
}

void AudioEngine::start(const std::string& inputName, const std::string& outputName) {
    std::lock_guard g(lock_);
    capture_.stop();
    {
        std::lock_guard name(nameLock_);
        inputNameNow_ = inputName;
    }
    bus.sender().resetCapture();
    if (inputName == "__system__") {
        tap_.start(bus, bus.logger());
        say(std::string("输入采集已启动 running=") + (tap_.running() ? "true" : "false"));
    } else {
        tap_.stop();
        // An AudioError thrown here leaves start() before playback and the mix are reached.
        capture_.start(inputName, bus.logger());
    }
    if (!playback_.running()) playback_.start(outputName, bus.logger());
    if (!mix_.running()) {
        try {
            mix_.start(bus.logger());
        } catch (const AudioError& e) {
            say(e.what());
        }
    }
}

void AudioEngine::stop() {
    std::lock_guard g(lock_);
    mix_.stop();
    tap_.stop();
    capture_.stop();
    playback_.stop();
    // Comes after playback has stopped, since playback's callback renders from this mixer.
    bus.mixer().deactivateAll();
}

}  // namespace pl
