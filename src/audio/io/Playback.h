#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "PwStream.h"

namespace pl {

class AudioBus;

// The one playback stream: 32-bit float, 48 kHz, two channels, planar. Its
// process callback is the mixer's render pass; it allocates nothing, logs
// nothing and takes only the mixer's lock.
class Playback : private PwStream::Listener {
public:
    explicit Playback(AudioBus& bus) : bus_(bus) {}
    ~Playback();

    // Plays to the output device shown as `outputName` ("__default__" or an
    // unknown name: the default output). The stream is made on the first
    // start and kept. Throws AudioError.
    void start(const std::string& outputName, const std::function<void(const std::string&)>& log);
    void stop();
    bool running() const { return running_; }

    // Linear output volume applied in the callback (the volume slider / 100).
    std::atomic<float> volume{1.0f};

private:
    void onProcess(pw_stream* stream) override;

    AudioBus& bus_;
    std::unique_ptr<PwStream> stream_;
    std::atomic<bool> running_{false};
};

}  // namespace pl
