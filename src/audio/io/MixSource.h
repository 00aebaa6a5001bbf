#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PwStream.h"

namespace pl {

class RoomTap;

// The room's sound as a source other programs can capture (streaming
// software lists it as an audio input): a node of class "Audio/Source" that
// plays what the room tap hands it, 48 kHz stereo. It exists only between
// start() and stop(). Its process callback copies from the tap's ring:
// no allocation, no waiting.
class MixSource : private PwStream::Listener {
public:
    static constexpr const char* kNodeName = "parlune-mix";
    static constexpr const char* kDescription = "Vantre 直播混音";

    explicit MixSource(RoomTap& tap) : tap_(tap) {}
    ~MixSource();
    MixSource(const MixSource&) = delete;
    MixSource& operator=(const MixSource&) = delete;

    // Makes the node; harmless when it exists. Throws AudioError.
    void start(const std::function<void(const std::string&)>& log);
    // Removes the node; harmless when there is none.
    void stop();
    bool running() const { return running_.load(); }

private:
    void onProcess(pw_stream* stream) override;

    RoomTap& tap_;
    std::unique_ptr<PwStream> stream_;
    std::atomic<bool> running_{false};
};

}  // namespace pl
