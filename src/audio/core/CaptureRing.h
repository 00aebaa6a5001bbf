#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl {

// Single-producer, single-consumer ring of stereo frames between the audio
// capture callback (which must not allocate or block) and the send thread.
// When the consumer falls behind by a whole ring, new frames are dropped and
// counted rather than overwriting what the consumer is reading.
class CaptureRing {
public:
    explicit CaptureRing(std::size_t capacityFrames);

    // Producer: copies n frames; returns how many fitted.
    std::size_t push(const float* left, const float* right, std::size_t n);
    // Consumer: moves up to max frames out; returns how many.
    std::size_t pop(float* left, float* right, std::size_t max);
    // Consumer: discards up to max frames; returns how many.
    std::size_t skip(std::size_t max);
    // Producer: frames that fit before the consumer's position.
    std::size_t space() const { return l_.size() - available(); }
    std::size_t available() const;

    // Consumer sleeps until the producer has pushed something new (or wake()).
    void wait();
    void wake();

    std::atomic<uint64_t> dropped{0};

private:
    std::vector<float> l_, r_;
    std::size_t mask_;
    std::atomic<uint64_t> head_{0};  // written by the producer
    std::atomic<uint64_t> tail_{0};  // written by the consumer
    std::atomic<uint32_t> signal_{0};
};

}  // namespace pl
