#include "AudioBus.h"

namespace pl {

AudioBus::AudioBus(Clock clock)
    : mixer_(clock), sender_([this](const std::string& line) { say(line); }) {}

AudioBus& AudioBus::shared() {
    static AudioBus* bus = new AudioBus();  // outlives every thread that may still call it
    return *bus;
}

}  // namespace pl
