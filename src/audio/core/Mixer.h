#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "BufferControl.h"
#include "DriftResampler.h"
#include "JitterMeter.h"
#include "PiMutex.h"
#include "RoomTap.h"
#include "SincResampler.h"
#include "Source.h"

namespace pl {

// The receive side of the engine: sixteen member slots fed from the network
// and mixed by the playback callback.
//
// Threads: `incoming` runs on the transport thread, `render` on the audio
// render thread, `levels`/`idOf`/`drop` on the main thread. A frame at
// another rate is converted to 48 kHz before the slots' lock is taken, so the
// render never waits for a conversion: the lock is held only to claim a slot
// and to move finished samples.
class Mixer {
public:
    static constexpr int kSlots = 16;
    static constexpr int kOutRate = 48000;
    static constexpr double kIdleSeconds = 4.0;
    // A member is heard once this many frames (40 ms) are buffered, and again
    // after an underrun; an overrun jumps back to this far behind the writer.
    static constexpr int64_t kStartFrames = 1920;
    // The 1/sqrt(k) mix gain moves to a new k over this many frames (5 ms):
    // a step in one sample is heard as a click.
    static constexpr int kGainRampFrames = 240;
    // The adaptive buffer keeps this much (2 ms) above its measured jitter
    // and the render quantum.
    static constexpr int64_t kMarginFrames = 96;
    // ... and this much more (7.5 ms) until it knows the member's clock offset.
    static constexpr int64_t kLearningFrames = 360;
    // Frames quieter than this (-54 dBFS) are dropped when the buffer holds
    // more than kDropAboveFrames (10 ms) above its target.
    static constexpr float kSilentPeak = 0.002f;
    static constexpr int64_t kDropAboveFrames = 480;

    using Clock = double (*)();

    explicit Mixer(Clock clock = nullptr);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // One received frame of n interleaved stereo frames at `sampleRate` Hz
    // from member `id`. The member keeps its slot; a new member takes the
    // first free slot, else the one whose latest frame is oldest, begun afresh.
    void incoming(int64_t id, int64_t sampleRate, const float* samples, std::size_t n);

    // How a member's receive buffer is run. Fixed: it starts at 40 ms,
    // jumps back to 40 ms behind the writer when it holds more than half its
    // ring and goes silent until 40 ms are buffered again after running dry.
    // Auto: it sizes itself from the member's measured arrival jitter, follows
    // that target by converting a hair faster or slower, and fades over gaps.
    enum class BufferMode { Fixed, Auto };
    // Applies to every member from their next frame on; any thread.
    void setBufferMode(BufferMode mode) { mode_.store(mode, std::memory_order_relaxed); }
    BufferMode bufferMode() const { return mode_.load(std::memory_order_relaxed); }

    // A member's receive buffer since it joined.
    struct BufferFigures {
        float bufferMs = 0;     // buffered audio, averaged over the last second or so
        float targetMs = 0;     // what the buffer aims to hold
        uint32_t underruns = 0; // times it ran dry while the member was sending
        float concealedMs = 0;  // audio played that was not the member's (fades, silence in gaps)
        bool operator==(const BufferFigures&) const = default;
    };
    struct Level {
        int slot;
        int64_t member;
        float peak;  // largest sample since the last call
        BufferFigures buffer{};
        bool operator==(const Level&) const = default;
    };
    // Every active slot, clearing the peaks; slots silent for more than
    // kIdleSeconds are freed and left out.
    std::vector<Level> levels();
    std::optional<int64_t> idOf(int slot) const;
    // The member left: its slot is free at once, its sound fades out.
    void drop(int64_t id);
    // Frees every slot (audio stopped).
    void deactivateAll();

    // The playback pass: writes `frames` mixed frames into `left` and `right`
    // (`right` may be null or equal to `left`: the one buffer then serves as
    // both). Allocates nothing.
    void render(float* left, float* right, std::size_t frames);

    // A member's volume on our side only: 0 (silent) to 2, 1 by default.
    // Changes ramp over kGainRampFrames; kept for members not yet heard.
    static constexpr float kMaxMemberGain = 2.0f;
    void setMemberGain(int64_t id, float gain);
    float memberGain(int64_t id) const;
    // Forgets every member's volume (a new call).
    void clearMemberGains();

    // Where the render hands the room's sound on: the mix node and the recorder.
    RoomTap& tap() { return tap_; }

    // Largest output peak since the last call; read and cleared in one step.
    float takeOutPeak() { return outPeak_.exchange(0.0f, std::memory_order_relaxed); }

    // How often the render found the slots' lock taken, and the longest it
    // then waited for it.
    struct RenderWaits {
        uint64_t count;
        int64_t longestNs;
    };
    RenderWaits renderWaits() const {
        return {waits_.load(std::memory_order_relaxed),
                longestWaitNs_.load(std::memory_order_relaxed)};
    }

private:
    // A slot's converters and buffer steering: touched by the writer only,
    // outside `lock_`.
    struct Converter {
        std::unique_ptr<SincResampler> rs;
        int64_t inRate = 0;
        uint64_t claim = 0;  // the slot claim its history belongs to
        DriftResampler drift;
        JitterMeter jitter;
        BufferControl control;
        BufferMode mode = BufferMode::Auto;
    };
    int claimLocked(int64_t id);
    // Converts to 48 kHz into `converted_` (or returns the input as it is).
    const float* toOutRate(Converter& c, int64_t sampleRate, const float* samples,
                           std::size_t n, std::size_t& count);
    void lockForRender(std::unique_lock<PiMutex>& held);
    // Scales the mix by 1/sqrt(k) for k sounding slots, ramping from the gain
    // of the previous call. Render thread only, like the fields it uses.
    void applyMixGain(float* left, float* right, std::size_t frames, int k);
    // One block of at most RoomTap::kMaxBlock frames, added into the outputs.
    void renderBlock(float* left, float* right, std::size_t frames, BufferMode mode);
    float gainTargetLocked(int64_t id) const;

    Clock clock_;
    std::atomic<BufferMode> mode_{BufferMode::Auto};

    std::mutex writeLock_;  // one writer at a time; guards converters_ and converted_
    std::array<Converter, kSlots> converters_;
    std::vector<float> converted_, steered_;

    mutable PiMutex lock_;  // guards sources_; the render takes it too
    std::array<Source, kSlots> sources_;
    // Members' volumes (under lock_); unused entries have member -1.
    std::array<std::pair<int64_t, float>, 32> memberGains_;

    RoomTap tap_;
    // Render thread: one member's block before it joins the mix, and each
    // slot's current volume on its way to the target.
    std::vector<float> oneL_, oneR_;
    std::array<float, kSlots> slotGain_{};
    std::array<uint64_t, kSlots> slotClaim_{};

    std::atomic<int64_t> quantum_{0};  // frames of the latest render
    BufferMode renderMode_ = BufferMode::Auto;  // render thread only
    std::atomic<float> outPeak_{0.0f};
    std::atomic<uint64_t> waits_{0};
    std::atomic<int64_t> longestWaitNs_{0};
    float gain_ = 1.0f, gainTarget_ = 1.0f, gainStep_ = 0.0f;
    int lastK_ = 0;
};

}  // namespace pl
