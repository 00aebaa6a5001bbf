#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pl {

// Audio frames on their way from the send thread to the connection's thread:
// a bounded queue of byte buffers that keep their capacity. Buffers are
// reused last-in first-out, so while the connection keeps up the same two or
// three carry every frame and, at hundreds of frames a second, nothing is
// allocated; only as many grow as are ever waiting at once. When more bytes
// or frames wait than the bounds allow, the oldest are dropped.
class AudioOutbox {
public:
    AudioOutbox(std::size_t maxFrames, std::size_t maxBytes);
    AudioOutbox(const AudioOutbox&) = delete;
    AudioOutbox& operator=(const AudioOutbox&) = delete;

    struct Pushed {
        bool wasEmpty = false;  // the reader may be asleep: wake it
        int dropped = 0;        // older frames given up to make room
    };
    // Copies one frame in (any thread).
    Pushed push(const uint8_t* data, std::size_t size);
    // Moves the oldest frame into `out`, whose old buffer is kept for reuse;
    // false when nothing waits.
    bool pop(QByteArray& out);
    // Drops everything waiting and lets the buffers go (the connection ended).
    void clear();

    std::size_t queuedBytes() const;
    std::size_t queuedFrames() const;

private:
    void dropOldestLocked();

    const std::size_t maxBytes_;
    mutable std::mutex lock_;
    std::vector<QByteArray> buffers_;
    std::vector<uint32_t> free_;   // indexes into buffers_, the last freed on top
    std::vector<uint32_t> queue_;  // a ring of indexes, oldest at head_
    std::size_t head_ = 0, count_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace pl
