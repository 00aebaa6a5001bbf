/*
 * Mixes the members' received audio into one output. A frame entering `incoming` claims a slot
 * under lock_, is converted and steered to the wanted buffer level without that lock, then is
 * written to the slot under it again; the slot's claim number shows whether it changed hands in
 * between. `render` works in blocks: it reads the sounding slots, applies each member's volume,
 * sums them, scales for the number sounding, clamps and passes the result to the tap. Where both
 * locks are needed, writeLock_ is taken before lock_.
 */
#include "Mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Clock.h"

namespace pl {

namespace {

float peakOf(const float* samples, std::size_t count) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// Raises `seen` to `value` if larger; safe against another thread doing the same.
template <class T>
void raiseTo(std::atomic<T>& seen, T value) {
    T was = seen.load(std::memory_order_relaxed);
    // A failed exchange reloads `was`, so the loop ends as soon as another thread has stored
    // something at least as large.
    while (value > was && !seen.compare_exchange_weak(was, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

Mixer::Mixer(Clock clock)
    : clock_(clock ? clock : &pl::now), oneL_(RoomTap::kMaxBlock), oneR_(RoomTap::kMaxBlock) {
    // An id of -1 marks a free entry, so only members with non-negative ids can hold a volume.
    memberGains_.fill({-1, 1.0f});
    slotGain_.fill(1.0f);
}

// The caller holds lock_. An active slot of the same member wins over all others, so a member
// never holds two.
int Mixer::claimLocked(int64_t id) {
    for (int i = 0; i < kSlots; ++i)
        if (sources_[i].active() && sources_[i].member() == id) return i;
    // A free slot that is silent, else one still fading out a member who
    // left, else the oldest member's.
    int chosen = -1;
    for (int i = 0; i < kSlots && chosen < 0; ++i)
        if (!sources_[i].sounding()) chosen = i;
    for (int i = 0; i < kSlots && chosen < 0; ++i)
        if (!sources_[i].active()) chosen = i;
    if (chosen < 0) {
        chosen = 0;
        for (int i = 1; i < kSlots; ++i)
            if (sources_[i].lastWrite() < sources_[chosen].lastWrite()) chosen = i;
    }
    sources_[chosen].begin(id, clock_());
    return chosen;
}

// `count` is in values, two per frame. The result points either at the caller's samples or into
// converted_, so it is good only until the next conversion.
const float* Mixer::toOutRate(Converter& c, int64_t sampleRate, const float* samples,
                             std::size_t n, std::size_t& count) {
    count = 2 * n;
    if (sampleRate == kOutRate) {
        // A later switch back to another rate starts a fresh converter rather
        // than replaying history held back from before the switch.
        c.rs.reset();
        c.inRate = 0;
        return samples;
    }
    if (!c.rs || c.inRate != sampleRate) {
        c.rs = std::make_unique<SincResampler>(sampleRate, kOutRate);
        c.inRate = sampleRate;
    }
    converted_.clear();
    c.rs->process(samples, 2 * n, converted_);
    count = converted_.size();
    return converted_.data();
}

void Mixer::incoming(int64_t id, int64_t sampleRate, const float* samples, std::size_t n) {
    if (sampleRate <= 0 || n == 0) return;
    std::lock_guard writer(writeLock_);
    const BufferMode mode = mode_.load(std::memory_order_relaxed);
    int s;
    uint64_t claim;
    int64_t buffered;
    bool playing;
    {
        // Copies what the steering needs and lets go, so the render is not held up by the
        // conversion below. `buffered` is thus the level before this frame lands.
        std::lock_guard g(lock_);
        s = claimLocked(id);
        claim = sources_[s].claims();
        buffered = sources_[s].buffered();
        playing = sources_[s].playing();
    }

    Converter& c = converters_[s];
    if (c.claim != claim || c.mode != mode) {
        // Claimed afresh: the history holds the last member's tail (tens of
        // frames), or a stale stream of the same member back after a pause.
        c.claim = claim;
        c.mode = mode;
        // Resets the converter in place and keeps it for the same rate, whereas `c.rs.reset()` in
        // toOutRate destroys it.
        if (c.rs) c.rs->reset();
        c.drift.reset();
        c.jitter.reset();
        c.control.reset();
    }
    const double at = clock_();
    const double seconds = static_cast<double>(n) / static_cast<double>(sampleRate);
    std::size_t count = 0;
    const float* out = toOutRate(c, sampleRate, samples, n, count);

    // The adaptive buffer's target, as the level just before a frame lands:
    // the jitter most frames stay within, plus half a render quantum (that
    // level runs through a whole quantum as the render's phase against the
    // frames turns) and a margin.
    const int64_t quantum = std::max<int64_t>(quantum_.load(std::memory_order_relaxed), 64);
    const double frameOut = seconds * kOutRate;
    // With a quantum of 128 this is 64 + 96 = 160 frames. Until the meter settles 360 are added;
    // once it has, a jitter of 10 ms adds 480 and the target is 640.
    double target = static_cast<double>(quantum / 2 + kMarginFrames);
    int64_t drop = 0;
    if (mode == BufferMode::Auto) {
        c.jitter.arrived(at, seconds);
        if (!c.jitter.settled()) target += static_cast<double>(kLearningFrames);
        target = std::clamp(c.jitter.jitter() * kOutRate + target,
                            target, static_cast<double>(RING_CAP / 2));
        // The control works in seconds, hence the divisions by the output rate. It runs before the
        // resampling because its step applies to this very frame.
        const double step = c.control.update(static_cast<double>(buffered) / kOutRate,
                                             target / kOutRate, seconds, playing, c.jitter.drift(),
                                             !c.jitter.settled());
        c.drift.setStep(step);
        steered_.clear();
        // Reads from the caller's samples or converted_ and writes to steered_, so input and
        // output never overlap.
        c.drift.process(out, count, steered_);
        out = steered_.data();
        count = steered_.size();
    }
    // The resamplers hold input back until later samples arrive, so a short frame can yield
    // nothing: the drift resampler gives no output for the first 24 frames of a stream.
    if (count == 0) return;
    const float peak = peakOf(out, count);
    if (mode == BufferMode::Auto && playing && peak < kSilentPeak) {
        // A surplus after a burst goes first where nothing is heard. The level
        // just measured may sit anywhere in the quantum's sweep: leave it at
        // the top of the sweep around the target.
        const auto surplus = static_cast<int64_t>(static_cast<double>(buffered) - target) - quantum / 2;
        if (surplus > kDropAboveFrames) {
            drop = std::min<int64_t>(surplus, static_cast<int64_t>(count / 2));
            // Tells the control about the cut, as its own picture of the level would not otherwise
            // include it.
            c.control.dropped(static_cast<double>(drop) / kOutRate);
        }
    }

    std::lock_guard g(lock_);
    Source& src = sources_[s];
    // The lock was released during conversion, so the slot may belong to someone else by now;
    // writing would put this member's sound under another's id.
    if (src.claims() != claim) return;  // freed and taken over meanwhile
    if (!src.active()) return;          // freed meanwhile
    // A drop shortens the frame at its end; the leading values are still written.
    src.write(out, count - 2 * static_cast<std::size_t>(drop), peak, at);
    if (mode == BufferMode::Auto) {
        src.setStartLevel(static_cast<int64_t>(target + frameOut));
        // Dividing by 48 turns frames into milliseconds. The level is measured just before a frame
        // lands, so half a frame is added for the middle of its swing: a target of 640 with frames
        // of 480 shows as 880 / 48, about 18.3 ms.
        src.setFigures(static_cast<float>((c.control.average() * kOutRate + frameOut / 2) / 48.0),
                       static_cast<float>((target + frameOut / 2) / 48.0));
    } else {
        src.setFigures(static_cast<float>((static_cast<double>(buffered) + frameOut / 2) / 48.0),
                       static_cast<float>(kStartFrames / 48.0));
    }
}

std::vector<Mixer::Level> Mixer::levels() {
    std::vector<Level> out;
    out.reserve(kSlots);
    std::lock_guard g(lock_);
    const double t = clock_();
    for (int i = 0; i < kSlots; ++i) {
        Source& src = sources_[i];
        if (!src.active()) continue;
        // Idle members are freed only here, so this has to be called regularly for their slots to
        // be given up.
        if (t - src.lastWrite() > kIdleSeconds) {
            src.leave();
            continue;
        }
        BufferFigures fig;
        fig.bufferMs = src.bufferMs();
        fig.targetMs = src.targetMs();
        fig.underruns = src.underruns();
        fig.concealedMs = static_cast<float>(static_cast<double>(src.concealedFrames()) / 48.0);
        out.push_back({i, src.member(), src.takePeak(), fig});
    }
    return out;
}

std::optional<int64_t> Mixer::idOf(int slot) const {
    if (slot < 0 || slot >= kSlots) return std::nullopt;
    std::lock_guard g(lock_);
    const Source& src = sources_[slot];
    if (!src.active()) return std::nullopt;
    return src.member();
}

void Mixer::drop(int64_t id) {
    std::lock_guard g(lock_);
    for (Source& src : sources_)
        if (src.active() && src.member() == id) src.leave();
}

void Mixer::deactivateAll() {
    std::lock_guard g(lock_);
    for (Source& src : sources_) src.stop();
}

// Expects `held` to be deferred and not yet locked; it is locked on return.
void Mixer::lockForRender(std::unique_lock<PiMutex>& held) {
    if (held.try_lock()) return;
    // Only a contended lock is timed: the common case reads no clock.
    const auto t0 = std::chrono::steady_clock::now();
    held.lock();
    const auto waited = std::chrono::steady_clock::now() - t0;
    waits_.fetch_add(1, std::memory_order_relaxed);
    raiseTo(longestWaitNs_,
            static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
}

void Mixer::render(float* left, float* right, std::size_t frames) {
    if (!left) return;
    // From here on, equal pointers mean a single output buffer. The later steps test for that so
    // they do not clear, scale or clamp the same samples twice to different effect.
    if (!right) right = left;
    quantum_.store(static_cast<int64_t>(frames), std::memory_order_relaxed);
    // Read once, so a mode change from another thread cannot split one pass between two modes.
    const BufferMode mode = mode_.load(std::memory_order_relaxed);
    float peak = 0.0f;
    // oneL_ and oneR_ hold kMaxBlock frames, so longer requests are cut into blocks and nothing
    // has to be allocated.
    for (std::size_t at = 0; at < frames; at += RoomTap::kMaxBlock) {
        const std::size_t n = std::min(frames - at, RoomTap::kMaxBlock);
        float* l = left + at;
        float* r = right == left ? l : right + at;
        renderBlock(l, r, n, mode);
        for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(l[i]));
    }
    raiseTo(outPeak_, peak);
}

void Mixer::renderBlock(float* left, float* right, std::size_t frames, BufferMode mode) {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    tap_.begin(frames);
    int k = 0;
    {
        std::unique_lock held(lock_, std::defer_lock);
        lockForRender(held);
        const bool switched = mode != renderMode_;
        renderMode_ = mode;
        for (int s = 0; s < kSlots; ++s) {
            Source& src = sources_[s];
            if (switched) src.settle();
            if (!src.sounding()) continue;
            // Counts slots that sound, not members present, so a member fading out after leaving
            // still weighs in the mix gain.
            ++k;
            float* l = oneL_.data();
            float* r = oneR_.data();
            std::fill(l, l + frames, 0.0f);
            std::fill(r, r + frames, 0.0f);
            if (mode == BufferMode::Auto)
                src.readAdaptive(l, r, frames);
            else
                src.readFixed(l, r, frames, kStartFrames);
            // Handed over before the volume is applied, so the tap's per-member sound does not
            // depend on the local volume settings.
            tap_.member(s, src.member(), l, r, frames);

            // The member's own volume, ramped like the mix gain; a member new
            // to the slot starts at its volume (it fades in anyway).
            const float target = gainTargetLocked(src.member());
            float& g = slotGain_[static_cast<std::size_t>(s)];
            // A changed claim number means a new occupant; without this check it would start at
            // the previous member's volume.
            if (slotClaim_[static_cast<std::size_t>(s)] != src.claims()) {
                slotClaim_[static_cast<std::size_t>(s)] = src.claims();
                g = target;
            }
            const float step = (target - g) / static_cast<float>(kGainRampFrames);
            for (std::size_t i = 0; i < frames; ++i) {
                if (g != target) {
                    g += step;
                    // True once the ramp has reached or passed the target in either direction.
                    // Landing on it exactly lets the `g != target` test end the ramp despite
                    // rounding.
                    if ((step > 0.0f) == (g > target)) g = target;
                }
                if (right == left) {
                    left[i] += g * (l[i] + r[i]);
                } else {
                    left[i] += g * l[i];
                    right[i] += g * r[i];
                }
            }
        }
    }
    // The gain and clamping run after lock_ is released, as they touch only the output buffers and
    // fields of the render thread.
    applyMixGain(left, right, frames, k);
    for (std::size_t i = 0; i < frames; ++i) left[i] = std::clamp(left[i], -1.0f, 1.0f);
    if (right != left)
        for (std::size_t i = 0; i < frames; ++i) right[i] = std::clamp(right[i], -1.0f, 1.0f);
    tap_.commit(left, right, frames);
}

// The caller holds lock_. Members without an entry play at 1.
float Mixer::gainTargetLocked(int64_t id) const {
    for (const auto& [member, gain] : memberGains_)
        if (member == id) return gain;
    return 1.0f;
}

void Mixer::setMemberGain(int64_t id, float gain) {
    gain = std::clamp(gain, 0.0f, kMaxMemberGain);
    std::lock_guard g(lock_);
    auto* free = static_cast<std::pair<int64_t, float>*>(nullptr);
    for (auto& entry : memberGains_) {
        if (entry.first == id) {
            entry.second = gain;
            return;
        }
        if (entry.first < 0 && !free) free = &entry;
    }
    // No entry means 1 already, so the default takes up no place in the table. If all 32 entries
    // are in use, a new member's volume is not stored.
    if (gain == 1.0f) return;
    if (free) *free = {id, gain};
}

float Mixer::memberGain(int64_t id) const {
    std::lock_guard g(lock_);
    return gainTargetLocked(id);
}

void Mixer::clearMemberGains() {
    std::lock_guard g(lock_);
    memberGains_.fill({-1, 1.0f});
}

void Mixer::applyMixGain(float* left, float* right, std::size_t frames, int k) {
    const float target = k > 1 ? 1.0f / std::sqrt(static_cast<float>(k)) : 1.0f;
    if (target != gainTarget_) {
        gainTarget_ = target;
        // After a silent call nothing is playing that a jump could be heard in.
        if (lastK_ == 0) gain_ = target;
        // Worked out only when the target changes, so the ramp runs on at one slope across blocks.
        // Going from one to two sounding slots, the target is 0.707 and the step (0.707 - 1) /
        // 240, about -0.0012 per frame.
        gainStep_ = (target - gain_) / static_cast<float>(kGainRampFrames);
    }
    lastK_ = k;
    std::size_t i = 0;
    for (; i < frames && gain_ != gainTarget_; ++i) {
        gain_ += gainStep_;
        if ((gainStep_ > 0.0f) == (gain_ > gainTarget_)) gain_ = gainTarget_;
        left[i] *= gain_;
        if (right != left) right[i] *= gain_;
    }
    if (gain_ == 1.0f) return;
    // Carries on at `i`, where the ramp ended, so no frame is scaled twice.
    for (std::size_t j = i; j < frames; ++j) left[j] *= gain_;
    if (right != left)
        for (std::size_t j = i; j < frames; ++j) right[j] *= gain_;
}

}  // namespace pl
