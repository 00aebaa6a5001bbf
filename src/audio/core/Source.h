#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl {

// Capacity of a peer receive ring in 48 kHz sample frames (600 ms).
inline constexpr int64_t RING_CAP = 28800;
// Fades (a leave, a gap, a start) last this many frames (5 ms): a step
// mid-waveform is heard as a click.
inline constexpr int64_t FADE_FRAMES = 240;

// The receive buffer of one remote member: a stereo ring at 48 kHz that the
// network side fills and the render pass drains. Not thread-safe on its own:
// every call happens under the mixer's lock.
//
// Two ways to play it. `readFixed`: start at a fixed threshold, jump back to
// it when the ring is more than half full, go silent when dry until the
// threshold is buffered again. `readAdaptive`: start as soon as audio is
// there, padded with silence up to the level the writer asks for; when dry,
// fade out over a mirrored repeat of the last 5 ms and fade back in when
// audio returns; never skip unless the ring is about to overflow.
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
    bool sounding() const { return active_ || fadeLeft_ > 0 || concealLeft_ > 0; }
    int64_t member() const { return id_; }
    // When the latest frame arrived (or the slot was claimed).
    double lastWrite() const { return last_; }
    // How often the slot was claimed: a writer that let go of the lock can
    // tell whether the slot went to someone else meanwhile.
    uint64_t claims() const { return claims_; }
    // Largest sample written since the last call.
    float takePeak();

    // Frames still to play before what is written next: the ring's content
    // plus any silence padded in front of it.
    int64_t buffered() const { return w_ - rp_ + pad_; }
    // Being heard: started and not in a gap.
    bool playing() const { return primed_ && concealLeft_ == 0; }
    // The adaptive reader (re)starts so that this many frames are buffered.
    void setStartLevel(int64_t frames) { startLevel_ = frames; }

    // Appends count / 2 interleaved stereo frames at 48 kHz whose largest
    // magnitude is `peak`.
    void write(const float* interleaved, std::size_t count, float peak, double at);
    // Adds up to `frames` frames into the outputs; a leaving member's frames
    // fade out. `right` may equal `left`.
    void readFixed(float* left, float* right, std::size_t frames, int64_t startFrames);
    void readAdaptive(float* left, float* right, std::size_t frames);
    // Ends fades and padding under way (the way of playing changed).
    void settle();

    // Since the claim: times the buffer ran dry after the member was first
    // heard, and frames played that were not the member's audio.
    uint32_t underruns() const { return underruns_; }
    int64_t concealedFrames() const { return concealed_; }
    // Level and target as the writer last measured them, in ms.
    void setFigures(float bufferMs, float targetMs) {
        bufferMs_ = bufferMs;
        targetMs_ = targetMs;
    }
    float bufferMs() const { return bufferMs_; }
    float targetMs() const { return targetMs_; }

private:
    void fadeOut(float* left, float* right, std::size_t frames);
    void startConceal(float fromGain);
    std::size_t conceal(float* left, float* right, std::size_t frames);
    std::size_t play(float* left, float* right, std::size_t frames);
    float gainNow() const;
    void readLeaving(float* left, float* right, std::size_t frames);

    std::vector<float> l_, r_;
    int64_t w_ = 0;   // frames written since the claim
    int64_t rp_ = 0;  // next frame to play
    bool primed_ = false;
    bool active_ = false;
    bool heard_ = false;  // played something since the claim
    int64_t id_ = 65535;
    double last_ = 0.0;
    float peak_ = 0.0f;
    int64_t fadeLeft_ = 0;  // frames of fade-out still to play after a leave
    uint64_t claims_ = 0;

    int64_t startLevel_ = 0;
    int64_t pad_ = 0;         // silence still to play before rp_
    int64_t fadeIn_ = FADE_FRAMES;  // frames into the current fade-in
    int64_t concealLeft_ = 0; // frames of the mirrored fade-out still to play
    int64_t concealAt_ = 0;   // the position the mirror reflects about
    int64_t concealStep_ = 0;
    int64_t concealLen_ = 0;
    float concealGain_ = 1.0f;

    uint32_t underruns_ = 0;
    int64_t concealed_ = 0;
    float bufferMs_ = 0.0f, targetMs_ = 0.0f;
};

}  // namespace pl
