#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FrameCodec.h"
#include "Hook.h"
#include "Mixer.h"
#include "Sender.h"

namespace pl {

// The process's audio engine state: the mixer that plays the room and the
// sender that packs what is captured, with the diagnostic log both share.
class AudioBus {
public:
    static constexpr int kSlots = Mixer::kSlots;
    static constexpr int kOutRate = Mixer::kOutRate;

    using Clock = Mixer::Clock;
    using Log = std::function<void(const std::string&)>;

    // `clock` stamps the mixer's activity (tests pass their own).
    explicit AudioBus(Clock clock = nullptr);
    AudioBus(const AudioBus&) = delete;
    AudioBus& operator=(const AudioBus&) = delete;

    // Created on first use, never destroyed.
    static AudioBus& shared();

    Mixer& mixer() { return mixer_; }
    Sender& sender() { return sender_; }
    const Sender& sender() const { return sender_; }

    // Where diagnostic lines go; safe to change while threads log.
    void setLog(Log log) { log_.set(std::move(log)); }
    void say(const std::string& line) const { log_(line); }
    // A function that writes through say(), for the streams' start lines.
    Log logger() {
        return [this](const std::string& line) { say(line); };
    }

    // Outbound frame writer and its 16-bit sample conversion.
    static std::vector<uint8_t> pack(const float* left, const float* right, int64_t fmt, int64_t n,
                                     int64_t srIdx) {
        return packFrame(left, right, static_cast<int>(fmt), static_cast<std::size_t>(n),
                         static_cast<int>(srIdx));
    }
    static int16_t i16(float x) { return toI16(x); }

private:
    // Send thread: the own voice as sent, to the room tap at 48 kHz.
    void ownVoice(const float* left, const float* right, std::size_t frames, int64_t rate);

    Hook<const std::string&> log_;
    Mixer mixer_;
    Sender sender_;
    std::unique_ptr<SincResampler> ownConverter_;  // send thread
    std::vector<float> ownIn_, ownOut_, ownL_, ownR_;
};

}  // namespace pl
