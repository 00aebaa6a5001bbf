#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "FrameLayout.h"
#include "Hook.h"
#include "SincResampler.h"

namespace pl {

// The send side of the engine: captured audio at the capture rate goes
// through the send gain, the converter to the send rate and the accumulator
// of one frame length (20 ms by default, down to 2.5 ms); each full packet is
// metered (the level listener) and, when the user may speak, packed into the
// one packet buffer and handed to the packet sink.
//
// Threads: `ingest` runs on the send thread (it allocates and logs, so never
// in an audio callback); the settings come from any thread.
class Sender {
public:
    enum class TalkMode { Free, Mute };
    static const char* talkModeText(TalkMode m) { return m == TalkMode::Free ? "free" : "mute"; }

    using Log = std::function<void(const std::string&)>;

    // `log` receives diagnostic lines; it is called from any thread.
    explicit Sender(Log log = nullptr);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Settings for a new call: packet format code, send rate by index and
    // frames a second; the capture rate counts as 48 kHz until the capture
    // reports its own.
    void configure(int format, int64_t rateIndex,
                   int framesPerSecond = wire::kFramesPerSecond);
    // Frame length as frames a second, clamped to 50..400 (20 ms to 2.5 ms);
    // discards a half-made packet.
    void setFramesPerSecond(int framesPerSecond);
    int framesPerSecond() const;
    // Send rate by rate index, clamped to 0..2; discards a half-made packet
    // and what is left of a capture callback under way.
    void setSampleRate(int64_t index);
    // Rate of what is captured; makes or drops the send converter.
    void setCaptureRate(int64_t rate);
    // Clears the accumulator and the input level (a new capture).
    void resetCapture();

    int64_t sendRate() const;
    int64_t captureRate() const;
    // Captured audio goes through a converter (the two rates differ).
    bool converting() const;

    void setGain(float gain) { gain_.store(gain, std::memory_order_relaxed); }
    float gain() const { return gain_.load(std::memory_order_relaxed); }
    void setTalkMode(TalkMode m) { talkMode_.store(m); }
    TalkMode talkMode() const { return talkMode_.load(); }
    // Whether the user may speak at all (seated, not muted by the host).
    void setCanSend(bool may) { canSend_.store(may); }
    bool canSend() const { return canSend_.load(); }

    // Where packets go (the room connection), called on the send thread
    // outside the settings lock. The bytes are valid only during the call:
    // the buffer is the sender's own, reused for the next packet. Clearing
    // the sink waits for a call under way.
    using Packet = std::span<const uint8_t>;
    void setPacketSink(std::function<void(Packet)> sink) {
        sink_.set(std::move(sink));
    }
    bool hasPacketSink() const { return sink_.isSet(); }
    // The input level of the latest packet, 0..1, with a fall-back of 0.9 per
    // 20 ms (per packet at the default length); read by meters from any thread.
    float level() const { return shownLevel_.load(std::memory_order_relaxed); }
    // Each packet's level, 0..1, on the send thread.
    void setLevelListener(std::function<void(float)> listener) {
        levelListener_.set(std::move(listener));
    }

    // Each packet's audio as it leaves, planar at the send rate, on the send
    // thread after the packet sink.
    using Sent = Hook<const float*, const float*, std::size_t, int64_t>;
    void setSentListener(Sent::Fn listener) { sentListener_.set(std::move(listener)); }

    // Captured stereo audio at the capture rate.
    void ingest(const float* left, const float* right, int64_t frames);

private:
    void remakeConverterLocked();
    void feedLocked(std::unique_lock<std::mutex>& held, const float* interleaved,
                    std::size_t frames);
    void say(const std::string& line) const {
        if (log_) log_(line);
    }

    const Log log_;
    std::atomic<float> gain_{1.0f};
    std::atomic<TalkMode> talkMode_{TalkMode::Free};
    std::atomic<bool> canSend_{true};
    std::atomic<int64_t> ingests_{0};  // the first callback and packet are logged
    Hook<Packet> sink_;
    Hook<float> levelListener_;
    Sent sentListener_;
    std::atomic<float> shownLevel_{0.0f};

    mutable std::mutex lock_;  // guards the settings and the accumulator below
    int format_ = 1;
    int64_t sendRate_ = 48000;
    int rateIndex_ = 1;
    int64_t captureRate_ = 48000;
    int framesPerSecond_ = wire::kFramesPerSecond;
    float levelFall_ = 0.9f;  // per packet: 0.9 per 20 ms, whatever the frame length
    std::unique_ptr<SincResampler> converter_;
    std::vector<float> accL_, accR_;
    std::size_t accN_ = 0;
    float level_ = 0.0f;
    // Counts changes of the settings (rate, capture rate, a new capture), so
    // a packet loop that let go of the lock can tell it resumed under others.
    uint64_t config_ = 0;

    std::vector<float> gained_, converted_;  // send thread scratch
    std::vector<uint8_t> packet_;            // send thread: the packet being handed on
};

}  // namespace pl
