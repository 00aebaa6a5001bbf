#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FrameCodec.h"
#include "Source.h"

namespace pl {

// The process-wide audio engine state: sixteen peer slots fed from the
// network and mixed by the playback callback.
//
// Threads: `incoming` runs on the transport thread, `render` on the audio
// render thread, `levels`/`idOf`/`drop` on the main thread. `lock` guards the
// slots; `outPeak` is atomic and read without it.
class AudioBus {
public:
    static constexpr int kSlots = 16;
    static constexpr int kOutRate = 48000;
    static constexpr double kIdleSeconds = 4.0;
    // The 1/sqrt(k) mix gain moves to a new k over this many frames (5 ms):
    // a step in one sample is heard as a click.
    static constexpr int kGainRampFrames = 240;

    using Clock = double (*)();

    explicit AudioBus(Clock clock = nullptr);
    AudioBus(const AudioBus&) = delete;
    AudioBus& operator=(const AudioBus&) = delete;

    // Created on first use, never destroyed.
    static AudioBus& shared();

    // Outbound frame writer and its 16-bit sample conversion.
    static std::vector<uint8_t> pack(const float* left, const float* right, int64_t fmt, int64_t n,
                                     int64_t srIdx) {
        return packFrame(left, right, static_cast<int>(fmt), static_cast<std::size_t>(n),
                         static_cast<int>(srIdx));
    }
    static int16_t i16(float x) { return toI16(x); }

    // The slot for a member: its active slot, else the first free one, else
    // the one whose latest frame is oldest. The chosen slot is begun afresh
    // unless it already held the member.
    int slot(int64_t id);
    // One received frame of n interleaved stereo frames at `sr` Hz.
    void incoming(int64_t id, int64_t sr, const float* samples, std::size_t n);
    // (slot, peak) for every active slot, clearing the peaks; slots silent for
    // more than four seconds are freed and left out.
    std::vector<std::pair<int, float>> levels();
    std::optional<int64_t> idOf(int slotNumber);
    void drop(int64_t id);
    // Frees every slot (audio stopped).
    void deactivateAll();

    // The playback pass: writes `frames` mixed frames into `left` and `right`
    // (`right` may be null or equal to `left`: the one buffer then serves as
    // both). Allocates nothing.
    void render(float* left, float* right, std::size_t frames);

    // Largest output peak since the last call; read and cleared in one step.
    float takeOutPeak() { return outPeak.exchange(0.0f, std::memory_order_relaxed); }

    int64_t targetFrames = 1920;
    std::atomic<float> outPeak{0.0f};

    // Test access to the slots (take `lock` while looking).
    std::mutex lock;
    std::array<Source, kSlots> sources;

    // --- sending -----------------------------------------------------------
    // Captured audio at `devRate` goes through the send gain, the converter to
    // `sr` and the 20 ms accumulator; each full packet is metered (onLevel)
    // and, when the user may speak, packed and handed to `sender`.

    enum class TalkMode { Free, Mute };
    static const char* talkModeText(TalkMode m) { return m == TalkMode::Free ? "free" : "mute"; }

    // Captured stereo audio at devRate (runs on the send thread, not the
    // audio callback: it allocates and logs).
    void ingest(const float* left, const float* right, int64_t frames);
    // Send rate by rate index, clamped to 0..2; discards a half-made packet
    // and what is left of a capture callback under way.
    void setSampleRate(int64_t index);
    // Rate of what is captured; makes or drops the send converter.
    void setCaptureRate(int64_t rate);
    // Clears the send accumulator and the input peak (a new capture).
    void resetCapture();

    std::atomic<float> sendGain{1.0f};
    std::atomic<TalkMode> talkMode{TalkMode::Free};
    std::atomic<bool> canSend{true};
    std::atomic<int64_t> dbg{0};
    std::function<void(float)> onLevel;  // called with `lock` held
    // The room connection's send. It is called on the send thread outside
    // `lock`, so replacing or clearing it waits for a call under way: once an
    // owner has cleared it, what it pointed to is never entered again.
    class SendHook {
    public:
        using Fn = std::function<void(std::vector<uint8_t>&&)>;
        SendHook& operator=(Fn fn) {
            {
                std::lock_guard g(m_);
                fn_.swap(fn);
            }
            return *this;  // the old one dies with `fn`, outside the lock
        }
        SendHook& operator=(std::nullptr_t) { return *this = Fn(); }
        explicit operator bool() const {
            std::lock_guard g(m_);
            return static_cast<bool>(fn_);
        }
        void operator()(std::vector<uint8_t>&& frame) const {
            std::lock_guard g(m_);
            if (fn_) fn_(std::move(frame));
        }

    private:
        mutable std::mutex m_;
        Fn fn_;
    };
    SendHook sender;
    std::function<void(const std::string&)> log;  // diagnostic lines

    // Guarded by `lock`.
    int64_t fmt = 1;
    int64_t sr = 48000;
    int64_t srIdx = 1;
    int64_t devRate = 48000;
    std::unique_ptr<SincResampler> sendResampler;
    std::vector<float> accL, accR;
    int64_t accN = 0;
    float inPeak = 0.0f;

private:
    // Scales the mix by 1/sqrt(k) for k sounding slots, ramping from the gain
    // of the previous call. Render thread only, like the three fields below.
    void applyMixGain(float* left, float* right, std::size_t frames, int k);
    float gain_ = 1.0f, gainTarget_ = 1.0f, gainStep_ = 0.0f;
    int lastK_ = 0;

    void feedLocked(std::unique_lock<std::mutex>& held, const float* interleaved,
                    std::size_t frames);
    // Counts changes of the send settings (rate, capture rate, a new
    // capture), so a packet loop that let go of `lock` can tell it resumed
    // under other settings. Guarded by `lock`.
    uint64_t sendConfig_ = 0;
    void say(const std::string& line) const {
        if (log) log(line);
    }
    double now() const;
    Clock clock_;
    std::vector<float> gained_, converted_;  // send thread scratch
};

}  // namespace pl
