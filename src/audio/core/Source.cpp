/*
 * Holds one member's stereo audio in a ring and mixes it into the caller's buffers: the readers
 * add to left and right, so those must already hold the mix so far. The positions w_ (written) and
 * rp_ (read) are running frame counts, reduced modulo RING_CAP only on access, so their difference
 * is the buffered amount. begin() comes first, write() appends, and either readFixed() or
 * readAdaptive() consumes. After leave() the same read calls play out the ending, while stop()
 * silences at once.
 */
#include "Source.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace pl {

namespace {

// A buffer this full is about to overflow: jump (the only skip the adaptive
// reader makes, after a stall longer than the ring).
constexpr int64_t kOverrunFrames = RING_CAP - 2400;

// Raised-cosine fade-in gains, made before any render runs.
const std::array<float, FADE_FRAMES> kFadeIn = [] {
    // Using i + 1 makes the last gain exactly 1, so moving from the table to full gain makes no
    // step.
    std::array<float, FADE_FRAMES> g{};
    for (std::size_t i = 0; i < g.size(); ++i)
        g[i] = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i + 1) / FADE_FRAMES));
    return g;
}();

}  // namespace

Source::Source() : l_(RING_CAP, 0.0f), r_(RING_CAP, 0.0f) {}

// The ring is not cleared: with both positions at zero, old samples lie beyond w_ and are not
// read. Setting fadeIn_ to FADE_FRAMES means no fade-in is pending.
void Source::begin(int64_t memberId, double at) {
    id_ = memberId;
    w_ = 0;
    rp_ = 0;
    primed_ = false;
    active_ = true;
    heard_ = false;
    last_ = at;
    peak_ = 0.0f;
    fadeLeft_ = 0;
    ++claims_;
    pad_ = 0;
    fadeIn_ = FADE_FRAMES;
    concealLeft_ = 0;
    underruns_ = 0;
    concealed_ = 0;
    bufferMs_ = targetMs_ = 0.0f;
}

// A fade is due only if real audio was being played, not during start padding. concealLeft_ is
// kept, so readLeaving() can finish a mirror already under way.
void Source::leave() {
    fadeLeft_ = active_ && primed_ && pad_ == 0 ? FADE_FRAMES : 0;
    active_ = false;
}

void Source::stop() {
    active_ = false;
    fadeLeft_ = 0;
    concealLeft_ = 0;
}

// Keeps rp_ and primed_, so playback goes on from the same frame at full gain.
void Source::settle() {
    pad_ = 0;
    fadeIn_ = FADE_FRAMES;
    concealLeft_ = 0;
}

float Source::takePeak() {
    const float p = peak_;
    peak_ = 0.0f;
    return p;
}

// count is in values, two per frame. Room is not checked: a late reader's oldest frames are
// overwritten, and the readers jump ahead when they see too large a backlog.
void Source::write(const float* in, std::size_t count, float peak, double at) {
    const std::size_t n = count / 2;
    float* l = l_.data();
    float* r = r_.data();
    auto idx = static_cast<std::size_t>(w_ % RING_CAP);
    for (std::size_t i = 0; i < n; ++i) {
        l[idx] = in[2 * i];
        r[idx] = in[2 * i + 1];
        if (++idx == static_cast<std::size_t>(RING_CAP)) idx = 0;
    }
    peak_ = std::max(peak_, peak);
    w_ += static_cast<int64_t>(n);
    last_ = at;
}

void Source::readFixed(float* left, float* right, std::size_t frames, int64_t startFrames) {
    if (!active_) {
        fadeOut(left, right, frames);
        return;
    }
    const int64_t d = w_ - rp_;
    if (d < 0) {
        rp_ = w_;
        primed_ = false;
    }
    if (!primed_) {
        if (d < startFrames) {
            if (heard_) concealed_ += static_cast<int64_t>(frames);
            return;
        }
        primed_ = true;
    }
    // Too far behind: skip forward so that startFrames remain buffered.
    if (d > RING_CAP / 2) rp_ = w_ - startFrames;

    const float* l = l_.data();
    const float* r = r_.data();
    int64_t pos = rp_;
    for (std::size_t k = 0; k < frames; ++k, ++pos) {
        if (pos >= w_) {
            primed_ = false;  // ran dry: wait for a new start threshold
            ++underruns_;
            // With 480 frames wanted and 100 buffered, 100 are mixed and 380 counted here.
            concealed_ += static_cast<int64_t>(frames - k);
            break;
        }
        const auto a = static_cast<std::size_t>(pos % RING_CAP);
        left[k] += l[a];
        right[k] += r[a];
    }
    if (pos > rp_) heard_ = true;
    rp_ = pos;
}

void Source::fadeOut(float* left, float* right, std::size_t frames) {
    const float* l = l_.data();
    const float* r = r_.data();
    for (std::size_t k = 0; k < frames && fadeLeft_ > 0 && rp_ < w_; ++k, ++rp_, --fadeLeft_) {
        const float g = static_cast<float>(fadeLeft_) / static_cast<float>(FADE_FRAMES);
        const auto a = static_cast<std::size_t>(rp_ % RING_CAP);
        left[k] += g * l[a];
        right[k] += g * r[a];
    }
    if (rp_ >= w_) fadeLeft_ = 0;  // ran dry: nothing left to fade
}

