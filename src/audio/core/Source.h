#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl {

// Capacity of a peer receive ring in 48 kHz sample frames (600 ms).
inline constexpr int64_t RING_CAP = 28800;
// A member who leaves is faded out over this many frames (5 ms) rather than
// cut mid-waveform.
inline constexpr int64_t FADE_FRAMES = 240;

// The receive buffer of one remote member: a stereo ring at 48 kHz that the
// network side fills and the render pass drains. Not thread-safe on its own:
// every call happens under the mixer's lock.
class Source {
public:
    Source();

    // Claims the slot for member `id`. The ring counts as empty from here on
    // (nothing before the new write position is ever read), so nothing of a
    // previous member is played.
    void begin(int64_t id, double at);
    // The member left: the slot is free for others at once, but what is
    // playing fades out over the next FADE_FRAMES frames.
    void leave();
    // Audio stopped: free, and nothing left to fade.
    void stop();

    bool active() const { return active_; }
    // Still adds to the mix: in use, or fading out after a leave.
    bool sounding() const { return active_ || fadeLeft_ > 0; }
    int64_t member() const { return id_; }
    // When the latest frame arrived (or the slot was claimed).
    double lastWrite() const { return last_; }
    // How often the slot was claimed: a writer that let go of the lock can
    // tell whether the slot went to someone else meanwhile.
    uint64_t claims() const { return claims_; }
    // Largest sample written since the last call.
    float takePeak();

    // Appends count / 2 interleaved stereo frames at 48 kHz whose largest
    // magnitude is `peak`.
    void write(const float* interleaved, std::size_t count, float peak, double at);
    // Adds up to `frames` frames into the outputs with the start threshold
    // `startFrames`, overrun jump and underrun reset; a leaving member's
    // frames fade out. `right` may equal `left`.
    void readInto(float* left, float* right, std::size_t frames, int64_t startFrames);

private:
    void fadeOut(float* left, float* right, std::size_t frames);

    std::vector<float> l_, r_;
    int64_t w_ = 0;   // frames written since the claim
    int64_t rp_ = 0;  // next frame to play
    bool primed_ = false;
    bool active_ = false;
    int64_t id_ = 65535;
    double last_ = 0.0;
    float peak_ = 0.0f;
    int64_t fadeLeft_ = 0;  // frames of fade-out still to play after a leave
    uint64_t claims_ = 0;
};

}  // namespace pl
