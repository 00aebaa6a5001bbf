#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureRing.h"

namespace pl {

// What the render plays, handed on without waiting to two listeners on other
// threads: the room's mix node (a source other programs capture) and the
// recorder. The own voice joins here too: the send thread hands over what it
// sends, and the render takes it at its own pace, a frame or so behind, so the
// conversation lines up the way a listener in the room hears it.
//
// Every ring is single-producer, single-consumer and never blocks; a listener
// that falls behind loses whole blocks (counted), never stalls the render.
class RoomTap {
public:
    static constexpr int kSlots = 16;
    // Per recorded track (2.7 s at 48 kHz): what a slow disk may lag behind.
    static constexpr std::size_t kRecordFrames = std::size_t{1} << 17;
    static constexpr std::size_t kBlocks = 4096;
    // The largest block the render hands over at once.
    static constexpr std::size_t kMaxBlock = 1024;

    RoomTap();
    ~RoomTap();
    RoomTap(const RoomTap&) = delete;
    RoomTap& operator=(const RoomTap&) = delete;

    // --- send thread ---
    // Whether anyone listens: the own voice need not be converted otherwise.
    bool wantsOwnVoice() const {
        return nodeLive_.load(std::memory_order_relaxed) || armed_.load(std::memory_order_relaxed);
    }
    // The own voice as sent, 48 kHz stereo.
    void sent(const float* left, const float* right, std::size_t frames);

    // --- render thread, per block of at most kMaxBlock frames ---
    void begin(std::size_t frames);
    // A sounding member's audio in this block, at unity gain (after its
    // receive buffer, before the local volume).
    void member(int slot, int64_t id, const float* left, const float* right, std::size_t frames);
    // The mix of the others as played (local volumes applied, before the
    // output volume). Adds the own voice and hands the block on.
    void commit(const float* left, const float* right, std::size_t frames);

    // --- the mix node ---
    // Live: blocks go to the node; off: nothing is queued for it.
    void setNodeLive(bool live);
    bool nodeLive() const { return nodeLive_.load(std::memory_order_relaxed); }
    // Whether the node carries the own voice besides the others (default on).
    void setNodeIncludesOwn(bool on) { nodeOwn_.store(on, std::memory_order_relaxed); }
    bool nodeIncludesOwn() const { return nodeOwn_.load(std::memory_order_relaxed); }
    // The node's process callback: writes `frames` frames, silence where
    // nothing is queued. Keeps at most about a block queued so the node lags
    // the speaker by no more than that, whatever clock drives it.
    void pullNode(float* left, float* right, std::size_t frames);

    // --- the recorder ---
    struct Block {
        uint64_t arming = 0;   // which recording the block belongs to
        int64_t position = 0;  // first frame, counted from arm()
        uint32_t frames = 0;
        uint32_t heard = 0;  // bit s: member track s is in this block
        std::array<int64_t, kSlots> members{};  // who sat in each slot in the block
    };
    // Starts queueing blocks; the first is at position 0. Allocates the
    // rings on first use and discards what an earlier recording left queued.
    void arm();
    // Stops queueing; what is queued stays to be popped.
    void disarm();
    bool armed() const { return armed_.load(std::memory_order_acquire); }
    // The next block whose tracks are all queued. After it: popMix and popOwn
    // with block.frames, popMember for each slot set in block.heard.
    bool popBlock(Block& block);
    void popMix(float* left, float* right, std::size_t frames);
    void popOwn(float* left, float* right, std::size_t frames);
    void popMember(int slot, float* left, float* right, std::size_t frames);
    // Blocks dropped since arm() because the recorder fell behind.
    uint64_t lostBlocks() const { return lost_.load(std::memory_order_relaxed); }

private:
    struct Record;
    void takeOwn(std::size_t frames);

    // The own voice: a frame or so of slack so bursts of sent packets play smoothly.
    CaptureRing own_;
    bool ownPrimed_ = false;  // render thread
    CaptureRing node_;
    std::atomic<bool> nodeLive_{false};
    std::atomic<bool> nodeOwn_{true};
    bool nodePrimed_ = false;  // node thread

    std::unique_ptr<Record> rec_;  // made by the first arm()
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> armings_{0};
    std::atomic<uint64_t> lost_{0};
    // Render thread: the block under way.
    uint64_t seenArming_ = 0;
    bool recording_ = false;
    int64_t position_ = 0;
    Block pending_{};

    // Render thread scratch (kMaxBlock frames each).
    std::vector<float> ownL_, ownR_, outL_, outR_;
};

}  // namespace pl
