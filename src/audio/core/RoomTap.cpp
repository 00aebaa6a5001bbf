#include "RoomTap.h"

#include <algorithm>

namespace pl {

namespace {

// The own voice arrives a packet (up to 20 ms) at a time.
constexpr std::size_t kOwnSlack = 960;
constexpr std::size_t kOwnFrames = std::size_t{1} << 14;
constexpr std::size_t kNodeFrames = std::size_t{1} << 14;

void addClamped(float* out, const float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::clamp(a[i] + b[i], -1.0f, 1.0f);
}

}  // namespace

// The recorder's queue: one ring per track plus the block headers.
struct RoomTap::Record {
    Record() : mix(kRecordFrames), own(kRecordFrames) {
        for (auto& m : members) m = std::make_unique<CaptureRing>(kRecordFrames);
    }
    CaptureRing mix, own;
    std::array<std::unique_ptr<CaptureRing>, kSlots> members;
    std::array<Block, kBlocks> blocks{};
    std::atomic<uint64_t> head{0};  // producer
    std::atomic<uint64_t> tail{0};  // consumer
    uint64_t arming = 0;            // consumer: the recording under way

    // Consumer: drops a block's tracks unread.
    void discard(const Block& block) {
        mix.skip(block.frames);
        own.skip(block.frames);
        for (int s = 0; s < kSlots; ++s)
            if (block.heard & (1u << s)) members[static_cast<std::size_t>(s)]->skip(block.frames);
    }

    bool roomFor(std::size_t frames) const {
        if (head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire) >= kBlocks)
            return false;
        if (mix.space() < frames || own.space() < frames) return false;
        for (const auto& m : members)
            if (m->space() < frames) return false;
        return true;
    }
};

RoomTap::RoomTap()
    : own_(kOwnFrames),
      node_(kNodeFrames),
      ownL_(kMaxBlock),
      ownR_(kMaxBlock),
      outL_(kMaxBlock),
      outR_(kMaxBlock) {}

RoomTap::~RoomTap() = default;

void RoomTap::sent(const float* left, const float* right, std::size_t frames) {
    own_.push(left, right, frames);
}

void RoomTap::begin(std::size_t frames) {
    frames = std::min(frames, kMaxBlock);
    pending_.heard = 0;
    recording_ = false;
    if (!armed_.load(std::memory_order_acquire)) return;
    const uint64_t arming = armings_.load(std::memory_order_acquire);
    if (arming != seenArming_) {
        seenArming_ = arming;
        position_ = 0;
    }
    recording_ = rec_->roomFor(frames);
    if (!recording_) lost_.fetch_add(1, std::memory_order_relaxed);
    // The timeline runs on whether or not the block fits: a lost block
    // leaves a gap in the tracks, not a shift.
    pending_.arming = arming;
    pending_.position = position_;
    position_ += static_cast<int64_t>(frames);
}

void RoomTap::member(int slot, int64_t id, const float* left, const float* right,
                     std::size_t frames) {
    if (!recording_ || slot < 0 || slot >= kSlots) return;
    rec_->members[static_cast<std::size_t>(slot)]->push(left, right, frames);
    pending_.heard |= 1u << slot;
    pending_.members[static_cast<std::size_t>(slot)] = id;
}

void RoomTap::takeOwn(std::size_t frames) {
    std::fill_n(ownL_.begin(), frames, 0.0f);
    std::fill_n(ownR_.begin(), frames, 0.0f);
    if (!ownPrimed_ && own_.available() >= frames + kOwnSlack) ownPrimed_ = true;
    if (!ownPrimed_) return;
    if (own_.pop(ownL_.data(), ownR_.data(), frames) < frames) ownPrimed_ = false;
    // A sender whose clock runs fast piles up: keep about a packet in hand.
    const std::size_t left = own_.available();
    if (left > frames + 2 * kOwnSlack) own_.skip(left - frames - kOwnSlack);
}

void RoomTap::commit(const float* left, const float* right, std::size_t frames) {
    frames = std::min(frames, kMaxBlock);
    const bool node = nodeLive_.load(std::memory_order_relaxed);
    if (!node && !recording_) {
        own_.skip(own_.available());
        ownPrimed_ = false;
        return;
    }
    takeOwn(frames);
    addClamped(outL_.data(), left, ownL_.data(), frames);
    addClamped(outR_.data(), right, ownR_.data(), frames);
    if (node) {
        if (nodeOwn_.load(std::memory_order_relaxed))
            node_.push(outL_.data(), outR_.data(), frames);
        else
            node_.push(left, right, frames);
    }
    if (!recording_) return;
    Record& r = *rec_;
    r.mix.push(outL_.data(), outR_.data(), frames);
    r.own.push(ownL_.data(), ownR_.data(), frames);
    pending_.frames = static_cast<uint32_t>(frames);
    const uint64_t head = r.head.load(std::memory_order_relaxed);
    r.blocks[head % kBlocks] = pending_;
    r.head.store(head + 1, std::memory_order_release);
    recording_ = false;
}

void RoomTap::setNodeLive(bool live) { nodeLive_.store(live, std::memory_order_relaxed); }

void RoomTap::pullNode(float* left, float* right, std::size_t frames) {
    std::size_t got = 0;
    if (!nodePrimed_ && node_.available() >= frames) nodePrimed_ = true;
    if (nodePrimed_) {
        got = node_.pop(left, right, frames);
        if (got < frames) nodePrimed_ = false;
    }
    std::fill(left + got, left + frames, 0.0f);
    std::fill(right + got, right + frames, 0.0f);
    // Whatever clock drives the node, it lags the speaker by a block or so.
    const std::size_t queued = node_.available();
    if (queued > frames + kMaxBlock) node_.skip(queued - frames);
}

void RoomTap::arm() {
    if (!rec_) rec_ = std::make_unique<Record>();
    // What an earlier recording left queued goes now, before the render
    // looks for room: left there it would cost the new recording blocks.
    // A block the render still has under way is dropped by popBlock.
    Record& r = *rec_;
    const uint64_t head = r.head.load(std::memory_order_acquire);
    for (uint64_t tail = r.tail.load(std::memory_order_relaxed); tail != head; ++tail)
        r.discard(r.blocks[tail % kBlocks]);
    r.tail.store(head, std::memory_order_release);
    rec_->arming = armings_.load(std::memory_order_relaxed) + 1;
    lost_.store(0, std::memory_order_relaxed);
    armings_.store(rec_->arming, std::memory_order_release);
    armed_.store(true, std::memory_order_release);
}

void RoomTap::disarm() { armed_.store(false, std::memory_order_release); }

bool RoomTap::popBlock(Block& block) {
    if (!rec_) return false;
    Record& r = *rec_;
    for (;;) {
        const uint64_t tail = r.tail.load(std::memory_order_relaxed);
        if (tail == r.head.load(std::memory_order_acquire)) return false;
        block = r.blocks[tail % kBlocks];
        r.tail.store(tail + 1, std::memory_order_release);
        if (block.arming == r.arming) return true;
        // Left over from an earlier recording: its tracks go too.
        r.discard(block);
    }
}

void RoomTap::popMix(float* left, float* right, std::size_t frames) {
    rec_->mix.pop(left, right, frames);
}

void RoomTap::popOwn(float* left, float* right, std::size_t frames) {
    rec_->own.pop(left, right, frames);
}

void RoomTap::popMember(int slot, float* left, float* right, std::size_t frames) {
    rec_->members[static_cast<std::size_t>(slot)]->pop(left, right, frames);
}

}  // namespace pl
