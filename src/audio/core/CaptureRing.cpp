/*
 * Passes stereo frames from one producer thread to one consumer thread without a lock. head_ and
 * tail_ only count upwards; their difference is the fill, and the mask turns a count into a slot.
 * Each side stores only its own counter, with release order, and the other loads it with acquire
 * order. signal_ is a separate change counter that lets the consumer sleep.
 */
#include "CaptureRing.h"

#include <algorithm>

namespace pl {

namespace {
// The mask needs a power of two: 1000 becomes 1024, and 0 becomes 1.
std::size_t roundUpPow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}
}  // namespace

CaptureRing::CaptureRing(std::size_t capacityFrames)
    : l_(roundUpPow2(capacityFrames)), r_(roundUpPow2(capacityFrames)), mask_(l_.size() - 1) {}

std::size_t CaptureRing::push(const float* left, const float* right, std::size_t n) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    // Pairs with the consumer's release store, so a slot is reused only after it has been read.
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t space = l_.size() - static_cast<std::size_t>(head - tail);
    const std::size_t count = std::min(n, space);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(head + i) & mask_;
        l_[at] = left[i];
        r_[at] = right[i];
    }
    // Published after the copy; the consumer must not see the count before the samples.
    head_.store(head + count, std::memory_order_release);
    if (count < n) dropped.fetch_add(n - count, std::memory_order_relaxed);
    if (count) wake();
    return count;
}

std::size_t CaptureRing::pop(float* left, float* right, std::size_t max) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t count = std::min(max, static_cast<std::size_t>(head - tail));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(tail + i) & mask_;
        left[i] = l_[at];
        right[i] = r_[at];
    }
    tail_.store(tail + count, std::memory_order_release);
    return count;
}

std::size_t CaptureRing::skip(std::size_t max) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t count = std::min(max, static_cast<std::size_t>(head - tail));
    tail_.store(tail + count, std::memory_order_release);
    return count;
}

std::size_t CaptureRing::available() const {
    return static_cast<std::size_t>(head_.load(std::memory_order_acquire) -
                                    tail_.load(std::memory_order_acquire));
}

void CaptureRing::wait() {
    // Read before the ring is tested: a push in between changes the signal, so the wait returns at
    // once instead of missing it.
    const uint32_t seen = signal_.load(std::memory_order_acquire);
    if (available()) return;
    signal_.wait(seen, std::memory_order_acquire);  // futex: returns on any change
}

void CaptureRing::wake() {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
}

}  // namespace pl
