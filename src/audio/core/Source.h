#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "SincResampler.h"

namespace pl {

// Capacity of a peer receive ring in 48 kHz sample frames (600 ms).
inline constexpr int64_t RING_CAP = 28800;
// A member who leaves is faded out over this many frames (5 ms) rather than
// cut mid-waveform.
inline constexpr int64_t FADE_FRAMES = 240;

// The receive buffer of one remote member: a stereo ring at 48 kHz that the
// network side fills and the render pass drains. Not thread-safe on its own:
// every access happens under the mixer's lock.
class Source {
public:
    Source();

    // Claims the slot for member `id`, clearing both rings and the converter's
    // history, so nothing of a previous member is ever played.
    void begin(int64_t id, double at);
    // The member left: the slot is free for others at once, but what is
    // playing fades out over the next FADE_FRAMES frames.
    void leave();
    // Still adds to the mix: in use, or fading out after a leave.
    bool sounding() const { return active || fadeLeft > 0; }
    // Appends count / 2 interleaved stereo frames at 48 kHz.
    void write(const float* interleaved, std::size_t count, double at);
    // Adds up to `frames` frames into the outputs with the start threshold,
    // overrun jump and underrun reset; a leaving member's frames fade out.
    // `right` may equal `left`.
    void readInto(float* left, float* right, std::size_t frames, int64_t targetFrames);

    std::vector<float> L;
    std::vector<float> R;
    int64_t w = 0;
    double rp = 0.0;
    bool primed = false;
    bool active = false;
    int64_t id = 65535;
    double last = 0.0;
    float peak = 0.0f;
    std::unique_ptr<SincResampler> rs;
    int64_t rsIn = 0;
    int64_t fadeLeft = 0;  // frames of fade-out still to play after a leave

private:
    void fadeOut(float* left, float* right, std::size_t frames);
};

}  // namespace pl
