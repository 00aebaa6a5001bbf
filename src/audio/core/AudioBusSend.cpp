// The sending half of the engine: gain, conversion to the send rate, 20 ms
// packets, metering and the hand-over to the room connection.

#include <algorithm>
#include <cmath>
#include <sstream>

#include "AudioBus.h"

namespace pl {

void AudioBus::setSampleRate(int64_t index) {
    const int64_t idx = std::clamp<int64_t>(index, 0, 2);
    std::string line;
    {
        std::lock_guard g(lock);
        srIdx = idx;
        sr = rateForIndex(static_cast<int>(idx));
        accN = 0;
        ++sendConfig_;
        if (sr != devRate)
            sendResampler = std::make_unique<SincResampler>(devRate, sr);
        else
            sendResampler.reset();
        line = "采样率切换 → " + std::to_string(sr) + "Hz，重采样=" +
               (sendResampler ? std::to_string(devRate) + "->" + std::to_string(sr) : "关");
    }
    say(line);
}

void AudioBus::setCaptureRate(int64_t rate) {
    std::lock_guard g(lock);
    devRate = rate;
    ++sendConfig_;
    if (devRate != sr)
        sendResampler = std::make_unique<SincResampler>(devRate, sr);
    else
        sendResampler.reset();
}

void AudioBus::resetCapture() {
    std::lock_guard g(lock);
    accN = 0;
    inPeak = 0.0f;
    ++sendConfig_;
}

void AudioBus::ingest(const float* left, const float* right, int64_t frames) {
    if (frames <= 0) return;
    const auto n = static_cast<std::size_t>(frames);
    if (dbg.fetch_add(1) == 0) {
        std::ostringstream s;
        int64_t devNow, srNow;
        {
            std::lock_guard g(lock);
            devNow = devRate;
            srNow = sr;
        }
        s << "ingest 进入 frames=" << frames << " L0=" << left[0] << " R0=" << right[0]
          << " 采集率=" << devNow << "Hz 发送率=" << srNow << "Hz";
        say(s.str());
    }
    const float gain = sendGain.load(std::memory_order_relaxed);
    gained_.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float l = left[i] * gain, r = right[i] * gain;
        gained_[2 * i] = std::isfinite(l) ? l : 0.0f;
        gained_[2 * i + 1] = std::isfinite(r) ? r : 0.0f;
    }
    // The converter and the rates are read under the lock, so a rate change
    // from another thread is never seen half made.
    std::unique_lock held(lock);
    if (sendResampler) {
        converted_.clear();
        sendResampler->process(gained_.data(), gained_.size(), converted_);
        feedLocked(held, converted_.data(), converted_.size() / 2);
    } else {
        feedLocked(held, gained_.data(), n);
    }
}

void AudioBus::feedLocked(std::unique_lock<std::mutex>& held, const float* in, std::size_t frames) {
    const auto spf = static_cast<std::size_t>(samplesPerFrame(static_cast<int>(sr)));
    const uint64_t config = sendConfig_;
    if (accL.size() != spf) {
        accL.assign(spf, 0.0f);
        accR.assign(spf, 0.0f);
        accN = 0;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        if (accN >= static_cast<int64_t>(spf)) accN = 0;
        accL[static_cast<std::size_t>(accN)] = in[2 * i];
        accR[static_cast<std::size_t>(accN)] = in[2 * i + 1];
        if (++accN < static_cast<int64_t>(spf)) continue;

        accN = 0;
        if (dbg.load() == 1) say("ingest 凑满 " + std::to_string(spf) + "，开始发送");
        float peak = 0.0f;
        for (std::size_t k = 0; k < spf; ++k)
            peak = std::max({peak, std::fabs(accL[k]), std::fabs(accR[k])});
        inPeak = std::max(peak, inPeak * 0.9f);
        if (onLevel) onLevel(std::min(inPeak, 1.0f));
        if (canSend.load() && talkMode.load() == TalkMode::Free) {
            std::vector<uint8_t> frame = packFrame(accL.data(), accR.data(), static_cast<int>(fmt),
                                                   spf, static_cast<int>(srIdx));
            // A slow send must not hold up the mixer.
            held.unlock();
            sender(std::move(frame));
            held.lock();
            // What is left of this callback was converted and counted for the
            // send settings of before the gap: under changed ones it would
            // leave as packets of the old length marked with the new rate.
            if (sendConfig_ != config) return;
        }
    }
}

}  // namespace pl
