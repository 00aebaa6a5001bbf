#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "RingFeeder.h"

struct pw_stream;
struct spa_pod;

namespace pl {

class AudioBus;

// Capture from an input device. The stream's callback only copies samples
// into a ring; a send thread of its own hands them to the bus's Sender (which
// converts, packs, meters and sends, and so may allocate and log).
class Capture {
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

private:
    static void onProcess(void* data);
    static void onParamChanged(void* data, uint32_t id, const ::spa_pod* param);
    static void onStateChanged(void* data, int oldState, int state, const char* error);

    AudioBus& bus_;
    pw_stream* stream_ = nullptr;
    void* hook_ = nullptr;
    RingFeeder feeder_;
    std::atomic<bool> streaming_{false};
    std::atomic<int64_t> rate_{0};
    std::atomic<uint32_t> channels_{0};
};

}  // namespace pl
