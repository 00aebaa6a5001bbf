#include "Sender.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "FrameCodec.h"

namespace pl {

Sender::Sender(Log log) : log_(std::move(log)) { packet_.reserve(kPackReserve); }

void Sender::remakeConverterLocked() {
    if (captureRate_ != sendRate_)
        converter_ = std::make_unique<SincResampler>(captureRate_, sendRate_);
    else
        converter_.reset();
}

void Sender::configure(int format, int64_t rateIndex, int framesPerSecond) {
    {
        std::lock_guard g(lock_);
        format_ = format;
        captureRate_ = 48000;
    }
    setFramesPerSecond(framesPerSecond);
    setSampleRate(rateIndex);
}

void Sender::setFramesPerSecond(int framesPerSecond) {
    const int fps = std::clamp(framesPerSecond, wire::kFramesPerSecond, wire::kMaxFramesPerSecond);
    {
        std::lock_guard g(lock_);
        if (fps == framesPerSecond_) return;
        framesPerSecond_ = fps;
        // Meters read the level a few times a second and should fall as
        // fast with short frames as with long ones.
        levelFall_ = static_cast<float>(std::pow(0.9, double(wire::kFramesPerSecond) / fps));
        accN_ = 0;
        ++config_;
    }
    std::ostringstream s;
    s << "帧长切换 → " << 1000.0 / fps << " ms";
    say(s.str());
}

int Sender::framesPerSecond() const {
    std::lock_guard g(lock_);
    return framesPerSecond_;
}

void Sender::setSampleRate(int64_t index) {
    const int idx = static_cast<int>(std::clamp<int64_t>(index, 0, 2));
    std::string line;
    {
        std::lock_guard g(lock_);
        rateIndex_ = idx;
        sendRate_ = rateForIndex(idx);
        accN_ = 0;
        ++config_;
        remakeConverterLocked();
        line = "采样率切换 → " + std::to_string(sendRate_) + "Hz，重采样=" +
               (converter_ ? std::to_string(captureRate_) + "->" + std::to_string(sendRate_)
                           : "关");
    }
    say(line);
}

void Sender::setCaptureRate(int64_t rate) {
    std::lock_guard g(lock_);
    captureRate_ = rate;
    ++config_;
    remakeConverterLocked();
}

void Sender::resetCapture() {
    std::lock_guard g(lock_);
    accN_ = 0;
    level_ = 0.0f;
    shownLevel_.store(0.0f, std::memory_order_relaxed);
    ++config_;
}

int64_t Sender::sendRate() const {
    std::lock_guard g(lock_);
    return sendRate_;
}

int64_t Sender::captureRate() const {
    std::lock_guard g(lock_);
    return captureRate_;
}

bool Sender::converting() const {
    std::lock_guard g(lock_);
    return static_cast<bool>(converter_);
}

void Sender::ingest(const float* left, const float* right, int64_t frames) {
    if (frames <= 0) return;
    const auto n = static_cast<std::size_t>(frames);
    if (ingests_.fetch_add(1) == 0) {
        std::ostringstream s;
        s << "ingest 进入 frames=" << frames << " L0=" << left[0] << " R0=" << right[0]
          << " 采集率=" << captureRate() << "Hz 发送率=" << sendRate() << "Hz";
        say(s.str());
    }
    const float gain = gain_.load(std::memory_order_relaxed);
    gained_.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float l = left[i] * gain, r = right[i] * gain;
        gained_[2 * i] = std::isfinite(l) ? l : 0.0f;
        gained_[2 * i + 1] = std::isfinite(r) ? r : 0.0f;
    }
    // The converter and the rates are read under the lock, so a rate change
    // from another thread is never seen half made.
    std::unique_lock held(lock_);
    if (converter_) {
        converted_.clear();
        converter_->process(gained_.data(), gained_.size(), converted_);
        feedLocked(held, converted_.data(), converted_.size() / 2);
    } else {
        feedLocked(held, gained_.data(), n);
    }
}

void Sender::feedLocked(std::unique_lock<std::mutex>& held, const float* in, std::size_t frames) {
    const auto spf = static_cast<std::size_t>(
        samplesPerFrame(static_cast<int>(sendRate_), framesPerSecond_));
    const uint64_t config = config_;
    if (accL_.size() != spf) {
        accL_.assign(spf, 0.0f);
        accR_.assign(spf, 0.0f);
        accN_ = 0;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        if (accN_ >= spf) accN_ = 0;
        accL_[accN_] = in[2 * i];
        accR_[accN_] = in[2 * i + 1];
        if (++accN_ < spf) continue;

        accN_ = 0;
        if (ingests_.load() == 1) say("ingest 凑满 " + std::to_string(spf) + "，开始发送");
        float peak = 0.0f;
        for (std::size_t k = 0; k < spf; ++k)
            peak = std::max({peak, std::fabs(accL_[k]), std::fabs(accR_[k])});
        level_ = std::max(peak, level_ * levelFall_);
        shownLevel_.store(std::min(level_, 1.0f), std::memory_order_relaxed);
        levelListener_(std::min(level_, 1.0f));
        if (canSend_.load() && talkMode_.load() == TalkMode::Free) {
            // The packet buffer keeps its capacity: up to 400 packets a
            // second, none of them allocates.
            packet_.clear();
            packFrameInto(packet_, accL_.data(), accR_.data(), format_, spf, rateIndex_);
            // A slow send must not hold up a settings change.
            const int64_t rate = sendRate_;
            held.unlock();
            sink_(Packet(packet_.data(), packet_.size()));
            sentListener_(accL_.data(), accR_.data(), spf, rate);
            held.lock();
            // What is left of this callback was converted and counted for the
            // send settings of before the gap: under changed ones it would
            // leave as packets of the old length marked with the new rate.
            if (config_ != config) return;
        }
    }
}

}  // namespace pl
