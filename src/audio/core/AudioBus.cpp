/*
 * Joins the mixer and the sender: voice the sender reports as sent is handed to the mixer's room
 * tap at kOutRate. Audio already at that rate passes straight through; other rates go through a
 * converter kept between calls. Its buffers are members, so their memory is reused.
 */
#include "AudioBus.h"

namespace pl {

// log_ is declared before sender_, so it already exists if the sender logs while being
// constructed.
AudioBus::AudioBus(Clock clock)
    : mixer_(clock), sender_([this](const std::string& line) { say(line); }) {
    sender_.setSentListener([this](const float* l, const float* r, std::size_t n, int64_t rate) {
        ownVoice(l, r, n, rate);
    });
}

void AudioBus::ownVoice(const float* left, const float* right, std::size_t frames, int64_t rate) {
    RoomTap& tap = mixer_.tap();
    if (!tap.wantsOwnVoice()) return;
    if (rate == kOutRate) {
        ownConverter_.reset();
        tap.sent(left, right, frames);
        return;
    }
    if (!ownConverter_ || ownConverter_->inRate() != rate)
        ownConverter_ = std::make_unique<SincResampler>(rate, kOutRate);
    ownIn_.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        ownIn_[2 * i] = left[i];
        ownIn_[2 * i + 1] = right[i];
    }
    ownOut_.clear();
    ownConverter_->process(ownIn_.data(), ownIn_.size(), ownOut_);
    // Samples are interleaved: 960 floats are 480 frames.
    const std::size_t n = ownOut_.size() / 2;
    ownL_.resize(n);
    ownR_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        ownL_[i] = ownOut_[2 * i];
        ownR_[i] = ownOut_[2 * i + 1];
    }
    tap.sent(ownL_.data(), ownR_.data(), n);
}

AudioBus& AudioBus::shared() {
    static AudioBus* bus = new AudioBus();  // outlives every thread that may still call it
    return *bus;
}

}  // namespace pl