// The gain the next frame would get; a mirror starts from it, so a gap during a fade-in causes no
// jump in level.
float Source::gainNow() const {
    return fadeIn_ < FADE_FRAMES ? kFadeIn[static_cast<std::size_t>(fadeIn_)] : 1.0f;
}

// rp_ must not be past w_, as a negative difference would become a huge size_t.
std::size_t Source::play(float* left, float* right, std::size_t frames) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(frames), w_ - rp_));
    const float* l = l_.data();
    const float* r = r_.data();
    for (std::size_t k = 0; k < n; ++k, ++rp_) {
        const auto a = static_cast<std::size_t>(rp_ % RING_CAP);
        if (fadeIn_ < FADE_FRAMES) {
            const float g = kFadeIn[static_cast<std::size_t>(fadeIn_++)];
            left[k] += g * l[a];
            right[k] += g * r[a];
        } else {
            left[k] += l[a];
            right[k] += r[a];
        }
    }
    if (n > 0) heard_ = true;
    return n;
}

// Call before moving rp_, which marks where the mirror turns. The length is capped at rp_ so no
// position falls below zero: after 10 frames, at most 10 are mirrored.
void Source::startConceal(float fromGain) {
    concealAt_ = rp_;
    concealStep_ = 0;
    concealLen_ = heard_ ? std::min<int64_t>(FADE_FRAMES, rp_) : 0;
    concealLeft_ = concealLen_;
    concealGain_ = fromGain;
}

// Plays the audio before the gap backwards, fading to silence: the first
// value repeats the last one played, so the wave turns round instead of
// stepping to zero.
std::size_t Source::conceal(float* left, float* right, std::size_t frames) {
    const float* l = l_.data();
    const float* r = r_.data();
    std::size_t k = 0;
    for (; k < frames && concealLeft_ > 0; ++k, --concealLeft_, ++concealStep_) {
        const int64_t pos = concealAt_ - 1 - concealStep_;
        if (w_ - pos > RING_CAP) {  // written over by a very long burst
            concealLeft_ = 0;
            break;
        }
        // x ends at exactly 1, where the gain reaches zero.
        const double x = static_cast<double>(concealStep_ + 1) / static_cast<double>(concealLen_);
        const float g = concealGain_ * static_cast<float>(0.5 + 0.5 * std::cos(M_PI * x));
        const auto a = static_cast<std::size_t>(pos % RING_CAP);
        left[k] += g * l[a];
        right[k] += g * r[a];
    }
    concealed_ += static_cast<int64_t>(k);
    return k;
}

void Source::readLeaving(float* left, float* right, std::size_t frames) {
    const float* l = l_.data();
    const float* r = r_.data();
    std::size_t k = 0;
    while (k < frames) {
        if (concealLeft_ > 0) {
            k += conceal(left + k, right + k, frames - k);
            continue;
        }
        if (fadeLeft_ <= 0) return;
        if (rp_ >= w_) {  // ran dry mid-fade: finish it on the mirror
            startConceal(gainNow() * static_cast<float>(fadeLeft_) / FADE_FRAMES);
            fadeLeft_ = 0;
            if (concealLeft_ == 0) return;
            continue;
        }
        const float g = gainNow() * static_cast<float>(fadeLeft_) / FADE_FRAMES;
        const auto a = static_cast<std::size_t>(rp_ % RING_CAP);
        left[k] += g * l[a];
        right[k] += g * r[a];
        ++rp_, ++k, --fadeLeft_;
        // The fade-in keeps advancing under the fade-out, so the product of both gains stays
        // smooth.
        if (fadeIn_ < FADE_FRAMES) ++fadeIn_;
    }
}

void Source::readAdaptive(float* left, float* right, std::size_t frames) {
    if (!active_) {
        readLeaving(left, right, frames);
        return;
    }
    if (w_ - rp_ > kOverrunFrames) {
        if (playing()) startConceal(gainNow());
        rp_ = w_ - startLevel_;
        primed_ = false;
        pad_ = 0;
    }
    std::size_t k = 0;
    while (k < frames) {
        if (concealLeft_ > 0) {
            k += conceal(left + k, right + k, frames - k);
            continue;
        }
        if (!primed_) {
            const int64_t have = w_ - rp_;
            if (have <= 0) {
                if (heard_) concealed_ += static_cast<int64_t>(frames - k);
                return;
            }
            // With startLevel_ 960 and 240 frames waiting, 720 frames of silence go out first
            // while rp_ stands still, giving the writer time to fill the buffer to that level.
            pad_ = std::max<int64_t>(0, startLevel_ - have);
            primed_ = true;
            fadeIn_ = 0;
        }
        if (pad_ > 0) {
            const int64_t n = std::min<int64_t>(pad_, static_cast<int64_t>(frames - k));
            pad_ -= n;
            k += static_cast<std::size_t>(n);
            if (heard_) concealed_ += n;
            continue;
        }
        // The mirror is played before the unprimed branch is reached, so audio arriving meanwhile
        // waits, then starts with fresh padding and a fade-in.
        if (rp_ >= w_) {
            ++underruns_;
            primed_ = false;
            startConceal(gainNow());
            continue;
        }
        k += play(left + k, right + k, frames - k);
    }
}

}  // namespace pl
