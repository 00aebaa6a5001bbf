/*
 * Hands byte frames from push() to pop() through a mutex-guarded ring of buffer indexes. Between
 * calls each index is either in free_ or in the ring, so free_.size() + count_ equals
 * buffers_.size(), and bytes_ is the total size of the queued buffers.
 */
#include "AudioOutbox.h"

#include <algorithm>
#include <cstring>

namespace pl {

// Keeps at least one slot, because push() needs a free index and the ring size is a divisor.
AudioOutbox::AudioOutbox(std::size_t maxFrames, std::size_t maxBytes)
    : maxBytes_(maxBytes),
      buffers_(std::max<std::size_t>(maxFrames, 1)),
      queue_(buffers_.size()) {
    free_.reserve(buffers_.size());
    for (std::size_t i = buffers_.size(); i-- > 0;) free_.push_back(static_cast<uint32_t>(i));
}

void AudioOutbox::dropOldestLocked() {
    const uint32_t i = queue_[head_];
    head_ = (head_ + 1) % queue_.size();
    --count_;
    bytes_ -= static_cast<std::size_t>(buffers_[i].size());
    free_.push_back(i);
}

AudioOutbox::Pushed AudioOutbox::push(const uint8_t* data, std::size_t size) {
    std::lock_guard g(lock_);
    Pushed r;
    // The newest frame always stays, however large.
    while (count_ > 0 && (free_.empty() || bytes_ + size > maxBytes_)) {
        // With a cap of 100, 60 and 30 queued and 50 arriving, dropping the 60 leaves 30 + 50 =
        // 80.
        dropOldestLocked();
        ++r.dropped;
    }
    // Taken after the drops, so it is also true when they emptied the queue.
    r.wasEmpty = count_ == 0;
    const uint32_t i = free_.back();
    free_.pop_back();
    QByteArray& b = buffers_[i];
    b.resize(static_cast<qsizetype>(size));  // keeps the capacity it has
    if (size) std::memcpy(b.data(), data, size);
    queue_[(head_ + count_) % queue_.size()] = i;
    ++count_;
    bytes_ += size;
    return r;
}

bool AudioOutbox::pop(QByteArray& out) {
    std::lock_guard g(lock_);
    if (count_ == 0) return false;
    const uint32_t i = queue_[head_];
    head_ = (head_ + 1) % queue_.size();
    --count_;
    // Must come before the swap, which puts the caller's old buffer, of unrelated size, in this
    // slot.
    bytes_ -= static_cast<std::size_t>(buffers_[i].size());
    out.swap(buffers_[i]);
    free_.push_back(i);
    return true;
}

void AudioOutbox::clear() {
    std::lock_guard g(lock_);
    while (count_ > 0) dropOldestLocked();
    for (QByteArray& b : buffers_) b = QByteArray();
}

std::size_t AudioOutbox::queuedBytes() const {
    std::lock_guard g(lock_);
    return bytes_;
}

std::size_t AudioOutbox::queuedFrames() const {
    std::lock_guard g(lock_);
    return count_;
}

}  // namespace pl
