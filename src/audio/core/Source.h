#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "SincResampler.h"

namespace pl {

// Capacity of a peer receive ring in 48 kHz sample frames (600 ms).
inline constexpr int64_t RING_CAP = 28800;

// The receive buffer of one remote member: a stereo ring at 48 kHz that the
// network side fills and the render pass drains. Not thread-safe on its own:
// every access happens under the mixer's lock.
class Source {
public:
    Source();

    // Claims the slot for member `id`, clearing both rings. Keeps the converter.
    void begin(int64_t id, double at);
    // Appends count / 2 interleaved stereo frames at 48 kHz.
    void write(const float* interleaved, std::size_t count, double at);
    // Adds up to `frames` frames into the outputs with the start threshold,
    // overrun jump and underrun reset. `right` may equal `left`.
    void readInto(float* left, float* right, std::size_t frames, int64_t targetFrames);

    std::vector<float> L;
    std::vector<float> R;
    int64_t w = 0;
    double rp = 0.0;
    bool primed = false;
    bool active = false;
    int64_t id = 65535;
    double last = 0.0;
    float peak = 0.0f;
    std::unique_ptr<SincResampler> rs;
    int64_t rsIn = 0;
};

}  // namespace pl
