#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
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

private:
    double now() const;
    Clock clock_;
};

}  // namespace pl
