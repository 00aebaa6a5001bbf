#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PwStream.h"
#include "RingFeeder.h"

namespace pl {

class AudioBus;

// Capture from an input device. The stream's callback only copies samples
// into a ring; a send thread of its own hands them to the bus's Sender (which
// converts, packs, meters and sends, and so may allocate and log).
class Capture : private PwStream::Listener {
public:
    using Log = std::function<void(const std::string&)>;

    explicit Capture(AudioBus& bus) : bus_(bus) {}
    ~Capture();

    // Input device shown as `inputName`; "__default__" or an unknown name
    // takes the default input. Waits for the stream's format, sets the
    // sender's capture rate from it. Throws AudioError.
    void start(const std::string& inputName, const Log& log);
    void stop();
    // The stream is linked and delivering audio (not merely created).
    bool running() const { return streaming_; }
    int64_t rate() const { return rate_; }

    // How long start() waits for the format and the first audio.
    static constexpr std::chrono::seconds kLinkWait{3};

private:
    void onProcess(pw_stream* stream) override;
    void onChanged(const PwStream& s) override;

    AudioBus& bus_;
    RingFeeder feeder_;
    std::atomic<bool> streaming_{false};
    std::atomic<int64_t> rate_{0};
    std::unique_ptr<PwStream> stream_;  // last: its callbacks use the members above
};

}  // namespace pl
