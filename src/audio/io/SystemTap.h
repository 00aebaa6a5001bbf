#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "RingFeeder.h"

namespace pl {

class AudioBus;

// Captures what other programs on this computer play, never our own
// playback: a capture stream nobody links automatically, to which every
// playing stream of another process is linked as it appears. The stream's
// callback only fills a ring; a send thread hands the audio to
// the bus's Sender.
class SystemTap {
public:
    using Log = std::function<void(const std::string&)>;

    SystemTap();
    ~SystemTap();
    SystemTap(const SystemTap&) = delete;
    SystemTap& operator=(const SystemTap&) = delete;

    // Stops any earlier capture first. Throws AudioError (domain "tap"); a
    // failed start leaves nothing running.
    void start(AudioBus& bus, const Log& log);
    // Removes the links, the registry listener, the stream and the send
    // thread; harmless when not running.
    void stop();
    bool running() const { return running_; }

    // How long start() waits for the server to make the capture node.
    static constexpr std::chrono::seconds kNodeWait{3};

private:
    struct Graph;
    void teardown();

    AudioBus* bus_ = nullptr;
    std::unique_ptr<Graph> graph_;
    RingFeeder feeder_;
    std::atomic<bool> running_{false};
};

}  // namespace pl
